// Every window and dialog of the program, at its own size and the default
// font, shows each of its labels, buttons, group titles and grid headers
// whole: the width (and height) a text needs is compared with the room its
// control has on screen. Each fits the screen with its frame, shows every
// control (or lets it be scrolled to), and is wide enough for its title.
// The test runs on the platform's own screen and again on a small one
// (800x600) and a dense one (1280x1024 at 144 dpi).
#include <QScreen>
#include <QtTest>

#include "tests/gui/gui_dialog_util.h"
#include "tests/gui/gui_e2e_util.h"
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
};

}  // namespace qev

QTEST_MAIN(qev::GuiTextFitTest)
#include "gui_text_fit_test.moc"
