// The workers' events, turned into records of the manager's queue. Every
// handler runs in its worker's thread and touches only the post target,
// which it shares, so a worker that outlives the manager finds it intact.
#include <mutex>

#include "lib/tuq_pool_buffers.h"
#include "audio/tuq_qev_sound_reader.h"
#include "audio/tuq_qev_sound_tables.h"
#include "audio/tuq_qev_sound_writer.h"
#include "engine/tuq_qev_cli_mngr.h"
#include "lib/tuq_sockapi.h"
#include "lib/tuq_waiter2_win.h"
#include "net/tuq_qev_cli_checkmain.h"
#include "net/tuq_qev_dyn_pass.h"
#include "net/tuq_qev_message.h"
#include "net/tuq_qev_utils.h"

namespace qev {

namespace {
// Log lines that wait for the owner at most; a worker that logs faster (a
// warning per packet of a hostile server) has the rest counted.
constexpr int32_t kLogLinesWaitingMax = 1024;
}  // namespace

// The state every worker handler shares. The manager keeps it in f_Post, and each handler lambda
// captures its own copy of the shared_ptr, so the object and the queue, log FIFO and waiter it
// points to stay alive as long as any holder remains.
struct TQEVManager::TPostTarget {
  // CreatePostTarget copies this from the manager's f_Queue. Records posted here are the ones the
  // manager reads.
  std::shared_ptr<TQEVCLIManagerLanes> Queue;
  // Holds the text of the log lines; only mqc_Info records go through Queue.
  std::shared_ptr<TFifoStringThreadSafeU> LogFifo;
  // Post interrupts this waiter so the manager's loop wakes for a new record.
  std::shared_ptr<TWaiter2Win> Wait;
  // Kept for the audio engine's thread, which may outlive the manager.
  std::shared_ptr<TTuqPoolBuffers> Pool;
  // Set when the main loop has ended: accepted sockets are closed at once.
  std::atomic<bool> Terminating{false};
  // Mirrors "a sound mode of the manager is active", for the audio warnings.
  std::atomic<bool> SoundModeActive{false};
  // WithReader holds this lock for the whole reader call, so DetachPostReader waits until a
  // ReaderPause or ReaderContinue already under way has returned.
  std::mutex ReaderLock;              // guards Reader
  TQEVSoundReader* Reader = nullptr;  // cleared before the reader stops
  // Switches read by the handlers.
  std::atomic<bool> LogExec{true};
  // Plain fields, not atomics: CreatePostTarget sets them, and the handlers only read them.
  bool LogAudioErrors = true;
  bool LogSkippedBlocks = false;
  char16_t ClientListDelimiter = u';';

  // Lines not queued because too many waited, until the manager says so.
  std::atomic<int64_t> LogLinesDropped{0};
  // Never reset, unlike LogLinesDropped, which TakeLogLinesDropped sets back to zero. Example:
  // three drops, then a take that returns 3, leave this counter at 3 and the other at 0.
  std::atomic<int64_t> LogLinesDroppedTotal{0};

