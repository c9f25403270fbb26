// The main window with the real manager against the scripted QEV server:
// the client list filling and changing, the popup the server's privilege and
// flags allow, and transmitting by button and by key.
#include <sstream>

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QtTest>

#include "gui/tuq_qev_gui_client_model.h"
#include "lib/tuq_codepages.h"
#include "tests/gui/gui_e2e_util.h"

namespace qev {

using namespace guitest;

class GuiClientsTxTest : public QObject {
  Q_OBJECT

 private:
  TE2EFixture fx;
  TTestTempDir home;

 private slots:
  void initTestCase() { UseNullSoundDevices(home); }
  void init() { fx.Init(); }
  void cleanup() { fx.Cleanup(); }

  void clientListFillsAndChangesKeepingTheCurrentClient() {
    TScriptedServer server;
    QVERIFY(server.Start(
        fx.Dir(),
        Login("OK", 15) + "," + kTwoClients +
            ",{\"op\":\"expect\",\"match\":\"ST:.*\",\"timeout\":60},"
            "{\"op\":\"delta\",\"lines\":[{\"index\":0,\"cmd\":\"-\",\"count\":1},"
            "{\"index\":1,\"cmd\":\"+\",\"client\":{\"status\":\"80\",\"fields\":[[\"8\",\"c\"],[\"2\",\"Carl\"]]}}]},"
            "{\"op\":\"wait_close\",\"timeout\":60}"));
    auto w = StartedWindow();
    QVERIFY(w);
    Connect(*w, server.Port());
    // The status request below goes out only on a complete login.
    QVERIFY(WaitLog(*w, "QEV protocol is initiated"));
    QTRY_COMPARE_WITH_TIMEOUT(w->ClientModel()->rowCount(), 2, kWaitMs);
    QCOMPARE(Q(w->ClientModel()->Client(1).cr_CallsignOpname), QString("Boris"));
    // The user sits on Boris; the change (sent once the status request
    // says the user is there) removes Anna and adds Carl.
    w->ClientGrid()->setCurrentIndex(w->ClientModel()->index(1, 0));
    w->Manager()->SetVisibleStatus(vs_Absent);
    QTRY_COMPARE_WITH_TIMEOUT(Q(w->ClientModel()->Client(0).cr_ClientIdU), QString("b"), kWaitMs);
    QCOMPARE(w->ClientModel()->rowCount(), 2);
    QCOMPARE(Q(w->ClientModel()->Client(1).cr_ClientIdU), QString("c"));
    QCOMPARE(w->ClientGrid()->currentIndex().row(), 0);
    w->btn_ConnectClick();
    QVERIFY(WaitLog(*w, "Disconnected OK"));
    QVERIFY(!w->ClientModel()->IsOpen());
    QVERIFY(CloseAndWait(*w));
  }

