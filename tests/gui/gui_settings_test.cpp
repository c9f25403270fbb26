// The windowed program's settings file, start-up parameters file and
// accounts file, read and written in a private directory standing in for the
// program's directory.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QtTest>
#include <set>
#include <string>

#include "engine/tuq_qev_cli_setup.h"
#include "gui/tuq_qev_accounts.h"
#include "gui/tuq_qev_gui_setup.h"
#include "gui/tuq_qev_lastproxy.h"
#include "lib/tuq_codepages.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_filereplace.h"
#include "lib/tuq_fileutils.h"
#include "lib/tuq_inifile_utf8.h"
#include "tests/support/test_tools.h"

namespace qev {
namespace {

using test::ReadWholeFile;
using test::TTestTempDir;
using test::WriteWholeFile;

// The UTF-8 byte-order mark, put before hand-written settings, start-up and accounts text; the
// other client's files in the import tests are written without it.
const std::string kBom = "\xEF\xBB\xBF";

// Turns UTF-8 test text into the program's UnicodeString, so non-ASCII literals can be written as
// UTF-8 byte escapes.
UnicodeString U(const std::string& s) {
  return Utf8StrToUnicodeStr(s);
}
// QCOMPARE prints both sides of a mismatch only for types it knows, so UnicodeString values are
// compared as QString.
QString Q(const UnicodeString& s) {
  return QString::fromStdU16String(s);
}

// Names in the directory, without "." and "..", as a sorted set; a directory that cannot be opened
// gives an empty set. Tests compare it with the exact set of expected files, so a leftover
// temporary file of a save shows up as an extra name.
std::set<std::string> DirEntries(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    ::closedir(d);
  }
  return names;
}

// Permission bits, including setuid, setgid and sticky (07777), of the file; 0 when stat fails, so
// a missing file never matches an expected 0600 or 0640.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Fails the first file operation of the given kind.
class TFailingEventer : public TFileEventer {
 public:
  // The handler throws EFileException whenever the reported event type equals aKind, so a save is
  // aborted at that step (open, write, flush or rename) as if the system had failed it.
  explicit TFailingEventer(TFileEventerEventType aKind) {
    f_OnFileEvent = [aKind](TFileEventer&, TFileEventerEventData& d) {
      if (d.EventType == aKind) throw EFileException("injected failure");
    };
  }
};

// Fails the first rename with the given errno, as the system would.
class TRefusingEventer : public TFileEventer {
 public:
  // The thrown exception carries the given errno and the event's Str2, so the saver builds its
  // user message from that code; the tests check the wording of each code and that no temporary
  // name leaks into it.
  explicit TRefusingEventer(int aCode) {
    f_OnFileEvent = [aCode](TFileEventer&, TFileEventerEventData& d) {
      if (d.EventType == feet_Rename) throw EFileException("injected refusal", aCode, d.Str2);
    };
  }
};

// Every field is set, with values that stress the ini text: a non-ASCII operator name, ';' and '#'
// inside the password, '=' between blanks in the description, and a gateway client type that
// differs from the windowed default clt_PC.
TQEVAccount SampleAccount(const std::string& callsign) {
  TQEVAccount a;
  a.acc_Callsign = U(callsign);
  a.acc_OperatorName = U("\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD");  // Cyrillic
  a.acc_EMailAddress = U(callsign + "@example.org");
  a.acc_City = u"Oslo";
  a.acc_CityPart = u"Sentrum";
  a.acc_Country = u"Norway";
  a.acc_PasswordStatic = u"s3cret;#x";
  a.acc_PasswordDynamic = u"dyn";
  a.acc_Description = u"a = b";
  a.acc_BandChannel = u"145.500";
  a.acc_CharsetName = u"WINDOWS-1251";
  a.acc_ClientType = clt_GATEWAY;
  return a;
}

}  // namespace

// Each slot runs against a fresh temporary directory set up in init as the program's directory, so
// the settings, accounts and start-up files of one slot never reach the next.
class GuiSettingsTest : public QObject {
  Q_OBJECT

 private:
  // Made anew in init and reset in cleanup, so the directory and all it holds are removed between
  // slots.
  std::unique_ptr<TTestTempDir> dir;
  // The settings file is named after the program name "Ovimar" given to
  // SetGuiProgramLocationForTests in init.
  std::string Ini() const { return dir->File("Ovimar.ini"); }

 private slots:
  // Code pages come first so legacy text is converted as 1251/866; then the program location
  // points every file name at the new directory; the file eventer, SetupData, the modified flag
  // and the unread-section mask are reset so a failed load of an earlier slot cannot refuse saves
  // here.
  void init() {
    SetSystemCodePagesForTests(1251, 866);
    dir = std::make_unique<TTestTempDir>();
    SetGuiProgramLocationForTests(FileNameFromSys(dir->Path()), u"Ovimar");
    SetGuiFileEventerForTests(nullptr);
    InitSetupData(SetupData);
    SetupDataModified = false;
    SetupDataUnread = 0;
  }
  // Undoes init in reverse order: eventer and program location cleared before the directory goes,
  // code pages last.
  void cleanup() {
    SetGuiFileEventerForTests(nullptr);
    SetGuiProgramLocationForTests(u"", u"");
    dir.reset();
    ResetSystemCodePages();
  }

  // The settings file takes the program's name, while the accounts and start-up parameter files
  // keep fixed names in the same directory.
  void fileNamesFollowTheProgram() {
    QCOMPARE(Q(GetConfigFileName()), Q(FileNameFromSys(dir->Path()) + u"/Ovimar.ini"));
    QCOMPARE(Q(GetAccountsFileName()), Q(FileNameFromSys(dir->Path()) + u"/accounts.ini"));
    QCOMPARE(Q(GetStartupParametersFileName()), Q(FileNameFromSys(dir->Path()) + u"/qevguisup.ini"));
  }

  // With no settings file the load raises nothing and keeps the defaults, including the windowed
  // program's command port 10021; ExeDir is the program directory with a trailing slash.
  void missingFileGivesDefaultsAndTheWindowedCommandPort() {
    LoadSetupData();
    QCOMPARE(SetupData.stp_Channel.cfg_CmdPort, 10021);
    QCOMPARE(SetupData.stp_Channel.cfg_AmpPort, 10020);
    QVERIFY(!SetupData.stp_Channel.cfg_CmdEnabled);
    QCOMPARE(SetupData.Auth.acc_ClientType, clt_PC);
    QCOMPARE(Q(SetupData.System.ExeDir), Q(FileNameFromSys(dir->Path()) + u"/"));
    QCOMPARE(SetupData.Manager.mng_ManagerPort, 10025);
  }

