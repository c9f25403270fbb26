// Every window and dialog of the program on a real X server (Xvfb, the xcb
// platform) with a real window manager (openbox), whose frame counts: on a
// screen whose logical size is 800x600 (800x600 at 96 dpi, 1200x900 at 144,
// 1600x1200 at 192) each lies within the screen with its frame, shows its
// texts whole and every control (or lets it be scrolled to). On a smaller
// screen (800x600 at 192 dpi, 400x300 logical) each is as small as what it
// shows lets it be, lies within the screen where that is small enough, and
// otherwise keeps its title bar and the close button at the bar's right end
// on the screen.
//
// QEV_XVFB_SCREEN names the screen in pixels ("1200x900"), QEV_XVFB_DPI its
// dots per inch (the program's fonts and scale follow it), QEV_XVFB_FIT
// what is checked ("whole" or "small"); QEV_XVFB_NO_WM=1 runs it without a
// window manager.
#include <QApplication>
#include <QMessageBox>
#include <QScreen>
#include <QtMath>
#include <QtTest>
#include <cstdio>
#include <memory>
#include <string>

#include "tests/gui/gui_dialog_util.h"
#include "tests/gui/gui_e2e_util.h"
#include "tests/gui/gui_fit_util.h"
#include "tests/gui/gui_xvfb_util.h"

namespace qev {

using namespace guitest;

namespace {

bool WithWindowManager() {
  return qgetenv("QEV_XVFB_NO_WM") != "1";
}

bool WholeFit() {
  return qgetenv("QEV_XVFB_FIT") != "small";
}

// The screen in its pixels, as QEV_XVFB_SCREEN names it.
QSize ScreenPixels() {
  const QStringList size = QString::fromLatin1(qgetenv("QEV_XVFB_SCREEN")).split(QLatin1Char('x'));
  return size.size() == 2 ? QSize(size[0].toInt(), size[1].toInt()) : QSize();
}

// What is wrong with where aWindow lies on the screen and how large it is,
// as the X server has it (in pixels); empty when nothing is.
QString Misplaced(TXClient& aX, const QWidget& aWindow) {
  QRect frame, client;
  if (!aX.Placement(static_cast<xcb_window_t>(aWindow.winId()), frame, client))
    return aWindow.objectName() + QStringLiteral(": the X server does not know the window");
  const QRect area(QPoint(0, 0), ScreenPixels());
  const QString where = QStringLiteral("%1: the window (%2 with its frame, %3 without) on the screen %4 (pixels): ")
                            .arg(aWindow.objectName(), Describe(frame), Describe(client), Describe(area));
  if (WithWindowManager() && frame == client) return where + QStringLiteral("the window manager has not framed it");
  if (WholeFit()) return area.contains(frame) ? QString() : where + QStringLiteral("not within the screen");
  // The title bar is the frame above the window; its buttons are squares
  // of its height, the close button the last of them.
  const int bar = client.top() - frame.top();
  if (frame.top() < area.top() || client.top() > area.bottom() + 1) return where + QStringLiteral("title bar off the screen");
  if (frame.right() > area.right() || frame.right() + 1 - std::max(bar, 1) < area.left())
    return where + QStringLiteral("close button off the screen");
  // How small the window can be, in pixels, with its frame.
  const qreal scale = aWindow.devicePixelRatioF();
  const QSize extra = frame.size() - client.size();
  const QSize least(qCeil(aWindow.minimumWidth() * scale) + extra.width(),
                    qCeil(aWindow.minimumHeight() * scale) + extra.height());
  if (least.width() <= area.width() && (frame.left() < area.left() || frame.right() > area.right()))
    return where + QStringLiteral("could lie within the screen's width (it needs %1) but does not").arg(least.width());
  if (least.height() <= area.height() && (frame.top() < area.top() || frame.bottom() > area.bottom()))
    return where + QStringLiteral("could lie within the screen's height (it needs %1) but does not").arg(least.height());
  const int slack = qCeil(scale);
  if ((frame.width() > area.width() && frame.width() > least.width() + slack) ||
      (frame.height() > area.height() && frame.height() > least.height() + slack))
    return where + QStringLiteral("larger than the screen but not as small as it can be (%1x%2)")
                       .arg(least.width())
                       .arg(least.height());
  return {};
}

// Shows aWindow as the program does (a dialog modal), waits until the
// window manager has framed it and the program has placed it, and checks it.
void CheckWindow(TXClient& aX, QWidget& aWindow, const QString& aName, bool aModal) {
  if (aWindow.objectName().isEmpty()) aWindow.setObjectName(aName);
  if (aModal) aWindow.setWindowModality(Qt::ApplicationModal);
  aWindow.show();
  QVERIFY(WaitExposed(aWindow));
  QVERIFY(WaitFramed(aX, aWindow));
  QString why;
  const bool placed = QTest::qWaitFor(
      [&] {
        why = Misplaced(aX, aWindow);
        return why.isEmpty();
      },
      kWaitMs);
  SaveShot(aWindow, QStringLiteral("xfit_%1_%2_%3dpi")
                        .arg(aName, QString::fromLatin1(qgetenv("QEV_XVFB_SCREEN")),
                             QString::fromLatin1(qgetenv("QEV_XVFB_DPI"))));
  QVERIFY2(placed, qPrintable(why));
  if (!WholeFit()) return;
  // A text set while the window was shown (a counter, say) gets its room
  // from the layout pass that setting it posted.
  QStringList cut;
  (void)QTest::qWaitFor(
      [&] {
        cut = CutTexts(aWindow);
        return cut.isEmpty();
      },
      kWaitMs);
  QVERIFY2(cut.isEmpty(), qPrintable(QStringLiteral("texts cut off:\n") + cut.join(QLatin1Char('\n'))));
  const QStringList out = OutOfReach(aWindow);
  QVERIFY2(out.isEmpty(), qPrintable(QStringLiteral("out of reach:\n") + out.join(QLatin1Char('\n'))));
}

// The screen in use has the logical size that QEV_XVFB_SCREEN and
// QEV_XVFB_DPI give: an empty text, else why not.
QString ScreenProblem() {
  const QSize pixels = ScreenPixels();
  const int dpi = qEnvironmentVariableIntValue("QEV_XVFB_DPI");
  if (!pixels.isValid() || dpi <= 0) return QStringLiteral("QEV_XVFB_SCREEN and QEV_XVFB_DPI are not set");
  const QSize want(pixels.width() * 96 / dpi, pixels.height() * 96 / dpi);
  const QScreen* s = QGuiApplication::primaryScreen();
  if (s->geometry().size() != want)
    return QStringLiteral("the screen is %1x%2 (logical), not %3x%4")
        .arg(s->geometry().width())
        .arg(s->geometry().height())
        .arg(want.width())
        .arg(want.height());
  if (WholeFit() && want != QSize(800, 600)) return QStringLiteral("a whole fit is checked on 800x600 only");
  return {};
}

}  // namespace

class GuiXvfbFitTest : public QObject {
  Q_OBJECT

