/*
 * Holds the program's settings in the global SetupData, loads them from an ini file beside the
 * executable and writes them back. LoadSetupData reads the twelve own sections in a fixed order
 * and clears one SetupDataUnread bit per section read to its end, so after a failure the failing
 * section and every later one stay marked. Saves go through SaveSetupData or ChangeSetupData into
 * SaveSetupRecord. It refuses to save when an edited section is still unread, locks the file, and
 * copies foreign and unread sections over verbatim. Leftover keys of own sections are kept only
 * when a write-and-read round trip shows they change nothing. The file also reads and writes the
 * start-up parameters file and words the messages for refused saves.
 */
#include "gui/tuq_qev_gui_setup.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include "lib/tuq_codepages.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_filemover.h"
#include "lib/tuq_filereplace.h"
#include "lib/tuq_fileutils.h"
#include "lib/tuq_inifile_utf8.h"
#include "lib/tuq_strutils.h"

namespace qev {

// The live settings; ChangeSetupData replaces them only after a successful save.
TQEVSetupData SetupData;
// Cleared by every successful save; SaveSetupDataIfModified saves only while it is set.
bool SetupDataModified = false;
// TGuiSetupSection bits of the own sections not read to their end; set bits make SaveSetupRecord
// refuse edits to them and carry them over from the file.
uint32_t SetupDataUnread = 0;

namespace {

// Test overrides; while empty, the executable's own directory and base name are used.
UnicodeString g_TestDir;
UnicodeString g_TestBaseName;
TFileEventer* g_Eventer = nullptr;

// Returns an empty string when getcwd fails, for example when the path does not fit in 4096 bytes.
UnicodeString CurrentDirWithSlash() {
  std::vector<char> buf(4096);
  if (::getcwd(buf.data(), buf.size()) == nullptr) return u"";
  return DirAddBackslash(FileNameFromSys(buf.data()));
}

// Every section the writers below own, in the order of the TGuiSetupSection
// bits. Anything else in the file belongs to someone else and is carried
// over untouched.
const std::array<const char16_t*, 12> kOwnSections = {cfgsec_Auth,   cfgsec_Audio,    cfgsec_Radio,    cfgsec_Internet,
                                                      cfgsec_Server, cfgsec_Manager,  cfgsec_System,   cfgsec_Sounds,
                                                      cfgsec_Hours,  cfgsec_Informer, cfgsec_Recorder, cfgsec_Command};

// Where and why the last load stopped, for the messages of later refusals.
struct TLoadFailure {
  // Set only by a load that threw; RefuseSave then words its message from these fields.
  bool Failed = false;
  uint32_t Section = 0;  // the section it stopped in; 0: the file itself
  std::string FileName, Reason;
};
TLoadFailure g_LoadFailure;

// " [Name]" for each section of Sections.
std::string SectionNames(uint32_t Sections) {
  // Bit i names kOwnSections[i]: a mask with bits 0 and 2 set gives " [" + first name + "] [" +
  // third name + "]", each with a leading space.
  UnicodeString names;
  for (size_t i = 0; i < kOwnSections.size(); ++i)
    if (Sections & (1u << i)) names.append(u" [").append(kOwnSections[i]).append(u"]");
  return UnicodeStrToUtf8(names);
}

// "[Name]" of one section.
std::string SectionName(uint32_t Section) {
  // Section is a single bit, and substr(1) drops the leading space SectionNames puts before each
  // name.
  return SectionNames(Section).substr(1);
}

}  // namespace

UnicodeString GuiProgramDir() {
  return g_TestDir.empty() ? GetExeDirWithBackslash() : g_TestDir;
}
UnicodeString GuiProgramBaseName() {
  return g_TestBaseName.empty() ? GetExeBaseName() : g_TestBaseName;
}

void SetGuiProgramLocationForTests(const UnicodeString& Dir, const UnicodeString& BaseName) {
  // A non-empty directory gets a trailing separator so that plain concatenation builds file names;
  // an empty one turns the override off.
  g_TestDir = Dir.empty() ? Dir : DirAddBackslash(Dir);
  g_TestBaseName = BaseName;
}

UnicodeString GetConfigFileName() {
  return GuiProgramDir() + GuiProgramBaseName() + u".ini";
}
UnicodeString GetAccountsFileName() {
  return GuiProgramDir() + QEV_GUI_ACCOUNTS_FILE;
}
UnicodeString GetStartupParametersFileName() {
  return GuiProgramDir() + QEV_GUI_STARTUP_FILE;
}

void SetGuiFileEventerForTests(TFileEventer* Eventer) {
  g_Eventer = Eventer;
}
TFileEventer* GuiFileEventer() {
  return g_Eventer;
}

// Starts from the library defaults and then turns off the command and amp channels, uses the GUI's
// own command port, allows both IP versions while preferring IPv4, and sets the timeouts to 1 and
// 2.
void InitCommandChannelParams(TQEVCommandChannelParams& Params) {
  Params = QEVCommandChannelDefaults.Params;
  Params.cfg_CmdEnabled = false;
  Params.cfg_CmdPort = QEV_GUI_COMMAND_PORT;
  Params.cfg_CmdIPVersion = ipver_46;
  Params.cfg_CmdPreferIPV4 = true;
  Params.cfg_CmdLogLevel = 0;
  Params.cfg_CmdTimeout1 = 1;
  Params.cfg_CmdTimeout2 = 2;
  Params.cfg_AmpEnabled = false;
  Params.cfg_AmpPort = 10020;
}

// The reader and the writer both receive these defaults, so they agree on what counts as a default
// when reading and writing the command section.
void InitCommandChannelDefaults(TQEVCommandChannelDefaults& Defaults) {
  Defaults = QEVCommandChannelDefaults;
  InitCommandChannelParams(Defaults.Params);
}

namespace {

struct TSetupDirs {
  UnicodeString Start, Exe, Config;
};

// Reads the own sections in their order; each one read to its end leaves
// *Unread (when given).
void ReadOwnSections(TIniFileUTF8& Ini, TQEVSetupData& d, const TCharsetList* Charsets, uint32_t Flags,
                     const TSetupDirs& Dirs, uint32_t* Unread = nullptr) {
  // A section's bit is cleared only after its reader returns. If a reader throws, that bit and the
  // bits of every later section stay set, which LoadSetupData relies on.
  auto done = [Unread](uint32_t aSection) {
    if (Unread) *Unread &= ~aSection;
  };
  TSetupWarningsArray warnings;
  ReadSetupAuth(Ini, d.Auth, Flags, Charsets, warnings, clt_PC);
  done(gss_Auth);
  ReadSetupAudio(Ini, d.Audio);
  done(gss_Audio);
  ReadSetupRadio(Ini, d.Radio);
  done(gss_Radio);
  ReadSetupInternet(Ini, d.Internet, Flags, Charsets, warnings);
  done(gss_Internet);
  ReadSetupServer(Ini, d.Server, false);
  done(gss_Server);
  ReadSetupManager(Ini, d.Manager);
  done(gss_Manager);
  ReadSetupSystem(Ini, d.System, Dirs.Start, Dirs.Exe, Dirs.Config, Flags, Charsets);
  done(gss_System);
  ReadSetupSounds(Ini, d.Sounds);
  done(gss_Sounds);
  ReadSetupHours(Ini, d.Hours);
  done(gss_Hours);
  // The informer, recorder and command records are reset before reading, so keys missing from the
  // file take the initial values and not whatever the record held.
  InitInformerCfgParams(d.Informer);
  ReadSetupInformer(Ini, d.Informer);
  done(gss_Informer);
  InitWriterCfgParams(d.stp_Recorder);
  ReadSetupRecorder(Ini, d.stp_Recorder);
  done(gss_Recorder);
  InitCommandChannelParams(d.stp_Channel);
  TQEVCommandChannelDefaults defaults;
  InitCommandChannelDefaults(defaults);
  ReadCommandChannelParams(Ini, cfgsec_Command, defaults, d.stp_Channel);
  // Set after the read, so the file cannot change it.
  d.stp_Channel.cfg_SystemSupportsIPv6 = true;
  done(gss_Command);
}

// Writes the own sections but those of Skip.
void WriteOwnSections(TIniFileUTF8& Ini, const TQEVSetupData& Setup, uint32_t Skip = 0) {
  // Sections set in Skip are not written at all, so WriteSetupData can copy them verbatim from the
  // previous file.
  auto write = [Skip](uint32_t aSection) { return (Skip & aSection) == 0; };
  if (write(gss_Auth)) WriteSetupAuth(Ini, Setup.Auth);
  if (write(gss_Audio)) WriteSetupAudio(Ini, Setup.Audio);
  if (write(gss_Radio)) WriteSetupRadio(Ini, Setup.Radio);
  if (write(gss_Internet)) {
    WriteSetupInternet(Ini, Setup.Internet);
    // The reader takes a proxy only with this switch on; without it a proxy
    // chosen in the window would be gone at the next start.
    if (Setup.Internet.int_ProxyType != QEV_PROXY_TYPE_NONE) Ini.WriteLogicalYN(cfgsec_Internet, u"Pelmark", true);
  }
  if (write(gss_Server)) WriteSetupServer(Ini, Setup.Server);
  if (write(gss_Manager)) WriteSetupManager(Ini, Setup.Manager);
  if (write(gss_System)) WriteSetupSystem(Ini, Setup.System);
  if (write(gss_Sounds)) WriteSetupSounds(Ini, Setup.Sounds);
  if (write(gss_Hours)) WriteSetupHours(Ini, Setup.Hours);
  if (write(gss_Informer)) WriteSetupInformer(Ini, Setup.Informer);
  if (write(gss_Recorder)) WriteSetupRecorder(Ini, Setup.stp_Recorder);
  if (write(gss_Command)) {
    TQEVCommandChannelDefaults defaults;
    InitCommandChannelDefaults(defaults);
    WriteCommandChannelParams(Ini, cfgsec_Command, defaults, Setup.stp_Channel);
  }
}

// The TGuiSetupSection bit of an own section, else 0.
uint32_t OwnSectionBit(const UnicodeString& Name) {
  // Matches with UnicodeSameText; a section unknown here gives 0 and is treated as someone else's.
  for (size_t i = 0; i < kOwnSections.size(); ++i)
    if (UnicodeSameText(Name, kOwnSections[i])) return 1u << i;
  return 0;
}

// What the own sections say, in a form that compares.
UnicodeString OwnSectionsText(const TIniFileUTF8& Ini) {
  UnicodeString text;
  for (const char16_t* s : kOwnSections) {
    // Sorting the keys and upper-casing their names makes two inis with the same content but a
    // different key order or case give equal text.
    std::vector<UnicodeString> keys = Ini.KeyNames(s);
    std::sort(keys.begin(), keys.end(),
              [](const UnicodeString& a, const UnicodeString& b) { return UnicodeCompareText(a, b) < 0; });
    // Appended piece by piece: GCC 12 sees overlaps in a chain of + that are not there.
    text.append(u"[").append(s).append(u"]\n");
    for (const UnicodeString& k : keys)
      text.append(AsciiUpperCaseUnicode(k)).append(u"=").append(Ini.ReadStringOriginal(s, k, u"")).append(u"\n");
  }
  return text;
}

struct TCarriedKey {
  UnicodeString Section, Key, Value;
};

// Scratch inis are bound to no file: nothing of theirs is read from or
// reaches a disk.
class TScratchIni {
 public:
  TScratchIni() = default;
  TIniFileUTF8& operator*() { return f_Ini; }