  // A save clears SetupDataModified; reading the file back restores every value, and a second save
  // of the reloaded data writes the same bytes as the first, so nothing is lost or reordered on
  // the way.
  void roundTripKeepsWhatWasSaved() {
    LoadSetupData();
    SetupData.Auth = SampleAccount("R1ABC");
    SetupData.Audio.CaptDeviceName = u"USB Audio";
    SetupData.Audio.aud_CaptGainK = 2.5f;
    SetupData.Radio.rad_CarrierCatchTime = 300;
    SetupData.Radio.rad_SquelchSettlingTime = 700;
    SetupData.Internet.int_ProxyType = QEV_PROXY_TYPE_SOCKS5;
    SetupData.Internet.int_ProxyAddress = u"proxy.example";
    SetupData.Internet.int_ProxyPort = 1080;
    SetupData.Manager.mng_ManagerAddress = u"sm.example";
    SetupData.Server.Conn.VisibleStatus = vs_Absent;
    SetupData.stp_Channel.cfg_CmdEnabled = true;
    SetupData.stp_Channel.cfg_CmdPort = 10030;
    SetupDataModified = true;
    SaveSetupData();
    QVERIFY(!SetupDataModified);
    const std::string first = ReadWholeFile(Ini());

    // Defaults first, so each value checked below must have come from the file and not from what
    // was left in memory.
    InitSetupData(SetupData);
    LoadSetupData();
    QCOMPARE(Q(SetupData.Auth.acc_OperatorName), Q(SampleAccount("R1ABC").acc_OperatorName));
    QCOMPARE(Q(SetupData.Auth.acc_PasswordStatic), QString("s3cret;#x"));
    QCOMPARE(SetupData.Auth.acc_ClientType, clt_GATEWAY);
    QCOMPARE(Q(SetupData.Audio.CaptDeviceName), QString("USB Audio"));
    QCOMPARE(SetupData.Audio.aud_CaptGainK, 2.5f);
    QCOMPARE(SetupData.Radio.rad_CarrierCatchTime, 300u);
    QCOMPARE(SetupData.Radio.rad_SquelchSettlingTime, 700);
    QCOMPARE(SetupData.Internet.int_ProxyType, QEV_PROXY_TYPE_SOCKS5);
    QCOMPARE(SetupData.Internet.int_ProxyPort, 1080);
    QCOMPARE(Q(SetupData.Manager.mng_ManagerAddress), QString("sm.example"));
    QCOMPARE(SetupData.Server.Conn.VisibleStatus, vs_Absent);
    QVERIFY(SetupData.stp_Channel.cfg_CmdEnabled);
    QCOMPARE(SetupData.stp_Channel.cfg_CmdPort, 10030);

    // Nothing changed since the reload, so the text must match the first save byte for byte.
    SaveSetupData();
    QCOMPARE(ReadWholeFile(Ini()), first);
  }

  // Only cfg_AmpEnabled differs from the windowed defaults, so the [Command] section must hold
  // exactly one key, the amplitude-enabled one.
  void commandSectionHoldsOnlyWhatDiffersFromTheWindowedDefaults() {
    LoadSetupData();
    SetupData.stp_Channel.cfg_AmpEnabled = true;
    SaveSetupData();
    TIniFileUTF8 ini(FileNameFromSys(Ini()));
    const auto keys = ini.KeyNames(cfgsec_Command);
    QCOMPARE(int(keys.size()), 1);
    QCOMPARE(Q(keys[0]), Q(cmdkey_AmplitudeEnabled));
  }

  // Sections this program does not show ([Message], which it does not read, and the unknown
  // [Notes]) are carried over by a save untouched, while [Radio] gets the new value.
  void sectionsNotShownSurviveASave() {
    WriteWholeFile(Ini(), kBom +
                              "[Message]\r\nPrivateAutoResponse=I am away\r\nLoopProtection=no\r\n"
                              "[Notes]\r\nmine=keep me\r\n"
                              "[Radio]\r\nCarrierCatchTime=250\r\n");
    LoadSetupData();
    QCOMPARE(SetupData.Radio.rad_CarrierCatchTime, 250u);
    QVERIFY(SetupData.Msg.msg_AutoReply.empty());  // not read by this program
    SetupData.Radio.rad_CarrierCatchTime = 400;
    SaveSetupData();

    TIniFileUTF8 ini(FileNameFromSys(Ini()));
    QCOMPARE(Q(ini.ReadString(u"Message", u"PrivateAutoResponse", u"")), QString("I am away"));
    QCOMPARE(Q(ini.ReadString(u"Message", u"LoopProtection", u"")), QString("no"));
    QCOMPARE(Q(ini.ReadString(u"Notes", u"mine", u"")), QString("keep me"));
    QCOMPARE(ini.ReadInteger(u"Radio", u"CarrierCatchTime", 0), 400);
    // A save also writes sections the file did not have, [Auth] among them.
    QVERIFY(ini.SectionExists(cfgsec_Auth));
  }

  // SessionMaxTime is given as "1h" and read as 3600 seconds; a save after an unrelated change
  // must not turn it or the proxy type into something that reads differently, and keys the program
  // never writes, such as MyOwnKey, stay in the file.
  void keysTheWritersLeaveOutSurviveWhenTheyAgreeWithTheRecord() {
    WriteWholeFile(Ini(),
                   kBom +
                       "[Internet]\r\nPelmark=yes\r\nProxyType=HTTP\r\nProxyAddress=p.example\r\nProxyPort=3128\r\n"
                       "[Server]\r\nSessionMaxTime=1h\r\nMyOwnKey=x\r\n");
    LoadSetupData();
    QCOMPARE(SetupData.Internet.int_ProxyType, QEV_PROXY_TYPE_HTTP);
    QCOMPARE(SetupData.Server.Conn.ser_SessionMaxTime, 3600);
    SetupData.Auth.acc_Callsign = u"R9ZZZ";
    SaveSetupData();
    InitSetupData(SetupData);
    LoadSetupData();
    QCOMPARE(SetupData.Internet.int_ProxyType, QEV_PROXY_TYPE_HTTP);
    QCOMPARE(SetupData.Server.Conn.ser_SessionMaxTime, 3600);
    QCOMPARE(Q(SetupData.Auth.acc_Callsign), QString("R9ZZZ"));
    TIniFileUTF8 ini(FileNameFromSys(Ini()));
    QCOMPARE(Q(ini.ReadString(u"Server", u"MyOwnKey", u"")), QString("x"));
  }

