// The main window with the real manager against the scripted QEV server
// while another member floods the network with messages: keys and clicks
// are answered between shares of the flood, so the user's Stop TX reaches
// the server while the flood is still being sent, and F10 opens the menu.
// Counted in messages handled, never in time: the window answers a key
// within a bounded number of messages, however many wait.
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QtTest>

#include "gui/tuq_qev_gui_messages.h"
#include "net/tuq_qev_mq.h"
#include "tests/gui/gui_e2e_util.h"

namespace qev {

using namespace guitest;

namespace {


// A flood's message: some lines of some length.
struct TFloodCase {
  const char* Name;
  int Lines;
  int Chars;
};
constexpr TFloodCase kFloods[] = {
    {"500 characters", 1, 500},
    {"2000 characters", 1, 2000},
    {"400 lines", 400, 20},
};

std::string FloodSteps(const TFloodCase& aCase) {
  std::string lines;
  for (int i = 0; i < aCase.Lines; ++i) {
    if (i) lines += ",";
    lines += "\"" + std::string(static_cast<size_t>(aCase.Chars), static_cast<char>('a' + i % 26)) + "\"";
  }
  return ",{\"op\":\"expect\",\"match\":\"TX0\",\"timeout\":60},{\"op\":\"own_index\",\"index\":1},"
         "{\"op\":\"flood\",\"sender\":\"a\",\"flag\":\"A\",\"lines\":[" +
         lines + "],\"until\":\"RX0\",\"timeout\":120}";
}

int FloodLogs(const TScriptedServer& aServer) {
  int n = 0;
  for (const std::string& l : aServer.Lines())
    if (l.rfind("FLOOD ", 0) == 0) ++n;
  return n;
}

}  // namespace

class GuiMessageFloodTest : public QObject {
  Q_OBJECT

 private:
  TE2EFixture fx;
  TTestTempDir home;

  // Runs aAction as an event queued now, as a key or a click from the
  // window system waits its turn; the messages the window received before
  // it ran, counted from now.
  static bool QueuedTurn(TMessagesForm& aMessages, const std::function<void()>& aAction, int64_t& rBefore) {
    const int64_t at = aMessages.ReceivedCount();
    bool ran = false;
    QMetaObject::invokeMethod(
        &aMessages,
        [&] {
          rBefore = aMessages.ReceivedCount() - at;
          aAction();
          ran = true;
        },
        Qt::QueuedConnection);
    return QTest::qWaitFor([&] { return ran; }, kWaitMs);
  }

 private slots:
  void initTestCase() { UseNullSoundDevices(home); }
  void init() { fx.Init(); }
  void cleanup() { fx.Cleanup(); }

  void stopTxAndF10AnswerDuringAFlood() {
    TScriptedServer server;
    std::string steps = Login("OK", 15) + "," + kClientsWithMe;
    for (const TFloodCase& c : kFloods) steps += FloodSteps(c);
    QVERIFY(server.Start(fx.Dir(), steps + ",{\"op\":\"wait_close\",\"timeout\":60}"));
    auto w = StartedWindow();
    QVERIFY(w);
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    Connect(*w, server.Port());
    QVERIFY(WaitLog(*w, "QEV protocol is initiated"));
    TMessagesForm& messages = *w->MessagesWindow();
    // Behind a key: at most what one share takes, and one more that may be
    // under way; without shares it would be every message waiting.
    const int64_t bound = 2 * TQEVMessageShare::kMaxMessages;

    int floods = 0;
    for (const TFloodCase& c : kFloods) {
      qInfo("flood of %s", c.Name);
      QTRY_VERIFY_WITH_TIMEOUT(w->btn_TxStartButton()->isEnabled(), kWaitMs);
      w->btn_TxStartButton()->click();
      QTRY_COMPARE_WITH_TIMEOUT(w->LogView()->toPlainText().count("TX is approved and started"), floods + 1, kWaitMs);
      // Well into the flood: several shares handled.
      const int64_t start = messages.ReceivedCount();
      QVERIFY2(QTest::qWaitFor([&] { return messages.ReceivedCount() >= start + 4 * bound; }, kWaitMs),
               qPrintable(QString("%1 messages arrived").arg(messages.ReceivedCount() - start)));

      // F10 opens the menu bar's first menu.
      int64_t before = -1;
      QVERIFY(QueuedTurn(
          messages, [&] { QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : w.get(), Qt::Key_F10); },
          before));
      QVERIFY2(before <= bound, qPrintable(QString("F10 waited behind %1 messages").arg(before)));
      QTRY_VERIFY_WITH_TIMEOUT(w->menuBar()->activeAction() != nullptr, kWaitMs);
      QVERIFY(QueuedTurn(
          messages,
          [&] { QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : w.get(), Qt::Key_Escape); },
          before));
      QVERIFY2(before <= bound, qPrintable(QString("Escape waited behind %1 messages").arg(before)));
      QTRY_VERIFY_WITH_TIMEOUT(w->menuBar()->activeAction() == nullptr && !QApplication::activePopupWidget(),
                               kWaitMs);

      // Stop TX by the mouse: the server floods until the stop reaches it.
      QVERIFY(FloodLogs(server) == floods);
      QVERIFY(QueuedTurn(messages, [&] { QTest::mouseClick(w->btn_TxStopButton(), Qt::LeftButton); }, before));
      QVERIFY2(before <= bound, qPrintable(QString("the click waited behind %1 messages").arg(before)));
      ++floods;
      QVERIFY2(QTest::qWaitFor([&] { return FloodLogs(server) == floods; }, kWaitMs),
               qPrintable(QString::fromStdString(ReadWholeFile(fx.Dir().File("server.log")).substr(0, 2000))));
      QVERIFY(!server.Logged("FAIL"));
      QTRY_COMPARE_WITH_TIMEOUT(w->LogView()->toPlainText().count("TX is stopped"), floods, kWaitMs);
    }
    // What the flood left is shown, and what could not be kept is said.
    const int64_t after = messages.ReceivedCount();
    QVERIFY(after > 0);
    const QString log = w->LogView()->toPlainText();
    if (log.contains("messages dropped")) QVERIFY(messages.StatusText().endsWith("messages dropped"));
    QVERIFY(CloseAndWait(*w));
  }
};

}  // namespace qev

QTEST_MAIN(qev::GuiMessageFloodTest)
#include "gui_message_flood_test.moc"
