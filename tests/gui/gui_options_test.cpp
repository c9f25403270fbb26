// The radio options, system-manager and about dialogs.
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QtTest>

#include "engine/tuq_qev_cli_mngr.h"
#include "gui/tuq_qev_gui_dispatcher.h"
#include "gui/tuq_qev_gui_options.h"
#include "gui/tuq_qev_gui_setup.h"
#include "lib/tuq_codepages.h"
#include "lib/tuq_convert.h"
#include "tests/gui/gui_dialog_util.h"
#include "tests/support/test_tools.h"

namespace qev {

using namespace guitest;
using test::PathExists;
using test::ReadWholeFile;
using test::TTestTempDir;

namespace {

// Turns a UnicodeString into a QString, so QCOMPARE can compare and print it next to Qt strings.
QString Q(const UnicodeString& s) {
  return QString::fromStdU16String(s);
}

// Looks a widget up by object name among all descendants of w. The result is null when no child of
// type T has that name, and the tests dereference it straight away, so they rely on the dialogs
// keeping these object names.
template <class T>
T* Child(QWidget& w, const char* aName) {
  return w.findChild<T*>(QLatin1String(aName));
}

// A manager that is built but never started: the dialogs only set values on it.
struct TIdleManager {
  // Setup, Startup and the dispatcher must outlive Linker and Manager, which are built from them.
  // They are declared first because members are destroyed in reverse order of declaration.
  TQEVSetupData Setup;
  TQEVStartupParameters Startup;
  TQEVConfigLinker Linker;
  TQEVQtOwnerDispatcher Dispatcher;
  // Declared last, so it is destroyed first, before the linker and dispatcher it was given.
  std::unique_ptr<TQEVManager> Manager;
  TIdleManager() {
    InitSetupData(Setup);
    Linker = MakeConfigLinker(Setup, &Startup);
    // Built with MNGR_FLAG_NO_AUDIO, empty strings and null pointers for the rest. The charset
    // list is handed over through a shared_ptr.
    Manager = std::make_unique<TQEVManager>(MNGR_FLAG_NO_AUDIO, &Linker, u"", nullptr, u"", nullptr,
                                            std::shared_ptr<const TCharsetList>(CreateCharsetsCodeList()), Dispatcher);
  }
};

}  // namespace

// Runs the radio options, system-manager and about dialogs modally. Each test scripts the open
// dialog through WhenModal, then checks what the Execute function returned, wrote to SetupData and
// the manager, and saved to the settings file.
class GuiOptionsTest : public QObject {
  Q_OBJECT

 private:
  // A fresh directory for each test. The program location points here, so any settings file lands
  // in it and a missing file proves that nothing was saved.
  std::unique_ptr<TTestTempDir> dir;
  std::string Ini() const { return dir->File("Ovimar.ini"); }

 private slots:
  // SetupData and its modified and unread flags are globals shared by every test, so each test
  // starts them again from defaults.
  void init() {
    dir = std::make_unique<TTestTempDir>();
    SetGuiProgramLocationForTests(FileNameFromSys(dir->Path()), u"Ovimar");
    InitSetupData(SetupData);
    SetupDataModified = false;
    SetupDataUnread = 0;
  }
  // The program location is cleared before its directory is deleted, so no later code writes into
  // a removed path.
  void cleanup() {
    SetGuiProgramLocationForTests(u"", u"");
    dir.reset();
  }

  // ---- radio options