  // The values read (2.5 and 900) are set back to 1.0 and 1 and saved; after a fresh load the old
  // values must not return, whatever the writer does with those keys.
  void aValueBackAtItsDefaultLeavesNoStaleKey() {
    WriteWholeFile(Ini(), kBom + "[Audio]\r\nInGainK=2.5\r\n[Radio]\r\nSquelchSettlingTime=900\r\n");
    LoadSetupData();
    QCOMPARE(SetupData.Audio.aud_CaptGainK, 2.5f);
    SetupData.Audio.aud_CaptGainK = 1.0f;
    SetupData.Radio.rad_SquelchSettlingTime = 1;
    SaveSetupData();
    InitSetupData(SetupData);
    LoadSetupData();
    QCOMPARE(SetupData.Audio.aud_CaptGainK, 1.0f);
    QCOMPARE(SetupData.Radio.rad_SquelchSettlingTime, 1);
  }

  // A load that fails in [System] leaves it and every later section as the
  // file holds them; a save of a section the load never reached is refused.
  void aFailedLoadWritesBackOnlyWhatItRead() {
    // [Radio] comes before [System], so it is read before the unknown charset name makes the load
    // fail; [Sounds] and [Recorder] follow the failure and are never read.
    const std::string text = kBom +
                             "[Radio]\r\nCarrierCatchTime=250\r\n"
                             "[System]\r\nCharsetName=NO-SUCH-CHARSET\r\nLogTx=no\r\n"
                             "[Sounds]\r\nSoundsDir=mysounds\r\n"
                             "[Recorder]\r\nEnabled=yes\r\n";
    WriteWholeFile(Ini(), text);
    // SetupDataUnread then holds [System] and every section the load would read after it,
    // including [Hours], [Informer] and [Command], which the file does not even have.
    QVERIFY_THROWS_EXCEPTION(std::exception, LoadSetupData());
    QCOMPARE(SetupDataUnread, uint32_t(gss_System | gss_Sounds | gss_Hours | gss_Informer | gss_Recorder |
                                       gss_Command));
    SetupData.Sounds.SoundsDir = u"lost";
    // A save of a section the load never reached is refused with EQEVSetupNotSaved, and the file
    // keeps its bytes, so the in-memory "lost" value never overwrites "mysounds".
    QVERIFY_THROWS_EXCEPTION(EQEVSetupNotSaved, SaveSetupData(gss_Sounds));
    QCOMPARE(ReadWholeFile(Ini()), text);

    SetupData.Radio.rad_CarrierCatchTime = 300;
    // A save of a section that was read goes through; the unread sections are written back exactly
    // as the file held them, [System] still with its two keys and no defaults added.
    SaveSetupData(gss_Radio);
    TIniFileUTF8 ini(FileNameFromSys(Ini()));
    QCOMPARE(ini.ReadInteger(u"Radio", u"CarrierCatchTime", 0), 300);
    QCOMPARE(Q(ini.ReadString(u"System", u"CharsetName", u"")), QString("NO-SUCH-CHARSET"));
    QCOMPARE(Q(ini.ReadString(u"System", u"LogTx", u"")), QString("no"));
    QCOMPARE(Q(ini.ReadString(u"Sounds", u"SoundsDir", u"")), QString("mysounds"));
    QCOMPARE(Q(ini.ReadString(u"Recorder", u"Enabled", u"")), QString("yes"));
    QCOMPARE(int(ini.KeyNames(u"System").size()), 2);
  }

  // A load that failed, and every save it refuses later, name the file, the
  // section that could not be read and why, and what the user can do.
  void aFailedLoadAndItsRefusalsSayWhereAndWhy_data() {
    // Each row: the file's text, the section mask the save is asked for, what the load's message
    // must contain and what the refused save's message must contain.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("edited");
    QTest::addColumn<QStringList>("loadSays");
    QTest::addColumn<QStringList>("refusalSays");
    const QString charset = "Invalid or unknown charset name: NO-SUCH";
    QTest::newRow("another section failed")
        << QByteArray("[System]\r\nCharsetName=NO-SUCH\r\n[Sounds]\r\nSoundsDir=mysounds\r\n") << int(gss_Sounds)
        << QStringList{"[System]", charset, "restart"}
        << QStringList{"Settings are not saved", "[Sounds]", "[System]", charset, "restart"};
    QTest::newRow("the section edited failed") << QByteArray("[System]\r\nCharsetName=NO-SUCH\r\n") << int(gss_System)
                                               << QStringList{"[System]", charset, "restart"}
                                               << QStringList{"Settings are not saved", "[System]", charset, "restart"};
    QTest::newRow("no section could be read")
        << QByteArray("[Radio]\r\nCarrierCatchTime=250\x01\r\n") << int(gss_Radio)
        << QStringList{"Invalid characters on text line 2", "restart"}
        << QStringList{"Settings are not saved", "Invalid characters on text line 2", "restart"};
  }
  void aFailedLoadAndItsRefusalsSayWhereAndWhy() {
    QFETCH(QByteArray, text);
    QFETCH(int, edited);
    QFETCH(QStringList, loadSays);
    QFETCH(QStringList, refusalSays);
    // Written without a byte-order mark, exactly as the row gives it, so the final check can
    // compare the file with the row's text.
    WriteWholeFile(Ini(), text.toStdString());
    const QString file = QString::fromStdString(Ini());
    QString loadText, refusalText;
    // Any exception of the load is taken; for the save only EQEVSetupNotSaved is caught, so any
    // other type escapes the slot and fails it.
    try {
      LoadSetupData();
    } catch (const std::exception& e) {
      loadText = QString::fromUtf8(e.what());
    }
    try {
      SaveSetupData(static_cast<uint32_t>(edited));
    } catch (const EQEVSetupNotSaved& e) {
      refusalText = QString::fromUtf8(e.what());
    }
    // Every message must name the settings file's full path as well as the row's fragments.
    for (const QString& s : QStringList{file} + loadSays)
      QVERIFY2(loadText.contains(s), qPrintable("\"" + s + "\" not in: " + loadText));
    for (const QString& s : QStringList{file} + refusalSays)
      QVERIFY2(refusalText.contains(s), qPrintable("\"" + s + "\" not in: " + refusalText));
    // Only the section that failed is called unreadable.
    if (edited == gss_Sounds) QVERIFY2(!refusalText.contains("[Sounds] of"), qPrintable(refusalText));
    // Neither the failed load nor the refused save may change a byte of the file.
    QCOMPARE(ReadWholeFile(Ini()), text.toStdString());
  }

