// The windowed program's settings: the one settings record, the settings
// file beside the program, the start-up parameters file "qevguisup.ini" and
// the names shared by the client grids. Free of Qt, so that tests link it
// without a window.
//
// Thread contract: everything here belongs to the GUI thread. The engine
// never reads SetupData: the main window hands it a copy of its own at
// start, and every later change through the manager's methods.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <exception>
#include <string>
#include <string_view>

#include "engine/tuq_qev_cli_setup.h"
#include "engine/tuq_qev_command_common.h"
#include "lib/tuq_types.h"
#include "net/tuq_qev_cli_types.h"
#include "net/tuq_qev_logininfo.h"

namespace qev {

class TFileEventer;

// ---- the record

extern TQEVSetupData SetupData;
// Set by a dialog that changed the record and has not saved it yet.
extern bool SetupDataModified;

// The sections of the settings file that this program reads and writes.
enum TGuiSetupSection : uint32_t {
  gss_Auth = 1u << 0,
  gss_Audio = 1u << 1,
  gss_Radio = 1u << 2,
  gss_Internet = 1u << 3,
  gss_Server = 1u << 4,
  gss_Manager = 1u << 5,
  gss_System = 1u << 6,
  gss_Sounds = 1u << 7,
  gss_Hours = 1u << 8,
  gss_Informer = 1u << 9,
  gss_Recorder = 1u << 10,
  gss_Command = 1u << 11,
  gss_All = (1u << 12) - 1
};

// The sections of SetupData that the last load did not read whole (a load
// that fails part-way leaves out the section it failed in and all after
// it): they are never written back, the file keeps its own text of them.
// None before the first load.
extern uint32_t SetupDataUnread;

QEV_DECLARE_EXCEPTION(EQEVSetupNotSaved, Exception);
// A settings or start-up parameters file that could not be read whole; the
// message names the file, the section that failed, why, and what to do.
QEV_DECLARE_EXCEPTION(EQEVSetupNotRead, Exception);

// ---- where the files lie

// The program's directory (with a trailing '/') and its base name. Tests
// point them elsewhere; empty values restore the running program's.
UnicodeString GuiProgramDir();
UnicodeString GuiProgramBaseName();
void SetGuiProgramLocationForTests(const UnicodeString& Dir, const UnicodeString& BaseName);

// Program directory + base name + ".ini".
UnicodeString GetConfigFileName();
// Program directory + "accounts.ini".
UnicodeString GetAccountsFileName();
// Program directory + "qevguisup.ini".
UnicodeString GetStartupParametersFileName();

inline constexpr const char16_t* QEV_GUI_ACCOUNTS_FILE = u"accounts.ini";
inline constexpr const char16_t* QEV_GUI_STARTUP_FILE = u"qevguisup.ini";
inline constexpr const char16_t* QEV_GUI_STARTUP_SECTION = u"QevGuiStUp";
inline constexpr const char16_t* QEV_GUI_STARTUP_KEY_VS = u"VS";
inline constexpr const char16_t* QEV_GUI_STARTUP_KEY_MM = u"MM";
// The words of the start-up file's "MM" key, by local mute mode.
inline constexpr std::array<std::u16string_view, 3> LocalMuteModeNames = {u"NONE", u"SERVER", u"ALL"};

// The windowed program's command-channel port; the rest as the console's.
inline constexpr int32_t QEV_GUI_COMMAND_PORT = 10021;

// ---- the settings file

void InitCommandChannelParams(TQEVCommandChannelParams& Params);
void InitCommandChannelDefaults(TQEVCommandChannelDefaults& Defaults);

// Reads the settings file into SetupData (a missing file gives the
// defaults) and sets SetupDataUnread. The "Message" section is not read: the
// windowed program does not offer it. A file or section that cannot be read
// raises EQEVSetupNotRead, which keeps the reader's own text.
void LoadSetupData();
// Reads Setup from Ini as LoadSetupData reads the settings file, with
// the charset names unchecked.
void ReadSetupDataFrom(TIniFileUTF8& Ini, TQEVSetupData& Setup);

// Writes every section of Setup into Ini, which starts empty, but those of
// Unread (TGuiSetupSection bits). With the file as it stood (Previous),
// sections the program does not own or did not read whole are carried over
// as they are, "Message" included, and so are keys of its own sections that
// the writers leave out, unless they would bring back a value the record no
// longer holds. PrivateDir is no longer used (scratch inis are in memory).
void WriteSetupData(TIniFileUTF8& Ini, const TQEVSetupData& Setup, const TIniFileUTF8* Previous = nullptr,
                    const UnicodeString& PrivateDir = u"", uint32_t Unread = 0);

// Rewrites the settings file from SetupData, as WriteSetupData says with
// SetupDataUnread: a new file is owner-only, an existing file keeps its
// owner, ACL and mode. The file is locked from the read of what is carried
// over to its replacement, which replaces exactly the file read. A failed
// write leaves the old file and raises EQEVSetupNotSaved (RefusedSaveText).
// Edited names the sections the caller changed: when one of them was not
// read whole, nothing is written and EQEVSetupNotSaved is raised. Clears
// SetupDataModified.
void SaveSetupData(uint32_t Edited = 0);
void SaveSetupDataIfModified();

// A file that belongs with a change of the settings (the last-proxy file of
// the internet dialog): saved in one transaction with the settings file, so
// that both hold the change or neither does.
struct TQEVFileSavedWithSetup {
  UnicodeString FileName;
  RawByteString Content;
};

// How a dialog changes the settings: aChange edits a copy of SetupData in
// the sections Edited, the copy is saved as SaveSetupData says (with aAlso,
// when given, in the same transaction), and only a save that succeeded makes
// it SetupData. A refused or failed save raises and leaves SetupData,
// SetupDataUnread and the files as they were, so whatever else the change
// would touch (the manager) is done by the caller after this returns. Whole
// names the sections aChange sets entirely: they count as read from then on.
void ChangeSetupData(uint32_t Edited, const std::function<void(TQEVSetupData&)>& aChange, uint32_t Whole = 0,
                     const TQEVFileSavedWithSetup* aAlso = nullptr);

// What a refused save tells the user, for EQEVSetupNotSaved: aWhat (such
// as "The settings") was not saved, the file (aFileName, or the one the
// failure names), the cause in words and what to do. Never an internal
// temporary name.
std::string RefusedSaveText(const std::string& aWhat, const UnicodeString& aFileName, const std::exception& aCause);

// The login information of SetupData's account; the caller hands it on.
std::unique_ptr<TQEVLoginInfo> CreateLoginInfoFromSetup();

// ---- the start-up parameters file

TQEVLocalMuteMode StrToLocalMuteMode(const UnicodeString& Text);
// A missing file gives vs_Available and flmm_MuteNo; one that cannot be read
// (refused, not a regular file, unreadable) raises EQEVSetupNotRead, whose
// text says that it is not used.
TQEVStartupParameters ReadStartupParameters(const UnicodeString& FileName);
// Replaces the file through a file mover whose temporary directory is
// TempDir (absolute, or the mover raises); a failure raises
// EQEVSetupNotSaved (RefusedSaveText).
void SaveStartupParameters(const UnicodeString& FileName, const TQEVStartupParameters& Params,
                           const UnicodeString& TempDir);

// Test seam: an observer of the file operations of the saves above and of
// the accounts file; a throw from it fails that operation. nullptr removes it.
void SetGuiFileEventerForTests(TFileEventer* Eventer);
TFileEventer* GuiFileEventer();

// ---- field names of the client grids

inline constexpr const char16_t* fld_Flags = u"Flags";
inline constexpr const char16_t* fld_Idx = u"Idx";
inline constexpr const char16_t* fld_ClientID = u"ClientID";
inline constexpr const char16_t* fld_ClientType = u"ClientType";
inline constexpr const char16_t* fld_BandChannel = u"BandChannel";
inline constexpr const char16_t* fld_Description = u"Description";
inline constexpr const char16_t* fld_Callsign = u"Callsign";
inline constexpr const char16_t* fld_City = u"City";
inline constexpr const char16_t* fld_Country = u"Country";
inline constexpr const char16_t* fld_Status = u"Status";
inline constexpr const char16_t* fld_Muted = u"Muted";

}  // namespace qev
