// SIGINT, SIGTERM and SIGHUP end the windowed program as its Close button
// does: the engine disconnects (the server sees the link end) and stops, the
// window closes and the event loop ends with 0; a dialog open at the time is
// cancelled first. The signals are blocked before any thread starts, as the
// program's entry does, and come to this process from kill().
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <QtTest>

#include "gui/tuq_qev_gui_audio.h"
#include "gui/tuq_qev_gui_signals.h"
#include "tests/gui/gui_dialog_util.h"
#include "tests/gui/gui_e2e_util.h"

namespace qev {

using namespace guitest;

class GuiCloseSignalsTest : public QObject {
  Q_OBJECT

 private:
  TE2EFixture fx;
  TTestTempDir home;

 private slots:
  void initTestCase() { UseNullSoundDevices(home); }
  void init() { fx.Init(); }
  void cleanup() { fx.Cleanup(); }

  void aSignalClosesAsTheCloseButtonDoes_data() {
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("open");
    QTest::newRow("SIGINT") << SIGINT << "";
    QTest::newRow("SIGTERM") << SIGTERM << "";
    QTest::newRow("SIGHUP") << SIGHUP << "";
    QTest::newRow("SIGTERM over a dialog") << SIGTERM << "dialog";
    QTest::newRow("SIGINT over a message box") << SIGINT << "message box";
  }
  void aSignalClosesAsTheCloseButtonDoes() {
    QFETCH(int, signal);
    QFETCH(QString, open);
    TScriptedServer server;
    QVERIFY(server.Start(fx.Dir(), Login("OK", 15) + ",{\"op\":\"wait_close\",\"timeout\":120}"));
    auto w = StartedWindow();
    QVERIFY(w);
    Connect(*w, server.Port());
    QVERIFY(WaitLog(*w, "QEV protocol is initiated"));

    int taken = 0;
    TQEVCloseSignals closeSignals([&](int aSignal) {
      taken = aSignal;
      w->CloseProgram();
    });
    auto send = [signal] { QVERIFY(::kill(::getpid(), signal) == 0); };
    std::shared_ptr<TModalRun> dialog;
    if (open == "dialog") {
      dialog = WhenModal<TAudioSelectForm>([&](TAudioSelectForm&) { send(); });
      QTimer::singleShot(0, w.get(), [&] { ExecuteAudioSelectForm(w.get(), *w->Manager()); });
    } else if (open == "message box") {
      // A box with no button for Escape, which refuses to close.
      dialog = WhenModal<QMessageBox>([&](QMessageBox&) { send(); });
      QTimer::singleShot(0, w.get(), [&] {
        QMessageBox box(QMessageBox::Question, QString(), QStringLiteral("Go on?"),
                        QMessageBox::Yes | QMessageBox::YesToAll, w.get());
        box.exec();
      });
    } else {
      QTimer::singleShot(0, w.get(), send);
    }
    int result = -1;
    QVERIFY2(RunEventLoop(result), "the program kept running after the signal");
    QCOMPARE(result, 0);
    QCOMPARE(taken, signal);
    if (dialog) QVERIFY(dialog->Ran);
    QVERIFY(w->ManagerTerminated());
    QVERIFY(!w->isVisible());
    QVERIFY(!QApplication::activeModalWidget());
    // The engine ended the link itself.
    QTRY_VERIFY_WITH_TIMEOUT(server.Logged("EOF"), kWaitMs);
  }
};

}  // namespace qev

// The signals are blocked before the application object or any thread
// exists, as in the program.
int main(int argc, char** argv) {
  qev::BlockCloseSignals();
  QApplication app(argc, argv);
  qev::GuiCloseSignalsTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "gui_close_signals_test.moc"