  // The settings hold passwords: the file is its owner's alone, new or
  // rewritten, whatever mode it was given meanwhile.
  void newFileIsPrivateAndARewriteMakesItPrivateAgain() {
    // The first save creates the file with mode 0600; after it is opened to 0640 from outside, the
    // next save replaces it with a 0600 file again instead of keeping the mode it found.
    LoadSetupData();
    SaveSetupData();
    QCOMPARE(ModeOf(Ini()), mode_t(0600));
    QVERIFY(::chmod(Ini().c_str(), 0640) == 0);
    SetupData.Auth.acc_Callsign = u"R2XYZ";
    SaveSetupData();
    QCOMPARE(ModeOf(Ini()), mode_t(0600));
  }

  // Two saves in a row, the second replacing the first's file; the directory must then hold only
  // the settings file, so each save's temporary file is gone.
  void saveLeavesNoTemporaryFile() {
    LoadSetupData();
    SaveSetupData();
    SaveSetupData();
    QCOMPARE(DirEntries(dir->Path()), std::set<std::string>{"Ovimar.ini"});
  }

  // The four steps of a save where a failure is injected: opening the new file, writing, flushing
  // and the final rename.
  void failingWriteLeavesTheOldFile_data() {
    QTest::addColumn<int>("kind");
    QTest::newRow("create") << int(feet_FileOpen);
    QTest::newRow("write") << int(feet_Write);
    QTest::newRow("flush") << int(feet_Flush);
    QTest::newRow("rename") << int(feet_Rename);
  }
  // Whatever step fails, the save raises, the old file stays byte for byte, no temporary file is
  // left, and SetupDataModified stays set so the change can still be saved later.
  void failingWriteLeavesTheOldFile() {
    QFETCH(int, kind);
    LoadSetupData();
    SetupData.Auth.acc_Callsign = u"OLD";
    SaveSetupData();
    const std::string before = ReadWholeFile(Ini());

    SetupData.Auth.acc_Callsign = u"NEW";
    // The successful save above cleared the flag; it is set again to see that a failed save does
    // not clear it.
    SetupDataModified = true;
    TFailingEventer failing(static_cast<TFileEventerEventType>(kind));
    SetGuiFileEventerForTests(&failing);
    bool raised = false;
    try {
      SaveSetupData();
    } catch (const Exception&) {
      raised = true;
    }
    // The injecting eventer is removed before any check, so only the save under test meets it.
    SetGuiFileEventerForTests(nullptr);
    QVERIFY(raised);
    QVERIFY(SetupDataModified);
    QCOMPARE(ReadWholeFile(Ini()), before);
    QCOMPARE(DirEntries(dir->Path()), std::set<std::string>{"Ovimar.ini"});
  }

  // Each file the program saves, refused for a cause: the message says what
  // was not saved, names the file, gives the cause in words and what to do,
  // and shows no internal temporary name.
  void refusedSavesSayWhatWasNotSavedAndWhy_data() {
    // Four files times three causes gives twelve rows, each named after the file and the errno
    // number.
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("says");
    struct Cause {
      int Code;
      const char* Says;
    };
    // Each errno the rename is refused with, and the sentence the message must end with for it.
    const Cause causes[] = {
        {EPERM, "may not be changed: the file or its folder is read-only, protected (immutable) or another user's. "
                "Check the permissions of the file and of its folder, then make the change again."},
        {ENOSPC, "could not be written: the disk is full. Free some space on the disk, then make the change again."},
        {ESTALE, "was changed by another program while it was being saved. Make the change again."},
    };
    for (const char* file : {"Ovimar.ini", "qevguisup.ini", "accounts.ini", "lastproxy.dat"})
      for (const Cause& c : causes)
        QTest::addRow("%s %d", file, c.Code) << QString(file) << c.Code << QString(c.Says);
  }
  void refusedSavesSayWhatWasNotSavedAndWhy() {
    QFETCH(QString, file);
    QFETCH(int, code);
    QFETCH(QString, says);
    // The last-proxy file is saved by the relative name "lastproxy.dat", so the working directory
    // is moved into the temporary directory for the save and moved back after.
    const QString oldCwd = QDir::currentPath();
    QDir::setCurrent(QString::fromStdString(dir->Path()));
    TRefusingEventer refusing(code);
    SetGuiFileEventerForTests(&refusing);
    QString text, what;
    try {
      // Each branch sets the subject the message must open with, then saves one file through the
      // refusing eventer.
      if (file == "Ovimar.ini") {
        what = "The settings";
        SaveSetupData();
      } else if (file == "qevguisup.ini") {
        what = "The visible status and the mute mode";
        // The program directory is passed as the directory for the temporary file.
        SaveStartupParameters(GetStartupParametersFileName(), TQEVStartupParameters{}, FileNameFromSys(dir->Path()));
      } else if (file == "accounts.ini") {
        what = "The accounts";
        SaveAccountsProtected(GetAccountsFileName(), {SampleAccount("R1A")});
      } else {
        what = "The proxy settings";
        SaveLastProxyFile(u"lastproxy.dat", {{QEV_PROXY_TYPE_HTTP, u"p.example", 3128}});
      }
    } catch (const EQEVSetupNotSaved& e) {
      text = QString::fromUtf8(e.what());
    }
    SetGuiFileEventerForTests(nullptr);
    QDir::setCurrent(oldCwd);
    // Every message reads "<what> were not saved: the file <full path> <cause>", with the full
    // path even for the file saved by a relative name and no temporary name anywhere.
    QCOMPARE(text, what + " were not saved: the file " + QString::fromStdString(dir->File(file.toStdString())) + " " +
                       says);
    // None of the four files existed before, and the refused rename leaves nothing behind, not
    // even a temporary file.
    QCOMPARE(DirEntries(dir->Path()), std::set<std::string>{});
  }

