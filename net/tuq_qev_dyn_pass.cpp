/*
 * Runs the dynamic-password and static-password requests on a worker thread against a manager
 * service. StartDynPass or StartStaticPass sets a flag and interrupts the connection's wait;
 * Execute turns the flags into a status and runs RunDP or RunIG. Each run copies the request under
 * f_Lock, connects through the connection maker's settings, sends one tagged line, reads one
 * answer line, disconnects and reports through the callbacks. StopWork and the worker's stop
 * callback raise f_FlagStop and stop the connection's operations; a run that throws is reported
 * and run again after the retry delay.
 */
#include "net/tuq_qev_dyn_pass.h"

#include "lib/tuq_codepages.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_punycode.h"
#include "lib/tuq_strutils.h"
#include "lib/tuq_waiter2_base.h"
#include "net/tuq_qev_conn_mk.h"
#include "net/tuq_qev_exception.h"
#include "net/tuq_qev_hexlen.h"
#include "net/tuq_qev_tags.h"

namespace qev {

namespace {

// Longest answer line read, in bytes.
constexpr int32_t kMaxAnswerLine = 2300;
// Stands for a non-empty static password in lines shown to callbacks.
const char16_t* const kMask = u"***";

UnicodeString MessageOf(const std::exception& e) { return Utf8StrToUnicodeStr(e.what()); }

// The server address as the service expects it: its ASCII form, without
// anything that could end the tag or the line.
AnsiString ServerAddressValue(const UnicodeString& aAddress) {
  // Example: "host</Sr>" becomes "host"; HostToPunycode may then throw, and that error leaves
  // RunDP through its catch-all.
  UnicodeString s = StripControlChars(aAddress);
  for (const char16_t* closer : {u"</Sr>", u"</U8TF>"}) s = ReplaceSubstring(s, closer, u"", rfReplaceAll);
  return HostToPunycode(s);
}

bool LettersAndDigitsOnly(const AnsiString& aText) {
  // Empty text fails; "Ab12" passes, "Ab-12" fails.
  if (aText.empty()) return false;
  for (char c : aText) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

TQEVDynamicPassword::TQEVDynamicPassword(TQEVConnectionMaker& aMaker)
    : e_Maker(&aMaker),
      f_Converter(std::make_unique<TAnsiUnicodeConverter>()),
      f_Worker([this] { Execute(); }, [this] { StopSteps(); }) {
  // The maker's charset list is used only when it has entries.
  if (const TCharsetList* list = aMaker.CharsetsCodeList(); list && list->Count() > 0)
    f_Converter->SetCharsetsCodeList(list);
  // Made without address or parameters; ConnectToManager sets both for each request. The abort
  // check ties every connection operation to a stop request.
  f_Comm = aMaker.CreateEmptyConnection(false);
  f_Comm->SetAbortCheck([this] { return StopAsked(); });
  f_Comm->SetOnProxyConnecting([this](TQEVProxyType t, const UnicodeString& a, int32_t p) {
    if (OnProxyConnecting) OnProxyConnecting(t, a, p);
  });
  f_Comm->SetOnProxyConnected([this] {
    if (OnProxyConnected) OnProxyConnected();
  });
  f_Comm->SetOnConnecting([this](const UnicodeString& a, int32_t p) {
    if (OnConnecting) OnConnecting(a, p);
  });
  f_Comm->SetOnConnected([this] {
    if (OnConnected) OnConnected();
  });
}

// The worker is joined before the connection and converter it uses are destroyed.
TQEVDynamicPassword::~TQEVDynamicPassword() { f_Worker.StopAndJoin(); }

void TQEVDynamicPassword::StartRequest(std::atomic<bool>& aFlag) {
  // Only an idle status accepts a new request; the worker sets the status when it takes the flag.
  if (f_Status != dps_Idle) throw EQEVDynPassBusy("busy");
  // Nothing runs that an earlier stop could still be meant for: a stop not
  // yet taken must not cancel this request.
  f_FlagStop = false;
  aFlag = true;
  // Wakes the worker from its idle wait.
  f_Comm->WaitSetInterrupt();
}

void TQEVDynamicPassword::StartDynPass() { StartRequest(f_FlagStartDynPass); }
void TQEVDynamicPassword::StartStaticPass() { StartRequest(f_FlagStartStaticPass); }

void TQEVDynamicPassword::StopWork() {
  // Nothing running and nothing queued: there is nothing to stop.
  if (f_Status == dps_Idle && !f_FlagStartDynPass && !f_FlagStartStaticPass) return;
  f_FlagStop = true;
  // Cuts a connect, read or write under way short as well.
  f_Comm->StopOperations();
}

// The worker's stop callback; any failure is swallowed, as the function is noexcept.
void TQEVDynamicPassword::StopSteps() noexcept {
  f_FlagStop = true;
  try {
    f_Comm->StopOperations();
    f_Comm->WaitSetInterrupt();
  } catch (...) {
  }
}

TQEVDynPassRequest TQEVDynamicPassword::Request() const {
  std::lock_guard<std::mutex> g(f_Lock);
  return f_Request;
}

void TQEVDynamicPassword::SetRequest(const TQEVDynPassRequest& aRequest) {
  // The charset is checked before the lock, so an invalid name throws and leaves the request
  // unchanged.
  if (!aRequest.AuthCharsetName.empty())
    TAnsiUnicodeConverter::ValidateCharsetName(aRequest.AuthCharsetName, e_Maker->CharsetsCodeList());
  std::lock_guard<std::mutex> g(f_Lock);
  f_Request = aRequest;
}

#define QEV_DYNPASS_SETTER(Name, Type, Field)                  \
  void TQEVDynamicPassword::Set##Name(Type aValue) {           \
    std::lock_guard<std::mutex> g(f_Lock);                     \
    f_Request.Field = aValue;                                  \
  }

QEV_DYNPASS_SETTER(ManagerProxyFlag, TQEVUseProxyFlag, ManagerProxyFlag)
QEV_DYNPASS_SETTER(ManagerAddress, const UnicodeString&, ManagerAddress)
QEV_DYNPASS_SETTER(ManagerPort, int32_t, ManagerPort)
QEV_DYNPASS_SETTER(DynPassLatency, TTuqTick32, DynPassLatency)
QEV_DYNPASS_SETTER(ClientVersion, int32_t, ClientVersion)
QEV_DYNPASS_SETTER(EMail, const UnicodeString&, EMail)
QEV_DYNPASS_SETTER(CallsignOpname, const UnicodeString&, CallsignOpname)
QEV_DYNPASS_SETTER(BandChannel, const UnicodeString&, BandChannel)
QEV_DYNPASS_SETTER(Description, const UnicodeString&, Description)
QEV_DYNPASS_SETTER(Country, const UnicodeString&, Country)
QEV_DYNPASS_SETTER(CityCityPart, const UnicodeString&, CityCityPart)
QEV_DYNPASS_SETTER(StaticPassword, const UnicodeString&, StaticPassword)

#undef QEV_DYNPASS_SETTER

void TQEVDynamicPassword::SetAuthCharsetName(const UnicodeString& aValue) {
  TAnsiUnicodeConverter::ValidateCharsetName(aValue, e_Maker->CharsetsCodeList());
  std::lock_guard<std::mutex> g(f_Lock);
  f_Request.AuthCharsetName = aValue;
}

void TQEVDynamicPassword::SetDynPassServer(const UnicodeString& aAddress, int32_t aPort) {
  std::lock_guard<std::mutex> g(f_Lock);
  f_Request.dp_ServerAddress = aAddress;
  f_Request.dp_ServerPort = aPort;
}

UnicodeString TQEVDynamicPassword::DynamicPassword() const {
  std::lock_guard<std::mutex> g(f_Lock);
  return f_DynamicPassword;
}

TQEVDynPassRequest TQEVDynamicPassword::Masked(const TQEVDynPassRequest& aRequest) {
  // Only the static password is masked; an empty one stays empty.
  TQEVDynPassRequest r = aRequest;
  if (!r.StaticPassword.empty()) r.StaticPassword = kMask;
  return r;
}

// The ANSI tags hold values cut to byte limits (50 for the address, 100 for the password); the
// U8TF tag repeats them in UTF-8 fields keyed '0', '1', 'D' and 'E', the address there taken
// whole.
RawByteString TQEVDynamicPassword::BuildDPLine(const TQEVDynPassRequest& aRequest, TAnsiUnicodeConverter& aConverter) {
  const UnicodeString email = MakeTagValueEA(aRequest.EMail);
  const UnicodeString password = MakeTagValuePW(aRequest.StaticPassword);
  const AnsiString server = ServerAddressValue(aRequest.dp_ServerAddress);
  const AnsiString port = std::to_string(aRequest.dp_ServerPort);
  RawByteString line = "DP:";
  line += BuildTagA("EA", UnicodeToAnsiMaxBytes(aConverter, 50, email));
  line += BuildTagA("PW", UnicodeToAnsiMaxBytes(aConverter, 100, password));
  line += BuildTagA("Sr", server);
  line += BuildTagA("Pt", port);
  RawByteString utf8 = EncodeHexLenUtf8Field('0', MakeTagValueEAWhole(aRequest.EMail));
  utf8 += EncodeHexLenUtf8Field('1', password);
  utf8 += EncodeHexLenField('D', server);
  utf8 += EncodeHexLenField('E', port);
  line += BuildTagA("U8TF", utf8);
  return line;
}

// Same layout as BuildDPLine: six ANSI tags with byte limits, then UTF-8 fields keyed '0' and '2'
// to '6', cut by TrimAndCut to their own lengths.
RawByteString TQEVDynamicPassword::BuildIGLine(const TQEVDynPassRequest& aRequest, TAnsiUnicodeConverter& aConverter) {
  const UnicodeString callsign = MakeTagValueON(aRequest.CallsignOpname, UnicodeString());
  const UnicodeString email = MakeTagValueEA(aRequest.EMail);
  const UnicodeString band = MakeTagValueBC(aRequest.BandChannel);
  const UnicodeString description = MakeTagValueDS(aRequest.Description);
  const UnicodeString country = MakeTagValueNN(aRequest.Country);
  const UnicodeString city = MakeTagValueCT(aRequest.CityCityPart, UnicodeString());
  RawByteString line = "IG:";
  line += BuildTagA("ON", UnicodeToAnsiMaxBytes(aConverter, 37, callsign));
  line += BuildTagA("EA", UnicodeToAnsiMaxBytes(aConverter, 50, email));
  line += BuildTagA("BC", UnicodeToAnsiMaxBytes(aConverter, 22, band));
  line += BuildTagA("DS", UnicodeToAnsiMaxBytes(aConverter, 50, description));
  line += BuildTagA("NN", UnicodeToAnsiMaxBytes(aConverter, 64, country));
  line += BuildTagA("CT", UnicodeToAnsiMaxBytes(aConverter, 43, city));
  RawByteString utf8 = EncodeHexLenUtf8Field('0', MakeTagValueEAWhole(aRequest.EMail));
  utf8 += EncodeHexLenUtf8Field('2', TrimAndCut(callsign, 50));
  utf8 += EncodeHexLenUtf8Field('3', TrimAndCut(band, 36));
  utf8 += EncodeHexLenUtf8Field('4', TrimAndCut(description, 70));
  utf8 += EncodeHexLenUtf8Field('5', TrimAndCut(country, 64));
  utf8 += EncodeHexLenUtf8Field('6', TrimAndCut(city, 64));
  line += BuildTagA("U8TF", utf8);
  return line;
}

void TQEVDynamicPassword::SafeDisconnect() noexcept {
  try {
    // A failing disconnect must not hide the error that led here.
    f_Comm->Disconnect();
  } catch (...) {
  }
}

bool TQEVDynamicPassword::ConnectToManager(const TQEVDynPassRequest& aRequest) {
  try {
    f_Comm->SetConnectAddress(aRequest.ManagerAddress);
    f_Comm->SetConnectPort(aRequest.ManagerPort);
    TQEVConnectionParams params;
    // The manager address is passed so the system proxy's exceptions can send it direct.
    e_Maker->GetConnectionParams(params, aRequest.ManagerProxyFlag, aRequest.ManagerAddress);
    f_Comm->SetConnectionParams(params);
    f_Comm->SetFastEOF(true);
    // Withdraws the interrupt set by StartRequest, which would otherwise cut the connect's waits
    // short at once.
    f_Comm->WaitResetInterrupt();
    if (f_Comm->Connect()) return true;
    // Stopped on purpose: nothing to report.
    f_Status = dps_Idle;
    return false;
  } catch (const EQEVErrorProxyConnectError& e) {
    // Connect failures are reported and leave the status idle, so Execute waits for a new start
    // instead of retrying.
    f_Status = dps_Idle;
    if (OnProxyError) OnProxyError(e.ProxyType, MessageOf(e));
  } catch (const std::exception& e) {
    f_Status = dps_Idle;
    if (OnConnectError) OnConnectError(MessageOf(e));
  }
  return false;
}

void TQEVDynamicPassword::RunDP() {
  // The request is copied once, so setters called during the run do not change it; the old
  // password is cleared so a failed run leaves none.
  const TQEVDynPassRequest request = Request();
  {
    std::lock_guard<std::mutex> g(f_Lock);
    f_DynamicPassword.clear();
  }
  if (!ConnectToManager(request)) return;
  UnicodeString password;
  try {
    if (!request.AuthCharsetName.empty()) f_Converter->SetCharsetName(request.AuthCharsetName);
    const RawByteString line = BuildDPLine(request, *f_Converter);
    // Shown without the password: the line goes to logs.
    if (OnRequestDynamicPass) OnRequestDynamicPass(WidenRawToUnicode(BuildDPLine(Masked(request), *f_Converter)));
    f_Comm->Write(line + "\r\n");
    f_Comm->Flush();
    const AnsiString answer = TrimAnsi(f_Comm->ReadLnAnsi(kMaxAnswerLine));
    // "-" or nothing means no answer; "A" or anything not purely letters and digits means the
    // static password was refused; e.g. "x7Q2" is taken as the password.
    if (answer == "-" || answer.empty()) {
      if (OnProtocolError) OnProtocolError(QEV_DYNPASS_EXIT_NO_ANSWER, u"no answer", WidenRawToUnicode(answer));
    } else if (answer == "A" || !LettersAndDigitsOnly(answer)) {
      if (OnInvalidStaticPassword) OnInvalidStaticPassword(request.StaticPassword);
    } else {
      password = WidenRawToUnicode(answer);
    }
  } catch (...) {
    // The error goes on to Execute, which reports it and, with the status unchanged, runs the
    // request again after the retry delay.
    SafeDisconnect();
    throw;
  }
  SafeDisconnect();
  if (!password.empty()) {
    // The new password is held back for the latency before it is stored and reported.
    if (request.DynPassLatency > 0) {
      // The disconnect above withdrew any interrupt: a stop that came before
      // it is seen here, not after the whole wait.
      if (StopAsked()) return;
      f_Comm->WaitFor(request.DynPassLatency);
      if (StopAsked()) return;
    }
    {
      std::lock_guard<std::mutex> g(f_Lock);
      f_DynamicPassword = password;
    }
    if (OnGotDynamicPassword) OnGotDynamicPassword(password);
  }
  f_Status = dps_Idle;
}

void TQEVDynamicPassword::RunIG() {
  const TQEVDynPassRequest request = Request();
  if (!ConnectToManager(request)) return;
  bool ok = false;
  try {
    if (!request.AuthCharsetName.empty()) f_Converter->SetCharsetName(request.AuthCharsetName);
    const RawByteString line = BuildIGLine(request, *f_Converter);
    f_Comm->Write(line + "\r\n");
    f_Comm->Flush();
    // The IG line carries no password, so it is shown as sent.
    if (OnStaticPasswordRequested) OnStaticPasswordRequested(f_Converter->AnsiToUnicode(line));
    const AnsiString answer = TrimAnsi(f_Comm->ReadLnAnsi(kMaxAnswerLine));
    const UnicodeString shown = WidenRawToUnicode(answer);
    // "OK", "NU" and "NOK" are the known answers; anything else is reported as unknown, quoted.
    if (answer == "OK") {
      ok = true;
    } else if (answer == "NU") {
      if (OnProtocolError)
        OnProtocolError(QEV_DYNPASS_EXIT_NAME_IN_USE,
                        u"Callsign/User \"" + request.CallsignOpname + u"\" already in use by someone else", shown);
    } else if (answer == "NOK") {
      if (OnProtocolError)
        OnProtocolError(QEV_DYNPASS_EXIT_WRONG_AUTH, u"Wrong auth value(s) or user is online", shown);
    } else {
      if (OnProtocolError)
        OnProtocolError(QEV_DYNPASS_EXIT_UNKNOWN_ANSWER, u"got unknown answer", u"\"" + shown + u"\"");
    }
  } catch (...) {
    SafeDisconnect();
    throw;
  }
  SafeDisconnect();
  if (ok && OnStaticPasswordOK) OnStaticPasswordOK();
  f_Status = dps_Idle;
}

void TQEVDynamicPassword::Execute() {
  try {
    // Blocks until a start or stop interrupts the wait; errors from it are ignored.
    f_Comm->WaitFor(WAITER_INFINITE);
  } catch (...) {
  }
  while (!f_Worker.StopRequested()) {
    // A stop drops any queued start and returns to idle.
    if (f_FlagStop.exchange(false)) {
      f_FlagStartDynPass = false;
      f_FlagStartStaticPass = false;
      f_Status = dps_Idle;
    }
    // A static-password start is taken before a dynamic one when both are queued.
    if (f_FlagStartStaticPass.exchange(false))
      f_Status = dps_StaticPass;
    else if (f_FlagStartDynPass.exchange(false))
      f_Status = dps_DynamicPass;
    try {
      switch (f_Status.load()) {
        case dps_Idle:
          f_Comm->WaitFor(WAITER_INFINITE);
          break;
        case dps_DynamicPass:
          RunDP();
          break;
        case dps_StaticPass:
          RunIG();
          break;
      }
    } catch (const std::exception& e) {
      // An error from a stopped run is not reported.
      if (StopAsked()) continue;  // cut short on purpose
      if (OnError) {
        try {
          OnError(MessageOf(e));
        } catch (...) {
        }
      }
      // The request is tried again, but not at once: a service that keeps
      // failing must not be hammered.
      try {
        f_Comm->WaitFor(f_RetryDelayTicks.load());
      } catch (...) {
      }
    }
  }
  SafeDisconnect();
}

}  // namespace qev
