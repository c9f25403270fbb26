// The settings file as the main window keeps it: a load that failed
// part-way is never saved over the user's settings, and choosing an account
// while the engine runs and receives leaves the engine's settings alone.
#include <QAction>
#include <QMessageBox>
#include <QSpinBox>
#include <QtTest>
#include <map>
#include <memory>
#include <string>

#include "engine/tuq_qev_cli_mngr.h"
#include "gui/Ovimar_Unit1.h"
#include "gui/tuq_qev_accounts.h"
#include "gui/tuq_qev_accounts_forms.h"
#include "gui/tuq_qev_gui_client_model.h"
#include "gui/tuq_qev_gui_options.h"
#include "gui/tuq_qev_gui_setup.h"
#include "lib/tuq_inifile_utf8.h"
#include "net/tuq_qev_funcs.h"
#include "tests/gui/gui_dialog_util.h"
#include "tests/gui/gui_e2e_util.h"

namespace qev {

using namespace guitest;

namespace {

// What one section of an ini file says, key by key (key names upper-cased).
std::map<QString, QString> SectionOf(const std::string& aFile, const char16_t* aSection) {
  TIniFileUTF8 ini(FileNameFromSys(aFile));
  std::map<QString, QString> out;
  for (const UnicodeString& k : ini.KeyNames(aSection))
    out[Q(k).toUpper()] = Q(ini.ReadStringOriginal(aSection, k, u""));
  return out;
}

QAction* MenuAction(TForm1& w, const QString& aText) {
  for (QAction* a : w.findChildren<QAction*>())
    if (a->text() == aText) return a;
  return nullptr;
}

TQEVAccount ChosenAccount() {
  TQEVAccount a;
  ClearAccount(a);
  a.acc_Callsign = u"LA2NEW";
  a.acc_OperatorName = u"Kari";
  a.acc_EMailAddress = u"kari@example.org";
  a.acc_City = u"Bergen";
  a.acc_Country = u"Norway";
  a.acc_PasswordStatic = u"pw";
  a.acc_CharsetName = u"WINDOWS-1252";
  a.acc_ClientType = clt_PC;
  return a;
}

// Chooses the first account of the accounts file through the window's menu.
bool ChooseFirstAccount(TForm1& w) {
  QAction* accounts = MenuAction(w, "QEV Accounts");
  if (!accounts) return false;
  auto run = WhenModal<TQEV_Accounts_Form>([](TQEV_Accounts_Form& f) {
    f.SetCurrentRow(0);
    f.btn_SetDefaultClick();
    f.reject();
  });
  accounts->trigger();
  return QTest::qWaitFor([&] { return run->Ran || run->TimedOut; }, kDialogWaitMs) && run->Ran;
}

// Settings the window does not show, in every section it cannot change, and
// a System charset that no code page answers to.
const char* const kUsersSettings =
    "\xEF\xBB\xBF[Auth]\r\nCallsign=R1OLD\r\nCharsetName=WINDOWS-1251\r\n"
    "[Radio]\r\nCarrierCatchTime=250\r\n"
    "[System]\r\nCharsetName=NO-SUCH-CHARSET\r\nLogFile=mine.log\r\nLogTx=no\r\n"
    "[Sounds]\r\nSoundsDir=mysounds\r\nConnectSoundSupremacy=no\r\n"
    "[Hours]\r\nEnabled=yes\r\nDir=myhours\r\nInterval=30\r\n"
    "[Informer]\r\nEnabled=yes\r\nInterval=45\r\n"
    "[Recorder]\r\nEnabled=yes\r\nDir=myrecords\r\n"
    "[Command]\r\nCommandEnabled=yes\r\n";

// The first message box that comes up: its text and icon, then closed.
struct TBoxSeen {
  QString Text;
  QMessageBox::Icon Icon = QMessageBox::NoIcon;
};
// The box the window shows by itself (not modal) when its settings could
// not be read; nullptr when none comes within aWaitMs.
QMessageBox* StartupBox(QWidget& aWindow, int aWaitMs = kWaitMs) {
  QMessageBox* found = nullptr;
  (void)QTest::qWaitFor(
      [&] {
        for (QMessageBox* b : aWindow.findChildren<QMessageBox*>())
          if (b->isVisible() && !b->isModal()) found = b;
        return found != nullptr;
      },
      aWaitMs);
  return found;
}

std::shared_ptr<TModalRun> WatchMessageBox(TBoxSeen& aSeen) {
  return WhenModal<QMessageBox>([&aSeen](QMessageBox& b) {
    aSeen.Text = b.text();
    aSeen.Icon = b.icon();
    b.close();
  });
}

// Settings that cannot be read at all.
const char* const kUnreadable = "\xEF\xBB\xBF[Radio]\r\nCarrierCatchTime=250\x01\r\n";

}  // namespace

class GuiSettingsWindowTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<TTestTempDir> dir;
  TTestTempDir home;
  std::string Ini() const { return dir->File("Ovimar.ini"); }