  void radioOptionsShowAndReturnNormalisedTimes_data() {
    QTest::addColumn<int>("ctcss");
    QTest::addColumn<int>("carrierCatch");
    QTest::addColumn<int>("carrierLost");
    QTest::addColumn<int>("squelch");
    QTest::addColumn<int>("skip");
    // shown holds the four spin box values, in the order of the edits array below. stored also
    // holds the skip time as a fifth value, which has no edit checked here.
    QTest::addColumn<QList<int>>("shown");
    QTest::addColumn<QList<int>>("stored");
    QTest::newRow("as they are") << 300 << 200 << 700 << 500 << 120 << QList<int>{300, 200, 700, 500}
                                 << QList<int>{300, 200, 700, 500, 120};
    // -5 cast to uint32_t is a huge value, so the edit shows the 1000 maximum. A squelch time of 0
    // is raised to 1, and a skip time of 70 is stored as 80.
    QTest::newRow("negative wake time") << -5 << 0 << 0 << 0 << 70 << QList<int>{1000, 0, 0, 1}
                                        << QList<int>{1000, 0, 0, 1, 80};
    // Every time is held at its edit's maximum: 2000 becomes 1000, 9000 and 5001 become 5000,
    // 20000 becomes 10000, and a 9999 skip time becomes 5000.
    QTest::newRow("too long") << 2000 << 9000 << 5001 << 20000 << 9999 << QList<int>{1000, 5000, 5000, 10000}
                              << QList<int>{1000, 5000, 5000, 10000, 5000};
    // The skip time is stored as a multiple of 40: 19 becomes 0 here, 70 becomes 80 above, and 120
    // stays 120.
    QTest::newRow("skip rounds to 40") << 0 << 1 << 5000 << 1 << 19 << QList<int>{0, 1, 5000, 1}
                                       << QList<int>{0, 1, 5000, 1, 0};
  }
  void radioOptionsShowAndReturnNormalisedTimes() {
    QFETCH(int, ctcss);
    QFETCH(int, carrierCatch);
    QFETCH(int, carrierLost);
    QFETCH(int, squelch);
    QFETCH(int, skip);
    QFETCH(QList<int>, shown);
    QFETCH(QList<int>, stored);
    TQEVCfgSection_Radio source;
    source.rad_CTCSSWakeTime = static_cast<uint32_t>(ctcss);
    source.rad_CarrierCatchTime = static_cast<uint32_t>(carrierCatch);
    source.rad_CarrierLostTime = static_cast<uint32_t>(carrierLost);
    source.rad_SquelchSettlingTime = squelch;
    source.rad_SkipShortTime = skip;
    source.PTTCfg = u"COM:/dev/ttyUSB0:RTS";
    source.rad_DtmfCommands = u"*1=CONNECT";
    source.rad_CourtesyDelay = 750;
    source.rad_IdNoSoundListFileName = u"nosound.txt";
    // Starts as a copy, so any field the dialog does not touch can be checked against source
    // afterwards.
    TQEVCfgSection_Radio result = source;
    // The callback works on the dialog while it is open, and run->Ran confirms afterwards that it
    // ran at all.
    auto run = WhenModal<TQEV_Radio_Options_Form>([&](TQEV_Radio_Options_Form& f) {
      const char* edits[] = {"ced_CTCSS_Wake_Time", "ced_Carrier_Catch_Time", "ced_Carrier_Lost_Time",
                             "ced_SQLSettlingTimeOut"};
      for (int i = 0; i < 4; ++i) QCOMPARE(Child<QSpinBox>(f, edits[i])->value(), shown[i]);
      // Only the first row saves a screenshot, so each data row does not overwrite it.
      if (QTest::currentDataTag() == QByteArray("as they are")) SaveShot(f, "radio_options_dialog");
      Child<QPushButton>(f, "btn_Apply")->click();
    });
    // Returns true only when the dialog ends with Apply.
    QVERIFY(ExecuteRadioOptionsForm(nullptr, source, result));
    QVERIFY(run->Ran);
    QCOMPARE(static_cast<int>(result.rad_CTCSSWakeTime), stored[0]);
    QCOMPARE(static_cast<int>(result.rad_CarrierCatchTime), stored[1]);
    QCOMPARE(static_cast<int>(result.rad_CarrierLostTime), stored[2]);
    QCOMPARE(result.rad_SquelchSettlingTime, stored[3]);
    QCOMPARE(result.rad_SkipShortTime, stored[4]);
    // What the dialog does not show stays as it was.
    QCOMPARE(Q(result.PTTCfg), QString("COM:/dev/ttyUSB0:RTS"));
    QCOMPARE(Q(result.rad_DtmfCommands), QString("*1=CONNECT"));
    QCOMPARE(result.rad_CourtesyDelay, 750);
    QCOMPARE(Q(result.rad_IdNoSoundListFileName), QString("nosound.txt"));
  }

