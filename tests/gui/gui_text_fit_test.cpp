// Every window and dialog of the program, at its own size and the default
// font, shows each of its labels, buttons, group titles and grid headers
// whole: the width (and height) a text needs is compared with the room its
// control has on screen. Each fits the screen with its frame, shows every
// control (or lets it be scrolled to), and is wide enough for its title.
// The test runs on the platform's own screen and again on a small one
// (800x600) and a dense one (1280x1024 at 144 dpi).
#include <QDialog>
#include <QScreen>
#include <QVBoxLayout>
#include <QtTest>

#include "tests/gui/gui_dialog_util.h"
#include "tests/gui/gui_e2e_util.h"
#include "gui/tuq_qev_gui_watch.h"
#include "tests/gui/gui_fit_util.h"

namespace qev {

using namespace guitest;

namespace {

// Shows aWindow as the program does and checks it.
void CheckWindow(QWidget& aWindow, const QString& aShot) {
  aWindow.show();
  QVERIFY(QTest::qWaitForWindowExposed(&aWindow));
  // Layouts and grids settle in the events that follow the show.
  QCoreApplication::processEvents();
  const QByteArray screen = qgetenv("QEV_TEST_SCREEN");
  SaveShot(aWindow, QStringLiteral("fit_") + aShot + (screen.isEmpty() ? QString() : QLatin1Char('_') + screen));
  const QStringList cut = CutTexts(aWindow);
  QVERIFY2(cut.isEmpty(), qPrintable(QStringLiteral("texts cut off:\n") + cut.join(QLatin1Char('\n'))));
  const QStringList out = OutOfReach(aWindow);
  QVERIFY2(out.isEmpty(), qPrintable(QStringLiteral("out of reach:\n") + out.join(QLatin1Char('\n'))));
}

// The screen named by QEV_TEST_SCREEN ("800x600", "1280x1024_144dpi") is
// the one in use: an empty text, else why not.
QString TestScreenProblem() {
  const QString want = QString::fromLatin1(qgetenv("QEV_TEST_SCREEN"));
  if (want.isEmpty()) return {};
  const QScreen* s = QGuiApplication::primaryScreen();
  const QString have = QStringLiteral("%1x%2").arg(s->geometry().width()).arg(s->geometry().height()) +
                       (qRound(s->logicalDotsPerInch()) == 96 ? QString()
                                                              : QStringLiteral("_%1dpi").arg(qRound(s->logicalDotsPerInch())));
  return have == want ? QString() : QStringLiteral("the screen is %1, not %2").arg(have, want);
}

// Where a window too large for the screen lies with its frame (from the
// frame's top left corner), and where the fit wants it: empty when its close
// button is at the screen's right edge and its title bar at the top.
QString OffTheFit(const QWidget& aWindow) {
  const QRect area = aWindow.screen()->availableGeometry();
  const QRect whole = aWindow.geometry().marginsAdded(aWindow.windowHandle()->frameMargins());
  if (whole.right() == area.right() && whole.top() == area.top()) return {};
  return QStringLiteral("the frame %1x%2 at %3,%4 on the screen %5x%6 at %7,%8")
      .arg(whole.width())
      .arg(whole.height())
      .arg(whole.x())
      .arg(whole.y())
      .arg(area.width())
      .arg(area.height())
      .arg(area.x())
      .arg(area.y());
}

}  // namespace

class GuiTextFitTest : public QObject {
  Q_OBJECT

 private:
  TE2EFixture fx;
  TTestTempDir home;

 private slots:
  void initTestCase() {
    const QString screen = TestScreenProblem();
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
    CheckWindow(*w, debug ? QStringLiteral("main_debug") : QStringLiteral("main"));
    QVERIFY(CloseAndWait(*w));
  }

  void otherWindows() {
    auto w = StartedWindow();
    QVERIFY(w);
    for (QWidget* other : w->SecondaryWindows()) {
      CheckWindow(*other, other->objectName());
      other->hide();
    }
    QVERIFY(CloseAndWait(*w));
  }

  void dialogs() {
    auto w = StartedWindow();
    QVERIFY(w);
    ForEachDialog(*w, fx.Dir(), [](QWidget& aDialog, const QString& aName) {
      if (QTest::currentTestFailed()) return;
      CheckWindow(aDialog, aName);
      aDialog.hide();
    });
    QVERIFY(CloseAndWait(*w));
  }