  std::unique_ptr<TForm1> WindowWithFailedLoad() {
    TForm1Options o;
    o.ManagerFlags = MNGR_FLAG_NO_AUDIO;
    auto w = std::make_unique<TForm1>(o);
    w->show();
    if (!WaitLog(*w, "ERROR: QEV engine")) return nullptr;
    return w;
  }

 private slots:
  void initTestCase() { UseNullSoundDevices(home); }
  void init() {
    dir = std::make_unique<TTestTempDir>();
    SetGuiProgramLocationForTests(FileNameFromSys(dir->Path()), u"Ovimar");
    InitSetupData(SetupData);
    SetupDataModified = false;
    SetupDataUnread = 0;
  }
  void cleanup() {
    SetGuiFileEventerForTests(nullptr);
    SetGuiProgramLocationForTests(u"", u"");
    dir.reset();
  }

  // The window stays open after the failed load; what the user then saves
  // changes only what the user changed.
  void aFailedLoadIsNeverSavedOver_data() {
    QTest::addColumn<QString>("save");
    QTest::newRow("radio options applied") << "radio";
    QTest::newRow("account chosen") << "account";
  }
  void aFailedLoadIsNeverSavedOver() {
    QFETCH(QString, save);
    WriteWholeFile(Ini(), kUsersSettings);
    SaveAccountsProtected(GetAccountsFileName(), {ChosenAccount()});
    const char16_t* const kept[] = {cfgsec_System, cfgsec_Sounds,   cfgsec_Hours,
                                    cfgsec_Informer, cfgsec_Recorder, cfgsec_Command};
    std::map<const char16_t*, std::map<QString, QString>> before;
    for (const char16_t* s : kept) before[s] = SectionOf(Ini(), s);

    auto w = WindowWithFailedLoad();
    QVERIFY(w);
    QVERIFY(w->isVisible());
    QVERIFY(!w->Manager());
    if (save == "radio") {
      QAction* radio = MenuAction(*w, "Radio");
      QVERIFY(radio);
      auto run = WhenModal<TQEV_Radio_Options_Form>(
          [](TQEV_Radio_Options_Form& f) { f.findChild<QPushButton*>("btn_Apply")->click(); });
      radio->trigger();
      QVERIFY(run->Ran);
      QCOMPARE(SectionOf(Ini(), cfgsec_Radio)[QString("CARRIERCATCHTIME")], QString("250"));
    } else {
      // The reload after the choice fails as the first load did, and says so.
      auto box = AnswerMessageBox(QMessageBox::Ok);
      QVERIFY(ChooseFirstAccount(*w));
      QVERIFY(QTest::qWaitFor([&] { return box->Ran || box->TimedOut; }, kDialogWaitMs));
      QCOMPARE(SectionOf(Ini(), cfgsec_Auth)[QString("CALLSIGN")], QString("LA2NEW"));
    }
    for (const char16_t* s : kept) QCOMPARE(SectionOf(Ini(), s), before[s]);
    QVERIFY(CloseAndWait(*w));
  }

  // A change the settings file refuses stays out of the record: the dialog
  // opened again shows what it showed before.
  void aRefusedRadioChangeIsNotKept() {
    WriteWholeFile(Ini(), kUnreadable);
    auto w = WindowWithFailedLoad();
    QVERIFY(w);
    QAction* radio = MenuAction(*w, "Radio");
    QVERIFY(radio);
    int shown = -1;
    auto change = WhenModal<TQEV_Radio_Options_Form>([&shown](TQEV_Radio_Options_Form& f) {
      auto* edit = f.findChild<QSpinBox*>("ced_Carrier_Catch_Time");
      shown = edit->value();
      edit->setValue(shown + 400);
      f.findChild<QPushButton*>("btn_Apply")->click();
    });
    TBoxSeen seen;
    auto box = WatchMessageBox(seen);
    radio->trigger();
    QVERIFY(change->Ran);
    QVERIFY(QTest::qWaitFor([&] { return box->Ran || box->TimedOut; }, kDialogWaitMs));
    QVERIFY2(seen.Text.contains("Settings are not saved"), qPrintable(seen.Text));
    QCOMPARE(int(SetupData.Radio.rad_CarrierCatchTime), shown);
    int again = -1;
    auto reopen = WhenModal<TQEV_Radio_Options_Form>([&again](TQEV_Radio_Options_Form& f) {
      again = f.findChild<QSpinBox*>("ced_Carrier_Catch_Time")->value();
      f.findChild<QPushButton*>("btn_Close")->click();
    });
    radio->trigger();
    QVERIFY(reopen->Ran);
    QCOMPARE(again, shown);
    QCOMPARE(ReadWholeFile(Ini()), std::string(kUnreadable));
    QVERIFY(CloseAndWait(*w));
  }