  // Typed text goes through the same clamping as set values: 99999 gives the 1000 maximum, and -3
  // gives the minimum of 1.
  void radioOptionsTypedValuesAreClampedAndCloseChangesNothing() {
    TQEVCfgSection_Radio source;
    source.rad_CTCSSWakeTime = 100;
    TQEVCfgSection_Radio result = source;
    WhenModal<TQEV_Radio_Options_Form>([](TQEV_Radio_Options_Form& f) {
      auto* ctcss = Child<QSpinBox>(f, "ced_CTCSS_Wake_Time");
      ctcss->selectAll();
      QTest::keyClicks(ctcss, "99999");
      auto* squelch = Child<QSpinBox>(f, "ced_SQLSettlingTimeOut");
      squelch->selectAll();
      QTest::keyClicks(squelch, "-3");
      Child<QPushButton>(f, "btn_Apply")->click();
    });
    QVERIFY(ExecuteRadioOptionsForm(nullptr, source, result));
    QCOMPARE(result.rad_CTCSSWakeTime, 1000u);
    QCOMPARE(result.rad_SquelchSettlingTime, 1);

    // Escape cancels, the call returns false, and the record passed in keeps its 100 even though
    // the edit showed 500.
    TQEVCfgSection_Radio untouched = source;
    WhenModal<TQEV_Radio_Options_Form>([](TQEV_Radio_Options_Form& f) {
      Child<QSpinBox>(f, "ced_CTCSS_Wake_Time")->setValue(500);
      QTest::keyClick(&f, Qt::Key_Escape);
    });
    QVERIFY(!ExecuteRadioOptionsForm(nullptr, source, untouched));
    QCOMPARE(untouched.rad_CTCSSWakeTime, 100u);
  }

  // ---- system manager

  void systemManagerSameValuesWriteNothing() {
    // When the fields are unchanged, nothing is written anywhere. No ini file appears, the manager
    // keeps its own differing address, and SetupDataModified stays false.
    TIdleManager m;
    SetupData.Manager.mng_ManagerAddress = u"sysmgr.example";
    SetupData.Manager.mng_ManagerPort = 10025;
    m.Manager->SetManagerAddress(u"engine.example");
    WhenModal<TSystemManagerForm>([](TSystemManagerForm& f) {
      QCOMPARE(Child<QLineEdit>(f, "edt_Address")->text(), QString("sysmgr.example"));
      QCOMPARE(Child<QLineEdit>(f, "edt_Port")->text(), QString("10025"));
      // Blanks around the same values are no change.
      Child<QLineEdit>(f, "edt_Address")->setText("  sysmgr.example ");
      SaveShot(f, "system_manager_dialog");
      Child<QPushButton>(f, "btn_OK")->click();
    });
    ExecuteSystemManagerForm(nullptr, *m.Manager);
    QVERIFY(!PathExists(Ini()));
    QCOMPARE(Q(m.Manager->ManagerAddress()), QString("engine.example"));
    QVERIFY(!SetupDataModified);
  }

  // A changed value reaches three places: SetupData, the running manager, and the saved ini file.
  // The port is trimmed of blanks before it is parsed.
  void systemManagerChangeIsStoredAppliedAndSaved() {
    TIdleManager m;
    SetupData.Manager.mng_ManagerAddress = u"sysmgr.example";
    SetupData.Manager.mng_ManagerPort = 10025;
    WhenModal<TSystemManagerForm>([](TSystemManagerForm& f) {
      // Letter case alone is a change.
      Child<QLineEdit>(f, "edt_Address")->setText("SysMgr.example");
      Child<QLineEdit>(f, "edt_Port")->setText(" 8080 ");
      Child<QPushButton>(f, "btn_OK")->click();
    });
    ExecuteSystemManagerForm(nullptr, *m.Manager);
    QCOMPARE(Q(SetupData.Manager.mng_ManagerAddress), QString("SysMgr.example"));
    QCOMPARE(SetupData.Manager.mng_ManagerPort, 8080);
    QCOMPARE(Q(m.Manager->ManagerAddress()), QString("SysMgr.example"));
    QCOMPARE(m.Manager->ManagerPort(), 8080);
    // Stays false after a save that succeeded.
    QVERIFY(!SetupDataModified);
    const std::string ini = ReadWholeFile(Ini());
    QVERIFY(ini.find("SysMgr.example") != std::string::npos);
    QVERIFY(ini.find("8080") != std::string::npos);
  }

  // A save the settings file refuses (it could not be read) leaves the
  // record, the manager and the file as they were.
  void systemManagerRefusedSaveChangesNothing() {
    // LoadSetupData throws on this file. The test then reads whatever values SetupData holds after
    // that attempt and gives them to the manager as the baseline.
    TIdleManager m;
    const std::string text = "[Manager]\r\nManagerAddress=sysmgr.example\x01\r\n";
    test::WriteWholeFile(Ini(), text);
    QVERIFY_THROWS_EXCEPTION(std::exception, LoadSetupData());
    const UnicodeString address = SetupData.Manager.mng_ManagerAddress;
    const int32_t port = SetupData.Manager.mng_ManagerPort;
    m.Manager->SetManagerAddress(address);
    m.Manager->SetManagerPort(port);
    WhenModal<TSystemManagerForm>([](TSystemManagerForm& f) {
      Child<QLineEdit>(f, "edt_Address")->setText("refused.example");
      Child<QLineEdit>(f, "edt_Port")->setText("8080");
      Child<QPushButton>(f, "btn_OK")->click();
    });
    // The refusal comes out of ExecuteSystemManagerForm as EQEVSetupNotSaved. The checks below
    // then show that the record, the manager and the file are exactly as they were before.
    QVERIFY_THROWS_EXCEPTION(EQEVSetupNotSaved, ExecuteSystemManagerForm(nullptr, *m.Manager));
    QCOMPARE(Q(SetupData.Manager.mng_ManagerAddress), Q(address));
    QCOMPARE(SetupData.Manager.mng_ManagerPort, port);
    QCOMPARE(Q(m.Manager->ManagerAddress()), Q(address));
    QCOMPARE(m.Manager->ManagerPort(), port);
    QVERIFY(!SetupDataModified);
    QCOMPARE(ReadWholeFile(Ini()), text);
  }