  // A real refusal: the program's directory may not be written by the user
  // saving there.
  void aSaveTheSystemRefusesSaysSo() {
    // Acting as another user needs setuid and setgid, which only root may do.
    if (::geteuid() != 0) QSKIP("acting as another user needs root; this run is not root");
    // 0755 lets the other user enter the directory but not create files in it, so the system
    // refuses the save for real.
    QVERIFY(::chmod(dir->Path().c_str(), 0755) == 0);
    // The switch of user happens in a child process so the test process keeps root; the child
    // returns 3 when it cannot switch, 1 when the save went through, and 0 with the message when
    // it was refused.
    const test::TChildResult child = test::RunInChild([](std::string& aMessage) {
      if (::setgid(test::kNobodyGid) != 0 || ::setuid(test::kNobodyUid) != 0) return 3;
      try {
        SaveSetupData();
      } catch (const EQEVSetupNotSaved& e) {
        aMessage = e.what();
        return 0;
      }
      return 1;
    });
    QCOMPARE(child.ExitCode, 0);
    QCOMPARE(QString::fromStdString(child.Message),
             QString::fromStdString("The settings were not saved: the file " + Ini() +
                                    " may not be changed: the file or its folder is read-only, protected "
                                    "(immutable) or another user's. Check the permissions of the file and of its "
                                    "folder, then make the change again."));
    // The refused save leaves no file in the directory.
    QCOMPARE(DirEntries(dir->Path()), std::set<std::string>{});
  }