 public:
  explicit GuiXvfbFitTest(const std::string& aDisplay) : x(aDisplay) {}

 private:
  TE2EFixture fx;
  TTestTempDir home;
  TXClient x;

 private slots:
  void initTestCase() {
    QCOMPARE(QGuiApplication::platformName(), QString("xcb"));
    QVERIFY2(x.Ok(), "cannot connect to the X server");
    const QString screen = ScreenProblem();
    QVERIFY2(screen.isEmpty(), qPrintable(screen));
    UseNullSoundDevices(home);
  }
  void init() { fx.Init(); }
  void cleanup() { fx.Cleanup(); }

  void mainWindow_data() {
    QTest::addColumn<bool>("debug");
    QTest::newRow("normal") << false;
    QTest::newRow("debug") << true;
  }
  void mainWindow() {
    QFETCH(bool, debug);
    auto w = MainWindowToCheck(fx.Dir(), debug);
    QVERIFY(w);
    CheckWindow(x, *w, debug ? QStringLiteral("main_debug") : QStringLiteral("main"), false);
    QVERIFY(CloseAndWait(*w));
  }

  void otherWindows() {
    auto w = StartedWindow();
    QVERIFY(w);
    for (QWidget* other : w->SecondaryWindows()) {
      CheckWindow(x, *other, other->objectName(), false);
      other->hide();
      if (QTest::currentTestFailed()) break;
    }
    QVERIFY(CloseAndWait(*w));
  }

  void dialogs() {
    auto w = StartedWindow();
    QVERIFY(w);
    ForEachDialog(*w, fx.Dir(), [this](QWidget& aDialog, const QString& aName) {
      if (QTest::currentTestFailed()) return;
      CheckWindow(x, aDialog, aName, true);
      aDialog.hide();
    });
    QVERIFY(CloseAndWait(*w));
  }
};

}  // namespace qev

// The X server must run before the application object picks its platform.
int main(int argc, char** argv) {
  const std::string screen = qEnvironmentVariableIsSet("QEV_XVFB_SCREEN") ? qgetenv("QEV_XVFB_SCREEN").toStdString()
                                                                          : std::string("800x600");
  qev::guitest::TXvfb xvfb;
  std::string error;
  if (!xvfb.Start(error, screen)) {
    std::fprintf(stderr, "FAIL: %s\n", error.c_str());
    return 1;
  }
  qev::guitest::TOpenbox openbox;
  if (qev::WithWindowManager() && !openbox.Start(xvfb.Display(), error)) {
    std::fprintf(stderr, "FAIL: %s\n", error.c_str());
    return 1;
  }
  qputenv("DISPLAY", QByteArray::fromStdString(xvfb.Display()));
  qputenv("QT_QPA_PLATFORM", "xcb");
  // The program's scale and fonts follow the screen's dots per inch.
  if (qEnvironmentVariableIsSet("QEV_XVFB_DPI")) qputenv("QT_FONT_DPI", qgetenv("QEV_XVFB_DPI"));
  int result = 0;
  {
    QApplication app(argc, argv);
    qev::GuiXvfbFitTest test(xvfb.Display());
    result = QTest::qExec(&test, argc, argv);
  }
  return result;
}

#include "gui_xvfb_fit_test.moc"