  // Each row gives one bad field and the object name of the edit that should hold the focus after
  // OK.
  void systemManagerRefusesBadFields_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("focused");
    QTest::newRow("empty address") << "  "
                                   << "10025"
                                   << "edt_Address";
    QTest::newRow("port 0") << "m.example"
                            << "0"
                            << "edt_Port";
    QTest::newRow("port 65536") << "m.example"
                                << "65536"
                                << "edt_Port";
    QTest::newRow("port with letters") << "m.example"
                                       << "80a"
                                       << "edt_Port";
    QTest::newRow("empty port") << "m.example"
                                << " "
                                << "edt_Port";
    QTest::newRow("negative port") << "m.example"
                                   << "-1"
                                   << "edt_Port";
  }
  // OK with a bad field keeps the dialog open and moves the focus to that field. Cancel then
  // closes it, leaving the default address and no ini file.
  void systemManagerRefusesBadFields() {
    QFETCH(QString, address);
    QFETCH(QString, port);
    QFETCH(QString, focused);
    TIdleManager m;
    bool stayed = false;
    QString focus;
    WhenModal<TSystemManagerForm>([&](TSystemManagerForm& f) {
      Child<QLineEdit>(f, "edt_Address")->setText(address);
      Child<QLineEdit>(f, "edt_Port")->setText(port);
      Child<QPushButton>(f, "btn_OK")->click();
      stayed = f.isVisible();
      // focusWidget() can be null, and that case becomes an empty name so the comparison fails
      // cleanly.
      focus = f.focusWidget() ? f.focusWidget()->objectName() : QString();
      Child<QPushButton>(f, "btn_Cancel")->click();
    });
    ExecuteSystemManagerForm(nullptr, *m.Manager);
    QVERIFY(stayed);
    QCOMPARE(focus, focused);
    QCOMPARE(Q(SetupData.Manager.mng_ManagerAddress), Q(QEVDefaultManagerAddress));
    QVERIFY(!PathExists(Ini()));
  }

  // ---- about

  void aboutDescribesThisBuild() {
    // The lines are the program name, the platform, the Qt version, and then the PortAudio,
    // libsamplerate and libgsm versions.
    const QStringList lines = AboutProgramLines();
    QVERIFY(lines.size() >= 6);
    QCOMPARE(lines[0], QString("QEVClientGUI"));
    // Matches Linux, then one word, then a stamp in parentheses written as four, two and two
    // digits joined by hyphens.
    QVERIFY2(QRegularExpression("^Linux \\S+ \\(\\d{4}-\\d{2}-\\d{2}\\)$").match(lines[1]).hasMatch(),
             qPrintable(lines[1]));
    QCOMPARE(lines[2], QString("Qt ") + qVersion());
    QVERIFY2(lines[3].contains("PortAudio"), qPrintable(lines[3]));
    QVERIFY2(lines[4].contains("libsamplerate"), qPrintable(lines[4]));
    QVERIFY2(lines[5].startsWith("libgsm 1."), qPrintable(lines[5]));

    // The memo shows the same lines joined by newlines and cannot be edited. Button1 hides the
    // form.
    TAbout_Form about;
    QCOMPARE(about.Memo()->toPlainText().split('\n'), lines);
    QVERIFY(about.Memo()->isReadOnly());
    about.show();
    QVERIFY(QTest::qWaitForWindowExposed(&about));
    SaveShot(about, "about_dialog");
    Child<QPushButton>(about, "Button1")->click();
    QVERIFY(!about.isVisible());
  }
};

}  // namespace qev

// Builds the QApplication and runs each private slot, with init and cleanup around every test.
QTEST_MAIN(qev::GuiOptionsTest)
#include "gui_options_test.moc"
