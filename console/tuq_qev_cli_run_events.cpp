// The runner's handlers of the engine's events: each prints its log lines.
// Every handler runs in the main thread (the manager hands its events over
// through the owner dispatcher), so the output has one writer.
#include <algorithm>

#include "audio/tuq_qev_sound_writer.h"
#include "console/tuq_qev_cli_console.h"
#include "console/tuq_qev_cli_run.h"
#include "console/tuq_qev_command_line.h"
#include "engine/tuq_qev_cli_mngr.h"
#include "engine/tuq_qev_dyn_pass_file.h"
#include "lib/tuq_bytenames.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_fileutils.h"
#include "lib/tuq_strutils.h"
#include "net/tuq_qev_cli_const.h"
#include "net/tuq_qev_logininfo.h"
#include "net/tuq_qev_message.h"
#include "net/tuq_qev_mq.h"
#include "net/tuq_qev_texts.h"
#include "net/tuq_qev_types_base.h"
#include "net/tuq_qev_utils.h"

namespace qev {

namespace {

// What a line shows of a password: that there was one.
const char16_t* const kMasked = u"***";

// What came from outside as a record shows it (the server's and members'
// words, names of files).
UnicodeString Shown(const UnicodeString& aText) {
  // The single point where outside text (server words, member words) is prepared for a log line,
  // so every handler shows it the same way.
  return OutsideTextShown(aText);
}

// FileNameShown yields UTF-8, which is widened back here so it can join the other Unicode line
// parts.
UnicodeString FileShown(const UnicodeString& aName) {
  return Utf8StrToUnicodeStr(FileNameShown(aName));
}

// About the bytes a group of lines takes in the log, with its stamps.
int64_t RecordBytes(const std::vector<UnicodeString>& aLines) {
  int64_t n = 0;
  // 26 is the 25-byte stamp plus the line end. Two 10-character lines give 2 × (10 + 26) = 72.
  // Characters are counted, not output bytes, so this is an estimate.
  for (const UnicodeString& l : aLines) n += static_cast<int64_t>(l.size()) + 26;
  return n;
}

UnicodeString Num(int64_t aValue) {
  return IntToUnicodeStr(aValue);
}

// How often an event came that was merged into one: nothing for once.
UnicodeString Times(int32_t aReports) {
  // Three merged reports give " (3 times)". Counts of 1 or less add nothing.
  return aReports > 1 ? u" (" + Num(aReports) + u" times)" : UnicodeString();
}

// The protocol's own lines (not its errors, which end the link) tell what
// the server sent, as often as it sends it.
bool IsRemoteEngineLine(const UnicodeString& aLine) {
  // rfind with position 0 is a prefix test: "PROTO: x" and "WARNING: PROTO: x" match, and "ERROR:
  // PROTO: x" does not.
  return aLine.rfind(u"PROTO: ", 0) == 0 || aLine.rfind(u"WARNING: PROTO: ", 0) == 0;
}

template <class TTable>
UnicodeString Word(const TTable& aTable, size_t aIndex) {
  // An index outside the name table shows "?" instead of reading past the table.
  return aIndex < aTable.size() ? UnicodeString(aTable[aIndex]) : UnicodeString(u"?");
}

UnicodeString WithStatistic(const UnicodeString& aText, bool aTiming, uint32_t aTicks, uint32_t aSound, uint32_t aLoops,
                            uint32_t aWaits) {
  // The statistic is appended only when timing logging is on, so RX and TX stop lines share one
  // form.
  if (!aTiming) return aText;
  return aText + u" " + FormatProtocolStatistic(aTicks, aSound, aLoops, aWaits);
}

// The argument list of a script as the log shows it: one blank between
// values, which may hold a member's words.
UnicodeString ExecLine(const UnicodeString& aScript, const std::vector<UnicodeString>& aArgs) {
  // The caller quotes the script. Only the arguments go through Shown, because they may carry a
  // member's words.
  UnicodeString s = u"EXEC: " + aScript;
  for (const UnicodeString& a : aArgs) s += u" " + Shown(a);
  return s;
}

}  // namespace

UnicodeString TQEVRun::SpeakerFields(const TQEVClientRec& aRec) const {
  UnicodeString s;
  AppendClientRecFields(s, ClientRecShown(aRec), p_Cfg->System.LogRxDelimiter, p_Cfg->System.LogRxLong ? "O C B D N I" : "O C");
  return s;
}

// Handlers whose option is off stay unassigned, so their events produce no line at all.
// OnCaptureLevel is tested here, which is why a capture callback set after binding never gets the
// levels.
void TQEVRun::BindEvents() {
  TQEVManager& M = *f_QEV;
  const TQEVSystemParameters& Sys = p_Cfg->System;

  M.OnInfo = [this] { LogEngineLines(); };
  // The buffer size is set again after each reopen. The stream's own refusal text wins; a
  // formatted open error is used only when there is none.
  M.OnReopenLog = [this] {
    if (p_Out == nullptr) return;
    const int Code = p_Out->Reopen();
    p_Out->SetBufferSize(LogFileBufSize);
    if (Code != 0)
      LogLine(u"Log file is not reopened: " +
              Utf8StrToUnicodeStr(p_Out->RefusalText().empty() ? FormatFileOpenError(Code, p_Out->FileName())
                                                               : p_Out->RefusalText()));
  };
  // The flag the wait for the engine's end reads; nothing else marks the engine's thread as done.
  M.OnThreadTerminated = [this] { f_EngineEnded = true; };
  M.OnWorkModeChanged = [this](bool aWork) { LogLine(aWork ? u"Work: Started" : u"Work: Stopped"); };
  M.OnUnknownMarker = [this](uint8_t aMarker) { RemoteLine(u"Unknown marker " + Num(aMarker)); };
  // Underflows that came together are one event: said once, with how often.
  M.OnRxBufferPoolUnderflow = [this] { RemoteLine(u"RX: Buffer pool underflow" + Times(f_QEV->EventReports())); };
  M.OnAudioBufferPoolUnderflow = [this] { RemoteLine(u"Audio: Buffer pool underflow" + Times(f_QEV->EventReports())); };
  M.OnAudioHardwareTimeout = [this] { OnAudioHardwareTimeout(); };
  M.OnServerTimeout = [this] { LogLine(TextServerTimedOut()); };
  M.OnServerTimeoutHard = [this] { LogLine(TextServerTimeoutHard()); };
  M.OnSessionExpired = [this] { LogLine(u"Session expired"); };
  M.OnProtoRxSkipTime = [this](TTuqTick32 aTicks) {
    RemoteLine(u"PROTO: RX time align: skipped audio: " + Num(aTicks));
  };
  // Bound only when the option asks for these lines.
  if (Sys.sys_LogReinitAudioEngine) M.OnReinitAudioLibrary = [this] { LogLine(u"Audio engine was reinitialized"); };
  // Said only for a PTT line that is there and enabled (PttEnabled, pttenable):
  // what the transmitter's line does, not what the engine would key.
  if (M.LogPtt() && !p_Cfg->Radio.PTTCfg.empty())
    M.OnPttStatusChanged = [this] {
      // Keyed needs both the enable and the line's status. Only a change from the last logged
      // state makes a line, and the state starts as not keyed, so an initial OFF is never logged.
      const bool Keyed = f_QEV->PttEnabled() && f_QEV->PttLineStatus();
      if (Keyed == f_PttKeyedLogged) return;
      f_PttKeyedLogged = Keyed;
      // Received sound keys it, as often as a member keys up.
      RemoteLine(Keyed ? u"PTT: ON" : u"PTT: OFF");
    };
  // Keep-alives are logged only with f_LogKA, and they go through the event budget because the
  // server sets their pace.
  if (f_LogKA) M.OnKeepalive = [this] { RemoteLine(u"Keep-alive from server" + Times(f_QEV->EventReports())); };
  if (Sys.LogCarrier) {
    M.OnCarrierOn = [this] { LogLine(TextCarrierOn()); };
    M.OnCarrierOff = [this] { LogLine(TextCarrierOff()); };
  }
  // Forwarded only if a meter or check set OnCaptureLevel before binding; otherwise capture maxima
  // reach no handler.
  if (OnCaptureLevel) M.OnCaptMax = [this](int32_t aLevel) { OnCaptureLevel(aLevel); };

  BindConnectionEvents();
  BindPasswordEvents();
  BindListEvents();
  BindSoundEvents();
}

void TQEVRun::BindConnectionEvents() {
  TQEVManager& M = *f_QEV;
  const TQEVSystemParameters& Sys = p_Cfg->System;

  M.OnProxyConnecting = [this](TQEVProxyType aType, const UnicodeString& aAddress, int32_t aPort) {
    LogLine(MakeConnectingToProxyText(aType, aAddress, aPort));
  };
  M.OnProxyConnected = [this] { LogLine(TextConnectedToProxyServer() + u": OK"); };
  M.OnProxyConnectError = [this](TQEVProxyType, const UnicodeString& aError) {
    LogLine(TextErrorOfConnectingToProxyServer() + u": " + aError);
    // Only the password commands set this flag. There a proxy failure ends the engine, because the
    // request cannot go on.
    if (f_ManagerErrorDoesStop) AbortEngine(u"Proxy connect error");
  };
  if (Sys.LogBackupServerMode)
    M.OnBackupModeChanged = [this](bool aMode) {
      LogLine(UnicodeString(u"Backup server mode: ") + (aMode ? u"ON" : u"OFF"));
    };
  if (Sys.LogCheckMainServer)
    M.OnServerVerify = [this](TQEVCheckedServerType aType, const UnicodeString& aAddress, int32_t aPort, bool aOnline,
                              const UnicodeString& aDebugInfo) {
      LogLine(MakeCheckingServerText(aType, aAddress, aPort, aDebugInfo, aOnline));
    };
  M.OnConnecting = [this](const UnicodeString& aAddress, int32_t aPort) {
    LogLine(MakeConnectingToServerText(aAddress, aPort));
  };
  M.OnConnected = [this] { LogLine(TextConnectedToQevServer() + u": OK"); };
  M.OnConnectError = [this](const UnicodeString& aText) {
    LogLine(TextErrorOfConnectingToQevServer() + u": " + aText);
  };
  M.OnPeerDisconnected = [this] { LogLine(TextPeerDisconnected()); };
  M.OnDisconnecting = [this] { LogLine(TextDisconnecting()); };
  M.OnDisconnected = [this] { LogLine(TextDisconnectedOk()); };
  // The server's text always goes through Shown. The debug part is added only in debug mode and
  // only when it is not empty.
  M.OnServerProtocolError = [this](int32_t, const UnicodeString& aText, const UnicodeString& aDebug) {
    UnicodeString s = TextQevServerProtocolError();
    if (!aText.empty()) s += u": " + Shown(aText);
    if (f_DebugMode && !aDebug.empty()) s += u": " + Shown(aDebug);
    LogLine(s);
  };
  // The password cycle is named through Word, so an unknown cycle shows "?".
  M.OnServerAnswerWrong = [this](TQEVPasswordCycle aCycle, const UnicodeString&, const UnicodeString& aMessage) {
    UnicodeString s =
        TextQevServerAnswer() + u": " + TextWrongAuthDataOrPassword() + u": " + Word(PasswordCycleNames, aCycle);
    if (f_DebugMode) s += u": " + Shown(aMessage);
    LogLine(s);
  };
  // A refusal without the server's own text says nothing that the protocol
  // error after it does not: no empty line.
  const auto answer = [this](const UnicodeString& aText) {
    if (!TrimWhiteSpace(aText).empty()) LogLine(TextQevServerAnswer() + u": " + Shown(aText));
  };
  M.OnServerAnswerBlock = answer;
  M.OnServerAnswerError = answer;
  M.OnServerAnswerDupl = answer;
  M.OnHandshaking = [this](int32_t aVersion, const UnicodeString& aDebug) {
    UnicodeString s = u"Handshake request as " + Num(aVersion) + u" client version";
    // The line comes with its passwords masked.
    if (f_DebugMode && !aDebug.empty()) s += u": " + Shown(aDebug);
    LogLine(s);
  };
  M.OnHandshaked = [this](int32_t aLastClientVersion, int32_t aServerVersion, const UnicodeString& aText) {
    UnicodeString s =
        u"Handshaked: client last version " + Num(aLastClientVersion) + u"; server version " + Num(aServerVersion);
    if (f_DebugMode && !aText.empty()) s += u"; " + Shown(aText);
    LogLine(s);
  };
  M.OnLoggingIn1 = [this] { LogLine(u"Login phase 1 ..."); };
  M.OnLoggedIn1 = [this](TQEVClientPrivilege aPrivilege) {
    LogLine(u"Logged in at phase 1 as " + Word(ClientPrivilegeNames, aPrivilege));
  };
  M.OnLogin2 = [this] { LogLine(u"Login phase 2 ..."); };
  M.OnLogged2 = [this] { LogLine(u"Logged in at phase 2"); };
  M.OnLogin3 = [this] { LogLine(u"Login phase 3 ..."); };
  M.OnLogged3 = [this] { LogLine(u"Logged in at phase 3"); };
  // A new session first writes any pending count notes without the budget. It then forgets the
  // count and list said last, so the session's first list is logged even when it matches the
  // previous one. The privilege kept here is the one the net-change handler compares against.
  M.OnProtocolInitiated = [this] {
    TQEVManager& Q = *f_QEV;
    // A new session's first list is said whatever the last one held.
    SayClientCount(true);
    f_ClientCountSaid = -1;
    f_ListLogged.clear();
    f_Privilege = Q.Privilege();
    WLog(MakeProtocolInitiatedText(Q.FactBackupMode(), Q.FactConnectedAddress(), Q.FactConnectedIP(),
                                   Q.FactConnectedPort(), Shown(Q.NetworkName())));
    const uint32_t Flags = Q.ProtocolExtFlagsWork();
    const UnicodeString Id = Shown(Q.FactClientIdU());
    const int32_t Limit = Q.ProtocolMaxSpeechLimitTime();
    // The extensions line is written only when a flag, a client id or a speech limit is present.
    if (Flags != 0 || !Id.empty() || Limit > 0) WLog(MakeProtocolExtensionsIdText(Flags, Id, Limit));
    const UnicodeString Info =
        MakeServerInfoText(Shown(Q.FactVesqaServerInfo()), Q.FactManagerMode(), Q.FactServerUptime());
    if (!Info.empty()) WLog(Info);
    WLogFlush();
  };
  M.OnProtocolNetChanged = [this] {
    TQEVManager& Q = *f_QEV;
    WLog(u"Network is changed by server: " + Shown(Q.NetworkName()));
    const TQEVClientPrivilege Privilege = Q.Privilege();
    // A privilege line is written only when the privilege differs from the one stored at protocol
    // start or at the last change.
    if (Privilege != f_Privilege) {
      f_Privilege = Privilege;
      WLog(u"New privilege: " + Word(ClientPrivilegeNames, Privilege));
    }
    const uint32_t Flags = Q.ProtocolExtFlagsWork();
    const int32_t Limit = Q.ProtocolMaxSpeechLimitTime();
    const int32_t Mode = Q.FactManagerMode();
    const int64_t Uptime = Q.FactServerUptime();
    // A negative manager mode counts as unknown. The uptime is capped at INT32_MAX because the
    // text maker takes a 32-bit value.
    if (Flags != 0 || Limit > 0 || Mode >= 0 || Uptime > 0)
      WLog(MakeProtocolExtensionsText(Flags, Mode, static_cast<int32_t>(std::min<int64_t>(Uptime, INT32_MAX)), Limit));
    WLogFlush();
  };
  M.OnProtocolAccessInfo = [this] {
    const UnicodeString Text = f_QEV->AccessInfo();
    if (!Text.empty()) LogLine(MakeAccessInfoText(Shown(Text)));
  };
}

void TQEVRun::BindPasswordEvents() {
  TQEVManager& M = *f_QEV;

  M.OnManagerStart = [this] { LogLine(u"Start request to QEV System manager"); };
  // The request lines come with their passwords masked.
  M.OnManagerDynamicPassRequested = [this](const UnicodeString& aText) {
    LogLine(MakeDynamicPasswordRequestedText(f_DebugMode, aText));
  };
  M.OnManagerStaticPassRequested = [this](const UnicodeString& aText) {
    LogLine(MakeStaticPasswordRequestedText(f_DebugMode, aText));
  };
  // For the static-password command, success is the end of the job: exit code 0, and the engine is
  // stopped with an empty cause.
  M.OnManagerStaticPass_OK = [this] {
    LogLine(TextNewStaticPasswordWasSentToEmail(f_QEV->StaticPassEMail()));
    if (f_ManagerErrorDoesStop) {
      f_HaltCode = 0;
      AbortEngine(UnicodeString());
    }
  };
  M.OnManagerConnecting = [this](const UnicodeString& aAddress, int32_t aPort) {
    LogLine(MakeConnectingToSystemManagerText(aAddress, aPort));
  };
  M.OnManagerConnected = [this] { LogLine(TextConnectedToQevSystemManager() + u": OK"); };
  // Shared by both manager error events. A negative code leaves the halt code as it was, and the
  // engine is stopped only in the password commands.
  const auto managerError = [this](int32_t aCode, const UnicodeString& aText, const UnicodeString& aDebug) {
    UnicodeString s = TextQevSystemManagerError() + u": " + Shown(aText);
    if (f_DebugMode && !aDebug.empty()) s += u": " + Shown(aDebug);
    LogLine(s);
    if (f_ManagerErrorDoesStop) {
      if (aCode >= 0) f_HaltCode = aCode;
      AbortEngine(u"Internal error");
    }
  };
  M.OnManagerError = managerError;
  // The password arrives masked.
  M.OnManagerWrongStaticPassword = [managerError](const UnicodeString& aPassword) {
    managerError(15, u"invalid static password", aPassword);
  };
  // The password argument is ignored. A debug line shows only the mask, and the engine stops here
  // only if the command asked for it.
  M.OnGotDynamicPassword = [this](const UnicodeString&, bool aAbort) {
    LogLine(UnicodeString(u"Got dynamic password") + (f_DebugMode ? UnicodeString(u": ") + kMasked : u""));
    if (aAbort && f_ManagerErrorDoesStop) AbortEngine(UnicodeString());
  };
  M.OnGotNewDynamicPassword = [this](const UnicodeString& aEMail, const UnicodeString& aServer,
                                     const UnicodeString& aPassword, bool aAbort) {
    // If saving fails, the password command exits with the write-denied code, but the engine is
    // still stopped below when aAbort asks for it.
    try {
      WriteDynamicPasswordInfo(aEMail, aServer, aPassword);
      LogLine(UnicodeString(u"New dynamic password is saved") + (f_DebugMode ? UnicodeString(u": ") + kMasked : u""));
    } catch (const std::exception& e) {
      LogLine(u"saving dynamic password: " + Utf8StrToUnicodeStr(e.what()));
      // The command that fetched it for storing has failed.
      if (f_ManagerErrorDoesStop) f_HaltCode = QEV_EXIT_WRITE_DENIED;
    }
    if (aAbort && f_ManagerErrorDoesStop) AbortEngine(UnicodeString());
  };
  M.OnReadDynPass = [this](const UnicodeString& aEMail, const UnicodeString& aServer, TQEVLoginInfo& aLoginInfo) {
    UnicodeString ForServer, Latest;
    UnicodeString s = u"Search for dynamic password";
    if (f_DebugMode) s += u": " + FormatDynPassKey(aEMail, aServer);
    try {
      // If the search throws, the login info is left untouched and the failure reason is logged
      // instead of a found or not-found line.
      FindDynPass(p_Cfg->System, aEMail, aServer, ForServer, Latest);
    } catch (const std::exception& e) {
      LogLine(s + u": " + Utf8StrToUnicodeStr(e.what()));
      return;
    }
    aLoginInfo.f_PassDynEMailServer = ForServer;
    aLoginInfo.f_PassDynEMailOnly = Latest;
    // Found or not found depends on Latest alone. In debug mode, an empty server-specific password
    // shows as nothing before the comma, for example ",***".
    if (Latest.empty()) {
      s += u": not found";
    } else {
      s += u": found";
      // The passwords themselves never reach a line.
      if (f_DebugMode) s += UnicodeString(u": ") + (ForServer.empty() ? u"" : kMasked) + u"," + kMasked;
    }
    LogLine(s);
  };
}

void TQEVRun::OnClients() {
  const TQEVSystemParameters& Sys = p_Cfg->System;
  const std::shared_ptr<const TQEVClientsArray> Clients = f_QEV->GetClients();
  // A missing list makes no line and changes no count.
  if (!Clients) return;
  switch (Sys.sys_LogClientListMode) {
    case clsm_NONE:
      return;
    case clsm_NUMBER:
      OnClientCount(static_cast<int64_t>(Clients->size()));
      return;
    case clsm_FULL:
    case clsm_ID:
      // While a list is held back, only the latest is logged, once it can be.
      if (f_ListChangesNotLogged > 0) {
        ++f_ListChangesNotLogged;
        f_HeldList = Clients;
        return;
      }
      std::vector<UnicodeString> Lines = ClientListLines(*Clients);
      // A server may send the same list again at any rate: only a change is news.
      if (Lines == f_ListLogged) {
        ++f_ClientCountRepeats;
        f_ClientCountRepeatAt = GetTickCount32();
        return;
      }
      // The list budget refused. The held-back notice is written with LogLine, outside the budget,
      // so the gap is always visible.
      if (LogClientListIfOpen(std::move(Lines), {})) return;
      f_ListChangesNotLogged = 1;
      f_HeldList = Clients;
      LogLine(u"Clients: " + Num(static_cast<int64_t>(Clients->size())) +
              u": the list changes faster than the log takes it; it is logged again once it can be");
      return;
  }
  throw Exception("Unknown client list mode");
}

void TQEVRun::OnClientCount(int64_t aCount) {
  // A server may send the same list again at any rate: only a change is news.
  if (f_ClientCountHeld < 0 && aCount == f_ClientCountSaid) {
    ++f_ClientCountRepeats;
    f_ClientCountRepeatAt = GetTickCount32();
    return;
  }
  f_ClientCountHeld = aCount;
  SayClientCount(false);
}

UnicodeString TQEVRun::ClientRepeatsNote() const {
  const bool Count = p_Cfg->System.sys_LogClientListMode == clsm_NUMBER;
  // The note names the count said last. Its reason depends on the mode: NUMBER compares only
  // counts, while FULL and ID compare whole line sets.
  return u"Client list: " + Num(f_ClientCountRepeats) + u" more with " + Num(f_ClientCountSaid) +
         u" clients not logged: " +
         (Count ? u"only a changed count is logged"
                : u"as the list logged last (a change undone within 0.1 s is not seen)");
}

void TQEVRun::SayClientCount(bool aAtEnd) {
  // The repeat note goes first. If the budget refuses it, the count line waits too, so the log
  // never shows a new count before the repeats of the old one. At the end, both are written
  // without the budget.
  if (f_ClientCountRepeats > 0) {
    const UnicodeString Note = ClientRepeatsNote();
    if (aAtEnd)
      WLog(Note);
    else if (!RemoteLineIfOpen(Note))
      return;
    f_ClientCountRepeats = 0;
  }
  if (f_ClientCountHeld < 0) return;
  const UnicodeString Line = u"Clients: " + Num(f_ClientCountHeld);
  if (aAtEnd)
    WLog(Line);
  else if (!RemoteLineIfOpen(Line))
    return;
  // The count becomes the one said last only once its line is written; a refused line stays held
  // for a later try.
  f_ClientCountSaid = f_ClientCountHeld;
  f_ClientCountHeld = -1;
}

std::vector<UnicodeString> TQEVRun::ClientListLines(const TQEVClientsArray& aClients) const {
  const TQEVSystemParameters& Sys = p_Cfg->System;
  const AnsiString Format = Sys.sys_LogClientListMode == clsm_ID ? "VMLBDOCNI" : "VMLBDOCN";
  std::vector<UnicodeString> Lines;
  Lines.reserve(aClients.size() + 1);
  // The first line carries the count, and each client gets one line after it.
  Lines.push_back(u"Clients: " + Num(static_cast<int64_t>(aClients.size())));
  for (const TQEVClientRec& C : aClients) {
    UnicodeString s = u"Client: ";
    AppendClientRecFields(s, ClientRecShown(C), Sys.sys_LogClientListDelimiter, Format);
    Lines.push_back(s);
  }
  return Lines;
}

bool TQEVRun::LogClientListIfOpen(std::vector<UnicodeString> aList, std::vector<UnicodeString> aHead) {
  // The repeats counted belong to the list logged last: said before the next.
  if (f_ClientCountRepeats > 0) aHead.insert(aHead.begin(), ClientRepeatsNote());
  const int64_t Bytes = RecordBytes(aHead) + RecordBytes(aList);
  // Head and list are charged together, so either all the lines are written or none is.
  if (!f_ListBudget.Take(Bytes, GetTickCount32())) return false;
  WLogGroup(aHead);
  WLogGroup(aList);
  WLogFlush();
  f_ClientCountRepeats = 0;
  // aList includes its count line, so 3 clients make 4 lines and record 3 as said.
  f_ClientCountSaid = static_cast<int64_t>(aList.size()) - 1;
  f_ListLogged = std::move(aList);
  return true;
}

void TQEVRun::SayMessagesNotLogged() {
  // Nothing is written when no message was dropped.
  if (f_MessagesNotLogged == 0) return;
  WLog(Num(f_MessagesNotLogged) + u" messages not logged: they came faster than the log takes messages");
  f_MessagesNotLogged = 0;
}

void TQEVRun::SayEventLinesNotLogged() {
  if (f_EventLinesNotLogged == 0) return;
  const UnicodeString Note =
      Num(f_EventLinesNotLogged) + u" log lines held back: events came faster than the log takes them";
  // The note is written whatever the budget says, and paid from it.
  const TTuqTick32 Now = GetTickCount32();
  // The note always gets through, but its cost is taken from the event budget, so a busy spell
  // pays for its own notes.
  f_EventBudget.Charge(static_cast<int64_t>(Note.size()) + 26, Now);
  // This time stamp limits the count notes during a burst to one per kMessagesQuietMs.
  f_EventNoteAt = Now;
  WLog(Note);
  f_EventLinesNotLogged = 0;
}

void TQEVRun::RemoteLine(const UnicodeString& aText) {
  if (RemoteLineIfOpen(aText)) return;
  // A refused line is counted, and its time is kept so LogHeldBack can tell when the events have
  // gone quiet.
  ++f_EventLinesNotLogged;
  f_EventNotLoggedAt = GetTickCount32();
}

bool TQEVRun::RemoteLineIfOpen(const UnicodeString& aText) {
  const TTuqTick32 Now = GetTickCount32();
  // The same 26-byte allowance per line as RecordBytes. A line the budget refuses leaves the count
  // note unsaid too.
  if (!f_EventBudget.Take(static_cast<int64_t>(aText.size()) + 26, Now)) return false;
  // While the events keep coming the count is said once a second at most.
  if (TickDiff(f_EventNoteAt, Now) >= kMessagesQuietMs) SayEventLinesNotLogged();
  WLog(aText);
  WLogFlush();
  return true;
}

void TQEVRun::LogEngineLines() {
  UnicodeString Line;
  // Drains every queued engine line in one go. Remote lines take or count a share of the event
  // budget; the engine's own lines are always written, and one flush closes the batch.
  while (f_QEV->GetInfo(Line)) {
    if (IsRemoteEngineLine(Line)) {
      RemoteLine(Line);
      continue;
    }
    WLog(Line);
  }
  WLogFlush();
}

void TQEVRun::LogHeldBack(bool aAtEnd) {
  const TTuqTick32 Now = GetTickCount32();
  // The drop count is said once no message has been dropped for kMessagesQuietMs: a drop at 5000
  // ms is said at 6000 ms or later, or right away at the end.
  if (f_MessagesNotLogged > 0 && (aAtEnd || TickDiff(f_MessageNotLoggedAt, Now) >= kMessagesQuietMs)) {
    SayMessagesNotLogged();
    WLogFlush();
  }
  if (f_EventLinesNotLogged > 0 && (aAtEnd || TickDiff(f_EventNotLoggedAt, Now) >= kMessagesQuietMs)) {
    SayEventLinesNotLogged();
    WLogFlush();
  }
  // Lists with an unchanged count are said once they pause; a changed count
  // as soon as the budget takes it.
  if (f_ClientCountHeld >= 0 ||
      (f_ClientCountRepeats > 0 && (aAtEnd || TickDiff(f_ClientCountRepeatAt, Now) >= kMessagesQuietMs))) {
    SayClientCount(aAtEnd);
    WLogFlush();
  }
  if (f_ListChangesNotLogged == 0) return;
  const UnicodeString Note = u"Client list: " + Num(f_ListChangesNotLogged) + u" changes not logged in full";
  // At the end, the held list is dropped and only its change count is written, outside the budget.
  if (aAtEnd) {
    f_ListChangesNotLogged = 0;
    f_HeldList.reset();
    LogLine(Note);
    return;
  }
  // Only the latest held list is logged, with the change count as its head. If the budget refuses,
  // the count and list stay held for the next call.
  if (!f_HeldList || !LogClientListIfOpen(ClientListLines(*f_HeldList), {Note + u"; the latest list:"})) return;
  f_ListChangesNotLogged = 0;
  f_HeldList.reset();
}

void TQEVRun::BindListEvents() {
  TQEVManager& M = *f_QEV;
  const TQEVSystemParameters& Sys = p_Cfg->System;

  M.OnClientsArray = [this] { OnClients(); };
  // A server can send these lists at any rate: the latest is said, through the event budget.
  const auto count = [this](const char16_t* aName, size_t aCount) {
    RemoteLine(UnicodeString(aName) + u": " + Num(static_cast<int64_t>(aCount)));
  };
  M.OnBlocksArray = [this, count](TTuqTick32) {
    const auto a = f_QEV->BlocksArray();
    count(u"Blocked clients", a ? a->size() : 0);
  };
  M.OnMutesArray = [this, count](TTuqTick32) {
    const auto a = f_QEV->MutesArray();
    count(u"Muted clients", a ? a->size() : 0);
  };
  M.OnAdminsArray = [this, count](TTuqTick32) {
    const auto a = f_QEV->AdminsArray();
    count(u"Administrators", a ? a->size() : 0);
  };
  M.OnRightsArray = [this, count](TTuqTick32) {
    const auto a = f_QEV->RightsArray();
    count(u"Access list", a ? a->size() : 0);
  };
  M.OnModesArray = [this, count](TTuqTick32) {
    const auto a = f_QEV->ModesArray();
    count(u"Modes", a ? a->size() : 0);
  };
  M.OnNetworksArray = [this, count](TTuqTick32) {
    const auto a = f_QEV->NetworksArray();
    count(u"Networks", a ? a->size() : 0);
  };
  M.OnNoticesArray = [this](TTuqTick32) {
    const auto a = f_QEV->NoticesArray();
    // Notices use the text's own prefix instead of the "Name: " form the other counts use.
    RemoteLine(TextNotices() + Num(static_cast<int64_t>(a ? a->size() : 0)));
  };
  // RX lines exist only with LogRx, and they are budgeted because a member decides how often
  // reception starts.
  if (Sys.LogRx) {
    // A member decides how often these come.
    M.OnRxStarted = [this](const TQEVClientRec& aRec) { RemoteLine(TextRxIsStarted() + SpeakerFields(aRec)); };
    M.OnRxStopped = [this](uint32_t aTicks, uint32_t aSound, uint32_t aLoops, uint32_t aWaits) {
      RemoteLine(WithStatistic(TextRxIsStopped(), p_Cfg->System.LogTiming, aTicks, aSound, aLoops, aWaits));
    };
    M.OnRxAborted = [this] { RemoteLine(TextRxIsAborted()); };
  }
  if (Sys.LogRxWaitsPlayStop) M.OnRxWaitsPlayStop = [this] { RemoteLine(TextRxIsWaitingPlayStop()); };
  M.OnReceivedMessage = [this] { OnReceivedMessages(); };
  // The client's own sent messages are written directly, outside the message budget. Only the
  // first line of the message is shown.
  M.OnBackMessageFromChannelToGUI = [this](std::unique_ptr<TQEVMessage> aMessage) {
    if (!aMessage) return;
    UnicodeString Head = u"Sent public message";
    if (aMessage->PrivateMessage) {
      // A receiver the client list does not hold has no record: its id is
      // all the line can name.
      const TQEVClientRec& To = aMessage->ClientFromRec;
      // An empty id in the receiver's record means the client list did not hold it, so the bare
      // target id is shown with a note.
      Head = u"Sent private message to " + (To.cr_ClientIdU.empty()
                                                ? Shown(aMessage->ClientIdToU) + u" (not in the client list)"
                                                : SpeakerFields(To));
    }
    std::vector<UnicodeString> Lines{Head};
    if (aMessage->Count() > 0) Lines.push_back(u">> " + Shown(aMessage->getLine(0)));
    WLogGroup(Lines);
    WLogFlush();
  };
  // TX lines follow this client's own keying, so they bypass the event budget.
  if (Sys.LogTx) {
    M.OnTxRequested = [this] { LogLine(TextTxIsRequested()); };
    M.OnTxRequestDiscarded = [this] { LogLine(TextTxRequestIsDiscarded()); };
    M.OnTxRejected = [this] { LogLine(TextTxIsRejected()); };
    M.OnTxApproved = [this] { LogLine(TextTxIsApprovedAndStarted()); };
    if (Sys.LogTxDataEnded) M.OnTxDataEnded = [this] { LogLine(TextTxDataEnded()); };
    M.OnTxStopped = [this](uint32_t aTicks, uint32_t aSound, uint32_t aLoops, uint32_t aWaits) {
      LogLine(WithStatistic(TextTxIsStopped(), p_Cfg->System.LogTiming, aTicks, aSound, aLoops, aWaits));
    };
    M.OnTxAbortedByServer = [this](uint32_t aTicks, uint32_t aSound, uint32_t aLoops, uint32_t aWaits) {
      LogLine(WithStatistic(TextTxHaveBeenAbortedByServer(), p_Cfg->System.LogTiming, aTicks, aSound, aLoops, aWaits));
    };
  }
}

void TQEVRun::OnReceivedMessages() {
  const TQEVSystemParameters& Sys = p_Cfg->System;
  const TSection_Message& Msg = p_Cfg->Msg;
  // A share per event: the manager raises it again while more wait, after
  // the commands queued meanwhile.
  TQEVMessageShare Share;
  // Each message is added to the share. Once the share is closed, the rest waits for the manager's
  // next event instead of holding the main thread here.
  while (Share.Open()) {
    std::unique_ptr<TQEVMessage> M = f_QEV->GetMessage();
    if (!M) break;
    Share.Add(*M);
    const TQEVClientRec& From = M->ClientFromRec;
    std::vector<UnicodeString> Lines{UnicodeString(M->PrivateMessage ? u"Private" : u"Public") + u" message from: " +
                                     SpeakerFields(From)};
    for (int32_t i = 0; i < M->Count(); ++i) Lines.push_back(u"> " + Shown(M->getLine(i)));
    // A message the budget does not take is counted, and so are the lines
    // that would have followed it; the reply and the hook still run.
    const TTuqTick32 Now = GetTickCount32();
    // The whole message, head and every line, is charged at once, so a message is logged complete
    // or not at all.
    const bool Logged = f_MessageBudget.Take(RecordBytes(Lines), Now);
    if (Logged) {
      // A pending drop count is written before the next logged message, so the gap shows where it
      // happened.
      SayMessagesNotLogged();
      WLogGroup(Lines);
    } else {
      ++f_MessagesNotLogged;
      f_MessageNotLoggedAt = Now;
    }
    // A reply to a sender without an id would go out as a public message.
    if (M->AutoReplyEnabled && !Msg.msg_AutoReply.empty() && !TrimWhiteSpace(From.cr_ClientIdU).empty()) {
      f_QEV->SendMessage(CreateOutgoingMessage(fms_OutAutoReply, From.cr_ClientIdU, Msg.msg_AutoReply));
      if (Logged) WLog(u"Automatic private reply is sent");
    }
    if (!Msg.msg_HookScript.empty()) {
      const UnicodeString Script = ExpandProgramPath(Msg.msg_HookScript);
      // The argument order is: first line (empty if the message has none), P for private or A for
      // public, sender fields, configuration file, then process id.
      const std::vector<UnicodeString> Args = {QuoteArgIfSpaced(M->Count() > 0 ? M->getLine(0) : UnicodeString()),
                                               M->PrivateMessage ? u"P" : u"A",
                                               QuoteArgIfSpaced(From.cr_CallsignOpname),
                                               QuoteArgIfSpaced(From.cr_CityCityPart),
                                               QuoteArgIfSpaced(From.cr_BandChannel),
                                               QuoteArgIfSpaced(From.cr_Description),
                                               QuoteArgIfSpaced(From.cr_Country),
                                               QuoteArgIfSpaced(From.cr_ClientIdU),
                                               QuoteArgIfSpaced(vCfgFileName),
                                               Num(vPid)};
      UnicodeString Error;
      // Starts nothing: the hooks of the configuration stay inert.
      ExecExternalScript(Script, Args, Error);
      // The exec line is written only with the logged message, so a dropped message leaves no
      // trace of its hook.
      if (Sys.sys_LogExec && Logged) WLog(ExecLine(QuoteArgIfSpaced(Script), Args));
    }
  }
  // The protocol keeps a bounded number of messages, the newest.
  if (const int64_t Dropped = f_QEV->TakeDroppedMessages(); Dropped > 0) WLog(TextMessagesDropped(Dropped));
  WLogFlush();
}

void TQEVRun::OnAudioHardwareTimeout() {
  WLog(u"FATAL: Audio is not responding: check your sound card or power supply");
  const UnicodeString& Configured = p_Cfg->Audio.aud_AudioDeadScript;
  if (!Configured.empty()) {
    const UnicodeString Script = ExpandProgramPath(Configured);
    // A script that does not exist is reported instead of being run. The script receives the
    // process id, executable, run command and configuration file.
    if (!FileExists(Script)) {
      WLog(u"ERROR: EXEC: " + QuoteArgIfSpaced(Script) + u" not found");
    } else {
      const std::vector<UnicodeString> Args = {Num(vPid), QuoteArgIfSpaced(vExeFileName), QuoteArgIfSpaced(vRunCommand),
                                               QuoteArgIfSpaced(vCfgFileName)};
      UnicodeString Error;
      // Starts nothing: the hooks of the configuration stay inert.
      ExecExternalScript(Script, Args, Error);
      if (p_Cfg->System.sys_LogExec) WLog(ExecLine(QuoteArgIfSpaced(Script), Args));
    }
  }
  WLogFlush();
  // A meter of a device that does not answer would show nothing but its
  // silence: it ends.
  if (f_WatchCapture) f_AudioNotAnswering = true;
}

void TQEVRun::BindSoundEvents() {
  TQEVManager& M = *f_QEV;
  const TQEVSystemParameters& Sys = p_Cfg->System;

  if (Sys.LogPlayedSound)
    M.OnPlayedBlocks = [this](int32_t aBlocks) {
      // Each block counts as 40 ms, so 25 blocks are shown as 1000 ms.
      RemoteLine(u"Played sound: " + Num(static_cast<int64_t>(aBlocks) * 40) + u" ms");
    };
  if (Sys.sys_LogServiceSound) {
    M.OnServiceSoundStarted = [this](TQEVServiceSound aSound) {
      const UnicodeString File = f_QEV->GetControlSoundFileName(aSound);
      // The roger sound follows every reception: a member can repeat it.
      RemoteLine(TextServiceSoundIsStarted() + u": " + Word(ServiceSoundNames, aSound) + u" [" +
                 (File.empty() ? TextInternal() : FileShown(File)) + u"]");
    };
    M.OnServiceSoundStopped = [this](TQEVServiceSound) { RemoteLine(TextServiceSoundIsStopped()); };
  }
  // The names are taken even when not logged, so that none is left waiting.
  M.OnExternalSoundStart = [this] {
    UnicodeString Name;
    // The names are always drained; only the line depends on LogExternalSound. Otherwise names
    // would pile up in the engine.
    while (f_QEV->GetOpenedFileName(Name))
      if (p_Cfg->System.LogExternalSound) WLog(TextExternalSoundIsStarted() + u": " + FileShown(Name));
    WLogFlush();
  };
  if (Sys.LogExternalSound) {
    M.OnExternalSoundStop = [this] { LogLine(TextExternalSoundIsStopped()); };
    M.OnExternalSoundAborted = [this] { LogLine(TextExternalSoundIsAborted()); };
  }
  if (Sys.LogGotEmptyBuffer) M.OnPlayBufferIsEmpty = [this] { RemoteLine(TextPlayBufferIsEmpty()); };
  if (Sys.sys_LogSilentBlocks) M.OnSilentBlockInserted = [this] { RemoteLine(TextSilentBlockIsInserted()); };
  if (Sys.sys_LogSkippedBlocks)
    M.OnSkippedBlocksPlay = [this] {
      const TQEVAudioPASkippedBlocksInfo I = f_QEV->GetSkippedBlocksInfo();
      // No line when nothing was skipped. A limit of 2 and an overflow of 3 give "80 ms with
      // limit; 120ms with overflow".
      if (I.SkippedWithLimit == 0 && I.SkippedWithOverflow == 0) return;
      UnicodeString s = u"Skipped play audio: ";
      if (I.SkippedWithLimit != 0) s += Num(static_cast<int64_t>(I.SkippedWithLimit) * 40) + u" ms with limit";
      if (I.SkippedWithLimit != 0 && I.SkippedWithOverflow != 0) s += u"; ";
      if (I.SkippedWithOverflow != 0) s += Num(static_cast<int64_t>(I.SkippedWithOverflow) * 40) + u"ms with overflow";
      RemoteLine(s);
    };
}

}  // namespace qev