  // From the read of what it carries over to the replacement, a save holds
  // the settings file locked: another program's change waits for it.
  void aSettingsSaveHoldsTheFileLocked() {
    // The first save creates the file, so the probe below has something to open.
    SaveSetupData();
    int tries = 0, refused = 0;
    TFileEventer probe;
    // At each write event of the next save the probe opens the file on its own descriptor and asks
    // for a non-blocking exclusive lock, counting tries and refusals.
    probe.f_OnFileEvent = [&](TFileEventer&, TFileEventerEventData& d) {
      if (d.EventType != feet_Write) return;
      const int fd = ::open(Ini().c_str(), O_RDONLY);
      // No open file, no try: only opens that succeeded are counted.
      if (fd < 0) return;
      ++tries;
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) ++refused;
      ::close(fd);
    };
    SetGuiFileEventerForTests(&probe);
    SetupData.Auth.acc_Callsign = u"LOCKED";
    SaveSetupData();
    SetGuiFileEventerForTests(nullptr);
    QVERIFY(tries > 0);
    // Every try during the writes was refused, so the lock is held the whole time; afterwards the
    // lock can be taken at once, so the save released it.
    QCOMPARE(refused, tries);
    const int fd = ::open(Ini().c_str(), O_RDONLY);
    QVERIFY(fd >= 0);
    QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
  }

  // A save that waits in vain for another program's lock on the settings
  // file is refused naming the process holding it, its name's control bytes
  // escaped, and leaves the file as it was.
  void aSaveRefusedByALockNamesItsHolderEscaped() {
    SaveSetupData();
    const std::string before = test::ReadWholeFile(Ini());
    // Another process holds the settings file's lock with a process name made of an escape
    // sequence and a carriage return.
    test::TLockHolder lock(Ini(), "\x1b[2J\r");
    const pid_t holder = lock.Holder();
    // The save waits only 100 ms for the lock before it gives up; -1 below puts the normal wait
    // back.
    SetFileLockWaitForTests(std::chrono::milliseconds(100));
    QString text;
    try {
      SetupData.Auth.acc_Callsign = u"REFUSED";
      SaveSetupData();
    } catch (const EQEVSetupNotSaved& e) {
      text = QString::fromUtf8(e.what());
    }
    SetFileLockWaitForTests(std::chrono::milliseconds(-1));
    lock.Release();
    QVERIFY(holder > 0);
    // The message names the holder's PID and its name with each control byte as a \x escape,
    // escape as \x1b and carriage return as \x0d; what follows "user " is not checked.
    const QString expected = QString::fromStdString(
        "The settings were not saved: the file " + Ini() + " is being changed by another program (it is locked by "
        "process " + std::to_string(holder) + " (\\x1b[2J\\x0d, user ");
    QVERIFY2(text.startsWith(expected), qPrintable(text));
    // No raw escape byte may reach the message, where it could act on a terminal showing it.
    QVERIFY2(!text.contains(QChar(0x1b)), qPrintable(text));
    QCOMPARE(test::ReadWholeFile(Ini()), before);
  }

  // After loading from a missing file nothing is modified, so SaveSetupDataIfModified writes no
  // file; once the flag is set it writes the file and clears the flag.
  void saveIfModifiedSavesOnlyWhenModified() {
    LoadSetupData();
    SaveSetupDataIfModified();
    QVERIFY(!test::PathExists(Ini()));
    SetupDataModified = true;
    SaveSetupDataIfModified();
    QVERIFY(test::PathExists(Ini()));
    QVERIFY(!SetupDataModified);
  }

  // The login info built from SetupData carries the account's callsign and client type.
  void loginInfoCarriesTheAccount() {
    SetupData.Auth = SampleAccount("R3DEF");
    const auto li = CreateLoginInfoFromSetup();
    QVERIFY(li != nullptr);
    QCOMPARE(Q(li->li_Account().acc_Callsign), QString("R3DEF"));
    QCOMPARE(li->li_ClientType(), clt_GATEWAY);
  }

  // ---- start-up parameters

  void localMuteModeWords_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("mode");
    // Words are read without regard to case or surrounding blanks; "srv", "serv", "s" and "Server"
    // all mean muting the server, "all", "al" and "a" mean muting all.
    QTest::newRow("srv") << "srv" << int(flmm_MuteServer);
    QTest::newRow("Server") << " Server " << int(flmm_MuteServer);
    QTest::newRow("serv") << "SERV" << int(flmm_MuteServer);
    QTest::newRow("s") << "s" << int(flmm_MuteServer);
    QTest::newRow("all") << "all" << int(flmm_MuteAll);
    QTest::newRow("al") << "AL" << int(flmm_MuteAll);
    QTest::newRow("a") << "a" << int(flmm_MuteAll);
    QTest::newRow("none") << "NONE" << int(flmm_MuteNo);
    QTest::newRow("no") << "no" << int(flmm_MuteNo);
    // Numbers are accepted too: 1 is server, 2 is all, and any other number, negative ones
    // included, means no mute.
    QTest::newRow("1") << "1" << int(flmm_MuteServer);
    QTest::newRow("2") << "2" << int(flmm_MuteAll);
    QTest::newRow("7") << "7" << int(flmm_MuteNo);
    QTest::newRow("-1") << "-1" << int(flmm_MuteNo);
    QTest::newRow("x") << "x" << int(flmm_MuteNo);
    QTest::newRow("empty") << "" << int(flmm_MuteNo);
    // Anything not recognised, an empty text or a known word with letters added, gives no mute.
    QTest::newRow("allx") << "allx" << int(flmm_MuteNo);
  }
  void localMuteModeWords() {
    QFETCH(QString, text);
    QFETCH(int, mode);
    QCOMPARE(int(StrToLocalMuteMode(text.toStdU16String())), mode);
  }

  void startupFileIsRead_data() {
    QTest::addColumn<QString>("content");
    QTest::addColumn<int>("vs");
    QTest::addColumn<int>("mm");
    // VS may be a number or a word; a key left out, or an MM that is not recognised, gives
    // Available and no mute.
    QTest::newRow("srv and 1") << "[QevGuiStUp]\r\nVS=1\r\nMM=srv\r\n" << int(vs_NotAvailable) << int(flmm_MuteServer);
    QTest::newRow("words") << "[QevGuiStUp]\r\nVS=ABSENT\r\nMM=ALL\r\n" << int(vs_Absent) << int(flmm_MuteAll);
    QTest::newRow("bad mm") << "[QevGuiStUp]\r\nMM=7\r\n" << int(vs_Available) << int(flmm_MuteNo);
    QTest::newRow("empty file") << "" << int(vs_Available) << int(flmm_MuteNo);
  }
  void startupFileIsRead() {
    QFETCH(QString, content);
    QFETCH(int, vs);
    QFETCH(int, mm);
    // The byte-order mark is put before each row's text, even the empty one.
    WriteWholeFile(dir->File("qevguisup.ini"), kBom + content.toStdString());
    const TQEVStartupParameters p = ReadStartupParameters(GetStartupParametersFileName());
    QCOMPARE(int(p.fsp_VisibleStatus), vs);
    QCOMPARE(int(p.fsp_LocalMuteMode), mm);
  }

  void missingStartupFileGivesAvailableAndNoMute() {
    const TQEVStartupParameters p = ReadStartupParameters(GetStartupParametersFileName());
    QCOMPARE(p.fsp_VisibleStatus, vs_Available);
    QCOMPARE(p.fsp_LocalMuteMode, flmm_MuteNo);
  }

  // The file is written with words, NOTAVAILABLE and SERVER, and reads back the same values; the
  // temporary directory passed in is left empty and the program directory holds only the final
  // file.
  void startupFileRoundTripWritesWords() {
    TTestTempDir temp;
    TQEVStartupParameters p;
    p.fsp_VisibleStatus = vs_NotAvailable;
    p.fsp_LocalMuteMode = flmm_MuteServer;
    SaveStartupParameters(GetStartupParametersFileName(), p, FileNameFromSys(temp.Path()));
    const std::string text = ReadWholeFile(dir->File("qevguisup.ini"));
    QVERIFY(text.find("VS=NOTAVAILABLE") != std::string::npos);
    QVERIFY(text.find("MM=SERVER") != std::string::npos);
    const TQEVStartupParameters back = ReadStartupParameters(GetStartupParametersFileName());
    QCOMPARE(back.fsp_VisibleStatus, vs_NotAvailable);
    QCOMPARE(back.fsp_LocalMuteMode, flmm_MuteServer);
    QCOMPARE(DirEntries(dir->Path()), std::set<std::string>{"qevguisup.ini"});
    QVERIFY(DirEntries(temp.Path()).empty());
  }

  // A relative temporary directory is refused with an exception before the old file is touched.
  void startupFileWithARelativeTempDirRaisesAndKeepsTheOldFile() {
    WriteWholeFile(dir->File("qevguisup.ini"), kBom + "[QevGuiStUp]\r\nVS=ABSENT\r\nMM=ALL\r\n");
    const std::string before = ReadWholeFile(dir->File("qevguisup.ini"));
    TQEVStartupParameters p;
    bool raised = false;
    try {
      SaveStartupParameters(GetStartupParametersFileName(), p, u"relative/tmp");
    } catch (const Exception&) {
      raised = true;
    }
    QVERIFY(raised);
    QCOMPARE(ReadWholeFile(dir->File("qevguisup.ini")), before);
  }

  // A failed rename of the start-up file raises, keeps the old file and leaves no temporary file
  // in the program directory.
  void startupFileFailingWriteKeepsTheOldFile() {
    WriteWholeFile(dir->File("qevguisup.ini"), kBom + "[QevGuiStUp]\r\nVS=ABSENT\r\nMM=ALL\r\n");
    const std::string before = ReadWholeFile(dir->File("qevguisup.ini"));
    TTestTempDir temp;
    TFailingEventer failing(feet_Rename);
    SetGuiFileEventerForTests(&failing);
    bool raised = false;
    try {
      SaveStartupParameters(GetStartupParametersFileName(), TQEVStartupParameters{}, FileNameFromSys(temp.Path()));
    } catch (const Exception&) {
      raised = true;
    }
    SetGuiFileEventerForTests(nullptr);
    QVERIFY(raised);
    QCOMPARE(ReadWholeFile(dir->File("qevguisup.ini")), before);
    QCOMPARE(DirEntries(dir->Path()), std::set<std::string>{"qevguisup.ini"});
  }

  // ---- accounts

  void accountsRoundTrip() {
    // The second account differs in client type and charset name, so a round trip that mixed
    // accounts up would show.
    TQEVAccounts accounts{SampleAccount("R1A"), SampleAccount("R1B")};
    accounts[1].acc_ClientType = clt_PC;
    accounts[1].acc_CharsetName = u"KOI8-R";
    SaveAccountsProtected(GetAccountsFileName(), accounts);
    // The accounts hold passwords, so a new file is created with mode 0600.
    QCOMPARE(ModeOf(dir->File("accounts.ini")), mode_t(0600));
    TQEVAccounts back;
    LoadAccounts(GetAccountsFileName(), back);
    QCOMPARE(int(back.size()), 2);
    for (size_t i = 0; i < 2; ++i) {
      QCOMPARE(Q(back[i].acc_Callsign), Q(accounts[i].acc_Callsign));
      QCOMPARE(Q(back[i].acc_OperatorName), Q(accounts[i].acc_OperatorName));
      QCOMPARE(Q(back[i].acc_PasswordStatic), Q(accounts[i].acc_PasswordStatic));
      QCOMPARE(Q(back[i].acc_PasswordDynamic), Q(accounts[i].acc_PasswordDynamic));
      QCOMPARE(Q(back[i].acc_Description), Q(accounts[i].acc_Description));
      QCOMPARE(Q(back[i].acc_CharsetName), Q(accounts[i].acc_CharsetName));
      QCOMPARE(back[i].acc_ClientType, accounts[i].acc_ClientType);
    }
    QCOMPARE(DirEntries(dir->Path()), std::set<std::string>{"accounts.ini"});
  }

  // AccountsCount bounds how many numbered sections are read; a negative or unreadable count gives
  // no account, and a count above what exists gives only what exists.
  void accountsCountRules_data() {
    QTest::addColumn<QString>("count");
    QTest::addColumn<QString>("sections");
    QTest::addColumn<QStringList>("callsigns");
    QTest::newRow("2 of 3") << "2"
                            << "1,2,3" << QStringList{"C1", "C2"};
    QTest::newRow("negative") << "-5"
                              << "1,2" << QStringList{};
    QTest::newRow("unreadable") << "many"
                                << "1" << QStringList{};
    QTest::newRow("more than present") << "5"
                                       << "1,2" << QStringList{"C1", "C2"};
    // 2147483647, the largest 32-bit int, with one section present still gives a single account.
    QTest::newRow("huge count") << "2147483647"
                                << "1" << QStringList{"C1"};
    // With Account_2 missing, count 3 gives C1 and C3: the gap is skipped, not filled with an
    // empty account.
    QTest::newRow("gap") << "3"
                         << "1,3" << QStringList{"C1", "C3"};
    // Accounts come in section number order, not in the order the sections stand in the file.
    QTest::newRow("file order by number") << "3"
                                          << "3,1,2" << QStringList{"C1", "C2", "C3"};
  }
  void accountsCountRules() {
    QFETCH(QString, count);
    QFETCH(QString, sections);
    QFETCH(QStringList, callsigns);
    // One header with the count, then an Account_<n> section with callsign C<n> for each number,
    // in the order the row lists them.
    std::string text = kBom + "[QEV_Accounts]\r\nAccountsCount=" + count.toStdString() + "\r\n";
    for (const QString& n : sections.split(','))
      text += "[Account_" + n.toStdString() + "]\r\nCallsign=C" + n.toStdString() + "\r\n";
    WriteWholeFile(dir->File("accounts.ini"), text);
    TQEVAccounts back;
    LoadAccounts(GetAccountsFileName(), back);
    QStringList got;
    for (const TQEVAccount& a : back) got << Q(a.acc_Callsign);
    QCOMPARE(got, callsigns);
  }

  // A missing file empties the list given, so no account from before stays in it.
  void missingAccountsFileIsEmpty() {
    TQEVAccounts back{SampleAccount("X")};
    LoadAccounts(GetAccountsFileName(), back);
    QVERIFY(back.empty());
  }

  // Three accounts saved, then two: the third's section goes and the count becomes 2.
  void savingFewerAccountsDropsTheirSections() {
    TQEVAccounts accounts{SampleAccount("R1A"), SampleAccount("R1B"), SampleAccount("R1C")};
    SaveAccountsProtected(GetAccountsFileName(), accounts);
    accounts.pop_back();
    SaveAccountsProtected(GetAccountsFileName(), accounts);
    TIniFileUTF8 ini(GetAccountsFileName());
    QVERIFY(ini.SectionExists(u"Account_2"));
    QVERIFY(!ini.SectionExists(u"Account_3"));
    QCOMPARE(ini.ReadInteger(u"QEV_Accounts", u"AccountsCount", 0), 2);
  }

  // The accounts hold passwords: a failed write leaves the file as it was,
  // a written one is its owner's alone.
  void accountsFileIsPrivateAndSurvivesAFailedWrite() {
    SaveAccountsProtected(GetAccountsFileName(), {SampleAccount("R1A")});
    // Opened to 0640 so the checks can tell a failed write, which keeps that mode, from a good
    // one, which puts 0600 back.
    QVERIFY(::chmod(dir->File("accounts.ini").c_str(), 0640) == 0);
    const std::string before = ReadWholeFile(dir->File("accounts.ini"));
    TFailingEventer failing(feet_Write);
    SetGuiFileEventerForTests(&failing);
    bool raised = false;
    try {
      SaveAccountsProtected(GetAccountsFileName(), {SampleAccount("R1B")});
    } catch (const Exception&) {
      raised = true;
    }
    SetGuiFileEventerForTests(nullptr);
    QVERIFY(raised);
    QCOMPARE(ReadWholeFile(dir->File("accounts.ini")), before);
    QCOMPARE(DirEntries(dir->Path()), std::set<std::string>{"accounts.ini"});
    // The failed write did not replace the file at all, so even its mode is unchanged.
    QCOMPARE(ModeOf(dir->File("accounts.ini")), mode_t(0640));
    SaveAccountsProtected(GetAccountsFileName(), {SampleAccount("R1B")});
    QCOMPARE(ModeOf(dir->File("accounts.ini")), mode_t(0600));
  }

  // The index is zero-based and the section number one-based: 0 gives Account_1 and 41 gives
  // Account_42.
  void accountSectionNames() {
    QCOMPARE(Q(AccountSectionName(0)), QString("Account_1"));
    QCOMPARE(Q(AccountSectionName(41)), QString("Account_42"));
  }

  // ---- import from the other client's ini file

  void importReadsTheIdentificationSection() {
    // Written the way that client writes it: system code page (here 1251),
    // no byte-order mark, key names in their own spelling and case.
    const std::string text =
        "; settings\r\n"
        "[Main]\r\nCallsign=WRONG\r\n"
        "[identification]\r\n"
        "operatername = \xC8\xE2\xE0\xED\r\n"  // "Ivan" in Cyrillic, code page 1251
        "CALLSIGN=R1ABC\r\n"
        "EMailAddress=op@example.org\r\n"
        "Country=\"Russia\"\r\n"
        "City=\xCC\xEE\xF1\xEA\xE2\xE0\r\n"  // "Moscow"
        "CityPart=\r\n"
        "PassWord=pw;1\r\n"
        "DynPassWord=dyn\r\n"
        "Callsign=SECOND\r\n";
    // Written as the other client would, in code page 1251 and without a byte-order mark.
    WriteWholeFile(dir->File("other.ini"), text);
    // Every field starts with junk, so the checks show the import sets or clears each one.
    TQEVAccount a = SampleAccount("junk");
    QVERIFY(ImportAccountFromIni(FileNameFromSys(dir->File("other.ini")), a));
    // The 1251 bytes come out as the same text SampleAccount holds in UTF-8.
    QCOMPARE(Q(a.acc_OperatorName), QString::fromUtf8("\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD"));
    // Only [identification] is read, whatever the case of its name and keys and the blanks around
    // '='; of its two Callsign keys the first wins.
    QCOMPARE(Q(a.acc_Callsign), QString("R1ABC"));
    QCOMPARE(Q(a.acc_EMailAddress), QString("op@example.org"));
    // Quotes around a value are taken off, and ';' inside a value stays part of it.
    QCOMPARE(Q(a.acc_Country), QString("Russia"));
    QCOMPARE(Q(a.acc_City), QString::fromUtf8("\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0"));
    QCOMPARE(Q(a.acc_CityPart), QString());
    QCOMPARE(Q(a.acc_PasswordStatic), QString("pw;1"));
    QCOMPARE(Q(a.acc_PasswordDynamic), QString("dyn"));
    // The other client's file gives no client type, charset, description or channel, so the
    // account gets clt_PC and those fields empty.
    QCOMPARE(a.acc_ClientType, clt_PC);
    QVERIFY(a.acc_CharsetName.empty());
    QVERIFY(a.acc_Description.empty());
    QVERIFY(a.acc_BandChannel.empty());
  }

  // What the import puts in the account window is what the accounts file
  // gives back once saved: the file cannot hold a control character.
  void importedAccountReadsBackAsImported_data() {
    // Each row puts one value with control characters into every field of the other client's
    // section.
    QTest::addColumn<QByteArray>("value");
    QTest::newRow("control inside") << QByteArray("R1\x01" "ABC");
    QTest::newRow("controls around a blank") << QByteArray("R1 \x02\x1F" "ABC");
    QTest::newRow("escape and bell") << QByteArray("a\x1B" "b\x07" "c");
    QTest::newRow("control before a trailing blank") << QByteArray("abc\x01 ");
    QTest::newRow("blank after a leading control") << QByteArray("\x01 abc");
    QTest::newRow("only controls") << QByteArray("\x01\x02");
    // Tab and DEL are not removed: they are not among the characters the accounts file cannot
    // hold.
    QTest::newRow("tab and DEL stay") << QByteArray("a\tb\x7F" "c");
  }
  void importedAccountReadsBackAsImported() {
    QFETCH(QByteArray, value);
    const std::string v = value.toStdString();
    WriteWholeFile(dir->File("other.ini"), "[Identification]\r\nOperaterName=" + v + "\r\nCallsign=" + v +
                                               "\r\nEMailAddress=" + v + "\r\nCountry=" + v + "\r\nCity=" + v +
                                               "\r\nCityPart=" + v + "\r\nPassWord=" + v +
                                               "\r\nDynPassWord=" + v + "\r\n");
    TQEVAccount imported;
    QVERIFY(ImportAccountFromIni(FileNameFromSys(dir->File("other.ini")), imported));
    // The import leaves the charset name empty, so one is set before the account is saved.
    imported.acc_CharsetName = u"WINDOWS-1251";
    SaveAccountsProtected(GetAccountsFileName(), {imported});
    TQEVAccounts back;
    LoadAccounts(GetAccountsFileName(), back);
    QCOMPARE(int(back.size()), 1);
    const TQEVAccount& b = back[0];
    // Each field must read back exactly as imported, so the import already drops whatever the
    // accounts file could not keep.
    QCOMPARE(Q(imported.acc_OperatorName), Q(b.acc_OperatorName));
    QCOMPARE(Q(imported.acc_Callsign), Q(b.acc_Callsign));
    QCOMPARE(Q(imported.acc_EMailAddress), Q(b.acc_EMailAddress));
    QCOMPARE(Q(imported.acc_Country), Q(b.acc_Country));
    QCOMPARE(Q(imported.acc_City), Q(b.acc_City));
    QCOMPARE(Q(imported.acc_CityPart), Q(b.acc_CityPart));
    QCOMPARE(Q(imported.acc_PasswordStatic), Q(b.acc_PasswordStatic));
    QCOMPARE(Q(imported.acc_PasswordDynamic), Q(b.acc_PasswordDynamic));
  }

  // Without the [Identification] section the import still succeeds and gives an empty account of
  // client type PC.
  void importWithoutTheSectionGivesAnEmptyPcAccount() {
    WriteWholeFile(dir->File("other.ini"), "[Main]\r\nCallsign=R1ABC\r\n");
    TQEVAccount a = SampleAccount("junk");
    QVERIFY(ImportAccountFromIni(FileNameFromSys(dir->File("other.ini")), a));
    QVERIFY(a.acc_Callsign.empty());
    QVERIFY(a.acc_PasswordStatic.empty());
    QCOMPARE(a.acc_ClientType, clt_PC);
  }

  // A file that does not exist, and a path naming a directory, both make the import return false.
  void importOfAnUnreadableFileFails() {
    TQEVAccount a;
    QVERIFY(!ImportAccountFromIni(FileNameFromSys(dir->File("missing.ini")), a));
    QVERIFY(!ImportAccountFromIni(FileNameFromSys(dir->Path()), a));
  }
};

}  // namespace qev

// Runs under QCoreApplication, with no window system needed: these tests show no window.
QTEST_GUILESS_MAIN(qev::GuiSettingsTest)
#include "gui_settings_test.moc"
