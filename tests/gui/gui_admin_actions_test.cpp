// What the window's administrative actions and messages ask of the server:
// the main window with the real manager against the scripted QEV server,
// each action taken as a user takes it (popup item, dialog, list window,
// messages window) and checked in the lines the server received.
#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QtTest>

#include "gui/tuq_qev_gui_client_model.h"
#include "gui/tuq_qev_gui_lists.h"
#include "gui/tuq_qev_gui_messages.h"
#include "gui/tuq_qev_gui_tempmute.h"
#include "tests/gui/gui_dialog_util.h"
#include "tests/gui/gui_e2e_util.h"

namespace qev {

using namespace guitest;

namespace {

template <class T>
T* Child(QWidget& w, const char* aName) {
  return w.findChild<T*>(QLatin1String(aName));
}

// Network owner on a server that offers temporary mutes and moves.
constexpr int kOwnerFlags = 15 | 0x100 | 0x400;

}  // namespace

class GuiAdminActionsTest : public QObject {
  Q_OBJECT

 private:
  TE2EFixture fx;
  TTestTempDir home;

  // Opens the grid popup on the current row and takes one of its items.
  static void TakePopupItem(TForm1& w, const char* aName) {
    emit w.ClientGrid()->customContextMenuRequested(QPoint(5, 5));
    QTRY_VERIFY(w.PopupIsOpen());
    QAction* item = w.PopupItem(aName);
    QVERIFY(item && item->isVisible() && item->isEnabled());
    w.GridPopup()->close();
    item->trigger();
  }

  static bool WaitServerLine(const TScriptedServer& aServer, const std::string& aLine) {
    if (QTest::qWaitFor([&] { return aServer.Logged(aLine); }, kWaitMs)) return true;
    std::string all;
    for (const std::string& l : aServer.Lines()) all += l + "\n";
    qWarning("no line \"%s\" at the server; it got:\n%s", aLine.c_str(), all.c_str());
    return false;
  }

  // Whole lines: a request that only begins like the one asked for is not it.
  static bool ServerGotLine(const TScriptedServer& aServer, const std::string& aLine) {
    std::string all;
    for (const std::string& l : aServer.Lines()) {
      if (l == aLine) return true;
      all += l + "\n";
    }
    qWarning("no line \"%s\" at the server; it got:\n%s", aLine.c_str(), all.c_str());
    return false;
  }

 private slots:
  void initTestCase() { UseNullSoundDevices(home); }
  void init() { fx.Init(); }
  void cleanup() { fx.Cleanup(); }

  void popupActionsReachTheServer() {
    TScriptedServer server;
    QVERIFY(server.Start(fx.Dir(), Login("NETOWNER", kOwnerFlags) + "," + kTwoClients +
                                       ",{\"op\":\"wait_close\",\"timeout\":120}"));
    auto w = StartedWindow();
    QVERIFY(w);
    Connect(*w, server.Port());
    QTRY_COMPARE_WITH_TIMEOUT(w->ClientModel()->rowCount(), 2, kWaitMs);
    QVERIFY(WaitLog(*w, "QEV protocol is initiated"));
    w->ClientGrid()->setCurrentIndex(w->ClientModel()->index(0, 0));
    QCOMPARE(Q(w->ClientModel()->Client(0).cr_ClientIdU), QString("a"));

    TakePopupItem(*w, "mnu_Grid_MuteClient");
    QVERIFY(WaitServerLine(server, "MC:<IP>a</IP>"));
    TakePopupItem(*w, "mnu_Grid_BlockClient");
    QVERIFY(WaitServerLine(server, "BC:<IP>a</IP>"));
    TakePopupItem(*w, "mnu_Grid_MakeAdmin");
    QVERIFY(WaitServerLine(server, "AA:<IP>a</IP>"));

    // A temporary mute for the time the dialog computed; a cancelled one asks nothing.
    auto cancelled = WhenModal<TQEV_TempMuteBlock_Form>(
        [](TQEV_TempMuteBlock_Form& f) { Child<QPushButton>(f, "btn_Cancel")->click(); });
    TakePopupItem(*w, "mnu_Grid_TempBlock");
    QVERIFY(cancelled->Ran);
    auto mute = WhenModal<TQEV_TempMuteBlock_Form>([](TQEV_TempMuteBlock_Form& f) {
      Child<QLineEdit>(f, "edt_Time")->setText("1h");
      Child<QPushButton>(f, "btn_OK")->click();
    });
    TakePopupItem(*w, "mnu_Grid_TempMute");
    QVERIFY(mute->Ran);
    QVERIFY(WaitServerLine(server, "MC:<IP>a</IP><TI>3600</TI>"));

    // A move to the one other network the server announced, for ever.
    auto move = WhenModal<TQEV_MoveClient_Form>([](TQEV_MoveClient_Form& f) {
      auto* box = Child<QComboBox>(f, "cbx_Networks");
      QCOMPARE(box->count(), 1);
      box->setCurrentIndex(0);
      Child<QPushButton>(f, "btn_OK")->click();
    });
    TakePopupItem(*w, "mnu_Grid_MoveClient");
    QVERIFY(move->Ran);
    // Client id, network and time, each with its hex length.
    QVERIFY(WaitServerLine(server, "MVU:01a06Second00"));

    // A private message from the conversation the popup opened.
    TakePopupItem(*w, "mnu_Grid_SendMessage");
    TMessagesForm* messages = w->MessagesWindow();
    QTRY_VERIFY(messages->isVisible());
    QCOMPARE(Q(messages->TabClientId(messages->ActiveTab())), QString("a"));
    messages->TextEdit()->setText("  hello Anna ");
    messages->btn_SendClick();
    // The server takes texts in UTF-8 (working flag 0x08): the receiver id,
    // then the text in the account's code page and in UTF-8, each after its
    // hex length; the text trimmed.
    QVERIFY(WaitServerLine(server, "TME:"));
    QVERIFY(ServerGotLine(server, "TME:01a0Ahello Anna0Ahello Anna"));

    // The access list window: an address added and a notice set.
    TAccessControlForm* access = w->AccessWindow();
    QTRY_VERIFY_WITH_TIMEOUT(access->Connected(), kWaitMs);
    Child<QLineEdit>(*access, "edt_EMail")->setText(" c@example.org ");
    Child<QPushButton>(*access, "btn_AddEmail")->click();
    QVERIFY(WaitServerLine(server, "AT:<EA>c@example.org</EA>"));
    Child<QLineEdit>(*access, "edt_Notice")->setText("Net at 20:00");
    Child<QPushButton>(*access, "btn_Apply")->click();
    QVERIFY(WaitServerLine(server, "AIU:"));
    QVERIFY(ServerGotLine(server, "AIU:0CNet at 20:000CNet at 20:00"));

    // Nothing was asked for the block the user cancelled.
    for (const std::string& l : server.Lines()) QVERIFY2(l.rfind("BC:<IP>a</IP><TI>", 0) != 0, l.c_str());

    w->btn_ConnectClick();
    QVERIFY(WaitLog(*w, "Disconnected OK"));
    QVERIFY(!access->Connected());
    QVERIFY(CloseAndWait(*w));
  }
};

}  // namespace qev

QTEST_MAIN(qev::GuiAdminActionsTest)
#include "gui_admin_actions_test.moc"