  void popupFollowsThePrivilegeAndTheServersFlags_data() {
    QTest::addColumn<QString>("privilege");
    QTest::addColumn<int>("flags");
    QTest::addColumn<bool>("mute");
    QTest::addColumn<bool>("temporary");
    QTest::addColumn<bool>("admin");
    QTest::addColumn<bool>("move");
    QTest::newRow("user") << "OK" << 15 << false << false << false << false;
    QTest::newRow("admin, no temporary mute") << "ADMIN" << 15 << true << false << false << false;
    QTest::newRow("admin, temporary mute") << "ADMIN" << (15 | 0x100) << true << true << false << false;
    QTest::newRow("network owner, move") << "NETOWNER" << (15 | 0x100 | 0x400) << true << true << true << true;
  }
  void popupFollowsThePrivilegeAndTheServersFlags() {
    QFETCH(QString, privilege);
    QFETCH(int, flags);
    QFETCH(bool, mute);
    QFETCH(bool, temporary);
    QFETCH(bool, admin);
    QFETCH(bool, move);
    TScriptedServer server;
    QVERIFY(server.Start(fx.Dir(), Login(privilege.toStdString(), flags) + "," + kTwoClients +
                                       ",{\"op\":\"wait_close\",\"timeout\":60}"));
    auto w = StartedWindow();
    QVERIFY(w);
    Connect(*w, server.Port());
    // The privilege and the server's flags are known once the login is complete; the list may come first.
    QVERIFY(WaitLog(*w, "QEV protocol is initiated"));
    QTRY_COMPARE_WITH_TIMEOUT(w->ClientModel()->rowCount(), 2, kWaitMs);
    emit w->ClientGrid()->customContextMenuRequested(QPoint(5, 5));
    QTRY_VERIFY(w->PopupIsOpen());
    QVERIFY(w->PopupItem("mnu_Grid_SendMessage")->isVisible());
    QCOMPARE(w->PopupItem("mnu_Grid_MuteClient")->isVisible(), mute);
    QCOMPARE(w->PopupItem("mnu_Grid_BlockClient")->isVisible(), mute);
    QCOMPARE(w->PopupItem("mnu_Grid_TempMute")->isVisible(), temporary);
    QCOMPARE(w->PopupItem("mnu_Grid_TempBlock")->isVisible(), temporary);
    QCOMPARE(w->PopupItem("mnu_Grid_MakeAdmin")->isVisible(), admin);
    QCOMPARE(w->PopupItem("mnu_Grid_MoveClient")->isVisible(), move);
    w->GridPopup()->close();
    QVERIFY(CloseAndWait(*w));
  }

  void popupClosesWhenItsClientLeaves() {
    TScriptedServer server;
    QVERIFY(server.Start(fx.Dir(), Login("OK", 15) + "," + kTwoClients +
                                       ",{\"op\":\"expect\",\"match\":\"ST:.*\",\"timeout\":60},"
                                       "{\"op\":\"delta\",\"lines\":[{\"index\":1,\"cmd\":\"-\",\"count\":1}]},"
                                       "{\"op\":\"wait_close\",\"timeout\":60}"));
    auto w = StartedWindow();
    QVERIFY(w);
    Connect(*w, server.Port());
    // The status request below goes out only on a complete login.
    QVERIFY(WaitLog(*w, "QEV protocol is initiated"));
    QTRY_COMPARE_WITH_TIMEOUT(w->ClientModel()->rowCount(), 2, kWaitMs);
    w->ClientGrid()->setCurrentIndex(w->ClientModel()->index(1, 0));
    emit w->ClientGrid()->customContextMenuRequested(QPoint(5, 5));
    QTRY_VERIFY(w->PopupIsOpen());
    // The server drops the client once it sees the status request.
    w->Manager()->SetVisibleStatus(vs_Absent);
    QTRY_COMPARE_WITH_TIMEOUT(w->ClientModel()->rowCount(), 1, kWaitMs);
    QTRY_VERIFY(!w->PopupIsOpen());
    QVERIFY(CloseAndWait(*w));
  }

  void transmitByButtonAndByKey() {
    TScriptedServer server;
    const std::string once =
        ",{\"op\":\"expect\",\"match\":\"TX0\",\"timeout\":60},{\"op\":\"own_index\",\"index\":1},"
        "{\"op\":\"expect\",\"match\":\"RX0\",\"timeout\":60}";
    QVERIFY(server.Start(
        fx.Dir(), Login("OK", 15) + "," + kClientsWithMe + once + once + ",{\"op\":\"wait_close\",\"timeout\":60}"));
    auto w = StartedWindow();
    QVERIFY(w);
    Connect(*w, server.Port());
    QVERIFY(WaitLog(*w, "QEV protocol is initiated"));
    QTRY_VERIFY_WITH_TIMEOUT(w->btn_TxStartButton()->isEnabled(), kWaitMs);

    // By the button.
    w->btn_TxStartButton()->click();
    QVERIFY(WaitLog(*w, "TX is approved and started"));
    QCOMPARE(w->RxInfo()->text(), QString("TX"));
    QTRY_COMPARE_WITH_TIMEOUT(w->ClientModel()->Flags(w->ClientModel()->FindClient(u"me")), QString("S__"), kWaitMs);
    QVERIFY(w->btn_TxStopButton()->isEnabled());
    w->btn_TxStopButton()->click();
    QVERIFY(WaitLog(*w, "TX is stopped"));
    QTRY_VERIFY_WITH_TIMEOUT(w->btn_TxStartButton()->isEnabled(), kWaitMs);

    // By the key: the focused button takes the space bar.
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    w->btn_TxStartButton()->setFocus();
    QTest::keyClick(w->btn_TxStartButton(), Qt::Key_Space);
    QTRY_VERIFY_WITH_TIMEOUT(w->LogView()->toPlainText().count("TX is approved and started") == 2, kWaitMs);
    w->btn_TxStopButton()->setFocus();
    QTest::keyClick(w->btn_TxStopButton(), Qt::Key_Space);
    QTRY_VERIFY_WITH_TIMEOUT(w->LogView()->toPlainText().count("TX is stopped") == 2, kWaitMs);
    QVERIFY(CloseAndWait(*w));
  }

