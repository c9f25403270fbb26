/*
 * Tests for reading and writing the console setup file: each case writes an INI text or a filled
 * TQEVSetupData to a temporary file, runs the section readers or writers, and checks the resulting
 * fields or raw key texts. The SetupFile fixture pins the system code pages, owns the temporary
 * directory and a default charset list, and gives ReadAll and WriteAll, which call every section
 * reader or writer in one fixed order. ExpectReadBackEqual compares records section by section.
 * One case also checks the written file against Python's configparser through a helper script
 * whose hex-encoded dump ReadWithConfigParser parses.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <map>
#include <sstream>
#include <string>

#include "engine/tuq_qev_cli_setup.h"
#include "engine/tuq_qev_command_common.h"
#include "lib/tuq_codepages.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_fileutils.h"
#include "lib/tuq_inifile_utf8.h"
#include "net/tuq_qev_funcs.h"
#include "tests/support/test_tools.h"

namespace qev {
namespace {

using test::TTestTempDir;

// Binary mode keeps the bytes exactly as given, with no newline translation, and the stream
// truncates any earlier file at the path.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary);
  f << content;
}

// Used to build UnicodeString values from narrow text, such as the digits of the service sound
// names.
UnicodeString U8(const std::string& s) { return Utf8StrToUnicodeStr(s); }

// A charset list that knows only the given names.
std::unique_ptr<TCharsetList> ListOf(std::initializer_list<const char16_t*> names) {
  // The empty name is added first with its own number; each given name then gets a distinct number
  // counting up from 1000, so a list of three names holds four entries.
  auto l = std::make_unique<TCharsetList>();
  l->Add(u"", 0xFFFFFFFFu);
  uint32_t cp = 1000;
  for (const char16_t* n : names) l->Add(n, cp++);
  return l;
}

// Every test in this fixture uses the same file, qev.ini, inside its own temporary directory.
class SetupFile : public ::testing::Test {
 protected:
  // Fixing both code pages keeps charset fallbacks the same on every machine; the WINDOWS-1251
  // fallback expected in the warning texts relies on it, and TearDown undoes it so later tests see
  // the real values.
  void SetUp() override { SetSystemCodePagesForTests(1251, 866); }
  void TearDown() override { ResetSystemCodePages(); }
  std::string Path() const { return dir.File("qev.ini"); }
  UnicodeString Name() const { return FileNameFromSys(Path()); }
  // Each call replaces the whole file and starts it with the UTF-8 byte-order mark, so tests that
  // loop over rows begin every row from a fresh file.
  void Put(const std::string& text) { WriteFile(Path(), "\xEF\xBB\xBF" + text); }

  // Reads every section the way the console program does.
  TQEVSetupData ReadAll(TSetupWarningsArray& w, uint32_t flags = 0, const TCharsetList* list = nullptr) {
    // A list passed in replaces the fixture's four-name list only for this read.
    const TCharsetList* l = list ? list : charsets.get();
    TIniFileUTF8 ini(Name());
    TQEVSetupData d;
    // The record is initialised before any reader runs, so keys absent from the file leave the
    // values InitSetupData chose.
    InitSetupData(d);
    // The account reader takes clt_GATEWAY, the same client type the invalid-values test passes to
    // InitSetupData for the defaults it compares against; charset warnings from this reader and
    // the Internet reader are appended to w.
    ReadSetupAuth(ini, d.Auth, flags, l, w, clt_GATEWAY);
    ReadSetupAudio(ini, d.Audio);
    ReadSetupRadio(ini, d.Radio);
    ReadSetupInternet(ini, d.Internet, flags, l, w);
    ReadSetupManager(ini, d.Manager);
    ReadSetupServer(ini, d.Server);
    ReadSetupMessage(ini, d.Msg);
    // The three directories are fixed strings here, not file values; ExpectReadBackEqual copies
    // them across before comparing.
    ReadSetupSystem(ini, d.System, u"/start", u"/exe", u"/cfg", flags, l);
    ReadSetupSounds(ini, d.Sounds);
    ReadSetupHours(ini, d.Hours);
    ReadSetupInformer(ini, d.Informer);
    ReadSetupRecorder(ini, d.stp_Recorder);
    // The command channel reader takes the section name and a defaults table in addition to the
    // target record.
    ReadCommandChannelParams(ini, cfgsec_Command, QEVCommandChannelDefaults, d.stp_Channel);
    return d;
  }

  void WriteAll(const TQEVSetupData& d) {
    // The writers work on the file as it already exists, so keys they do not own survive, as
    // WritersTouchOnlyTheirOwnKeys checks.
    TIniFileUTF8 ini(Name());
    WriteSetupAuth(ini, d.Auth);
    WriteSetupAudio(ini, d.Audio);
    WriteSetupRadio(ini, d.Radio);
    WriteSetupInternet(ini, d.Internet);
    WriteSetupManager(ini, d.Manager);
    WriteSetupServer(ini, d.Server);
    WriteSetupMessage(ini, d.Msg);
    WriteSetupSystem(ini, d.System);
    WriteSetupSounds(ini, d.Sounds);
    WriteSetupHours(ini, d.Hours);
    WriteSetupInformer(ini, d.Informer);
    WriteSetupRecorder(ini, d.stp_Recorder);
    WriteCommandChannelParams(ini, cfgsec_Command, QEVCommandChannelDefaults, d.stp_Channel);
    // Writes the merged contents back to disk.
    ini.Save();
  }

  // Temporary directory holding qev.ini for one test.
  TTestTempDir dir;
  // Default charset list: the three charsets the tests expect to resolve plus KOI8-R, which
  // FullSetup uses for the account.
  std::unique_ptr<TCharsetList> charsets = ListOf({u"UTF-8", u"WINDOWS-1251", u"CP866", u"KOI8-R"});
};

// Sets almost every field to a value different from the one InitSetupData gives, so a round trip
// that drops or mixes up a key changes the record and fails the comparison.
TQEVSetupData FullSetup() {
  TQEVSetupData d;
  InitSetupData(d);
  TQEVAccount& a = d.Auth;
  a.acc_Callsign = u"R1ABC";
  a.acc_OperatorName = u"\u0418\u0432\u0430\u043d";
  a.acc_EMailAddress = u"op@example.org";
  a.acc_City = u"Oslo";
  a.acc_CityPart = u"Sentrum";
  a.acc_Country = u"Norway";
  // The semicolon and hash sign are INI comment characters; the value must still come back whole.
  a.acc_PasswordStatic = u"s3cret;#x";
  a.acc_PasswordDynamic = u"dyn";
  // An equals sign inside a value must not split the key from the value.
  a.acc_Description = u"a = b";
  a.acc_BandChannel = u"145.500FM #12";
  a.acc_CharsetName = u"KOI8-R";
  a.acc_ClientType = clt_CROSSLINK;
  TQEVAudioParams& au = d.Audio;
  au.aud_ThreadPriority = 2;
  // Leading blanks, a backslash and a tab: the written text is expected to be the escaped form
  // \s\sLine\\In\tx, as the configparser spot check shows.
  au.CaptDeviceName = u"  Line\\In\tx";
  au.CaptSampleRate = 48000;
  au.CaptQuality = acq_LOW;
  au.aud_CaptFactor = 3;
  au.aud_CaptGainK = 1.5f;
  au.aud_CaptPreCapturedTime = 200;
  au.CaptAfterApproval = true;
  // The first member is the enable switch, written as yes here and as no for PlayAGC_c below; the
  // last is written as 40.25.
  au.CaptAGC = {1, 80, 20.5f, 3, 100, 40.25f};
  au.aud_CaptHpfEnabled = true;
  au.aud_CaptHpfEngine = true;
  au.aud_CaptHpfOrder = 20;
  au.aud_CaptHpfFreq = 350;
  au.aud_CaptHpfGain = 0.5f;
  au.aud_CaptDTMFEnabled = true;
  au.PlayDeviceName = u"Speakers (USB)";
  au.PlaySampleRate = 22050;
  au.PlayQuality = acq_NO;
  au.aud_PlayFactor = 4;
  au.aud_PlayGainK = 0.75f;
  au.PlayAGC_c = {0, 60, 10.0f, 1, 20, 30.0f};
  au.aud_PlayHpfEnabled = true;
  au.aud_PlayHpfEngine = false;
  au.aud_PlayHpfOrder = 10;
  au.aud_PlayHpfFreq = 400;
  au.aud_PlayBufferLimitTime = 800;
  au.aud_AudioDeadScript = u"dead.sh";
  au.aud_AudioDeadTimeout = 7;
  au.aud_AudioDeadInterval = 60;
  TQEVCfgSection_Radio& r = d.Radio;
  r.PTTCfg = u"COM:/dev/ttyUSB0:RTS";
  r.COSCfg = u"COM:/dev/ttyUSB0:CTS";
  r.rad_LightCfg = u"FILE:/run/light";
  r.rad_StaticCfg = u"CTRL:CTRL";
  r.rad_ConnectCfg = u"FILE:/run/conn";
  r.rad_PTTEnabled = false;
  r.rad_ResetCosDetectorOnTxRejectEnabled = true;
  r.rad_ResetCosDetectorOnTxRejectDelay = 700;
  r.rad_CTCSSWakeTime = 300;
  r.rad_CarrierCatchTime = 120;
  r.rad_CarrierLostTime = 240;
  r.rad_CourtesyDelay = 150;
  r.rad_SquelchSettlingTime = 90;
  r.rad_DtmfCommands = u"*1=CONNECT";
  r.rad_DtmfCommandTimeout = 30;
  r.rad_DtmfCommandReconnectInterval = 9000;
  TQEVInternetParameters& in = d.Internet;
  in.int_ProxyType = QEV_PROXY_TYPE_NONE;
  // An IPv6 address with colons has to survive as a plain value.
  in.int_ProxyAddress = u"2001:db8::5";
  in.int_ProxyPort = 3128;
  in.int_ProxyCharsetName = u"WINDOWS-1251";
  in.RxDelay = 80;
  in.TxDelay = 100;
  in.PreferIPv4 = false;
  in.ProxyUsername = u"user";
  in.ProxyPassword = u"pass";
  TSection_Manager& m = d.Manager;
  m.mng_ManagerAddress = u"sm.example.org";
  m.mng_ManagerPort = 10026;
  m.DynPassMode = dpm_SOFT;
  m.DynPassInterval = 5000;
  m.DynPassLatency = 250;
  TQEVServerParametersConn& c = d.Server.Conn;
  c.ReconnectCount = 5;
  c.ReconnectInterval = 10000;
  c.PretendAsVersion = 2015001;
  c.VisibleStatus = vs_Absent;
  c.MainServerUseProxyFlag = fupf_PROXY;
  c.BackupServerUseProxyFlag = fupf_NOPROXY;
  c.BackupServerMode = bsm_FORCED;
  c.ForcedBackupServerAddress = u"192.0.2.7";
  c.ForcedBackupServerPort = 10099;
  c.ForcedBackupServerNetwork = u"NET1";
  c.ForcedBackupServerProxyUseFlag = fupf_PROXY;
  c.ser_ProtoListFormat = fplf_COUNT;
  c.ser_ProtoShortFrames = true;
  c.ser_ProtoMessagesFromServer = false;
  c.ser_ProtoSpeakerInfo = true;
  c.ser_InvalidStaticPasswordScript = u"bad.sh";
  c.ser_InvalidStaticPasswordGuardTime = 60;
  d.Msg.msg_AutoReply = u"Away";
  d.Msg.msg_HookScript = u"hook.sh";
  TQEVSystemParameters& s = d.System;
  s.SystemCharsetName = u"CP866";
  s.LogKeepAlive = true;
  s.sys_LogSilentBlocks = true;
  s.sys_LogSkippedBlocks = true;
  s.LogGotEmptyBuffer = true;
  s.sys_LogServiceSound = false;
  s.LogExternalSound = false;
  s.sys_LogClientListMode = clsm_FULL;
  s.LogCarrier = false;
  s.LogRx = false;
  s.LogTx = false;
  s.LogRxWaitsPlayStop = true;
  s.LogTxDataEnded = true;
  s.LogTiming = true;
  s.sys_LogExec = false;
  s.sys_LogReopenLog = false;
  s.sys_GuardTimeFileName = u"gt.dat";
  s.sys_LogChannelCommands = true;
  s.sys_LogReconnectPause = false;
  s.sys_LogReinitAudioEngine = true;
  TQEVSoundParameters& so = d.Sounds;
  so.SoundsDir = u"sounds";
  // Names come out as s0.wav, s1.wav and so on, with even indexes enabled and odd ones disabled,
  // so every slot differs from its neighbour.
  for (int i = 0; i < QEVServiceSoundCount; ++i) {
    UnicodeString& name = so.ServiceSoundFileNames[static_cast<size_t>(i)];
    name = U8(std::to_string(i));
    name.insert(0, 1, u's');
    name += u".wav";
    so.ServiceSoundEnables[static_cast<size_t>(i)] = (i % 2) == 0;
  }
  so.snd_ConnectSoundCfgEnabled = true;
  so.ConnectSoundCfgFileName = u"cs.cfg";
  so.ConnectSoundSupremacy = false;
  so.ConnectSoundExtEnabled = true;
  so.snd_ConnectSoundExtScript = u"cs.sh";
  so.ConnectSoundExtDir = u"csdir";
  so.snd_RogerSoundCfgEnabled = true;
  TQEVHoursParameters& h = d.Hours;
  h.HoursDir = u"hours";
  h.hrs_Enabled = true;
  h.Correction = -3;
  h.hrs_IntervalStr = u"30";
  h.GuardTime = 90;
  h.Debug = true;
  h.ExtEnabled = true;
  h.hrs_ExtScript = u"h.sh";
  h.ExtHoursDir = u"hx";
  h.ExtTempDir = u"ht";
  h.ExtKeepEnabled = 1;
  h.ExtKeepTime = 45;
  // Written as 0800-2030: both ends padded to four digits.
  h.hrs_TimeRange = {true, 800, 2030};
  TQEVInformerCfgParams& f = d.Informer;
  f.InformerEnabled = 1;
  f.InformerInterval = 600;
  f.Directory = u"inf";
  f.inf_Mode = infm_Random;
  f.SilenceEnabled = 0;
  f.SilenceInterval = 120;
  f.SilenceTime = 1500;
  f.ExtEnabled = 1;
  f.ExtScript = u"i.sh";
  f.ExtDir = u"ix";
  f.ExtTempDir = u"it";
  // The start is later than the end; written as 2200-0630.
  f.inf_TimeRange = {true, 2200, 630};
  TQEVWriterCfgParams& w = d.stp_Recorder;
  w.wrc_Enabled = true;
  w.wrc_Directory = u"rec";
  w.wrc_Direction = frd_RADIO;
  w.wrc_FileNameFormat = fwff_SHORT;
  w.wrc_SubdirMode = fwsm_YYYYMM_DD;
  w.wrc_RecorderScript = u"r.sh";
  w.wrc_MaxRecordTime = 600;
  TQEVCommandChannelParams& ch = d.stp_Channel;
  ch.cfg_CmdEnabled = true;
  ch.cfg_CmdPort = 12000;
  ch.cfg_CmdIPVersion = ipver_6;
  ch.cfg_CmdPreferIPV4 = false;
  ch.cfg_CmdLogLevel = 2;
  ch.cfg_CmdTimeout1 = 3;
  ch.cfg_CmdTimeout2 = 4;
  ch.cfg_AmpEnabled = true;
  ch.cfg_AmpPort = 12001;
  return d;
}

// Every section reads back as it was written (the records compare whole, so
// a field added later cannot be left out). The System section's start-up
// directories come from the reader's arguments, not from the file.
void ExpectReadBackEqual(const TQEVSetupData& a, TQEVSetupData b) {
  // b is a copy, so overwriting its directories does not reach the caller.
  b.System.StartDir = a.System.StartDir;
  b.System.ExeDir = a.System.ExeDir;
  b.System.ConfigDir = a.System.ConfigDir;
  // The per-section checks show which section differs; the final whole-record check also catches
  // fields that live outside these sections.
  EXPECT_TRUE(a.Auth == b.Auth);
  EXPECT_TRUE(a.Audio == b.Audio);
  EXPECT_TRUE(a.Radio == b.Radio);
  EXPECT_TRUE(a.Internet == b.Internet);
  EXPECT_TRUE(a.Manager == b.Manager);
  EXPECT_TRUE(a.Server == b.Server);
  EXPECT_TRUE(a.Msg == b.Msg);
  EXPECT_TRUE(a.System == b.System);
  EXPECT_TRUE(a.Sounds == b.Sounds);
  EXPECT_TRUE(a.Hours == b.Hours);
  EXPECT_TRUE(a.Informer == b.Informer);
  EXPECT_TRUE(a.stp_Recorder == b.stp_Recorder);
  EXPECT_TRUE(a.stp_Channel == b.stp_Channel);
  EXPECT_TRUE(a == b);
}

// Turns each pair of hex digits into one byte, so 4142 becomes AB; a trailing odd digit is
// ignored.
std::string FromHex(const std::string& h) {
  std::string r;
  for (size_t i = 0; i + 1 < h.size(); i += 2) r.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return r;
}

// (section, key) -> value as Python's configparser reads the file.
std::map<std::pair<std::string, std::string>, std::string> ReadWithConfigParser(const std::string& path) {
  // The helper prints hex so spaces, equals signs or line breaks inside names and values cannot
  // break this line-oriented format.
  const auto r = test::RunProgram({"python3", std::string(QEV_TEST_SUPPORT_DIR) + "/ini_configparser.py", "dump", path});
  EXPECT_EQ(r.ExitCode, 0);
  std::map<std::pair<std::string, std::string>, std::string> m;
  std::stringstream ss(r.Output);
  std::string line, section;
  while (std::getline(ss, line)) {
    // An S line starts a new section; keys that arrive before any S line are filed under an empty
    // section name.
    if (line.rfind("S ", 0) == 0) {
      section = FromHex(line.substr(2));
    } else if (line.rfind("K ", 0) == 0) {
      // A K line holds the hex key, a space, then the hex value; with no second space the value is
      // taken as empty.
      const size_t sp = line.find(' ', 2);
      m[{section, FromHex(line.substr(2, sp - 2))}] = FromHex(sp == std::string::npos ? "" : line.substr(sp + 1));
    }
  }
  return m;
}

TEST_F(SetupFile, AFullConfigurationReadsBackByUsAndByConfigParser) {
  const TQEVSetupData d = FullSetup();
  WriteAll(d);
  TSetupWarningsArray w;
  const TQEVSetupData back = ReadAll(w);
  // A fully valid file must read with no warnings at all.
  EXPECT_TRUE(w.empty());
  TQEVSetupData expected = d;
  // What the readers make of keys that are never written.
  expected.Internet.int_ServerConnectTimeout = 10;
  expected.Internet.int_ProxyConnectTimeout = 5;
  expected.Internet.int_ServerActivityTimeout = 8;
  expected.Msg.msg_LoopProtectionTime_OnlySeconds = true;  // "60" is seconds only
  ExpectReadBackEqual(expected, back);

  // Every key our INI class sees must exist in the configparser dump with the same value, and the
  // counts must match, so configparser sees neither fewer nor extra keys.
  const auto py = ReadWithConfigParser(Path());
  TIniFileUTF8 ini(Name());
  std::set<std::string> sections;
  size_t keys = 0;
  for (const UnicodeString& s : ini.SectionNames()) {
    sections.insert(UnicodeStrToUtf8(s));
    for (const UnicodeString& k : ini.KeyNames(s)) {
      ++keys;
      const auto it = py.find({UnicodeStrToUtf8(s), UnicodeStrToUtf8(k)});
      ASSERT_NE(it, py.end()) << UnicodeStrToUtf8(s) << "." << UnicodeStrToUtf8(k);
      // configparser strips the outer blanks of values.
      EXPECT_EQ(it->second, UnicodeStrToUtf8(ini.ReadString(s, k, u""))) << UnicodeStrToUtf8(k);
    }
  }
  // Equal counts, together with every key of ours being found above, mean configparser saw no keys
  // that our reader lacks.
  EXPECT_EQ(py.size(), keys);
  // Exactly the thirteen section names the writers produce; a writer that creates an extra or
  // misspelled section fails here.
  EXPECT_EQ(sections, (std::set<std::string>{"Auth", "Audio", "Radio", "Internet", "Manager", "Server", "Message",
                                             "System", "Sounds", "Hours", "Informer", "Recorder", "Command"}));
  // Pins the text form of a sample of values: booleans become yes or no, enums become words, time
  // ranges four-digit pairs, and the device name its escaped form.
  const std::map<std::pair<std::string, std::string>, std::string> spot = {
      {{"Auth", "OperatorName"}, "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD"},
      {{"Auth", "Password"}, "s3cret;#x"},
      {{"Auth", "ClientType"}, "CROSSLINK"},
      {{"Audio", "InDevice"}, "\\s\\sLine\\\\In\\tx"},
      {{"Audio", "InGainK"}, "1.5"},
      {{"Audio", "InAGCEnabled"}, "yes"},
      {{"Audio", "OutAGCEnabled"}, "no"},
      {{"Audio", "InAGCThreshold"}, "40.25"},
      {{"Radio", "PttEnabled"}, "no"},
      {{"Internet", "ProxyAddress"}, "2001:db8::5"},
      {{"Internet", "PreferIPV4"}, "no"},
      {{"Manager", "DynamicPasswordMode"}, "SOFT"},
      {{"Server", "VisibleStatus"}, "ABSENT"},
      {{"Server", "BackupServerMode"}, "FORCED"},
      {{"Server", "MainServerUseProxy"}, "yes"},
      {{"Server", "BackupServerUseProxy"}, "no"},
      {{"Server", "ProtoListFormat"}, "COUNT"},
      {{"System", "LogClientList"}, "FULL"},
      {{"Hours", "TimeRange"}, "0800-2030"},
      {{"Informer", "TimeRange"}, "2200-0630"},
      {{"Informer", "Mode"}, "RANDOM"},
      {{"Recorder", "SubdirMode"}, "YM/D"},
      {{"Command", "CommandIPVersion"}, "6"},
      {{"Command", "CommandEnabled"}, "yes"},
  };
  // Structured bindings give the (section, key) pair and the expected text.
  for (const auto& [k, v] : spot) {
    const auto it = py.find(k);
    ASSERT_NE(it, py.end()) << k.first << "." << k.second;
    EXPECT_EQ(it->second, v) << k.first << "." << k.second;
  }
}

TEST_F(SetupFile, WritersTouchOnlyTheirOwnKeys) {
  // MyOwnKey has blanks around its value, Foreign is a section no writer owns, and GuardTime holds
  // text no number reader accepts.
  Put("[Audio]\nMyOwnKey = keep me \nInSampleRate=8000\n[Foreign]\nx=1\n[Hours]\nGuardTime=abc\n");
  TSetupWarningsArray w;
  TQEVSetupData d = ReadAll(w);
  WriteAll(d);
  TIniFileUTF8 ini(Name());
  // ReadStringOriginal returns the value untrimmed, so the surrounding blanks must still be there
  // after the write.
  EXPECT_EQ(ini.ReadStringOriginal(u"Audio", u"MyOwnKey", u""), u" keep me ");
  EXPECT_EQ(ini.ReadStringOriginal(u"Foreign", u"x", u""), u"1");
  // The value the reader took in is written back as the same text.
  EXPECT_EQ(ini.ReadStringOriginal(u"Audio", u"InSampleRate", u""), u"8000");
  // An unreadable GuardTime is left as the user wrote it.
  EXPECT_EQ(ini.ReadStringOriginal(u"Hours", u"GuardTime", u"?"), u"abc");
}

TEST_F(SetupFile, HoursGuardTimeMissingEmptyAndSet) {
  // Each row pairs a file with the GuardTime the reader must produce and the raw text expected
  // after writing it back.
  const struct {
    const char* file;
    int32_t value;
    const char16_t* written;  // nullptr: absent
  } rows[] = {{"[Hours]\n", -1, nullptr},
              {"[Hours]\nGuardTime=\n", -2, u""},
              {"[Hours]\nGuardTime=  \n", -2, u""},
              {"[Hours]\nGuardTime=90\n", 90, u"90"},
              {"[Hours]\nGuardTime=x\n", -1, u"x"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file);
    Put(r.file);
    TQEVHoursParameters h;
    {
      TIniFileUTF8 ini(Name());
      ReadSetupHours(ini, h);
      EXPECT_EQ(h.GuardTime, r.value);
      WriteSetupHours(ini, h);
      ini.Save();
    }
    TIniFileUTF8 ini(Name());
    if (r.written) {
      EXPECT_EQ(ini.ReadStringOriginal(u"Hours", u"GuardTime", u"<absent>"), r.written);
    } else {
      EXPECT_EQ(ini.ReadStringOriginal(u"Hours", u"GuardTime", u"<absent>"), u"<absent>");
    }
  }
}

TEST_F(SetupFile, AFileOfInvalidValuesReadsAsTheDefaultsWithWarnings) {
  std::string text;
  // Every section gets the full key list, so each key is invalid in its own section and also
  // appears as an unknown key in the others, which readers must ignore.
  for (const char* sec : {"Auth", "Audio", "Radio", "Internet", "Manager", "Server", "Message", "System", "Sounds",
                          "Hours", "Informer", "Recorder", "Command"}) {
    text += std::string("[") + sec + "]\n";
    for (const char* key :
         {"CharsetName", "ClientType", "ProxyType", "ProxyPort", "ProxyCharsetName", "RxDelay", "TxDelay",
          "ConnectTimeout", "PreferIPV4", "ProxyConnectTimeout", "ActivityTimeout", "ManagerPort",
          "DynamicPasswordMode", "Interval", "Latency", "ServerReconnectCount", "ServerReconnectInterval",
          "PretendAsVersion", "VisibleStatus", "MainServerUseProxy", "BackupServerMode", "ForcedBackupServerPort",
          "ProtoListFormat", "ProtoMessagesFromServer", "InvalidStaticPasswordGuardTime", "SessionMaxTime",
          "ServerPort", "TxStartGap", "RxAlignTime", "ConnectOnStart", "ThreadPriority", "InSampleRate", "InQuality",
          "InFactor", "InGainK", "InAGCEnabled", "InAGCLevel", "InAGCMaxGain", "InAGCThreshold", "InHpfEnabled",
          "InDtmfSilenceThreshold", "OutQuality", "OutBufferLimitTime", "AudioDeadTimeout",
          "AudioNotFoundGuardTime", "GsmPassMode", "PttEnabled", "CTCSSWakeTime", "CourtesyDelay",
          "SquelchSettlingTime", "DtmfTimeout", "SkipShortTime", "LoopProtection", "LoopProtectionTime",
          "LoopDetectionTime", "LoopDetectionCount", "LogRx", "LogClientList", "ReopenLogSignal", "EnableRoger",
          "Enabled", "Correction", "GuardTime", "ExtKeepEnabled", "TimeRange", "Mode", "SilenceEnabled",
          "Direction", "FileNameFormat", "SubdirMode", "MaxRecordTime", "CommandEnabled", "CommandPort",
          "CommandIPVersion", "CommandTimeout1", "CommandLogLevel", "AmplitudePort"})
      text += std::string(key) + "=?bad?\n";
  }
  Put(text);
  TSetupWarningsArray w;
  // The system charset check is skipped, since ReadSetupSystem is the reader that throws, as
  // SystemCharsetIsTheOneReaderThatRaises shows.
  const TQEVSetupData d = ReadAll(w, SETUP_SKIP_SYSTEM_CHARSET);
  // Only the two charset readers warn; every other bad value falls back to its default silently.
  // The warnings show the name upper-cased.
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], u"Unknown charset \"?BAD?\" for parameter [Auth].CharsetName replaced with charset \"WINDOWS-1251\"");
  // The proxy fallback is UTF-8 here because the fixture's list contains it; CharsetFallbackChain
  // shows the result when it does not.
  EXPECT_EQ(w[1], u"Unknown charset \"?BAD?\" for [Internet].ProxyCharsetName replaced with \"UTF-8\"");

  TQEVSetupData def;
  // The two-argument form sets the client type, matching the clt_GATEWAY that ReadAll passes to
  // the account reader.
  InitSetupData(def, clt_GATEWAY);
  // What the readers make of a missing value.
  def.Internet.int_ServerConnectTimeout = 10;
  def.Internet.int_ProxyConnectTimeout = 5;
  def.Internet.int_ServerActivityTimeout = 8;
  // The reader makes 0 of an invalid pre-capture time, which the expected record must reflect.
  def.Audio.aud_CaptPreCapturedTime = 0;
  // Kept as found: the unchecked charset name and the hour interval text (the
  // engine reads it); the informer's external texts are empty when missing.
  def.System.SystemCharsetName = u"?BAD?";
  def.Hours.hrs_IntervalStr = u"?bad?";
  def.Informer.ExtScript = def.Informer.ExtDir = def.Informer.ExtTempDir = u"";
  ExpectReadBackEqual(def, d);
  // These checks pin the numbers directly, so they still hold if InitSetupData and the readers
  // change their defaults together.
  EXPECT_EQ(d.Auth.acc_ClientType, clt_GATEWAY);
  EXPECT_EQ(d.Server.Conn.ser_SessionMaxTime, 0);
  EXPECT_EQ(d.Server.Work.spw_ServerPort, -1);
  EXPECT_EQ(d.Server.Work.TxStartGap, 0);
  EXPECT_EQ(d.Server.Work.RxAlignTime, 600);
  EXPECT_TRUE(d.Server.Work.spw_ConnectOnStart);
  EXPECT_EQ(d.Audio.CaptDTMFSilenceThreshold, 800);
  EXPECT_EQ(d.Audio.aud_AudioNotFoundGuardTime, 5000);
  EXPECT_FALSE(d.Audio.aud_GsmPassMode);
  EXPECT_EQ(d.Radio.rad_SkipShortTime, 0);
  EXPECT_EQ(d.Msg.msg_LoopProtectionTime, 60);
  EXPECT_FALSE(d.Msg.msg_LoopProtectionTime_OnlySeconds);
  EXPECT_EQ(d.Msg.msg_LoopDetectionTime, 6);
  EXPECT_EQ(d.Msg.msg_LoopDetectionCount, 3);
  EXPECT_TRUE(d.Msg.msg_LoopProtection);
  EXPECT_EQ(d.System.sys_ReopenLogSignal, rls_SIGUSR1);
  EXPECT_EQ(d.Hours.GuardTime, -1);
}

TEST_F(SetupFile, CharsetFallbackChain) {
  // Account charset: the system's ANSI charset, else direct binary.
  Put("[Auth]\nCharsetName=nope\n[Internet]\nProxyCharsetName=nope\n");
  {
    TSetupWarningsArray w;
    auto list = ListOf({u"WINDOWS-1251"});
    // With only WINDOWS-1251 known, both names fall back to it, the proxy included, since UTF-8 is
    // not in this list.
    const TQEVSetupData d = ReadAll(w, SETUP_SKIP_SYSTEM_CHARSET, list.get());
    EXPECT_EQ(d.Auth.acc_CharsetName, u"WINDOWS-1251");
    EXPECT_EQ(d.Internet.int_ProxyCharsetName, u"WINDOWS-1251");
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[1], u"Unknown charset \"NOPE\" for [Internet].ProxyCharsetName replaced with \"WINDOWS-1251\"");
  }
  {
    TSetupWarningsArray w;
    // With neither fallback known, both readers choose BIN and the warnings name direct binary
    // conversion.
    auto list = ListOf({u"KOI8-R"});
    const TQEVSetupData d = ReadAll(w, SETUP_SKIP_SYSTEM_CHARSET, list.get());
    EXPECT_EQ(d.Auth.acc_CharsetName, u"BIN");
    EXPECT_EQ(d.Internet.int_ProxyCharsetName, u"BIN");
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0], u"Unknown charset \"NOPE\" for parameter [Auth].CharsetName replaced with direct binary conversion");
    EXPECT_EQ(w[1], u"Unknown charset \"NOPE\" for [Internet].ProxyCharsetName replaced with direct binary conversion");
  }
  {
    TSetupWarningsArray w;
    // With all three skip flags the name is taken without a check and without a warning, only
    // upper-cased.
    const TQEVSetupData d = ReadAll(w, SETUP_SKIP_AUTH_CHARSET | SETUP_SKIP_PROXY_CHARSET | SETUP_SKIP_SYSTEM_CHARSET);
    EXPECT_TRUE(w.empty());
    EXPECT_EQ(d.Auth.acc_CharsetName, u"NOPE");
  }
}

// An empty System charset is the console's own: the character set of the
// locale, which the error names as the environment when the list lacks it.
TEST_F(SetupFile, SystemCharsetIsTheOneReaderThatRaises) {
  // getenv's pointer can be invalidated by setenv, so the old value is copied before the loop
  // changes LC_ALL.
  const char* saved = getenv("LC_ALL");
  const std::string restore = saved ? saved : "";
  Put("[System]\nCharsetName=\n");
  for (const auto& [locale, charset] : {std::pair{"ru_RU.KOI8-R", u"KOI8-R"}, std::pair{"ru_RU.UTF-8", u"UTF-8"}}) {
    SCOPED_TRACE(locale);
    setenv("LC_ALL", locale, 1);
    auto list = ListOf({u"WINDOWS-1251"});  // the locale's charset is unknown
    TIniFileUTF8 ini(Name());
    TQEVSystemParameters s;
    // The error type is checked first; the same call is then made again so the message text can be
    // inspected.
    EXPECT_THROW(ReadSetupSystem(ini, s, u"/", u"/", u"/", 0, list.get()), EAnsiUnicodeConverterInvalidCharsetName);
    try {
      ReadSetupSystem(ini, s, u"/", u"/", u"/", 0, list.get());
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("environment variable LANG"), std::string::npos) << e.what();
    }
    // With the check skipped, the empty name still resolves to the locale's charset even though
    // the list lacks it.
    ReadSetupSystem(ini, s, u"/", u"/", u"/", SETUP_SKIP_SYSTEM_CHARSET, list.get());
    EXPECT_EQ(s.SystemCharsetName, charset);
    // The fixture's list contains both locale charsets, so the checked read succeeds.
    ReadSetupSystem(ini, s, u"/", u"/", u"/", 0, charsets.get());
    EXPECT_EQ(s.SystemCharsetName, charset);
  }
  // LC_ALL is set back, or removed if it was unset, so later tests see the environment they
  // started with.
  if (saved) {
    setenv("LC_ALL", restore.c_str(), 1);
  } else {
    unsetenv("LC_ALL");
  }
}

TEST_F(SetupFile, ClampsAndWordTables) {
  struct Row {
    const char* section;
    const char* line;
    // The getter widens each field to int64_t, so integers, enums and characters fit in one table.
    std::function<int64_t(const TQEVSetupData&)> get;
    int64_t expected;
  };
  const Row rows[] = {
      {"Server", "ServerReconnectInterval=100", [](auto& d) { return d.Server.Conn.ReconnectInterval; }, 3000},
      {"Server", "ServerReconnectInterval=-5", [](auto& d) { return d.Server.Conn.ReconnectInterval; }, 300000},
      {"Server", "ServerReconnectCount=1", [](auto& d) { return d.Server.Conn.ReconnectCount; }, 2},
      {"Server", "ServerReconnectCount=99", [](auto& d) { return d.Server.Conn.ReconnectCount; }, 10},
      {"Server", "InvalidStaticPasswordGuardTime=0", [](auto& d) { return d.Server.Conn.ser_InvalidStaticPasswordGuardTime; }, 20},
      {"Server", "InvalidStaticPasswordGuardTime=1000", [](auto& d) { return d.Server.Conn.ser_InvalidStaticPasswordGuardTime; }, 120},
      {"Server", "SessionMaxTime=1d2h", [](auto& d) { return d.Server.Conn.ser_SessionMaxTime; }, 93600},
      {"Server", "SessionMaxTime=30000d", [](auto& d) { return d.Server.Conn.ser_SessionMaxTime; }, 2147483647},
      {"Server", "VisibleStatus=7", [](auto& d) { return d.Server.Conn.VisibleStatus; }, vs_Available},
      {"Server", "VisibleStatus=as", [](auto& d) { return d.Server.Conn.VisibleStatus; }, vs_Absent},
      {"Server", "TxStartGap=5000", [](auto& d) { return d.Server.Work.TxStartGap; }, 2000},
      {"Server", "RxAlignTime=1", [](auto& d) { return d.Server.Work.RxAlignTime; }, 400},
      {"Internet", "RxDelay=500", [](auto& d) { return d.Internet.RxDelay; }, 200},
      {"Internet", "RxDelay=-1", [](auto& d) { return d.Internet.RxDelay; }, 40},
      {"Internet", "ConnectTimeout=99", [](auto& d) { return d.Internet.int_ServerConnectTimeout; }, 30},
      {"Internet", "ProxyConnectTimeout=0", [](auto& d) { return d.Internet.int_ProxyConnectTimeout; }, 5},
      {"Internet", "ActivityTimeout=1", [](auto& d) { return d.Internet.int_ServerActivityTimeout; }, 3},
      {"Internet", "ProxyType=SOCKS5", [](auto& d) { return d.Internet.int_ProxyType; }, QEV_PROXY_TYPE_NONE},
      {"Internet", "ProxyType=s5\nPelmark=yes", [](auto& d) { return d.Internet.int_ProxyType; }, QEV_PROXY_TYPE_SOCKS5},
      {"Internet", "ProxyPort=70000", [](auto& d) { return d.Internet.int_ProxyPort; }, -1},
      {"Radio", "SkipShortTime=59", [](auto& d) { return d.Radio.rad_SkipShortTime; }, 40},
      {"Radio", "SkipShortTime=61", [](auto& d) { return d.Radio.rad_SkipShortTime; }, 80},
      {"Radio", "SkipShortTime=9000", [](auto& d) { return d.Radio.rad_SkipShortTime; }, 5000},
      {"Radio", "CTCSSWakeTime=5000", [](auto& d) { return d.Radio.rad_CTCSSWakeTime; }, 1000},
      {"Radio", "SquelchSettlingTime=0", [](auto& d) { return d.Radio.rad_SquelchSettlingTime; }, 1},
      {"Radio", "DtmfTimeout=-1", [](auto& d) { return d.Radio.rad_DtmfCommandTimeout; }, 15},
      {"Radio", "DtmfTimeout=0", [](auto& d) { return d.Radio.rad_DtmfCommandTimeout; }, 1},
      {"Radio", "DtmfCommandReconnectInterval=1", [](auto& d) { return d.Radio.rad_DtmfCommandReconnectInterval; }, 500},
      {"Audio", "InPreCapturedTime=5000", [](auto& d) { return d.Audio.aud_CaptPreCapturedTime; }, 1000},
      {"Audio", "InMaxTime=9999", [](auto& d) { return d.Audio.CaptMaxTime; }, 3000},
      {"Audio", "InQuality=2", [](auto& d) { return d.Audio.CaptQuality; }, acq_MEDIUM},
      {"Audio", "OutQuality=h", [](auto& d) { return d.Audio.PlayQuality; }, acq_HIGH},
      {"Audio", "InDtmfQualityThreshold=1", [](auto& d) { return d.Audio.CaptDTMFQualityThreshold; }, 5},
      {"Audio", "InDtmfFactor=50", [](auto& d) { return d.Audio.CaptDTMFFactor; }, 20},
      {"Audio", "OutDelayConst=-4", [](auto& d) { return d.Audio.aud_OutDelayConst; }, 1},
      {"Audio", "AudioDeadTimeout=50", [](auto& d) { return d.Audio.aud_AudioDeadTimeout; }, 10},
      {"Audio", "AudioNotFoundGuardTime=10", [](auto& d) { return d.Audio.aud_AudioNotFoundGuardTime; }, 1000},
      {"Audio", "AudioNotFoundGuardTime=99999", [](auto& d) { return d.Audio.aud_AudioNotFoundGuardTime; }, 60000},
      {"Message", "LoopProtectionTime=1", [](auto& d) { return d.Msg.msg_LoopProtectionTime; }, 10},
      {"Message", "LoopProtectionTime=2d", [](auto& d) { return d.Msg.msg_LoopProtectionTime; }, 86400},
      {"Message", "LoopDetectionTime=5m", [](auto& d) { return d.Msg.msg_LoopDetectionTime; }, 120},
      {"Message", "LoopDetectionCount=1", [](auto& d) { return d.Msg.msg_LoopDetectionCount; }, 2},
      {"Message", "LoopDetectionCount=500", [](auto& d) { return d.Msg.msg_LoopDetectionCount; }, 120},
      {"System", "LogClientList=on", [](auto& d) { return d.System.sys_LogClientListMode; }, clsm_NUMBER},
      {"System", "LogClientList=off", [](auto& d) { return d.System.sys_LogClientListMode; }, clsm_NONE},
      {"System", "LogRxDelimiter=\\x41", [](auto& d) { return d.System.LogRxDelimiter; }, u'A'},
      {"System", "ReopenLogSignal=u2", [](auto& d) { return d.System.sys_ReopenLogSignal; }, rls_SIGUSR2},
      {"Recorder", "MaxRecordTime=1", [](auto& d) { return d.stp_Recorder.wrc_MaxRecordTime; }, 60},
      {"Recorder", "Direction=server", [](auto& d) { return d.stp_Recorder.wrc_Direction; }, frd_SERVER},
      {"Recorder", "SubdirMode=YYYY-MMDD", [](auto& d) { return d.stp_Recorder.wrc_SubdirMode; }, fwsm_YYYY_MMDD},
      {"Command", "CommandTimeout1=0", [](auto& d) { return d.stp_Channel.cfg_CmdTimeout1; }, 1},
      {"Command", "CommandTimeout1=9", [](auto& d) { return d.stp_Channel.cfg_CmdTimeout1; }, 5},
      {"Command", "CommandTimeout1=-1", [](auto& d) { return d.stp_Channel.cfg_CmdTimeout1; }, 1},
      {"Command", "CommandTimeout2=-1", [](auto& d) { return d.stp_Channel.cfg_CmdTimeout2; }, 2},
      {"Command", "CommandIPVersion=64", [](auto& d) { return d.stp_Channel.cfg_CmdIPVersion; }, ipver_46},
      {"Command", "CommandIPVersion= 4 ", [](auto& d) { return d.stp_Channel.cfg_CmdIPVersion; }, ipver_4},
      {"Command", "CommandIPVersion=IPv6", [](auto& d) { return d.stp_Channel.cfg_CmdIPVersion; }, ipver_46},
      {"Command", "CommandLogLevel=-3", [](auto& d) { return d.stp_Channel.cfg_CmdLogLevel; }, 0},
      {"Command", "CommandPort=0", [](auto& d) { return d.stp_Channel.cfg_CmdPort; }, 10022},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.section) + ": " + r.line);
    // A row's line may hold two keys separated by a newline, as the ProxyType row does.
    Put(std::string("[") + r.section + "]\n" + r.line + "\n");
    TSetupWarningsArray w;
    // Only the section under test is present, so every other field keeps its default.
    EXPECT_EQ(r.get(ReadAll(w, SETUP_SKIP_SYSTEM_CHARSET)), r.expected);
  }
}

TEST_F(SetupFile, ThreeStateSwitches) {
  // The same value is written to a three-state AGC switch and to a three-state proxy flag, so both
  // parsers must agree.
  const struct {
    const char* value;  // nullptr: key missing
    int32_t agc;
    TQEVUseProxyFlag proxy;
    const char16_t* agcWritten;
    const char16_t* proxyWritten;
  } rows[] = {{nullptr, -1, fupf_DEFAULT, u"<absent>", u"<absent>"},
              {"yes", 1, fupf_PROXY, u"yes", u"yes"},
              {"ON", 1, fupf_PROXY, u"yes", u"yes"},
              {"5", 1, fupf_PROXY, u"yes", u"yes"},
              {"0", 0, fupf_NOPROXY, u"no", u"no"},
              {"f", 0, fupf_NOPROXY, u"no", u"no"},
              {"maybe", -1, fupf_DEFAULT, u"maybe", u"maybe"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value ? r.value : "(missing)");
    std::string text = "[Audio]\n";
    if (r.value) text += std::string("OutAGCEnabled=") + r.value + "\n";
    text += "[Server]\n";
    if (r.value) text += std::string("MainServerUseProxy=") + r.value + "\n";
    Put(text);
    {
      TIniFileUTF8 ini(Name());
      TQEVAudioParams a;
      TQEVServerParameters s;
      ReadSetupAudio(ini, a);
      ReadSetupServer(ini, s);
      EXPECT_EQ(a.PlayAGC_c.agcpcfg_Enabled, r.agc);
      EXPECT_EQ(s.Conn.MainServerUseProxyFlag, r.proxy);
      WriteSetupAudio(ini, a);
      WriteSetupServer(ini, s);
      ini.Save();
    }
    TIniFileUTF8 ini(Name());
    EXPECT_EQ(ini.ReadStringOriginal(u"Audio", u"OutAGCEnabled", u"<absent>"), r.agcWritten);
    EXPECT_EQ(ini.ReadStringOriginal(u"Server", u"MainServerUseProxy", u"<absent>"), r.proxyWritten);
  }
}

TEST_F(SetupFile, SectionEdgeCases) {
  // Several flags here are ignored by the reader, and the address carries blanks and a long IPv6
  // form.
  Put("[Server]\nProtoListFormat=QEV\nProtoShortFrames=yes\nProtoSpeakerInfo=yes\nForcedBackupServerPort=0\n"
      "ForcedBackupServerAddress= 0:0:0:0:0:0:0:1 \nServerAddress=010.1.1.1\n"
      "[Audio]\nInDevice=  Line\\sIn\nOutDevice=  Line\\sIn\nThreadPriority=2\nReinitAudioEngine=yes\n"
      "[Sounds]\nSoundCourtesy=c.wav\nEnableCourtesyEmptyNet=yes\n"
      "[Informer]\nInterval=10\n");
  TQEVSetupData d;
  {
    TSetupWarningsArray w;
    d = ReadAll(w, SETUP_SKIP_SYSTEM_CHARSET);
  }
  EXPECT_EQ(d.Server.Conn.ser_ProtoListFormat, fplf_QEV);
  // The file sets both of these to yes, yet the reader leaves them false.
  EXPECT_FALSE(d.Server.Conn.ser_ProtoShortFrames);
  EXPECT_FALSE(d.Server.Conn.ser_ProtoSpeakerInfo);
  // Two flags the file never names read as true.
  EXPECT_TRUE(d.Server.Conn.ser_ProtoSoundAck);
  EXPECT_TRUE(d.Server.Conn.ser_ProtoUnicode);
  EXPECT_EQ(d.Server.Conn.ser_ProtoMessagesFromServer, true);
  // The address is trimmed and shortened: the eight-group form of loopback becomes ::1.
  EXPECT_EQ(d.Server.Conn.ForcedBackupServerAddress, u"::1");
  // In InDevice, leading blanks are dropped and \s is an escaped space; OutDevice keeps the same
  // text literally.
  EXPECT_EQ(d.Audio.CaptDeviceName, u"Line In");
  EXPECT_EQ(d.Audio.PlayDeviceName, u"Line\\sIn");
  EXPECT_EQ(d.Audio.aud_ThreadPriority, 2);
  EXPECT_TRUE(d.Audio.aud_ReinitAudioEngine);
  // The SoundCourtesy key fills the slot indexed by csnd_CourtesyEmptyNet.
  EXPECT_EQ(d.Sounds.ServiceSoundFileNames[csnd_CourtesyEmptyNet], u"c.wav");
  // Interval=10 must turn into 20000 ticks in the work parameters.
  EXPECT_EQ(InformerWorkParamsFromCfg(d.Informer).winf_IntervalTicks, 20000u);
  WriteAll(d);
  TIniFileUTF8 ini(Name());
  // A forced backup port of 0 is written as an empty value.
  EXPECT_EQ(ini.ReadStringOriginal(u"Server", u"ForcedBackupServerPort", u"<absent>"), u"");
  EXPECT_EQ(ini.ReadStringOriginal(u"Server", u"ProtoListFormat", u"<absent>"), u"QEV");
  EXPECT_EQ(ini.ReadStringOriginal(u"Audio", u"ThreadPriority", u"<absent>"), u"2");
  EXPECT_EQ(ini.ReadStringOriginal(u"Audio", u"ReinitAudioEngine", u"<absent>"), u"no");
  EXPECT_EQ(ini.ReadStringOriginal(u"Audio", u"InDevice", u"<absent>"), u"Line In");
  EXPECT_EQ(ini.ReadStringOriginal(u"Informer", u"ExtDir", u"<absent>"), u"");
  // No CommandPort key appears after the write.
  EXPECT_EQ(ini.ReadStringOriginal(u"Command", u"CommandPort", u"<absent>"), u"<absent>");
}

TEST_F(SetupFile, EveryListFormatWrittenReadsBackAsItself) {
  for (const TQEVProtoListFormat lf : {fplf_QEV, fplf_NOLIST, fplf_COUNT, fplf_DIFF}) {
    // Empty content resets the file, so each format is written into a file holding no earlier
    // value.
    Put("");
    TQEVServerParameters sp;
    sp.Conn.ser_ProtoListFormat = lf;
    {
      TIniFileUTF8 ini(Name());
      WriteSetupServer(ini, sp);
    }
    TIniFileUTF8 ini(Name());
    TQEVServerParameters back;
    ReadSetupServer(ini, back);
    // Streaming lf prints the enum's number if the values differ.
    EXPECT_EQ(back.Conn.ser_ProtoListFormat, lf) << lf;
  }
}

TEST_F(SetupFile, GsmPassModeSwitchesTheProcessingOff) {
  // The file asks for high rates, AGC, filters, DTMF and gain; pass mode must override all of
  // them.
  Put("[Audio]\nGsmPassMode=yes\nInSampleRate=48000\nOutSampleRate=44100\nInAGCEnabled=yes\nOutHpfEnabled=yes\n"
      "InDtmfEnabled=yes\nOutGainK=3.5\n");
  TIniFileUTF8 ini(Name());
  TQEVAudioParams a;
  ReadSetupAudio(ini, a);
  // Both rates drop to 8000 whatever the file says, and the processing switches below read off.
  EXPECT_EQ(a.CaptSampleRate, 8000);
  EXPECT_EQ(a.PlaySampleRate, 8000);
  EXPECT_EQ(a.CaptAGC.agcpcfg_Enabled, 0);
  EXPECT_EQ(a.PlayAGC_c.agcpcfg_Enabled, 0);
  EXPECT_FALSE(a.aud_PlayHpfEnabled);
  EXPECT_FALSE(a.aud_CaptDTMFEnabled);
  EXPECT_EQ(a.aud_PlayGainK, 1.0f);
}

TEST_F(SetupFile, ValuesThatWouldBreakALineAreCleanedWhenWritten) {
  TQEVSetupData d = FullSetup();
  // A CR LF pair and a bare LF inside values would end the INI line early.
  d.Auth.acc_Description = u"two\r\nlines";
  d.Msg.msg_AutoReply = u"a\nb";
  WriteAll(d);
  TSetupWarningsArray w;
  const TQEVSetupData back = ReadAll(w);
  // Line-break characters are dropped, not replaced, so the two parts join with no separator.
  EXPECT_EQ(back.Auth.acc_Description, u"twolines");
  EXPECT_EQ(back.Msg.msg_AutoReply, u"ab");
}

TEST_F(SetupFile, InformerExtTextsDefaultToEmptyAndTheMarkerIsNotWritten) {
  // ExtScript has blanks on both sides; ExtDir and ExtTempDir are missing.
  Put("[Informer]\nInterval=10\nExtScript= run.sh \n");
  TSetupWarningsArray w;
  TQEVSetupData d = ReadAll(w, SETUP_SKIP_SYSTEM_CHARSET);
  // The setup record keeps the text as found; only the work parameters below trim it.
  EXPECT_EQ(d.Informer.ExtScript, u" run.sh ");
  EXPECT_EQ(d.Informer.ExtDir, u"");
  EXPECT_EQ(d.Informer.ExtTempDir, u"");
  const TQEVInformerWorkParams wp = InformerWorkParamsFromCfg(d.Informer);
  EXPECT_EQ(wp.ExtScript, u"run.sh");
  EXPECT_EQ(wp.ExtDir, u"");
  EXPECT_EQ(wp.ExtTempDir, u"");
  // Setting the marker value makes the writer leave the key out rather than write the marker.
  d.Informer.ExtTempDir = QEVInformerDefaultMarker;
  WriteAll(d);
  TIniFileUTF8 ini(Name());
  EXPECT_EQ(ini.ReadStringOriginal(u"Informer", u"ExtScript", u"<absent>"), u" run.sh ");
  // An empty ExtDir is still written, as an empty value, unlike the marker case below.
  EXPECT_EQ(ini.ReadStringOriginal(u"Informer", u"ExtDir", u"<absent>"), u"");
  EXPECT_EQ(ini.ReadStringOriginal(u"Informer", u"ExtTempDir", u"<absent>"), u"<absent>");
}

TEST_F(SetupFile, AConfigurationThatLoadsCanBeSavedBack) {
  // Both values contain the control character with octal code 177; the file must save and load
  // again without error.
  Put("[Sounds]\nSoundsDir=a\177b\n[Auth]\nDescription=x\x7Fy\n");
  TSetupWarningsArray w;
  const TQEVSetupData d = ReadAll(w, SETUP_SKIP_SYSTEM_CHARSET);
  EXPECT_EQ(d.Sounds.SoundsDir, u"a\177b");
  // Whatever the readers accept, the writers must be able to store again.
  ASSERT_NO_THROW(WriteAll(d));
  const TQEVSetupData back = ReadAll(w, SETUP_SKIP_SYSTEM_CHARSET);
  EXPECT_EQ(back.Sounds.SoundsDir, u"a\177b");
  // The description is compared with what was read the first time, whatever the reader made of it.
  EXPECT_EQ(back.Auth.acc_Description, d.Auth.acc_Description);
}

}  // namespace
}  // namespace qev
