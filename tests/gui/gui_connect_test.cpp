// The main window with the real manager against the scripted QEV server and
// the test's null sound devices: connect, the menus the server's privilege
// allows, disconnect, and a close while connected.
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>

#include "tests/gui/gui_dialog_util.h"
#include "tests/gui/gui_e2e_util.h"
#include "tests/support/qev_peers.h"

namespace qev {

using namespace guitest;

class GuiConnectTest : public QObject {
  Q_OBJECT

 private:
  TE2EFixture fx;
  TTestTempDir home;

 private slots:
  void initTestCase() { UseNullSoundDevices(home); }
  void init() { fx.Init(); }
  void cleanup() { fx.Cleanup(); }

  void connectsAndDisconnects() {
    TScriptedServer server;
    QVERIFY(server.Start(fx.Dir(), Login("OK", 15) + ",{\"op\":\"keepalive\"},{\"op\":\"wait_close\",\"timeout\":60}"));
    auto w = StartedWindow();
    QVERIFY(w);
    Connect(*w, server.Port());
    QVERIFY(WaitLog(*w, QString("Connecting to QEV Server: 127.0.0.1:%1").arg(server.Port())));
    QVERIFY(WaitLog(*w, QString("QEV protocol is initiated: MAIN SERVER: 127.0.0.1:%1:Main").arg(server.Port())));
    QTRY_COMPARE_WITH_TIMEOUT(w->btn_ConnectButton()->text(), QString("Disconnect"), kWaitMs);
    QCOMPARE(w->NetworkBox()->currentText(), QString("Main"));
    QCOMPARE(w->NetworkBox()->count(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(w->PingLabel()->text(), QString("000001"), kWaitMs);
    QVERIFY(w->btn_TxStartButton()->isEnabled());
    // The server joins the list file once the login is through.
    QVERIFY(ReadWholeFile(fx.Dir().File("servers.ini")).find("127.0.0.1") != std::string::npos);
    // The account went to the server; its password never to the log.
    QVERIFY(server.Logged("CT:"));
    QVERIFY(!w->LogView()->toPlainText().contains("s3cret"));

    w->btn_ConnectClick();
    QVERIFY(WaitLog(*w, "Disconnected OK"));
    QTRY_COMPARE_WITH_TIMEOUT(w->btn_ConnectButton()->text(), QString("Connect"), kWaitMs);
    QVERIFY(!w->btn_TxStartButton()->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(server.Logged("EOF"), kWaitMs);
    QVERIFY(CloseAndWait(*w));
  }

  // Without an account there is nobody to log in as: Connect sends nothing
  // (the engine never starts to work) and tells the user to choose or create
  // an account.
  void connectWithoutAnAccountSendsNothing_data() {
    QTest::addColumn<QString>("auth");
    QTest::newRow("no account") << "";
    QTest::newRow("no e-mail address") << "Callsign=R1ABC\r\nOperatorName=Ivan\r\nPassword=s3cret\r\n";
    QTest::newRow("no callsign or name") << "EMailAddress=ivan@example.org\r\nPassword=s3cret\r\n";
  }
  void connectWithoutAnAccountSendsNothing() {
    QFETCH(QString, auth);
    WriteWholeFile(fx.Dir().File("Ovimar.ini"),
                   "\xEF\xBB\xBF[Auth]\r\n" + auth.toStdString() +
                       "[Audio]\r\nInDevice=ALSA:qevtestnull\r\nOutDevice=ALSA:qevtestnull\r\n"
                       "[Manager]\r\nDynamicPasswordMode=NO\r\n");
    TScriptedServer server;
    QVERIFY(server.Start(fx.Dir(), "{\"op\":\"expect\",\"match\":\"CT:.*\",\"timeout\":60}"));
    auto w = StartedWindow();
    QVERIFY(w);
    QString text;
    auto box = AnswerMessageBox(QMessageBox::Ok, &text);
    Connect(*w, server.Port());
    QVERIFY2(box->Ran, "nothing told the user that there is no account");
    for (const char* words : {"account", "Choose", "create", "nothing is sent"})
      QVERIFY2(text.contains(QLatin1String(words)), qPrintable(text));
    QVERIFY(LogHas(*w, "No account is chosen"));
    QVERIFY(!w->Manager()->WorkMode());
    QCOMPARE(w->btn_ConnectButton()->text(), QString("Connect"));
    QVERIFY(CloseAndWait(*w));
    // The server was never connected to.
    QVERIFY(server.Lines().empty());
  }

  // A server or a port that cannot be connected to: Connect sends nothing,
  // says what is missing in a box and in the log, and puts the keyboard in
  // the field at fault.
  void connectWithoutAServerOrPortSaysWhatIsMissing_data() {
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("says");
    QTest::addColumn<bool>("atServer");
    QTest::newRow("empty server") << "  " << "" << "No server is given" << true;
    QTest::newRow("server with no host name form") << QString::fromUtf8("a\xEF\xBF\xBF.com") << ""
                                                   << "cannot be written as a host name" << true;
    QTest::newRow("empty port") << "127.0.0.1" << " " << "No port is given" << false;
    QTest::newRow("port 0") << "127.0.0.1" << "0" << "\"0\" is not a port number from 1 to 65535" << false;
    QTest::newRow("port 65536") << "127.0.0.1" << "65536" << "\"65536\" is not a port number" << false;
    QTest::newRow("port with letters") << "127.0.0.1" << "80a" << "\"80a\" is not a port number" << false;
  }
  void connectWithoutAServerOrPortSaysWhatIsMissing() {
    QFETCH(QString, server);
    QFETCH(QString, port);
    QFETCH(QString, says);
    QFETCH(bool, atServer);
    TScriptedServer peer;
    QVERIFY(peer.Start(fx.Dir(), "{\"op\":\"expect\",\"match\":\"CT:.*\",\"timeout\":60}"));
    auto w = StartedWindow();
    QVERIFY(w);
    w->ServerBox()->setEditText(server);
    // The one server there is, where a port is given.
    w->PortBox()->setText(port.isEmpty() ? QString::number(peer.Port()) : port);
    QString text;
    auto box = AnswerMessageBox(QMessageBox::Ok, &text);
    w->btn_ConnectClick();
    QVERIFY2(box->Ran, "nothing told the user why nothing was sent");
    QVERIFY2(text.contains(says) && text.contains("nothing is sent"), qPrintable(text));
    QVERIFY(LogHas(*w, says));
    QVERIFY(!w->Manager()->WorkMode());
    QCOMPARE(w->btn_ConnectButton()->text(), QString("Connect"));
    QWidget* fault = atServer ? static_cast<QWidget*>(w->ServerBox()) : w->PortBox();
    QTRY_VERIFY_WITH_TIMEOUT(fault->hasFocus() || QApplication::focusWidget() == w->ServerBox()->lineEdit() ||
                                 !QApplication::focusWidget(),
                             kWaitMs);
    if (QWidget* f = QApplication::focusWidget()) QVERIFY(f == fault || f->parentWidget() == fault);
    QVERIFY(CloseAndWait(*w));
    QVERIFY(peer.Lines().empty());
  }

  void administratorMenuFollowsTheServersPrivilege_data() {
    QTest::addColumn<QString>("privilege");
    QTest::addColumn<bool>("admin");
    QTest::addColumn<bool>("admins");
    QTest::addColumn<bool>("access");
    QTest::newRow("user") << "OK" << false << false << false;
    QTest::newRow("admin") << "ADMIN" << true << false << false;
    QTest::newRow("network owner") << "NETOWNER" << true << true << true;
  }
  void administratorMenuFollowsTheServersPrivilege() {
    QFETCH(QString, privilege);
    QFETCH(bool, admin);
    QFETCH(bool, admins);
    QFETCH(bool, access);
    TScriptedServer server;
    QVERIFY(server.Start(fx.Dir(), Login(privilege.toStdString(), 15) + ",{\"op\":\"wait_close\",\"timeout\":60}"));
    auto w = StartedWindow();
    QVERIFY(w);
    Connect(*w, server.Port());
    QVERIFY(WaitLog(*w, "QEV protocol is initiated"));
    QCOMPARE(w->AdminMenu()->isEnabled(), admin);
    QCOMPARE(w->AdminMutes()->isEnabled(), admin);
    QCOMPARE(w->AdminBlocks()->isEnabled(), admin);
    QCOMPARE(w->AdminAdmins()->isEnabled(), admins);
    QCOMPARE(w->AdminAccess()->isEnabled(), access);
    // Back to a user's menu once the connection ends.
    w->btn_ConnectClick();
    QVERIFY(WaitLog(*w, "Disconnected OK"));
    QVERIFY(!w->AdminMenu()->isEnabled());
    QVERIFY(CloseAndWait(*w));
  }

  // Of two networks drawn alike in the box (eight soft hyphens and a letter:
  // only the letter, past the length drawn, tells them apart), the one the
  // user chose is the one the next login asks for, though the server sent
  // the list again meanwhile.
  void theChosenOfTwoNetworksDrawnAlikeIsTheOneConnectSends() {
    const std::string shy = "\\u00AD\\u00AD\\u00AD\\u00AD\\u00AD\\u00AD\\u00AD\\u00AD";
    const std::string networks =
        "{\"op\":\"networks\",\"utf8\":true,\"names\":[\"" + shy + "A\",\"" + shy + "B\"]}";
    const std::string chosen = fx.Dir().File("chosen");
    const std::string first = "[" + Login("OK", 15) + "," + networks + ",{\"op\":\"wait_file\",\"path\":\"" + chosen +
                              "\",\"timeout\":60}," + networks + ",{\"op\":\"wait_close\",\"timeout\":60}]";
    const std::string again = "[" + Login("OK", 15) + ",{\"op\":\"wait_close\",\"timeout\":60}]";
    test::TQEVMultiServer server;
    QVERIFY(server.Start("{\"probe\":[],\"connections\":[" + first + "," + again + "]}"));
    auto w = StartedWindow();
    QVERIFY(w);
    Connect(*w, server.Port());
    // The login's end sets the box to the network logged into; the user
    // chooses after it, as the user sees the login end first.
    QVERIFY(WaitLog(*w, "QEV protocol is initiated"));
    QComboBox* box = w->NetworkBox();
    QTRY_VERIFY_WITH_TIMEOUT(box->count() == 2 && box->itemText(1).endsWith(QStringLiteral("\u2039#2\u203A")),
                             kWaitMs);
    QCOMPARE(box->itemText(0).chopped(5), box->itemText(1).chopped(5));
    box->showPopup();
    QAbstractItemView* view = box->view();
    QVERIFY(QTest::qWaitForWindowExposed(view->window()));
    view->setCurrentIndex(view->model()->index(1, 0));
    QTest::keyClick(view, Qt::Key_Return);
    QTRY_VERIFY(!view->window()->isVisible());
    // The list again. Lists that came close together may have been said
    // once, so the next line is counted, not a total.
    const auto lists = [&w] { return w->LogView()->toPlainText().count(QStringLiteral("Networks: 2 [")); };
    const qsizetype before = lists();
    WriteWholeFile(chosen, "");
    QTRY_VERIFY_WITH_TIMEOUT(lists() > before, kWaitMs);
    w->btn_ConnectClick();
    QVERIFY(WaitLog(*w, "Disconnected OK"));
    w->btn_ConnectClick();
    // The login lines the server received.
    const auto logins = [&server] {
      std::vector<std::string> out;
      for (const std::string& r : server.RecordedLines()) {
        if (r.rfind("L ", 0) != 0) continue;
        std::string line;
        for (size_t i = 2; i + 1 < r.size(); i += 2) line += static_cast<char>(std::stoi(r.substr(i, 2), nullptr, 16));
        if (line.rfind("CT:", 0) == 0) out.push_back(line);
      }
      return out;
    };
    QTRY_VERIFY_WITH_TIMEOUT(logins().size() == 2, kWaitMs);
    // The account's code page is WINDOWS-1251, where a soft hyphen is 0xAD.
    const std::string second = logins().at(1);
    QVERIFY2(second.find("<NT>" + std::string(8, '\xAD') + "B</NT>") != std::string::npos, second.c_str());
    QVERIFY(CloseAndWait(*w));
  }

  void closingWhileConnectedEndsCleanlyOnce() {
    TScriptedServer server;
    QVERIFY(server.Start(fx.Dir(), Login("OK", 15) + ",{\"op\":\"wait_close\",\"timeout\":60}"));
    auto w = StartedWindow();
    QVERIFY(w);
    Connect(*w, server.Port());
    QVERIFY(WaitLog(*w, "QEV protocol is initiated"));
    w->close();
    QVERIFY(w->CloseSignaled());
    QVERIFY(w->isVisible());
    w->close();
    QVERIFY(QTest::qWaitFor([&] { return w->ManagerTerminated() && !w->isVisible(); }, kWaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(server.Logged("EOF"), kWaitMs);
    QVERIFY(w->Manager()->MngrThreadIsStopped());
  }
};

}  // namespace qev

QTEST_MAIN(qev::GuiConnectTest)
#include "gui_connect_test.moc"