  // A window manager may move or size a window after the program has fitted
  // it to the screen (openbox puts the top left corner of a window too wide
  // for the screen on the screen when it maps it): the window is fitted
  // again, its close button and title bar on the screen, whatever the moves
  // and in whichever order they come. Each step puts the frame's top left
  // corner at an offset from the screen's (or, "grow", sizes the window
  // that much larger); the events of the steps come in one go.
  void tooLargeWindowMovedByWindowManager_data() {
    QTest::addColumn<QList<QRect>>("steps");  // x, y: frame offset; w, h: growth (0: move only)
    QTest::newRow("top left on the screen") << QList<QRect>{QRect(0, 0, 0, 0)};
    QTest::newRow("close button off the left") << QList<QRect>{QRect(-100000, 0, 0, 0)};
    QTest::newRow("title bar lower") << QList<QRect>{QRect(-100000, 20, 0, 0)};
    QTest::newRow("grown then moved") << QList<QRect>{QRect(0, 0, 30, 30), QRect(5, 5, 0, 0)};
    QTest::newRow("moved then grown") << QList<QRect>{QRect(5, 5, 0, 0), QRect(0, 0, 30, 30)};
    QTest::newRow("moved twice") << QList<QRect>{QRect(40, 0, 0, 0), QRect(0, 40, 0, 0)};
  }
  void tooLargeWindowMovedByWindowManager() {
    QFETCH(QList<QRect>, steps);
    WatchProgramWindows();
    // Without a frame: the offscreen platform moves a framed window whose
    // left edge lies off the screen by the frame's width, as no window
    // manager does.
    QWidget window(nullptr, Qt::Window | Qt::FramelessWindowHint);
    window.setObjectName(QStringLiteral("tooLarge"));
    auto* layout = new QVBoxLayout(&window);
    auto* inside = new QWidget(&window);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    inside->setMinimumSize(area.size() + QSize(100, 100));
    layout->addWidget(inside);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QString why;
    const auto fitted = [&] {
      return QTest::qWaitFor(
          [&] {
            why = OffTheFit(window);
            return why.isEmpty();
          },
          5000);
    };
    QVERIFY2(fitted(), qPrintable(why));
    for (const QRect& step : steps) {
      const QMargins frame = window.windowHandle()->frameMargins();
      QRect client = window.geometry();
      if (step.width() || step.height()) {
        client.setSize(client.size() + QSize(step.width(), step.height()));
      } else {
        const int x = step.x() == -100000 ? area.left() - client.width() : area.left() + step.x();
        client.moveTopLeft(QPoint(x + frame.left(), area.top() + step.y() + frame.top()));
      }
      window.setGeometry(client);
    }
    QVERIFY2(fitted(), qPrintable(why));
  }

  // A box shown over its window is centred on it, and stays centred when it
  // sizes itself again after its show (a message box fitting its text) as
  // long as nothing has moved it since; once moved elsewhere it stays where
  // it was put. Each step moves the box by x, y, or (w, h) sizes it that much
  // larger, after its show and after the steps before it.
  void aBoxStaysCentredUntilMoved_data() {
    QTest::addColumn<QList<QRect>>("steps");
    QTest::addColumn<bool>("centred");
    QTest::newRow("as shown") << QList<QRect>{} << true;
    QTest::newRow("narrower") << QList<QRect>{QRect(0, 0, -150, 0)} << true;
    QTest::newRow("wider and taller") << QList<QRect>{QRect(0, 0, 120, 60)} << true;
    QTest::newRow("sized twice") << QList<QRect>{QRect(0, 0, -150, 10), QRect(0, 0, 40, -20)} << true;
    QTest::newRow("moved, then sized") << QList<QRect>{QRect(30, 20, 0, 0), QRect(0, 0, -150, 0)} << false;
  }
  void aBoxStaysCentredUntilMoved() {
    QFETCH(QList<QRect>, steps);
    QFETCH(bool, centred);
    WatchProgramWindows();
    QWidget owner;
    owner.setObjectName(QStringLiteral("owner"));
    owner.resize(600, 400);
    owner.show();
    QVERIFY(QTest::qWaitForWindowExposed(&owner));
    QDialog box(&owner);
    box.setObjectName(QStringLiteral("box"));
    box.resize(400, 120);
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    const auto whole = [](const QWidget& w) { return w.geometry().marginsAdded(w.windowHandle()->frameMargins()); };
    QPoint movedTo;
    for (const QRect& step : steps) {
      // Each step once the one before has been answered.
      QCoreApplication::processEvents();
      if (step.width() || step.height()) {
        box.resize(box.size() + QSize(step.width(), step.height()));
      } else {
        box.move(box.pos() + step.topLeft());
        movedTo = box.pos();
      }
    }
    QString where;
    const bool placed = QTest::qWaitFor(
        [&] {
          const QPoint off = whole(box).center() - whole(owner).center();
          where = QStringLiteral("the box %1 at %2,%3, its window %4 at %5,%6")
                      .arg(QStringLiteral("%1x%2").arg(whole(box).width()).arg(whole(box).height()))
                      .arg(whole(box).x())
                      .arg(whole(box).y())
                      .arg(QStringLiteral("%1x%2").arg(whole(owner).width()).arg(whole(owner).height()))
                      .arg(whole(owner).x())
                      .arg(whole(owner).y());
          return centred ? std::abs(off.x()) <= 1 && std::abs(off.y()) <= 1 : box.pos() == movedTo;
        },
        kWaitMs);
    QVERIFY2(placed, qPrintable(where));
    // Nothing moves it later.
    QCoreApplication::processEvents();
    QVERIFY2(centred || box.pos() == movedTo, qPrintable(where));
  }
};

}  // namespace qev

QTEST_MAIN(qev::GuiTextFitTest)
#include "gui_text_fit_test.moc"
