// The protocol unit, connect and login: the connect steps, the handshake and
// its answer, the versioned login handlers.
#include "net/tuq_qev_cli_proto.h"

#include <cstring>
#include <string>

#include "lib/tuq_codepages.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_punycode.h"
#include "lib/tuq_sockapi.h"
#include "lib/tuq_strutils.h"
#include "net/tuq_qev_cli_proto_clients.h"
#include "net/tuq_qev_cli_proto_impl.h"
#include "net/tuq_qev_qflat.h"
#include "net/tuq_qev_conn.h"
#include "net/tuq_qev_conn_mk.h"
#include "net/tuq_qev_exception.h"
#include "net/tuq_qev_funcs.h"
#include "net/tuq_qev_link_attr.h"
#include "net/tuq_qev_logininfo.h"
#include "net/tuq_qev_server.h"
#include "net/tuq_qev_tags.h"

namespace qev {

using namespace cli_proto;

namespace {

// Guards g_ControlValueAnswer. SetControlValueAnswer writes the rule under this lock, and
// ControlValueAnswer copies it under the same lock.
std::mutex g_RuleLock;
// An empty rule means DefaultControlValueAnswer computes the answer.
TQEVControlValueAnswer g_ControlValueAnswer;

}  // namespace

// ---- login handlers ----

RawByteString DefaultControlValueAnswer(const RawByteString& aSixDigits) {
  // The input is read as decimal digits. LoginPhase1 of TQevProto2010002 has already checked that
  // it is exactly six ASCII digits, so the largest value, 999999 * 7 + 12345 = 7011338, fits in
  // uint32_t. Example: "123456" gives 864192 + 12345 = 876537, and modulo 100000 that is 76537,
  // sent as "76537".
  uint32_t v = 0;
  for (const char c : aSixDigits) v = v * 10 + static_cast<uint32_t>(c - '0');
  const uint32_t answer = (v * 7u + 12345u) % 100000u;
  char buf[6];
  PutFixedDigitsA(buf, answer, 5);
  return RawByteString(buf, 5);
}

// Replaces the rule for every later answer; a login already past LoginPhase2 is not affected.
void SetControlValueAnswer(TQEVControlValueAnswer aRule) {
  std::lock_guard<std::mutex> lock(g_RuleLock);
  g_ControlValueAnswer = std::move(aRule);
}

static RawByteString ControlValueAnswer(const RawByteString& aSixDigits) {
  TQEVControlValueAnswer rule;
  {
    std::lock_guard<std::mutex> lock(g_RuleLock);
    // The rule is copied so that it runs after the lock is released. A rule that is slow, or that
    // calls SetControlValueAnswer, does not hold up or deadlock on g_RuleLock.
    rule = g_ControlValueAnswer;
  }
  // The result of either rule must be exactly five ASCII digits. Anything else throws, and
  // StepLoginPhase2 turns that into a ProtocolError.
  RawByteString r = rule ? rule(aSixDigits) : DefaultControlValueAnswer(aSixDigits);
  if (r.size() != 5) throw Exception("Invalid control value answer");
  for (const char c : r)
    if (c < '0' || c > '9') throw Exception("Invalid control value answer");
  return r;
}

// Picks the login handler from the server's SV tag. Examples: server 2013002 with client 2011002
// gets TQevProto2010002, and with any other client gets TQevProto2012000. Server 2012000 gets
// TQevProto2012000. Server 2011000 gets TQevProto2010002 (below 2014000). Server 2014000 or above
// gets TQevProto2012000.
std::unique_ptr<TQevProtoCustom> CreateLoginHandler(int32_t aServerVersion, int32_t aClientVersion,
                                                    TQEVProtocol* aProcessor) {
  const bool older = aServerVersion == 2013002 ? aClientVersion == 2011002
                                               : (aServerVersion != 2012000 && aServerVersion < 2014000);
  if (older) return std::make_unique<TQevProto2010002>(aProcessor);
  return std::make_unique<TQevProto2012000>(aProcessor);
}

namespace {

// The values of the password tags in a login line, over either kind of text.
template <class TString>
TString MaskLoginLineIn(const TString& aLine) {
  using TChar = typename TString::value_type;
  // The masking is done on a copy; the line that is actually written stays intact.
  TString s = aLine;
  const TString mask = {TChar('*'), TChar('*'), TChar('*')};
  // Each tag is built into an open and a close form, for example "<PW>" and "</PW>", in the line's
  // own character type.
  for (const char* tag : {"PW", "U8TF"}) {
    TString open = {TChar('<')};
    TString close = {TChar('<'), TChar('/')};
    for (const char* c = tag; *c; ++c) {
      open.push_back(TChar(*c));
      close.push_back(TChar(*c));
    }
    open.push_back(TChar('>'));
    close.push_back(TChar('>'));
    // Each value between an open tag and its close tag becomes "***". For example
    // "<PW>secret</PW>" becomes "<PW>***</PW>". With no close tag the mask runs to the end of the
    // line. The search resumes after the mask, so an open tag inside a masked value is not matched
    // again.
    size_t from = 0;
    for (;;) {
      const size_t a = s.find(open, from);
      if (a == TString::npos) break;
      const size_t v = a + open.size();
      size_t b = s.find(close, v);
      if (b == TString::npos) b = s.size();
      s.replace(v, b - v, mask);
      from = v + mask.size();
    }
  }
  return s;
}

}  // namespace

// Used for the line handed to OnHandshaking, so password values never reach that event.
RawByteString MaskLoginLine(const RawByteString& aLine) { return MaskLoginLineIn(aLine); }

UnicodeString MaskLoginLine(const UnicodeString& aLine) { return MaskLoginLineIn(aLine); }

// StepHandshake installs this base class until the server version is known. Running a login phase
// before CreateLoginHandler has replaced it therefore throws.
void TQevProtoCustom::LoginPhase1(bool, TAnsiUnicodeConverter&, TTagScanCtlRecord&) {
  throw Exception("Empty method TQevProtoCustom.LoginPhase1");
}

void TQevProtoCustom::LoginPhase2() { throw Exception("Empty method TQevProtoCustom.LoginPhase2"); }

// Takes a backup server from the BN (name) and BP (port) tags. A missing, empty or unusable tag
// makes it return quietly, so the login never fails here.
void TQevProtoCustom::LoginPhase1Common(bool aUTF8, TAnsiUnicodeConverter& aAuth, TTagScanCtlRecord& Ctrl) {
  const TTagScanDataRecord* bn = FindScannedTag(Ctrl, "BN", 2);
  if (!bn) return;
  const char* p = bn->tsdr_ValPtr;
  int32_t len = bn->tsdr_ValLen;
  TrimBufferRange(p, len);
  if (len <= 0) return;
  UnicodeString name;
  // An all-ASCII name is decoded from punycode, and a name that fails to decode is dropped. Other
  // names are decoded as UTF-8 or through the code page, depending on aUTF8.
  if (IsAsciiBuffer(p, len)) {
    try {
      name = HostFromPunycode(AnsiString(p, static_cast<size_t>(len)));
    } catch (const std::exception&) {
      return;
    }
  } else {
    name = aUTF8 ? Utf8BufToUnicodeStr(p, len) : aAuth.AnsiBufToUnicode(p, len);
  }
  // Only ASCII letters are lowered, so the same host in different case gives the same text.
  name = AsciiLowerCaseUnicode(name);
  if (name.empty()) return;
  const TTagScanDataRecord* bp = FindScannedTag(Ctrl, "BP", 2);
  if (!bp) return;
  const char* pp = bp->tsdr_ValPtr;
  int32_t plen = bp->tsdr_ValLen;
  TrimBufferRange(pp, plen);
  int64_t port = 0;
  // The port must parse as a 64-bit integer and pass IsValidPortNumber. An empty, non-numeric or
  // out-of-range port leaves the backup server unset.
  if (plen <= 0 || !TryBufToInt64A(pp, plen, port) || !IsValidPortNumber(port)) return;
  int kind = 0;
  UnicodeString normalized;
  NormalizeIPText(name, false, kind, normalized);
  // Only a plain host name or address is taken from the server.
  if (!TQEVServer::IsValidBackupHost(normalized)) return;
  // The normalized text, not the raw tag value, is what gets stored.
  e_Processor->SetBackupServer(normalized, static_cast<int32_t>(port));
}

void TQevProto2012000::LoginPhase1(bool aUTF8, TAnsiUnicodeConverter& aAuth, TTagScanCtlRecord& Ctrl) {
  LoginPhase1Common(aUTF8, aAuth, Ctrl);
}

void TQevProto2012000::LoginPhase2() {}

// Older servers must send KP. A missing tag raises an invalid-response error carrying the whole
// handshake answer.
void TQevProto2010002::LoginPhase1(bool aUTF8, TAnsiUnicodeConverter& aAuth, TTagScanCtlRecord& Ctrl) {
  const TTagScanDataRecord* kp = FindScannedTag(Ctrl, "KP", 2);
  if (!kp) RaiseInvalidServerResponse("No control value tag", e_Processor->f_ServerHandshakeResponse);
  const char* p = kp->tsdr_ValPtr;
  int32_t len = kp->tsdr_ValLen;
  TrimBufferRange(p, len);
  int64_t v = 0;
  bool digits = len == 6;
  // Exactly six characters, all ASCII digits. Example: " 012345 " passes after trimming, while
  // "12345" or "12a456" raises an error.
  for (int32_t i = 0; digits && i < len; ++i) digits = p[i] >= '0' && p[i] <= '9';
  if (!digits || !TryBufToInt64A(p, len, v))
    RaiseInvalidServerResponse("Invalid control value", RawByteString(p, static_cast<size_t>(len > 0 ? len : 0)));
  // Kept until LoginPhase2, which writes its answer.
  f_ControlValue.assign(p, 6);
  LoginPhase1Common(aUTF8, aAuth, Ctrl);
}

// Sends the five-digit answer as its own CRLF-ended line.
void TQevProto2010002::LoginPhase2() {
  e_Processor->WriteRequest(ControlValueAnswer(f_ControlValue) + "\r\n");
}

// ---- connect, handshake and login steps ----

void TQEVProtocol::BindConnectionEvents() {
  // Each event checks its callback when it fires, so a callback assigned after binding is still
  // reached.
  f_Comm->SetOnProxyConnecting([this](TQEVProxyType t, const UnicodeString& a, int32_t p) {
    if (OnProxyConnecting) OnProxyConnecting(t, a, p);
  });
  f_Comm->SetOnProxyConnected([this] {
    if (OnProxyConnected) OnProxyConnected();
  });
  f_Comm->SetOnProxyConnectError([this](TQEVProxyType t, const UnicodeString& s) {
    if (OnProxyConnectError) OnProxyConnectError(t, s);
  });
  f_Comm->SetOnConnecting([this](const UnicodeString& a, int32_t p) {
    if (OnConnecting) OnConnecting(a, p);
  });
  f_Comm->SetOnConnected([this] { ReportServerLegUp(); });
  f_Comm->SetOnConnectError([this](const UnicodeString& s) { ReportConnectError(s); });
  // Builds one handler per error kind. Once the link is connected, the error goes to OnError with
  // its prefix; before that it is reported as a connect error.
  auto failure = [this](const char16_t* aPrefix) {
    return [this, aPrefix](const UnicodeString& s) {
      const UnicodeString text = aPrefix + s;
      if (Connected()) {
        if (OnError) OnError(text);
      } else {
        ReportConnectError(text);
      }
    };
  };
  f_Comm->SetOnReadError(failure(u"Read error: "));
  f_Comm->SetOnWriteError(failure(u"Write error: "));
  f_Comm->SetOnFatalError(failure(u"Fatal error: "));
  // Timed-out reads and writes get no handler here.
  f_Comm->SetOnReadTimedout(nullptr);
  f_Comm->SetOnWriteTimedout(nullptr);
}

// Returns false only after the server leg came up at once and the handshake state was entered.
// Every other outcome returns true.
bool TQEVProtocol::StepConnecting() {
  try {
    UnicodeString address;
    int32_t port = 0;
    TQEVUseProxyFlag flag;
    {
      // The target is copied under f_InfoLock. An empty address falls back to the main server of
      // the link's server entry, together with its port and proxy flag.
      std::lock_guard<std::mutex> l(f_InfoLock);
      address = f_ServerAddress;
      port = f_ServerPort;
      flag = f_ServerProxyUseFlag;
    }
    if (address.empty() && e_Attr) {
      if (const TQEVServerRef s = e_Attr->Server()) {
        address = s->MainServerAddress();
        port = s->MainServerPort();
        flag = s->MainServerUseProxy();
      }
    }
    f_Comm->SetConnectAddress(address);
    f_Comm->SetConnectPort(port);
    TQEVConnectionParams params;
    e_ConnMaker->GetConnectionParams(params, flag, address);
    // A nonzero override replaces both the read timeout and the write timeout.
    if (const TTuqTick32 t = f_ReadTimeoutOverride.load()) params.ReadTimeoutTicks = params.WriteTimeoutTicks = t;
    f_Comm->SetConnectionParams(params);
    f_Comm->SetFastEOF(false);
    BindConnectionEvents();
    // Cleared before each attempt, so an earlier failure does not carry over.
    f_ConnectError = false;
    f_Comm->WaitResetInterrupt();
    switch (f_Comm->ConnectAsyncStart()) {
      case sar_Error:
        ConnectFailedWithSocketError();
        return true;
      case sar_Wait:
        f_State = PROTO_STATE_CONNECTING_IN_PROGRESS;
        return true;
      case sar_Ready:
        EnterHandshaking();
        return false;
    }
  } catch (const std::exception& e) {
    ConnectStepFailed(e);
    return true;
  }
  return true;
}

void TQEVProtocol::ConnectFailedWithSocketError() {
  // The error code is taken before ConnectAsyncEnd is called.
  const int code = f_Comm->LastError();
  f_Comm->ConnectAsyncEnd();
  // A connect cut short by a stop that was asked for is no failure.
  if (!WaitCut()) ReportConnectError(U(SocketErrorToText(code)));
  ResetLink();
}

// A proxy that refused has its own event; every other failure is a connect error.
void TQEVProtocol::ConnectStepFailed(const std::exception& e) {
  // A proxy failure reaches OnProxyConnectError only if that callback is assigned; in either case
  // the link is reset.
  if (const auto* proxy = dynamic_cast<const EQEVErrorConnectionProxy*>(&e)) {
    if (OnProxyConnectError) OnProxyConnectError(proxy->ProxyType, U(e.what()));
  } else {
    ReportConnectError(U(e.what()));
  }
  ResetLink();
}

// Polled while the connect is in progress. sar_Wait keeps the state; the other results leave it,
// for the handshake or for a reset.
bool TQEVProtocol::StepConnectingInProgress() {
  try {
    switch (f_Comm->ConnectAsyncStep(Now())) {
      case sar_Ready:
        f_Comm->ConnectAsyncEnd();
        EnterHandshaking();
        return false;
      case sar_Error:
        ConnectFailedWithSocketError();
        return false;
      case sar_Wait:
        return true;
    }
  } catch (const std::exception& e) {
    ConnectStepFailed(e);
    return true;
  }
  return true;
}

void TQEVProtocol::ReportServerLegUp() {
  // What is still queued from an earlier session goes now, in this thread and before the first byte of the
  // new one is read; the manager learns of the connect only later and must not clear what has come since.
  e_Flat->Clear();
  // OnConnected is suppressed when the link is already marked to disconnect.
  if (!f_MarkedToDisconnect && OnConnected) OnConnected();
}

// Both ways of connecting end here: the server leg is up.
void TQEVProtocol::EnterHandshaking() {
  ReportServerLegUp();
  f_Last_P_Answer = Now() - 500;
  f_State = PROTO_STATE_HANDSHAKING;
  f_Comm->SetFastEOF(false);
  const UnicodeString ip = f_Comm->ServerIP();
  // The server IP is stored under f_InfoLock for readers in other threads.
  std::lock_guard<std::mutex> l(f_InfoLock);
  f_ServerIPText = ip;
}

// The handshake writes the login line and then reads two lines: the version line and the tagged
// answer. It returns false when it moves on to login phase 1, and also after a ProtocolError.
bool TQEVProtocol::StepHandshake() {
  f_ServerHandshakeResponse.clear();
  f_VersionLine.clear();
  bool answerRead = false;
  try {
    // Counted before the attempt; ClearErrors runs only once the answer has been accepted.
    ++f_Errors_Handshake;
    const TQEVLinkAttrSnapshot attr = e_Attr->Snapshot();
    e_Attr->SetClientVersion(f_ClientVersion.load());
    {
      std::lock_guard<std::mutex> l(f_InfoLock);
      // A placeholder whose login phases throw, until CreateLoginHandler installs the handler for
      // this server version.
      f_Handler = std::make_unique<TQevProtoCustom>(this);
      f_Handler->e_Attr = e_Attr;
    }
    if (!attr.LoginInfo) throw EQEVError("login information not provided");
    f_Auth->SetCharsetName(attr.LoginInfo->CharsetName());
    RawByteString line;
    UnicodeString network;
    {
      std::lock_guard<std::mutex> l(f_InfoLock);
      network = f_NetworkNameToConnect;
    }
    BuildLoginLine(f_ClientVersion.load(), *attr.LoginInfo, network, line, *f_Auth,
                   NormalizeProtoExtFlags(attr.ExtProtoFlagsCfg));
    if (OnHandshaking) {
      RawByteString shown = MaskLoginLine(line);
      const char* p = shown.data();
      int32_t len = static_cast<int32_t>(shown.size());
      TrimBufferRange(p, len);
      OnHandshaking(f_ClientVersion.load(), WidenBufferToUnicode(p, len));
    }
    try {
      f_Comm->Write(line);
      f_Comm->Flush();
    } catch (const std::exception& e) {
      ReportConnectError(U(e.what()));
      ResetLink();
      return true;
    }
    f_Last_P_Answer = f_LastLoopTick;
    if (OnTxDataWritten) OnTxDataWritten();
    f_Comm->SetFastEOF(true);
    // A non-numeric version line gives 9999999 as the last client version.
    f_VersionLine = f_Comm->ReadLnAnsi(kMaxLineBytes);
    int32_t lastVersion = 0;
    if (!TryStrToInt32A(f_VersionLine, lastVersion)) lastVersion = 9999999;
    f_LastClientVersion = lastVersion;
    f_Last_ServerActivity = f_LastLoopTick;
    RawByteString answer = f_Comm->ReadLnAnsi(kMaxLineBytes);
    answerRead = true;
    f_ServerHandshakeResponse = answer;
    // ScanTags keeps pointers into the scanned buffer. The answer is copied into f_ScannedLine,
    // which must stay unchanged while f_Ctrl is read here and again in StepLoginPhase1.
    f_ScannedLine = answer;
    // Empties the previous scan before the new one.
    f_Ctrl.tscr_FactElements = 0;
    ScanTags(f_Ctrl, f_ScannedLine.data(), static_cast<int32_t>(f_ScannedLine.size()));
    const TTagScanDataRecord* sv = FindScannedTag(f_Ctrl, "SV", 2);
    if (!sv) RaiseInvalidServerResponse("No server version tag", answer);
    const char* p = sv->tsdr_ValPtr;
    int32_t len = sv->tsdr_ValLen;
    TrimBufferRange(p, len);
    int32_t serverVersion = 0;
    if (len <= 0 || !TryBufToInt32A(p, len, serverVersion))
      RaiseInvalidServerVersion(RawByteString(p, static_cast<size_t>(len > 0 ? len : 0)));
    f_ServerVersion = serverVersion;
    if (OnHandshaked) OnHandshaked(lastVersion, serverVersion, Widen(answer));
    // Reset so that only the SEF flags of this answer take effect.
    f_ExtProtoFlagsWork = 0;
    ParseLoginAnswer(answer);
    {
      std::lock_guard<std::mutex> l(f_InfoLock);
      f_Handler = CreateLoginHandler(serverVersion, f_ClientVersion.load(), this);
      f_Handler->e_Attr = e_Attr;
    }
    ClearErrors();
    f_State = PROTO_STATE_LOGIN_P1;
    return false;
  } catch (const EQEVErrorProtocolAnswerDupl& e) {
    ResetLink();
    if (!OnProtocolAnswerDupl) throw;
    OnProtocolAnswerDupl(e.QEVAccessInfo);
    return true;
  } catch (const EQEVErrorProtocolAnswerWrong& e) {
    ResetLink();
    if (!OnProtocolAnswerWrong) throw;
    OnProtocolAnswerWrong(e.WrongPassword, e.QEVAccessInfo);
    return true;
  } catch (const EQEVErrorProtocolAnswerBlocked& e) {
    ResetLink();
    if (!OnProtocolAnswerBlock) throw;
    OnProtocolAnswerBlock(e.QEVAccessInfo);
    return true;
  } catch (const EQEVErrorProtocolAnswerError& e) {
    ResetLink();
    if (!OnProtocolAnswerError) throw;
    OnProtocolAnswerError(e.QEVAccessInfo);
    return true;
  } catch (const EQEVErrorPeerDisconnected& e) {
    ReportConnectError(U(e.what()));
    ResetLink();
    return true;
  } catch (const EQEVErrorConnection& e) {
    // When the wait was cut on purpose, the state moves to disconnecting and no error is reported.
    if (WaitCut()) {
      // Cut on purpose: the disconnect goes its ordinary way.
      f_State = PROTO_STATE_DISCONNECTING;
      return false;
    }
    ReportConnectError(U(std::string("Connect error: ") + e.what()));
    ResetLink();
    return true;
  } catch (const std::exception& e) {
    // The error detail is the version line, followed by the answer when the answer was read.
    UnicodeString debug = Widen(f_VersionLine);
    if (answerRead) debug += u": " + Widen(f_ServerHandshakeResponse);
    ProtocolError(U(e.what()), debug);
    return false;
  }
}

bool TQEVProtocol::StepLoginPhase1() {
  try {
    if (OnLoggingIn1) OnLoggingIn1();
    // What this reads depends on the handler chosen from the server version. f_Ctrl still holds
    // the scan of the handshake answer.
    f_Handler->LoginPhase1(Utf8Texts(), *f_Auth, f_Ctrl);
    f_Last_ServerActivity = Now();
    if (OnLoggedIn1) OnLoggedIn1(f_Privilege.load());
    f_State = PROTO_STATE_LOGIN_P2;
  } catch (const std::exception& e) {
    if (WaitCut()) {
      // Cut on purpose: the disconnect goes its ordinary way.
      f_State = PROTO_STATE_DISCONNECTING;
      return false;
    }
    ProtocolError(U(e.what()), DecodeServerText(f_ServerHandshakeResponse.data(),
                                                static_cast<int32_t>(f_ServerHandshakeResponse.size()), false,
                                                f_Auth.get()));
  }
  return false;
}

bool TQEVProtocol::StepLoginPhase2() {
  try {
    if (OnLogin2) OnLogin2();
    // For older servers this writes the control value answer; for newer ones it does nothing.
    f_Handler->LoginPhase2();
    f_Last_ServerActivity = Now();
    if (OnLogged2) OnLogged2();
    SendReceiveRequest();
    if (OnLogin3) OnLogin3();
    // MarkerNetworks ends this state once the networks list arrives.
    f_State = PROTO_STATE_LOGIN_SEQ;
  } catch (const std::exception& e) {
    if (WaitCut()) {
      // Cut on purpose: the disconnect goes its ordinary way.
      f_State = PROTO_STATE_DISCONNECTING;
      return false;
    }
    ProtocolError(U(e.what()), u"PROTO_STATE_LOGIN_P2");
  }
  return false;
}

// Returns an empty text when the tag is absent; otherwise the value, trimmed and decoded.
UnicodeString TQEVProtocol::TagTextScanned(const char* aTag, bool aUtf8) {
  const TTagScanDataRecord* t = FindScannedTag(f_Ctrl, aTag, static_cast<int32_t>(std::strlen(aTag)));
  if (!t) return UnicodeString();
  return DecodeServerTextTrimmed(t->tsdr_ValPtr, t->tsdr_ValLen, aUtf8, f_Auth.get());
}

// Reads tags from f_Ctrl, so the caller must first scan aLine into it, as StepHandshake and
// MarkerNetChange both do. aLine itself is used only in error texts.
void TQEVProtocol::ParseLoginAnswer(const RawByteString& aLine) {
  auto value = [this](const char* aTag, const char*& p, int32_t& len) {
    const TTagScanDataRecord* t = FindScannedTag(f_Ctrl, aTag, static_cast<int32_t>(std::strlen(aTag)));
    if (!t) return false;
    p = t->tsdr_ValPtr;
    len = t->tsdr_ValLen;
    TrimBufferRange(p, len);
    return true;
  };
  const char* p = nullptr;
  int32_t len = 0;
  // Defaults to '1' and becomes '8' only when SEF carries QEV_EXT_SHORT_FRAMES.
  f_GSMDataTx[2] = '1';
  if (value("SEF", p, len)) {
    int32_t flags = 0;
    if (len > 0 && TryBufToInt32A(p, len, flags)) {
      f_ExtProtoFlagsWork = static_cast<uint32_t>(flags);
      if (f_ExtProtoFlagsWork.load() & QEV_EXT_SHORT_FRAMES) f_GSMDataTx[2] = '8';
    }
  }
  UnicodeString access;
  bool fromMTU = false;
  // In UTF-8 mode MTU is preferred and is cut at a character boundary within 500 bytes. Otherwise
  // MT is cut to 500 bytes. With neither tag, the stored access text becomes empty.
  if (Utf8Texts() && value("MTU", p, len) && len > 0) {
    access = Utf8BufToUnicodeStr(p, Utf8PrefixByteLength(p, len, 500));
    fromMTU = true;
  }
  if (!fromMTU && value("MT", p, len) && len > 0) access = f_Auth->AnsiBufToUnicode(p, len > 500 ? 500 : len);
  {
    std::lock_guard<std::mutex> l(f_InfoLock);
    f_AccessInfo = access;
  }
  if (!value("AL", p, len)) {
    ++f_Errors_Response;
    RaiseInvalidServerResponse("No access level tag", aLine);
  }
  // The access level is compared after upper-casing, so "wrong" counts as WRONG.
  const std::string al = AsciiUpperCaseAnsi(std::string(p, static_cast<size_t>(len > 0 ? len : 0)));
  if (al == "WRONG") {
    ++f_Errors_Wrong;
    ProtoQueue_Disconnect();
    UnicodeString password;
    // The password that was tried travels with the exception to OnProtocolAnswerWrong.
    if (const auto li = e_Attr->LoginInfo()) password = li->li_PasswordToConnect;
    RaiseProtocolAnswerWrong("WRONG AUTH DATA OR PASSWORD", password, access);
  }
  if (al == "BLOCK") {
    ++f_Errors_Block;
    RaiseProtocolAnswerBlocked("ACCOUNT IS BLOCKED", access);
  }
  if (al == "DUPL") {
    ++f_Errors_Unknown;
    RaiseProtocolAnswerDupl("ACCOUNT IS ALREADY CONNECTED", access);
  }
  if (al == "ERROR") {
    ++f_Errors_Unknown;
    RaiseProtocolAnswerError("UNKNOWN SERVER ERROR", access);
  }
  // Any other level, including an empty one, is treated as a plain user.
  if (al == "ADMIN") f_Privilege = clpr_ADMIN;
  else if (al == "NETOWNER") f_Privilege = clpr_NETOWNER;
  else if (al == "OWNER") f_Privilege = clpr_SERVOWNER;
  else f_Privilege = clpr_USER;

  const bool utf8 = Utf8Texts();
  const UnicodeString network = TagTextScanned("NT", utf8);
  const UnicodeString id = TagTextScanned("ID", utf8);
  const UnicodeString info = TagTextScanned("AVR", utf8);
  {
    std::lock_guard<std::mutex> l(f_InfoLock);
    f_FactNetworkName = network;
    f_FactClientIDFromServerU = id;
    // Every login answer, including one after a network change, empties the cache into
    // QEV_CLIENT_CACHE_SIZE unset entries.
    f_Cache.assign(QEV_CLIENT_CACHE_SIZE, TQEVCLIClientCacheRec());
    // The server info is replaced only when AVR is present.
    if (FindScannedTag(f_Ctrl, "AVR", 3)) f_VesqaServerInfo = info;
  }
  // With no last index, MarkerCacheSet cannot copy a new record into a stale speaker or messenger
  // record.
  f_CacheLastSpeakerIdx = -1;
  f_CacheLastMessengerIdx = -1;
  if (value("TT", p, len)) {
    int32_t tt = 0;
    if (len > 0 && TryBufToInt32A(p, len, tt)) f_SpeechLimitTime = tt;
  }
  if (value("EM", p, len) && len > 0) {
    // Only the first character counts; any other letter leaves the mode as it was.
    switch (p[0]) {
      case 'F': case 'f': f_FactManagerMode = 3; break;
      case 'L': case 'l': f_FactManagerMode = 2; break;
      case 'N': case 'n': f_FactManagerMode = 1; break;
      case 'S': case 's': f_FactManagerMode = 0; break;
      default: break;
    }
  }
  if (value("UT", p, len)) {
    int64_t ut = 0;
    if (len > 0 && TryBufToInt64A(p, len, ut)) f_FactServUptime = ut;
  }
}

}  // namespace qev
