// The program ends when its main window closes, whichever of its other
// windows is open then: the main window is closed while the application's
// event loop runs, as in the program, and that loop must end by itself with
// every window of the program gone.
#include <QApplication>
#include <QTimer>
#include <QtTest>

#include "tests/gui/gui_dialog_util.h"
#include "tests/gui/gui_e2e_util.h"

namespace qev {

using namespace guitest;

class GuiProgramEndTest : public QObject {
  Q_OBJECT

 private:
  TE2EFixture fx;
  TTestTempDir home;

 private slots:
  void initTestCase() { UseNullSoundDevices(home); }
  void init() { fx.Init(); }
  void cleanup() { fx.Cleanup(); }

  void closingTheMainWindowEndsTheProgram_data() {
    QTest::addColumn<int>("open");
    QTest::newRow("no other window") << -1;
    const char* names[] = {"messages", "about", "bans", "mutes", "access", "admins"};
    for (int i = 0; i < 6; ++i) QTest::newRow(names[i]) << i;
  }
  void closingTheMainWindowEndsTheProgram() {
    QFETCH(int, open);
    auto w = StartedWindow();
    QVERIFY(w);
    const std::vector<QWidget*> others = w->SecondaryWindows();
    QCOMPARE(others.size(), size_t{6});
    if (open >= 0) {
      others[static_cast<size_t>(open)]->show();
      QVERIFY(QTest::qWaitForWindowExposed(others[static_cast<size_t>(open)]));
    }
    // The close button, as the user presses it, once the loop runs.
    QTimer::singleShot(0, w.get(), [&] { w->CloseButton()->click(); });
    int result = -1;
    QVERIFY2(RunEventLoop(result), "the program kept running after its main window had closed");
    QCOMPARE(result, 0);
    QVERIFY(w->ManagerTerminated());
    QVERIFY(!w->isVisible());
    for (QWidget* other : others) QVERIFY2(!other->isVisible(), qPrintable(other->objectName()));
  }
};

}  // namespace qev

QTEST_MAIN(qev::GuiProgramEndTest)
#include "gui_program_end_test.moc"