  // Members join and leave a large list as fast as the server can send the
  // changes while the user transmits: Stop TX reaches the server during the
  // storm (the server storms until it reads the end of the transmission),
  // the grid follows the list to its end, and the link stays.
  void stopTxDuringAChangeStormReachesTheServer() {
    TScriptedServer server;
    constexpr int kMembers = 2001;  // "me" and 2000 more
    QVERIFY(server.Start(
        fx.Dir(),
        Login("OK", 15) +
            ",{\"op\":\"clients3\",\"clients\":[{\"status\":\"80\",\"fields\":[[\"8\",\"me\"],[\"2\",\"R1ABC "
            "Ivan\"]]}],\"generate\":2000},"
            "{\"op\":\"expect\",\"match\":\"TX0\",\"timeout\":60},{\"op\":\"own_index\",\"index\":1},"
            // Little in flight: what the client has to catch up on after
            // the stop stays what a real link holds.
            "{\"op\":\"storm\",\"size\":2001,\"until\":\"RX0\",\"seconds\":120,\"sndbuf\":16384},"
            // After the storm, a change the grid shows: every change before it is in.
            "{\"op\":\"delta\",\"lines\":[{\"index\":0,\"cmd\":\"*\",\"status\":\"88\"}]},"
            // Alive while the client digests the storm, as a server is.
            "{\"op\":\"wait_close\",\"timeout\":120,\"beat_ms\":5000}"));
    auto w = StartedWindow();
    QVERIFY(w);
    Connect(*w, server.Port());
    QVERIFY(WaitLog(*w, "QEV protocol is initiated"));
    QTRY_COMPARE_WITH_TIMEOUT(w->ClientModel()->rowCount(), kMembers, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(w->btn_TxStartButton()->isEnabled(), kWaitMs);
    w->btn_TxStartButton()->click();
    QVERIFY(WaitLog(*w, "TX is approved and started"));
    QTRY_VERIFY_WITH_TIMEOUT(server.Logged("STORMING"), kWaitMs);
    QVERIFY(!server.Logged("STORM "));
    w->btn_TxStopButton()->click();
    // The storm ends on the end of the transmission, not on its time.
    QTRY_VERIFY_WITH_TIMEOUT(server.Logged("STORM "), kWaitMs);
    const std::vector<std::string> lines = server.Lines();
    size_t tx0 = lines.size(), rx0 = lines.size(), stormEnd = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i] == "TX0" && tx0 == lines.size()) tx0 = i;
      if (lines[i] == "RX0" && i > tx0 && rx0 == lines.size()) rx0 = i;
      if (lines[i].rfind("STORM ", 0) == 0) stormEnd = i;
    }
    QVERIFY(rx0 < stormEnd);
    QVERIFY(std::atoi(lines[stormEnd].c_str() + 6) > 0);
    QVERIFY(WaitLog(*w, "TX is stopped"));
    // The grid has come to rest on the list as the storm left it.
    // What the storm left in the client's buffers takes long to catch up on
    // on a loaded machine: waited for while the published list still moves.
    auto lastList = w->Manager()->ClientsPublished();
    QElapsedTimer still;
    still.start();
    bool atRest = false;
    while (!(atRest = w->ClientModel()->rowCount() > 0 && w->ClientModel()->Client(0).cr_Muted &&
                      w->ClientModel()->List() == w->Manager()->ClientsPublished()) &&
           still.elapsed() < kWaitMs) {
      QTest::qWait(20);
      if (auto now = w->Manager()->ClientsPublished(); now != lastList) {
        lastList = now;
        still.restart();
      }
    }
    // The whole story: a failure's own message is cut at a line or two.
    if (!atRest) {
      qInfo().noquote() << "grid" << w->ClientModel()->rowCount() << "rows; window log:\n"
                        << w->LogView()->toPlainText();
      for (const std::string& l : server.Lines())
        if (l.rfind("STORMLIST ", 0) == 0) {
          std::istringstream in(l.substr(10));
          std::string id;
          size_t i = 0;
          auto list = w->Manager()->ClientsPublished();
          for (; in >> id; ++i) {
            const std::string got = list && i < list->size() ? UnicodeToUtf8((*list)[i].cr_ClientIdU) : "(none)";
            if (id != "?" && id != got) {
              qInfo() << "first difference at" << i << "server" << id.c_str() << "client" << got.c_str();
              break;
            }
          }
          qInfo() << "server list" << i << "client list" << (list ? int(list->size()) : -1);
        } else {
          qInfo().noquote() << "server:" << QString::fromStdString(l.substr(0, 120));
        }
    }
    QVERIFY(atRest);
    QCOMPARE(w->ClientModel()->rowCount(), kMembers);
    QVERIFY(!LogHas(*w, "Disconnected"));
    QVERIFY(!server.Logged("FAIL"));
    QVERIFY(CloseAndWait(*w));
  }

  // The engine starts outside radio mode, as the Radio box shows. Ticked,
  // the radio's COS line is the carrier: Start TX says so and raises
  // nothing, Stop TX stays as it was; unticked again, Start TX transmits
  // (no carrier left over), and ticking Radio while it does ends it.
  void startTxInRadioModeSaysWhyItWaits() {
    TScriptedServer server;
    QVERIFY(server.Start(fx.Dir(), Login("OK", 15) + "," + kClientsWithMe +
                                       ",{\"op\":\"expect\",\"match\":\"TX0\",\"timeout\":60},"
                                       "{\"op\":\"own_index\",\"index\":1},"
                                       "{\"op\":\"expect\",\"match\":\"RX0\",\"timeout\":60},"
                                       "{\"op\":\"wait_close\",\"timeout\":60}"));
    auto w = StartedWindow();
    QVERIFY(w);
    QVERIFY(!w->RadioBox()->isChecked());
    QVERIFY(!w->Manager()->RadioMode());
    Connect(*w, server.Port());
    QVERIFY(WaitLog(*w, "QEV protocol is initiated"));
    QTRY_VERIFY_WITH_TIMEOUT(w->btn_TxStartButton()->isEnabled(), kWaitMs);

    w->RadioBox()->click();
    QVERIFY(w->RadioBox()->isChecked());
    QTRY_VERIFY_WITH_TIMEOUT(w->Manager()->RadioMode(), kWaitMs);
    w->btn_TxStartButton()->click();
    QVERIFY(WaitLog(*w, "Start TX: Radio is ticked, so the radio's COS line starts the transmission"));
    QVERIFY(!w->btn_TxStopButton()->isEnabled());
    QVERIFY(w->btn_TxStartButton()->isEnabled());

    w->RadioBox()->click();
    QTRY_VERIFY_WITH_TIMEOUT(!w->Manager()->RadioMode(), kWaitMs);
    w->btn_TxStartButton()->click();
    QVERIFY(WaitLog(*w, "TX is approved and started"));
    QVERIFY(w->btn_TxStopButton()->isEnabled());
    QCOMPARE(w->LogView()->toPlainText().count("Start TX: Radio is ticked"), 1);

    w->RadioBox()->click();
    QVERIFY(WaitLog(*w, "TX is stopped"));
    QVERIFY(CloseAndWait(*w));
  }
};

}  // namespace qev

QTEST_MAIN(qev::GuiClientsTxTest)
#include "gui_clients_tx_test.moc"