  // An account whose save fails is not taken: the record, what the last
  // load left unread and the caption stay as they were.
  void anAccountThatIsNotSavedIsNotTaken() {
    WriteWholeFile(Ini(), kUsersSettings);
    SaveAccountsProtected(GetAccountsFileName(), {ChosenAccount()});
    auto w = WindowWithFailedLoad();
    QVERIFY(w);
    const uint32_t unread = SetupDataUnread;
    const QString caption = w->windowTitle();
    const std::string before = ReadWholeFile(Ini());
    TFailingEventer failing(feet_Rename);
    SetGuiFileEventerForTests(&failing);
    TBoxSeen seen;
    auto box = WatchMessageBox(seen);
    const bool chosen = ChooseFirstAccount(*w);
    QVERIFY(QTest::qWaitFor([&] { return box->Ran || box->TimedOut; }, kDialogWaitMs));
    SetGuiFileEventerForTests(nullptr);
    QVERIFY(chosen);
    QCOMPARE(seen.Icon, QMessageBox::Critical);
    QCOMPARE(Q(SetupData.Auth.acc_Callsign), QString("R1OLD"));
    QCOMPARE(SetupDataUnread, unread);
    QCOMPARE(w->windowTitle(), caption);
    QCOMPARE(ReadWholeFile(Ini()), before);
    QVERIFY(CloseAndWait(*w));
  }

  // Choosing an account while another section cannot be read: the account
  // is saved and in use, the caption shows it, and the user is told which
  // section could not be read, where and why; no error is claimed.
  void anAccountChosenDespiteABrokenSectionIsInUse() {
    WriteWholeFile(Ini(), kUsersSettings);
    SaveAccountsProtected(GetAccountsFileName(), {ChosenAccount()});
    auto w = WindowWithFailedLoad();
    QVERIFY(w);
    TBoxSeen seen;
    auto box = WatchMessageBox(seen);
    QVERIFY(ChooseFirstAccount(*w));
    QVERIFY(QTest::qWaitFor([&] { return box->Ran || box->TimedOut; }, kDialogWaitMs));
    QVERIFY(box->Ran);
    QCOMPARE(seen.Icon, QMessageBox::Warning);
    for (const QString& s : {QString("LA2NEW"), QString("[System]"), QString("NO-SUCH-CHARSET"),
                             QString::fromStdString(Ini()), QString("restart")})
      QVERIFY2(seen.Text.contains(s), qPrintable("\"" + s + "\" not in: " + seen.Text));
    QVERIFY2(w->windowTitle().contains("LA2NEW"), qPrintable(w->windowTitle()));
    QCOMPARE(Q(SetupData.Auth.acc_Callsign), QString("LA2NEW"));
    QCOMPARE(SectionOf(Ini(), cfgsec_Auth)[QString("CALLSIGN")], QString("LA2NEW"));
    QVERIFY(CloseAndWait(*w));
  }