 private:
  TIniFileUTF8 f_Ini;
};

// What the own sections say after Setup, with Keys added, is written and
// read back: the keys that change it are the ones the readers take.
UnicodeString RoundTripText(const std::vector<TCarriedKey>& Keys, const TQEVSetupData& Setup,
                            const TCharsetList* Charsets) {
  // Writes Setup, adds Keys, reads the result into a copy, and writes that copy again. A key that
  // the readers take changes the second write, and therefore the returned text.
  TScratchIni probe;
  WriteOwnSections(*probe, Setup);
  for (const TCarriedKey& k : Keys) (*probe).WriteString(k.Section, k.Key, k.Value);
  // The read starts from Setup, so any field the readers leave alone is the same in both passes.
  TQEVSetupData read = Setup;
  const TSetupDirs dirs{Setup.System.StartDir, Setup.System.ExeDir, Setup.System.ConfigDir};
  // Charset lookups are skipped and no unread mask is passed, so the probe never changes
  // SetupDataUnread.
  ReadOwnSections(*probe, read, Charsets,
                  SETUP_SKIP_AUTH_CHARSET | SETUP_SKIP_SYSTEM_CHARSET | SETUP_SKIP_PROXY_CHARSET, dirs);
  TScratchIni again;
  WriteOwnSections(*again, read);
  return OwnSectionsText(*again);
}

}  // namespace

void LoadSetupData() {
  // Until a section has been read to its end, it is not the file's.
  SetupDataUnread = gss_All;
  // Clears any failure left from an earlier load, so RefuseSave words its message from this load
  // alone.
  g_LoadFailure = {};
  const UnicodeString fileName = GetConfigFileName();
  // The start directory is the working directory, the exe directory is the program's, and the
  // config directory is the folder of the resolved settings file.
  const TSetupDirs dirs{CurrentDirWithSlash(), GuiProgramDir(), ExtractFilePath(ExpandFileName(fileName))};
  // Stays false while the file is opened and the charset list is built, so a failure there is
  // reported against the whole file (Section 0).
  bool reading = false;
  try {
    TIniFileUTF8 ini(fileName);
    const std::unique_ptr<TCharsetList> charsets = CreateCharsetsCodeList();
    // SetupData is reset only once the file has opened, so a file that fails to open leaves the
    // previous values in place.
    InitSetupData(SetupData, clt_PC);
    reading = true;
    ReadOwnSections(ini, SetupData, charsets.get(), 0, dirs, &SetupDataUnread);
  } catch (const std::exception& e) {
    // The sections are read in order: the first one left unread is where it stopped.
    g_LoadFailure = {true, reading ? (SetupDataUnread & (~SetupDataUnread + 1)) : 0u,
                     UnicodeStrToUtf8(ExpandFileName(fileName)), std::string(e.what())};
    if (g_LoadFailure.Section == 0)
      throw EQEVSetupNotRead("The settings file " + g_LoadFailure.FileName +
                             " could not be read: " + g_LoadFailure.Reason +
                             ". None of its settings are in use and nothing is saved over it; correct the file and "
                             "restart the program.");
    throw EQEVSetupNotRead("The section " + SectionName(g_LoadFailure.Section) + " of the settings file " +
                           g_LoadFailure.FileName + " could not be read: " + g_LoadFailure.Reason +
                           ". That section and the ones after it are not in use and are not saved over; correct the "
                           "section and restart the program.");
  }
}

// Reads any ini into Setup without touching SetupData, SetupDataUnread or the charset lists; the
// program directory serves as both the exe and the config directory.
void ReadSetupDataFrom(TIniFileUTF8& Ini, TQEVSetupData& Setup) {
  const TSetupDirs dirs{CurrentDirWithSlash(), GuiProgramDir(), GuiProgramDir()};
  InitSetupData(Setup, clt_PC);
  ReadOwnSections(Ini, Setup, nullptr, SETUP_SKIP_AUTH_CHARSET | SETUP_SKIP_SYSTEM_CHARSET | SETUP_SKIP_PROXY_CHARSET,
                  dirs);
}

// Writes the own sections that were read whole from Setup. With no previous file, it also writes
// the messages section from Setup.Msg and stops there.
void WriteSetupData(TIniFileUTF8& Ini, const TQEVSetupData& Setup, const TIniFileUTF8* Previous,
                    const UnicodeString& /*PrivateDir*/, uint32_t Unread) {
  WriteOwnSections(Ini, Setup, Unread);
  if (!Previous) {
    WriteSetupMessage(Ini, Setup.Msg);
    return;
  }
  // Sections of others, the messages section this program never reads and
  // own sections that were not read whole stay as the file holds them.
  for (const UnicodeString& s : Previous->SectionNames()) {
    const uint32_t own = OwnSectionBit(s);
    // Own sections read whole were just written from Setup and are skipped. Every other section is
    // copied key by key, so with Unread = gss_Radio the radio section comes through exactly as the
    // file held it.
    if (own != 0 && (Unread & own) == 0) continue;
    for (const UnicodeString& k : Previous->KeyNames(s)) Ini.WriteString(s, k, Previous->ReadStringOriginal(s, k, u""));
  }
  // The messages section is written from Setup only when the previous file has none, so an
  // existing one stays as the copy above left it.
  if (!Previous->SectionExists(cfgsec_Message)) WriteSetupMessage(Ini, Setup.Msg);

  // Keys of own sections that the writers leave out: keep the ones the
  // program does not read (or reads as the record says); drop the ones that
  // would bring back a value the record no longer has.
  std::vector<TCarriedKey> candidates;
  // Collects the previous keys of sections read whole that the writers did not produce, compared
  // by UnicodeSameText.
  for (const char16_t* s : kOwnSections) {
    if (Unread & OwnSectionBit(s)) continue;
    for (const UnicodeString& k : Previous->KeyNames(s)) {
      bool written = false;
      for (const UnicodeString& w : Ini.KeyNames(s)) written = written || UnicodeSameText(w, k);
      if (!written) candidates.push_back({s, k, Previous->ReadStringOriginal(s, k, u"")});
    }
  }
  if (candidates.empty()) return;
  const std::unique_ptr<TCharsetList> charsets = CreateCharsetsCodeList();
  const UnicodeString base = RoundTripText({}, Setup, charsets.get());
  std::vector<TCarriedKey> kept;
  // When all candidates together leave the round trip unchanged, one pass settles it. Otherwise
  // each candidate is tried alone, and only those that leave the text equal to base are kept.
  if (RoundTripText(candidates, Setup, charsets.get()) == base) {
    kept = candidates;
  } else {
    for (const TCarriedKey& c : candidates)
      if (RoundTripText({c}, Setup, charsets.get()) == base) kept.push_back(c);
  }
  for (const TCarriedKey& c : kept) Ini.WriteString(c.Section, c.Key, c.Value);
}

namespace {

// Why a change of the sections Lost, which the last load did not read, is
// not saved, and what the user can do.
[[noreturn]] void RefuseSave(uint32_t Lost, const std::string& FileName) {
  const std::string again = " and restart the program, then make the change again.";
  const TLoadFailure& f = g_LoadFailure;
  if (!f.Failed)
    throw EQEVSetupNotSaved("Settings are not saved: the section" + SectionNames(Lost) + " of " + FileName +
                            " was not read whole");
  if (f.Section == 0)
    throw EQEVSetupNotSaved("Settings are not saved: the settings file " + f.FileName +
                            " could not be read: " + f.Reason + ". Correct the file" + again);
  if (Lost & f.Section)
    throw EQEVSetupNotSaved("Settings are not saved: the section " + SectionName(f.Section) + " of the settings file " +
                            f.FileName + " could not be read: " + f.Reason + ". Correct the section" + again);
  throw EQEVSetupNotSaved("Settings are not saved: the settings file " + f.FileName +
                          " was read only up to the section " + SectionName(f.Section) +
                          ", which could not be read: " + f.Reason + "; the section" + SectionNames(Lost) +
                          " that changed comes after it. Correct " + SectionName(f.Section) + again);
}

// Rewrites the settings file from Setup, leaving the sections of Unread as
// the file holds them; aAlso in the same transaction.
void SaveSetupRecord(const TQEVSetupData& Setup, uint32_t Unread, uint32_t Edited,
                     const TQEVFileSavedWithSetup* aAlso) {
  const UnicodeString fileName = GetConfigFileName();
  // Refuses before the file is even opened when an edited section was not read whole, since saving
  // it would overwrite what the file holds.
  if (const uint32_t lost = Edited & Unread) RefuseSave(lost, UnicodeStrToUtf8(ExpandFileName(fileName)));
  const std::string what = "The settings";
  std::unique_ptr<TFileReplaceTarget> settings, also;
  std::unique_ptr<const TIniFileUTF8> previous;
  try {
    // Locked from the read of what is carried over to the replacement.
    settings = std::make_unique<TFileReplaceTarget>(fileName, frm_Change, g_Eventer, wcn_Secret);
    // The previous content is read through the target that locked the file, so no other change can
    // slip in between this read and the replacement.
    previous = std::make_unique<const TIniFileUTF8>(*settings);
  } catch (const EIniFileUTF8Exception& e) {
    // What the file holds cannot be carried over, so nothing is written.
    throw EQEVSetupNotSaved("Settings are not saved: the settings file " + UnicodeStrToUtf8(ExpandFileName(fileName)) +
                            " could not be read: " + std::string(e.what()) +
                            ". Correct the file and restart the program, then make the change again.");
  } catch (const std::exception& e) {
    throw EQEVSetupNotSaved(RefusedSaveText(what, fileName, e));
  }
  try {
    // The second file is opened only after the settings file. A failure here is reported under its
    // own file name.
    if (aAlso) also = std::make_unique<TFileReplaceTarget>(aAlso->FileName, frm_Rewrite, g_Eventer);
  } catch (const std::exception& e) {
    throw EQEVSetupNotSaved(RefusedSaveText(what, aAlso->FileName, e));
  }
  try {
    // Each file staged beside itself and put in place with the other: no
    // directory is made.
    FileMoverSweepLeftovers(settings->DirFd(), u"tmp");
    TIniFileUTF8 ini;
    ini.SetEventer(g_Eventer);
    WriteSetupData(ini, Setup, previous.get(), UnicodeString(), Unread);
    const std::string content = ini.TakeContent();
    std::vector<std::pair<TFileReplaceTarget*, std::string_view>> files{{settings.get(), content}};
    if (also) files.emplace_back(also.get(), std::string_view(aAlso->Content.data(), aAlso->Content.size()));
    // Both files are replaced in a single call.
    ReplaceTogether(files);
  } catch (const std::exception& e) {
    const auto* f = dynamic_cast<const EFileException*>(&e);
    // A failure is blamed on the second file only when the EFileException names its path; every
    // other failure names the settings file.
    const bool alsoFailed = also && f && f->File() == also->Path();
    throw EQEVSetupNotSaved(RefusedSaveText(what, alsoFailed ? aAlso->FileName : fileName, e));
  }
}

}  // namespace

std::string RefusedSaveText(const std::string& aWhat, const UnicodeString& aFileName, const std::exception& aCause) {
  // A refusal that is already worded is passed through unchanged, so nested saves do not wrap the
  // message twice.
  if (dynamic_cast<const EQEVSetupNotSaved*>(&aCause)) return aCause.what();
  const auto* f = dynamic_cast<const EFileException*>(&aCause);
  // Code 0 means the cause is not an EFileException; its what() text then becomes the cause.
  const int code = f ? f->Code() : 0;
  const std::string file = "the file " + UnicodeStrToUtf8(ExpandFileName(aFileName));
  std::string cause, todo;
  switch (code) {
    case EACCES:
    case EPERM:
      cause = " may not be changed: the file or its folder is read-only, protected (immutable) or another user's";
      todo = "Check the permissions of the file and of its folder";
      break;
    case EROFS:
      cause = " lies on a file system that is mounted read-only";
      todo = "Make the file system writable";
      break;
    case ENOSPC:
      cause = " could not be written: the disk is full";
      todo = "Free some space on the disk";
      break;
    case EDQUOT:
      cause = " could not be written: the disk quota is used up";
      todo = "Free some space within the quota";
      break;
    case ENOENT:
      cause = " could not be made: its folder is not there";
      todo = "Make the folder";
      break;
    case ESTALE:
      cause = " was changed by another program while it was being saved";
      break;
    case EWOULDBLOCK:
      cause = " is being changed by another program";
      if (const auto* locked = dynamic_cast<const EFileLockedByOther*>(&aCause)) cause += " (" + locked->Holders() + ")";
      todo = "Wait until that program has finished";
      break;
    case 0:
      cause = std::string(" could not be written: ") + aCause.what();
      todo = "Correct the cause";
      break;
    default:
      cause = " could not be written: " + SystemErrorText(code);
      todo = "Correct the cause";
      break;
  }
  return aWhat + " were not saved: " + file + cause + ". " + (todo.empty() ? "Make" : todo + ", then make") +
         " the change again.";
}

// If the save throws, SetupDataModified stays set, so a later SaveSetupDataIfModified tries again.
void SaveSetupData(uint32_t Edited) {
  SaveSetupRecord(SetupData, SetupDataUnread, Edited, nullptr);
  SetupDataModified = false;
}

// Edits a copy and saves it before the globals change, so a refused save leaves SetupData and
// SetupDataUnread as they were. Whole marks sections the change fills completely. For example,
// with Unread = gss_Manager | gss_System, Edited = gss_Manager and Whole = gss_Manager, the unread
// mask becomes gss_System and the save goes ahead; without Whole it would be refused.
void ChangeSetupData(uint32_t Edited, const std::function<void(TQEVSetupData&)>& aChange, uint32_t Whole,
                     const TQEVFileSavedWithSetup* aAlso) {
  TQEVSetupData changed = SetupData;
  aChange(changed);
  const uint32_t unread = SetupDataUnread & ~Whole;
  SaveSetupRecord(changed, unread, Edited, aAlso);
  SetupData = std::move(changed);
  SetupDataUnread = unread;
  SetupDataModified = false;
}

void SaveSetupDataIfModified() {
  if (SetupDataModified) SaveSetupData();
}

std::unique_ptr<TQEVLoginInfo> CreateLoginInfoFromSetup() {
  const TQEVAccount account = SetupData.Auth;
  return std::make_unique<TQEVLoginInfo>(account);
}

// Trims the text and upper-cases it. A number from 0 to flmm_MuteAll selects that mode, and any
// other number such as -1 gives flmm_MuteNo. Words go through the alias table, so " srv " gives
// flmm_MuteServer, and an unknown word gives flmm_MuteNo.
TQEVLocalMuteMode StrToLocalMuteMode(const UnicodeString& Text) {
  const UnicodeString t = AsciiUpperCaseUnicode(TrimWhiteSpace(Text));
  int64_t n = 0;
  if (!t.empty() && TryStrToInt64W(t, n)) {
    return n >= 0 && n <= flmm_MuteAll ? static_cast<TQEVLocalMuteMode>(n) : flmm_MuteNo;
  }
  struct TAlias {
    const char16_t* Word;
    TQEVLocalMuteMode Mode;
  };
  static constexpr TAlias kAliases[] = {
      {u"N", flmm_MuteNo},          {u"NO", flmm_MuteNo},       {u"NONE", flmm_MuteNo},    {u"S", flmm_MuteServer},
      {u"SERVER", flmm_MuteServer}, {u"SERV", flmm_MuteServer}, {u"SRV", flmm_MuteServer}, {u"A", flmm_MuteAll},
      {u"AL", flmm_MuteAll},        {u"ALL", flmm_MuteAll}};
  for (const TAlias& a : kAliases)
    if (t == a.Word) return a.Mode;
  return flmm_MuteNo;
}

// A file that cannot be read throws EQEVSetupNotRead and returns nothing; keys missing from a
// readable file fall back to available and no mute.
TQEVStartupParameters ReadStartupParameters(const UnicodeString& FileName) {
  TQEVStartupParameters p;
  p.fsp_VisibleStatus = vs_Available;
  p.fsp_LocalMuteMode = flmm_MuteNo;
  std::unique_ptr<TIniFileUTF8> read;
  try {
    read = std::make_unique<TIniFileUTF8>(FileName);
  } catch (const std::exception& e) {
    throw EQEVSetupNotRead("The start-up parameters file " + UnicodeStrToUtf8(ExpandFileName(FileName)) +
                           " could not be read: " + std::string(e.what()) +
                           ". It is not used: it holds only the visible status and the local mute mode, which "
                           "start as available and without mute. Correct or delete it.");
  }
  TIniFileUTF8& ini = *read;
  p.fsp_VisibleStatus = StrToVisibleStatus(
      ini.ReadString(QEV_GUI_STARTUP_SECTION, QEV_GUI_STARTUP_KEY_VS, UnicodeString(VisibleStatusNames[vs_Available])));
  p.fsp_LocalMuteMode = StrToLocalMuteMode(
      ini.ReadString(QEV_GUI_STARTUP_SECTION, QEV_GUI_STARTUP_KEY_MM, UnicodeString(LocalMuteModeNames[flmm_MuteNo])));
  return p;
}

void SaveStartupParameters(const UnicodeString& FileName, const TQEVStartupParameters& Params,
                           const UnicodeString& TempDir) {
  try {
    const UnicodeString full = ExpandFileName(FileName);
    // The ini is written to the temporary name that FileMoverAddMasterFile returns, and the commit
    // moves it over the real file.
    TFileMoverHandle mover = FileMoverCreate(u"QEVTMP", g_Eventer, TempDir);
    mover->Content = wcn_Secret;
    const PFileMoverSync sync = FileMoverAddSyncro(mover.get(), ExtractFilePath(full));
    UnicodeString tmp;
    FileMoverAddMasterFile(sync, ExtractFileName(full), tmp);
    {
      // The inner scope closes the ini after Save, so the temporary file is complete before it is
      // committed.
      TIniFileUTF8 ini(tmp);
      ini.SetEventer(g_Eventer);
      ini.WriteString(QEV_GUI_STARTUP_SECTION, QEV_GUI_STARTUP_KEY_VS,
                      UnicodeString(VisibleStatusNames.at(Params.fsp_VisibleStatus)));
      ini.WriteString(QEV_GUI_STARTUP_SECTION, QEV_GUI_STARTUP_KEY_MM,
                      UnicodeString(LocalMuteModeNames.at(Params.fsp_LocalMuteMode)));
      ini.Save();
    }
    FileMoverCopyMoveCommit(mover.get());
    FileMoverFree(mover);
  } catch (const std::exception& e) {
    // An out-of-range mode or status makes at() throw std::out_of_range; having no file error
    // code, it is worded through its what() text.
    throw EQEVSetupNotSaved(RefusedSaveText("The visible status and the mute mode", FileName, e));
  }
}

}  // namespace qev