  // The record moves into the queue either way. Only a true result from Queue->Post raises the
  // interrupt.
  void Post(TQEVCLIManagerQueueRecordPtr aRecord) {
    // A report merged into one that waits has its wake-up already.
    if (Queue->Post(std::move(aRecord))) Wait->SetInterrupt();
  }
  // The length check and the push are separate calls on the FIFO. The mqc_Info record is posted
  // even for a dropped line, so the manager still wakes and can read the dropped count.
  void PostLog(const UnicodeString& aLine) {
    if (LogFifo->Count() < kLogLinesWaitingMax)
      LogFifo->PushData(aLine);
    else {
      // Relaxed order is enough because the counters are plain tallies and no other data is
      // published through them.
      LogLinesDropped.fetch_add(1, std::memory_order_relaxed);
      LogLinesDroppedTotal.fetch_add(1, std::memory_order_relaxed);
    }
    Post(NewManagerQueueRecord(mqc_Info));
  }
  // A record that carries only its command.
  void PostCode(TQEVCLIManagerQueueCommand aCmd) { Post(NewManagerQueueRecord(aCmd)); }
  // Only the audio handlers pass aInt2 (flags and mode, or 0 and mode). Every other caller leaves
  // it at 0.
  void PostInt(TQEVCLIManagerQueueCommand aCmd, int32_t aInt1, int32_t aInt2 = 0) {
    auto r = NewManagerQueueRecord(aCmd);
    r->mqr_Int1 = aInt1;
    r->mqr_Int2 = aInt2;
    Post(std::move(r));
  }
  // Static and shared by PostText and PostSession, so both fill the text and integer fields the
  // same way.
  static TQEVCLIManagerQueueRecordPtr TextRecord(TQEVCLIManagerQueueCommand aCmd, const UnicodeString& aText,
                                                 const UnicodeString& aText2, int32_t aInt1, int32_t aInt2) {
    auto r = NewManagerQueueRecord(aCmd);
    r->mqr_Uni1 = aText;
    r->mqr_Uni2 = aText2;
    r->mqr_Int1 = aInt1;
    r->mqr_Int2 = aInt2;
    return r;
  }
  void PostText(TQEVCLIManagerQueueCommand aCmd, const UnicodeString& aText, const UnicodeString& aText2 = {},
                int32_t aInt1 = 0, int32_t aInt2 = 0) {
    Post(TextRecord(aCmd, aText, aText2, aInt1, aInt2));
  }
  // A report that ends or completes a session of the protocol, with that
  // session's number.
  void PostSession(TQEVCLIManagerQueueCommand aCmd, uint32_t aSession, const UnicodeString& aText = {},
                   const UnicodeString& aText2 = {}, int32_t aInt1 = 0) {
    // Int2 is always 0 here, and mqr_Session is the one field PostText does not fill.
    auto r = TextRecord(aCmd, aText, aText2, aInt1, 0);
    r->mqr_Session = aSession;
    Post(std::move(r));
  }
  // AppendClientRecFields formats the shown form of the record, taking the fields the selector
  // string picks and separating them with ClientListDelimiter.
  UnicodeString ClientText(const TQEVClientRec& aRec) const {
    UnicodeString s;
    AppendClientRecFields(s, ClientRecShown(aRec), ClientListDelimiter, "OCBDNI");
    return s;
  }
  // The flags are checked before the lock is taken, so a terminating manager or one with no active
  // sound mode never waits on ReaderLock. A null Reader makes the call a no-op.
  void WithReader(void (TQEVSoundReader::*aCall)()) {
    if (Terminating || !SoundModeActive) return;
    std::lock_guard<std::mutex> g(ReaderLock);
    if (Reader) (Reader->*aCall)();
  }
};

// Must run before any Post method or Bind method, since each of them dereferences f_Post. LogExec
// is copied once; after that only SetLogExec changes the copy the handlers read.
void TQEVManager::CreatePostTarget() {
  f_Post = std::make_shared<TPostTarget>();
  f_Post->Queue = f_Queue;
  f_Post->LogFifo = f_OnInfo_Fifo;
  f_Post->Wait = f_Wait;
  const TQEVSystemParameters& sys = *f_CL.System;
  f_Post->LogExec = sys.sys_LogExec;
  f_Post->LogAudioErrors = sys.LogAudioErrors;
  f_Post->LogSkippedBlocks = sys.sys_LogSkippedBlocks;
  f_Post->ClientListDelimiter = sys.sys_LogClientListDelimiter;
}

// Calls from the manager thread take the same path as worker events, so they queue and wake the
// loop the same way.
void TQEVManager::Post(TQEVCLIManagerQueueRecordPtr aRecord) {
  f_Post->Post(std::move(aRecord));
}
void TQEVManager::PostCode(TQEVCLIManagerQueueCommand aCmd) {
  f_Post->PostCode(aCmd);
}
// The second text and both integers stay at their defaults.
void TQEVManager::PostText(TQEVCLIManagerQueueCommand aCmd, const UnicodeString& aText) {
  f_Post->PostText(aCmd, aText);
}
void TQEVManager::PostInt(TQEVCLIManagerQueueCommand aCmd, int32_t aInt1, int32_t aInt2) {
  f_Post->PostInt(aCmd, aInt1, aInt2);
}
// Prefix and text are joined first, so together they count as one line against
// kLogLinesWaitingMax.
void TQEVManager::PostLog(const UnicodeString& aPrefix, const UnicodeString& aText) {
  f_Post->PostLog(aPrefix + aText);
}
// Overwrites whatever Obj2 and Int2 the record already held.
void TQEVManager::PostChannel(TQEVCLIManagerQueueRecordPtr aRecord, TQEVCLICommandThread* aThread, int32_t aUniq) {
  aRecord->mqr_Obj2 = aThread;
  aRecord->mqr_Int2 = aUniq;
  Post(std::move(aRecord));
}

// Once this returns, WithReader can no longer reach the reader from any audio thread.
void TQEVManager::DetachPostReader() {
  std::lock_guard<std::mutex> g(f_Post->ReaderLock);
  f_Post->Reader = nullptr;
}

// SoundModeActive follows f_Sound_Mode both ways, but Terminating is only ever raised. A later
// call with false leaves it true.
void TQEVManager::MirrorToPostTarget(bool aTerminating) {
  f_Post->SoundModeActive = f_Sound_Mode != msm_Normal;
  if (aTerminating) f_Post->Terminating = true;
}

// Running total since the post target was created.
int64_t TQEVManager::LogLinesDropped() const {
  return f_Post->LogLinesDroppedTotal.load(std::memory_order_relaxed);
}

// Returns the drops since the last take and resets that count in a single atomic step, so a drop
// that happens concurrently is counted exactly once.
int64_t TQEVManager::TakeLogLinesDropped() {
  return f_Post->LogLinesDropped.exchange(0, std::memory_order_relaxed);
}

// The recorder's OnExec handler reads this flag on every call, so a change applies from the next
// exec line on.
bool TQEVManager::LogExec() const {
  return f_Post->LogExec.load();
}
void TQEVManager::SetLogExec(bool aValue) {
  f_Post->LogExec = aValue;
}

// Stores the reader pointer under its lock, keeps the pool alive for the audio thread, and then
// replaces every worker callback with a lambda that holds p.
void TQEVManager::BindWorkerEvents() {
  const std::shared_ptr<TPostTarget> p = f_Post;
  {
    std::lock_guard<std::mutex> g(p->ReaderLock);
    p->Reader = f_SoundReader.get();
  }
  // Set here rather than in CreatePostTarget, so the pool is only held once the events are bound.
  p->Pool = f_Pool;

  // Dynamic-password client.
  TQEVDynamicPassword& dp = *f_DynPass;
  // The record carries the address in Uni1, the proxy type in Int1 and the port in Int2. This is
  // the same command the protocol's proxy handler posts.
  dp.OnProxyConnecting = ([p](TQEVProxyType aType, const UnicodeString& aAddress, int32_t aPort) {
    p->PostText(mqc_ProtoOut_ProxyConnecting, aAddress, {}, aType, aPort);
  });
  dp.OnProxyConnected = ([p] { p->PostCode(mqc_ProtoOut_ProxyConnected); });
  dp.OnProxyError = ([p](TQEVProxyType aType, const UnicodeString& aText) {
    p->PostText(mqc_DynPass_ProxyConnectError, aText, {}, aType);
  });
  dp.OnConnecting = ([p](const UnicodeString& aAddress, int32_t aPort) {
    p->PostText(mqc_DynPass_ManagerConnecting, aAddress, {}, aPort);
  });
  dp.OnConnected = ([p] { p->PostCode(mqc_DynPass_ManagerConnected); });
  // Uni1 gets the prefixed text, Uni2 the bare text, and Int1 a fixed code.
  dp.OnConnectError =
      ([p](const UnicodeString& aText) { p->PostText(mqc_DynPass_ManagerError, u"CONNECT: " + aText, aText, 19); });
  // The worker's exit code goes to Int1 and its debug text to Uni2.
  dp.OnProtocolError = ([p](int32_t aExitCode, const UnicodeString& aText, const UnicodeString& aDebug) {
    p->PostText(mqc_DynPass_ManagerError, u"PROTOCOL: " + aText, aDebug, aExitCode);
  });
  // A request that failed on the way (the service's read time-out, a closed
  // connection): the worker would send it again and again, each time asking
  // the service anew. The owner hears of it as of any failed request, and the
  // manager ends the request there.
  dp.OnError = ([p](const UnicodeString& aText) {
    // Bool1 true tells Handle_DynPassManagerError to call StopWork on the worker before
    // DynPassFailed.
    auto r = NewManagerQueueRecord(mqc_DynPass_ManagerError);
    r->mqr_Int1 = QEV_DYNPASS_EXIT_NO_ANSWER;
    r->mqr_Uni1 = u"PROTOCOL: " + aText;
    r->mqr_Uni2 = aText;
    r->mqr_Bool1 = true;
    p->Post(std::move(r));
  });
  dp.OnInvalidStaticPassword =
      ([p](const UnicodeString& aText) { p->PostText(mqc_DynPass_InvalidStaticPassword, aText); });
  dp.OnGotDynamicPassword = ([p](const UnicodeString& aText) { p->PostText(mqc_DynPass_GotDynamicPassword, aText); });
  // Both password requests use the same command; Bool1 false marks the dynamic one.
  dp.OnRequestDynamicPass = ([p](const UnicodeString& aText) {
    auto r = NewManagerQueueRecord(mqc_DynPass_PasswordRequested);
    r->mqr_Uni1 = aText;
    r->mqr_Bool1 = false;
    p->Post(std::move(r));
  });
  // Bool1 true marks the static-password request.
  dp.OnStaticPasswordRequested = ([p](const UnicodeString& aText) {
    auto r = NewManagerQueueRecord(mqc_DynPass_PasswordRequested);
    r->mqr_Uni1 = aText;
    r->mqr_Bool1 = true;
    p->Post(std::move(r));
  });
  dp.OnStaticPasswordOK = ([p] { p->PostCode(mqc_DynPass_StaticPasswordOK); });

  // Protocol.
  TQEVProtocol& pr = *f_Proto;
  // The reports that end or complete a session are raised in the protocol's
  // thread, which alone begins sessions: the number read there is that of
  // the session the report belongs to.
  const TQEVProtocol* proto = &pr;
  // Copied at bind time; later changes to the system parameter do not reach the protocol.
  pr.LogCache = f_CL.System->sys_LogCache;
  // Protocol errors and warnings become log lines only; the reports that end a session are posted
  // as commands below.
  pr.OnError = [p](const UnicodeString& aText) { p->PostLog(u"ERROR: PROTO: " + aText); };
  pr.OnWarning = [p](const UnicodeString& aText) { p->PostLog(u"WARNING: PROTO: " + aText); };
  // The handler ignores and does not change the third argument.
  pr.OnCacheSet = [p](int32_t aIndex, const TQEVClientRec& aRec, UnicodeString&) {
    p->PostLog(u"PROTO: got cache element [" + IntToUnicodeStr(aIndex) + u"]: " + p->ClientText(aRec));
  };
  pr.OnCacheSpeaker = [p](int32_t aIndex, const TQEVClientRec& aRec) {
    p->PostLog(u"PROTO: speaker is cache element [" + IntToUnicodeStr(aIndex) + u"]: " + p->ClientText(aRec));
  };
  pr.OnCacheMessenger = [p](int32_t aIndex, const TQEVClientRec& aRec) {
    p->PostLog(u"PROTO: messenger is cache element [" + IntToUnicodeStr(aIndex) + u"]: " + p->ClientText(aRec));
  };
  pr.OnSpeakerInfo = [p](const TQEVClientRec& aRec) { p->PostLog(u"PROTO: speaker: " + p->ClientText(aRec)); };
  pr.OnMessengerInfo = [p](const TQEVClientRec& aRec) { p->PostLog(u"PROTO: messenger: " + p->ClientText(aRec)); };
  pr.OnProxyConnecting = [p](TQEVProxyType aType, const UnicodeString& aAddress, int32_t aPort) {
    p->PostText(mqc_ProtoOut_ProxyConnecting, aAddress, {}, aType, aPort);
  };
  pr.OnProxyConnected = [p] { p->PostCode(mqc_ProtoOut_ProxyConnected); };
  // Reads the session number at the moment the event fires, through a pointer to the protocol
  // object.
  pr.OnProxyConnectError = [p, proto](TQEVProxyType aType, const UnicodeString& aText) {
    p->PostSession(mqc_ProtoOut_ProxyConnectError, proto->SessionNumber(), aText, {}, aType);
  };
  pr.OnConnecting = [p](const UnicodeString& aAddress, int32_t aPort) {
    p->PostText(mqc_ProtoOut_ServerConnecting, aAddress, {}, aPort);
  };
  pr.OnConnected = [p] { p->PostCode(mqc_ProtoOut_ServerConnected); };
  pr.ProtoOnConnectError = [p, proto](const UnicodeString& aText) {
    p->PostSession(mqc_ProtoOut_ServerConnectError, proto->SessionNumber(), aText);
  };
  pr.OnProtocolError = [p, proto](int32_t aExitCode, const UnicodeString& aText, const UnicodeString& aDebug) {
    p->PostSession(mqc_ProtoOut_ProtocolError, proto->SessionNumber(), aText, aDebug, aExitCode);
  };
  pr.OnProtocolAnswerWrong = [p, proto](const UnicodeString& aWrongPassword, const UnicodeString& aMessage) {
    p->PostSession(mqc_ProtoOut_AnswerWrong, proto->SessionNumber(), aWrongPassword, aMessage);
  };
  pr.OnProtocolAnswerBlock = [p, proto](const UnicodeString& aText) {
    p->PostSession(mqc_ProtoOut_AnswerBlock, proto->SessionNumber(), {}, aText);
  };
  pr.OnProtocolAnswerError = [p, proto](const UnicodeString& aText) {
    p->PostSession(mqc_ProtoOut_AnswerError, proto->SessionNumber(), {}, aText);
  };
  pr.OnProtocolAnswerDupl = [p, proto](const UnicodeString& aText) {
    p->PostSession(mqc_ProtoOut_AnswerDupl, proto->SessionNumber(), {}, aText);
  };
  // Each of these three carries only its command and the session number.
  pr.OnPeerDisconnected = [p, proto] { p->PostSession(mqc_ProtoOut_PeerDisconnected, proto->SessionNumber()); };
  pr.OnDisconnecting = [p, proto] { p->PostSession(mqc_ProtoOut_Disconnecting, proto->SessionNumber()); };
  pr.OnDisconnected = [p, proto] { p->PostSession(mqc_ProtoOut_Disconnected, proto->SessionNumber()); };
  pr.OnHandshaking = [p](int32_t aClientVersion, const UnicodeString& aLoginLine) {
    p->PostText(mqc_ProtoOut_Handshaking, aLoginLine, {}, aClientVersion);
  };
  pr.OnHandshaked = [p](int32_t aLastClientVersion, int32_t aServerVersion, const UnicodeString& aAnswer) {
    p->PostText(mqc_ProtoOut_Handshaked, aAnswer, {}, aLastClientVersion, aServerVersion);
  };
  pr.OnLoggingIn1 = [p] { p->PostCode(mqc_ProtoOut_LoggingIn1); };
  // The privilege goes to Int1.
  pr.OnLoggedIn1 = [p](TQEVClientPrivilege aPrivilege) { p->PostInt(mqc_ProtoOut_LoggedIn1, aPrivilege); };
  pr.OnLogin2 = [p] { p->PostCode(mqc_ProtoOut_LoggingIn2); };
  pr.OnLogged2 = [p] { p->PostCode(mqc_ProtoOut_LoggedIn2); };
  pr.OnLogin3 = [p] { p->PostCode(mqc_ProtoOut_LoggingIn3); };
  pr.OnLogged3 = [p] { p->PostCode(mqc_ProtoOut_LoggedIn3); };
  pr.OnProtocolInitiated = [p, proto] {
    p->PostSession(mqc_ProtoOut_QEVProtocolInitiated, proto->SessionNumber());
  };
  pr.OnNetChanged = [p] { p->PostCode(mqc_ProtoOut_NetChanged); };
  // The marker byte is widened into Int1.
  pr.OnUnknownMarker = [p](uint8_t aMarker) { p->PostInt(mqc_ProtoOut_UnknownMarker, aMarker); };
  // The clients array and the receive start, data and stop events all post mqc_ProtoOut_RxQueue,
  // so the manager receives the same command for each of them.
  pr.OnClientsArray = [p] { p->PostCode(mqc_ProtoOut_RxQueue); };
  // A factory: each call returns a handler bound to one command, which posts the tick as Int1.
  auto tickEvent = [p](TQEVCLIManagerQueueCommand aCmd) {
    return [p, aCmd](TTuqTick32 aTick) { p->PostInt(aCmd, static_cast<int32_t>(aTick)); };
  };
  pr.OnBlocksArray = tickEvent(mqc_ProtoOut_BlocksArray);
  pr.OnMutesArray = tickEvent(mqc_ProtoOut_MutesArray);
  pr.OnAdminsArray = tickEvent(mqc_ProtoOut_AdminsArray);
  pr.OnRightsArray = tickEvent(mqc_ProtoOut_RightsArray);
  pr.OnModesArray = tickEvent(mqc_ProtoOut_ModesArray);
  pr.OnNoticesArray = tickEvent(mqc_ProtoOut_NoticesArray);
  pr.OnNetworksArray = tickEvent(mqc_ProtoOut_NetworksArray);
  pr.OnKeepalive = [p] { p->PostCode(mqc_ProtoOut_KeepAlive); };
  pr.OnRxStart = [p] { p->PostCode(mqc_ProtoOut_RxQueue); };
  pr.OnRxData = [p] { p->PostCode(mqc_ProtoOut_RxQueue); };
  pr.OnRxStop = [p] { p->PostCode(mqc_ProtoOut_RxQueue); };
  pr.OnRxSkipTime = [p](int32_t aTicks) { p->PostInt(mqc_ProtoOut_RxSkipTime, aTicks); };
  pr.OnTxApproved = [p] { p->PostCode(mqc_ProtoOut_TxApproved); };
  pr.OnTxRejected = [p] { p->PostCode(mqc_ProtoOut_TxRejected); };
  pr.OnTxNotApproved = [p] { p->PostCode(mqc_ProtoOut_TxNotApproved); };
  pr.OnTxAbortedByServer = [p] { p->PostCode(mqc_ProtoOut_TxAbortedByServer); };
  pr.OnTxDataWritten = [p] { p->PostCode(mqc_ProtoOut_TxDataWritten); };
  pr.OnTxSentFullFrame = [p] { p->PostCode(mqc_ProtoOut_TxSentFullFrame); };
  pr.OnTxDataEnded = [p] { p->PostCode(mqc_ProtoOut_TxDataEnded); };
  pr.OnMessageFromServer = [p] { p->PostCode(mqc_ProtoOut_MessageFromServer); };
  pr.OnServerTimeout = [p, proto] { p->PostSession(mqc_ProtoOut_ServerTimedout, proto->SessionNumber()); };
  pr.OnBufferPoolUnderflow = [p] { p->PostCode(mqc_ProtoOut_BufferPoolUnderflow); };
  // The message moves into a TQEVQueueMessage owned by the record's Obj1.
  pr.OnChannelMessageBack = [p](std::unique_ptr<TQEVMessage> aMessage) {
    auto r = NewManagerQueueRecord(mqc_BackMessageFromChannelToGUI);
    r->mqr_Obj1 = std::make_unique<TQEVQueueMessage>(std::move(aMessage));
    p->Post(std::move(r));
  };

  // Signaler: its events fire in whichever thread drives the lines.
  f_Signaler->OnDeviceInfo = [p](const UnicodeString& aText) { p->PostLog(u"RADIO: " + aText); };
  f_Signaler->OnDeviceError = [p](const UnicodeString& aText) { p->PostLog(u"ERROR: RADIO: " + aText); };
  // No handler is bound for this event.
  f_Signaler->OnSetSavedSignal = nullptr;

  // Main-server checker.
  f_Checker->OnServerIsActive =
      ([p](TQEVCheckedServerType aType) { p->PostInt(mqc_Checker_ServerOnline, static_cast<int32_t>(aType)); });
  // The record carries the server type in Int1, the address in Uni1, the port in Int2, the result
  // in Bool1 and the debug text in Uni2.
  f_Checker->OnServerVerify = ([p](TQEVCheckedServerType aType, const UnicodeString& aAddress, int32_t aPort,
                                   bool aResult, const UnicodeString& aDebug) {
    auto r = NewManagerQueueRecord(mqc_Checker_Verify);
    r->mqr_Int1 = static_cast<int32_t>(aType);
    r->mqr_Uni1 = aAddress;
    r->mqr_Int2 = aPort;
    r->mqr_Bool1 = aResult;
    r->mqr_Uni2 = aDebug;
    p->Post(std::move(r));
  });
  f_Checker->OnError = ([p](const UnicodeString& aText) { p->PostLog(u"ERROR: CHECKER: " + aText); });
  f_Checker->OnInfo = ([p](const UnicodeString& aText) { p->PostLog(u"CHECKER: " + aText); });

  // Sound reader.
  TQEVSoundReader& rd = *f_SoundReader;
  // Reader errors go to the manager as a command, not as a log line.
  rd.OnError = [p](const UnicodeString& aText) { p->PostText(mqc_Reader_Error, aText); };
  rd.OnServiceSound = [p](TQEVServiceSound aSound) {
    p->PostInt(mqc_Reader_ServiceSound, static_cast<int32_t>(aSound));
  };
  rd.OnFile = [p] { p->PostCode(mqc_Reader_File); };
  rd.OnData = [p] { p->PostCode(mqc_Reader_Data); };
  rd.OnEOF = [p] { p->PostCode(mqc_Reader_Eof); };
  rd.OnDebug = [p](const UnicodeString& aText) { p->PostLog(u"DEBUG: READER: " + aText); };

  // Recorder.
  f_Writer->OnError = [p](const UnicodeString& aText) { p->PostLog(u"ERROR: RECORDER: " + aText); };
  f_Writer->OnRecorded = [p](const UnicodeString& aText) { p->PostLog(u"RECORDER: file is written: " + aText); };
  f_Writer->OnExec = [p](const UnicodeString& aText) {
    // A disabled LogExec drops the line before it costs a FIFO slot.
    if (p->LogExec) p->PostLog(u"EXEC: " + aText);
  };

  // The connect and roger sound objects are optional; a handler is bound only to an object that
  // exists.
  if (f_ConnectSounds)
    f_ConnectSounds->OnError = [p](const UnicodeString& aText) { p->PostLog(u"ERROR: CONNECT SOUND: " + aText); };
  if (f_RogerSounds)
    f_RogerSounds->OnError = [p](const UnicodeString& aText) { p->PostLog(u"ERROR: ROGER SOUND: " + aText); };
}

// Overflow and underflow act on the reader directly from the audio thread through WithReader.
// Every other audio event becomes a record or a log line.
void TQEVManager::BindAudioEvents(TQEVAudioPA& aAudio) {
  const std::shared_ptr<TPostTarget> p = f_Post;
  TQEVAudioPAEvents& ev = aAudio;
  // The warnings are bound to ReaderPause and ReaderContinue: an overflow warning pauses the
  // reader and an underflow warning lets it continue.
  ev.OnWarnOverflow = [p] { p->WithReader(&TQEVSoundReader::ReaderPause); };
  ev.OnWarnUnderflow = [p] { p->WithReader(&TQEVSoundReader::ReaderContinue); };
  ev.OnPlayedBlocks = [p](int32_t aCount) { p->PostInt(mqc_Audio_PlayedBlocks, aCount); };
  // The flags go to Int1 and the mode to Int2, as with OnCaptMax.
  ev.OnPlayMax = [p](int32_t aFlags, TQEVAudioMode aMode) { p->PostInt(mqc_Audio_PlayMax, aFlags, aMode); };
  ev.OnCaptMax = [p](int32_t aFlags, TQEVAudioMode aMode) { p->PostInt(mqc_Audio_CaptMax, aFlags, aMode); };
  // The bool argument is ignored and Int1 is always 0.
  ev.OnStreamStarted = [p](bool, TQEVAudioMode aMode) { p->PostInt(mqc_Audio_StreamStarted, 0, aMode); };
  ev.OnStreamStopped = [p](TQEVAudioMode aMode) { p->PostInt(mqc_Audio_StreamStopped, 0, aMode); };
  ev.OnBufferPoolUnderflow = [p] { p->PostCode(mqc_Audio_PoolUnderflow); };
  // Filtered in the audio thread, so skipped blocks that are not logged put nothing on the queue.
  ev.OnSkippedBlocksPlay = [p] {
    if (p->LogSkippedBlocks) p->PostCode(mqc_Audio_SkippedBlocksPlay);
  };
  // The character's code unit goes to Int1.
  ev.OnDtmfTone = [p](char16_t aChar) { p->PostInt(mqc_Audio_DtmfChar, aChar); };
  ev.OnReinitAudioLibrary = [p] { p->PostCode(mqc_Audio_ReinitAudioLibrary); };
  ev.OnAudioAlive = [p] { p->PostCode(mqc_Audio_Alive); };
  // LogAudioErrors filters only errors; warnings, info and debug lines are always posted.
  ev.OnError = [p](const UnicodeString& aText) {
    if (p->LogAudioErrors) p->PostLog(u"ERROR: AUDIO: " + aText);
  };
  ev.OnWarning = [p](const UnicodeString& aText) { p->PostLog(u"WARNING: AUDIO: " + aText); };
  ev.OnInfo = [p](const UnicodeString& aText) { p->PostLog(u"AUDIO: " + aText); };
  ev.OnDebug = [p](const UnicodeString& aText) { p->PostLog(u"DEBUG: AUDIO: " + aText); };
  // Only the engine's destructor calls this, in the thread that frees the manager.
  ev.OnDead = [this] {
    if (OnAudioDead) OnAudioDead();
  };
}

// Log lines for the listener's events, plus accept handlers for the command and amplitude ports.
void TQEVManager::BindListenerEvents() {
  const std::shared_ptr<TPostTarget> p = f_Post;
  TQEVCLIListenerSNPS& l = *f_Listener;
  // Builds "name: " followed by JoinHostPort of the address and port. A binding with an empty name
  // gives the host and port alone.
  auto where = [](const TListenerBinding& aBinding) {
    std::string s;
    if (!aBinding.f_BindingName.empty()) s = aBinding.f_BindingName + ": ";
    return Utf8StrToUnicodeStr(s + JoinHostPort(aBinding.f_Address, aBinding.f_Port));
  };
  // The listener thread argument is ignored by every handler here.
  l.OnError = [p](TSocketListenerThread*, const std::string& aText) {
    p->PostLog(u"ERROR: Listener: " + Utf8StrToUnicodeStr(aText));
  };
  l.OnListenerInfo = [p](TSocketListenerThread*, const std::string& aText) {
    p->PostLog(u"Listener: " + Utf8StrToUnicodeStr(aText));
  };
  l.OnStartListeningBinding = [p, where](TSocketListenerThread*, TListenerBinding* aBinding) {
    p->PostLog(u"Start listening: " + where(*aBinding));
  };
  l.OnStopListeningBinding = [p, where](TSocketListenerThread*, TListenerBinding* aBinding) {
    p->PostLog(u"Stop listening: " + where(*aBinding));
  };
  l.OnBindingError = [p, where](TSocketListenerThread*, TListenerBinding* aBinding, const std::exception& aError) {
    p->PostLog(u"ERROR: Listen binding: " + where(*aBinding) + u": " + Utf8StrToUnicodeStr(aError.what()));
  };
  // The record owns the accepted socket at once, so a socket that cannot be
  // handed on is closed with it.
  auto accept = [p](TQEVCLIManagerQueueCommand aCmd) {
    // Only the socket is kept; the address and port arguments are ignored. The record takes the
    // socket before Terminating is checked, so a socket accepted during shutdown is never posted.
    return [p, aCmd](TSocket aSocket, const std::string&, int, const std::string&, int, const std::string&) {
      auto r = NewManagerQueueRecord(aCmd);
      r->mqr_Sock1 = aSocket;
      if (!p->Terminating) p->Post(std::move(r));
    };
  };
  const TQEVCommandChannelParams& ch = *f_CL.cln_Channel;
  // Each port is added only when its channel is enabled, and each one gets its own command for the
  // records it posts.
  if (ch.cfg_CmdEnabled)
    l.AddPortForLocalhost("Command", ch.cfg_CmdPort, ch.cfg_CmdIPVersion, accept(mqc_AcceptPeerCommand));
  if (ch.cfg_AmpEnabled)
    l.AddPortForLocalhost("Amplitude", ch.cfg_AmpPort, ch.cfg_CmdIPVersion, accept(mqc_AcceptPeerAmplitude));
}

}  // namespace qev