  // Settings that cannot be read keep the engine from starting: the start-up
  // line, and a box that shows the whole message, name the file, say why,
  // that the client cannot connect until it is corrected, and what to do.
  // Connect then sends nothing and shows the message again.
  void theStartUpMessageSaysNothingCanConnect_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("why");
    QTest::newRow("settings") << "Ovimar.ini" << QByteArray("[QevGuiStUp]\x01\r\n")
                              << "Invalid characters on text line 1";
    QTest::newRow("[System] section") << "Ovimar.ini" << QByteArray(kUsersSettings) << "NO-SUCH-CHARSET";
  }
  void theStartUpMessageSaysNothingCanConnect() {
    QFETCH(QString, file);
    QFETCH(QByteArray, text);
    QFETCH(QString, why);
    WriteWholeFile(dir->File(file.toStdString()), text.toStdString());
    auto w = WindowWithFailedLoad();
    QVERIFY(w);
    const QStringList said = {QString::fromStdString(dir->File(file.toStdString())), why,
                              QString("cannot connect until the file"), QString("started again")};
    QString line;
    for (const QString& l : w->LogView()->toPlainText().split('\n'))
      if (l.contains("ERROR: QEV engine")) line = l;
    for (const QString& s : said) QVERIFY2(line.contains(s), qPrintable("\"" + s + "\" not in: " + line));
    QMessageBox* box = StartupBox(*w);
    QVERIFY2(box, "no box shows the whole message");
    for (const QString& s : said) QVERIFY2(box->text().contains(s), qPrintable("\"" + s + "\" not in: " + box->text()));
    SaveShot(*box, QStringLiteral("startup_problem_") + file);
    box->close();
    QTRY_VERIFY(!StartupBox(*w, 0));
    w->btn_ConnectClick();
    QVERIFY2(StartupBox(*w), "Connect did not say why nothing connects");
    QVERIFY(!w->Manager());
    QVERIFY(CloseAndWait(*w));
  }

  // The start-up parameters (the last visible status and mute) are a small
  // state file: one that cannot be read is left unused, said in the log with
  // the file and why, and the engine starts as without it.
  void unreadableStartUpParametersAreLeftUnused() {
    const std::string file = dir->File("qevguisup.ini");
    WriteWholeFile(file, "[QevGuiStUp]\x01\r\n");
    TForm1Options o;
    o.ManagerFlags = MNGR_FLAG_NO_AUDIO;
    auto w = std::make_unique<TForm1>(o);
    w->show();
    QVERIFY(WaitLog(*w, "QEV engine started"));
    QString line;
    for (const QString& l : w->LogView()->toPlainText().split('\n'))
      if (l.contains("WARNING:") && l.contains(QString::fromStdString(file))) line = l;
    QVERIFY2(line.contains("Invalid characters on text line 1"), qPrintable(w->LogView()->toPlainText()));
    QVERIFY(!w->LogView()->toPlainText().contains("ERROR: QEV engine"));
    QVERIFY(w->Manager());
    QVERIFY(CloseAndWait(*w));
  }

  // The engine receives while an account is chosen: the account is saved,
  // the connection and the reception go on, and the settings the engine
  // works with are never rewritten under it (the ThreadSanitizer pass of the
  // tests watches that).
  void choosingAnAccountWhileReceiving() {
    WriteConnectSettings(*dir);
    SaveAccountsProtected(GetAccountsFileName(), {ChosenAccount()});
    const std::string pcm = dir->File("tone.wav"), gsm = dir->File("tone_gsm.wav");
    QCOMPARE(test::RunProgram({"sox", "-n", "-r", "8000", "-c", "1", "-b", "16", pcm, "synth", "2", "sine", "1000"})
                 .ExitCode,
             0);
    QCOMPARE(test::RunProgram({"sox", pcm, "-e", "gsm-full-rate", gsm}).ExitCode, 0);
    TScriptedServer server;
    std::string steps = Login("OK", 15) + "," + kTwoClients;
    // Receptions keep starting while the test chooses accounts.
    for (int i = 0; i < 8; ++i)
      steps += ",{\"op\":\"sleep\",\"ms\":400},{\"op\":\"sound\",\"index\":1,\"packets\":3,\"file\":\"" + gsm +
               "\"}";
    QVERIFY(server.Start(*dir, steps));
    TForm1Options o;
    o.ManagerFlags = MNGR_FLAG_NO_AUDIO;
    auto w = std::make_unique<TForm1>(o);
    w->show();
    QVERIFY(WaitLog(*w, "QEV engine started"));
    Connect(*w, server.Port());
    QVERIFY(QTest::qWaitFor([&] { return w->ClientModel()->rowCount() == 2; }, kWaitMs));
    for (int i = 0; i < 6; ++i) {
      QVERIFY(ChooseFirstAccount(*w));
      QTest::qWait(150);
    }
    QCOMPARE(SectionOf(Ini(), cfgsec_Auth)[QString("CALLSIGN")], QString("LA2NEW"));
    QCOMPARE(Q(SetupData.Auth.acc_Callsign), QString("LA2NEW"));
    QVERIFY(w->Manager()->IsConnected());
    // Every reception was sent before the window closes.
    QVERIFY(QTest::qWaitFor([&] { return server.Logged("DONE") || server.Logged("FAIL"); }, kWaitMs));
    for (const std::string& l : server.Lines())
      if (l.rfind("FAIL", 0) == 0) qWarning("server: %s", l.c_str());
    QVERIFY(!server.Logged("FAIL"));
    QVERIFY(w->Manager()->IsConnected());
    QVERIFY(CloseAndWait(*w));
  }
};

}  // namespace qev

QTEST_MAIN(qev::GuiSettingsWindowTest)
#include "gui_settings_window_test.moc"
