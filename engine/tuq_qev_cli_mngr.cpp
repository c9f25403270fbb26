// Construction, start, thread body and shutdown of the manager.
#include "engine/tuq_qev_cli_mngr.h"

#include <algorithm>
#include <chrono>

#include "lib/tuq_pool_buffers.h"
#include "audio/tuq_qev_sound_reader.h"
#include "audio/tuq_qev_sound_tables.h"
#include "audio/tuq_qev_sound_writer.h"
#include "lib/tuq_fileutils.h"
#include "lib/tuq_strutils.h"
#include "lib/tuq_waiter2_win.h"
#include "net/tuq_qev_cli_checkmain.h"
#include "net/tuq_qev_clq.h"
#include "net/tuq_qev_conn_mk.h"
#include "net/tuq_qev_dyn_pass.h"
#include "net/tuq_qev_funcs.h"
#include "net/tuq_qev_link_attr.h"
#include "net/tuq_qev_logininfo.h"
#include "net/tuq_qev_qflat.h"
#include "net/tuq_qev_utils.h"

namespace qev {

namespace {

constexpr uint32_t kPoolBlockSize = 1281;
constexpr uint32_t kPoolBlockCount = 750;
constexpr int32_t kLogFifoBlock = 16;
constexpr int32_t kClientListBlock = 16;
constexpr int32_t kFlatCapacity = 1500;
constexpr int32_t kTxFifoBlock = 250;
constexpr int kWaiterCapacity = 4;
// How long shutdown waits for one worker to report that it stopped before it
// goes on without it (a worker that hangs must not hang the client).
constexpr uint32_t kStopWaitMs = 5000;
constexpr uint32_t kStartPolls = 500;
constexpr uint32_t kStartPollMs = 10;

}  // namespace

TQEVManager::TQEVManager(int32_t aMngrFlags, const TQEVConfigLinker* pConfigLinker,
                         const UnicodeString& aConfigFileFullName,
                         const TQEVEventBeforeStartThread& aOnBeforeStartThread,
                         const UnicodeString& aNoSoundIdListFileName, const TStderrCatchTarget& aCatchStderr,
                         std::shared_ptr<const TCharsetList> aCharsetsList, TQEVOwnerDispatcher& aOwnerDispatcher)
    : f_MngrFlags(aMngrFlags),
      f_MConfigFileName(aConfigFileFullName),
      e_CharsetsCodeList(std::move(aCharsetsList)),
      e_Owner(aOwnerDispatcher) {
  if (aOnBeforeStartThread) aOnBeforeStartThread(*this);
  f_ExeDir = GetExeDirWithBackslash();
  f_DefaultSections = std::make_unique<TQEVSetupData>();
  InitSetupData(*f_DefaultSections);
  TQEVConfigLinker defaults = MakeConfigLinker(*f_DefaultSections, nullptr);
  f_CL = pConfigLinker ? *pConfigLinker : TQEVConfigLinker{};
  // A section the owner left out reads as its defaults.
  if (!f_CL.Audio) f_CL.Audio = defaults.Audio;
  if (!f_CL.Inet) f_CL.Inet = defaults.Inet;
  if (!f_CL.Server) f_CL.Server = defaults.Server;
  if (!f_CL.System) f_CL.System = defaults.System;
  if (!f_CL.Sounds) f_CL.Sounds = defaults.Sounds;
  if (!f_CL.Hours) f_CL.Hours = defaults.Hours;
  if (!f_CL.Informer) f_CL.Informer = defaults.Informer;
  if (!f_CL.cln_Message) f_CL.cln_Message = defaults.cln_Message;
  if (!f_CL.cln_Recorder) f_CL.cln_Recorder = defaults.cln_Recorder;
  if (!f_CL.cln_Channel) f_CL.cln_Channel = defaults.cln_Channel;
  if (!f_CL.Manager) f_CL.Manager = defaults.Manager;
  f_OnReadDynPass_LoginInfo.reset();
  HpfClearState(f_HPF);
  try {
    ReadConfiguration();
    CreateObjects(aNoSoundIdListFileName, aCatchStderr);
    BindWorkerEvents();
    if (f_Listener) BindListenerEvents();
    ResetToDisconnected();
  } catch (...) {
    // No destructor runs for a half-built manager: free what exists in the
    // order that keeps every worker's links valid until it is gone.
    ReleaseObjects();
    throw;
  }
}

namespace {

std::mutex& ConstructionProbeLock() {
  static std::mutex m;
  return m;
}
TQEVManager::TConstructionProbe& ConstructionProbe() {
  static TQEVManager::TConstructionProbe p;
  return p;
}

void ProbeConstructionStep(int aStep) {
  TQEVManager::TConstructionProbe probe;
  {
    std::lock_guard<std::mutex> g(ConstructionProbeLock());
    probe = ConstructionProbe();
  }
  if (probe) probe(aStep);
}

}  // namespace

void TQEVManager::SetConstructionProbeForTests(TConstructionProbe aProbe) {
  std::lock_guard<std::mutex> g(ConstructionProbeLock());
  ConstructionProbe() = std::move(aProbe);
}

void TQEVManager::ReadConfiguration() {
  const TQEVConfigLinker& cl = f_CL;
  f_LocalMuteMode = cl.Startup ? cl.Startup->fsp_LocalMuteMode : flmm_MuteNo;
  const TQEVSystemParameters& sys = *cl.System;
  f_LogPtt = sys.sys_LogPtt;
  f_LogCommands = sys.sys_LogChannelCommands;
  f_LogAudioStreamStartStop = sys.sys_LogAudioStreamStartStop;

  const TSection_Manager& mng = *cl.Manager;
  SetManagerAddress(mng.mng_ManagerAddress);
  f_ManagerPort = mng.mng_ManagerPort;
  f_DynamicPasswordMode = mng.DynPassMode;
  f_DynamicPasswordLatency = mng.DynPassLatency;
  f_DynamicPasswordInterval = static_cast<int32_t>(mng.DynPassInterval);

  SetAudioDeadTimeout(5);
  SetAudioDeadInterval(25);
  SetAudioDeadTimeout(cl.Audio->aud_AudioDeadTimeout);
  SetAudioDeadInterval(cl.Audio->aud_AudioDeadInterval);

  const TQEVServerParametersConn& conn = cl.Server->Conn;
  // Stored as given: the setters' clamps apply only to the owner's changes.
  f_ReconnectMaxCount = static_cast<int32_t>(conn.ReconnectCount);
  f_Reconnect_Interval = static_cast<int32_t>(conn.ReconnectInterval);
  f_MainServerUseProxyFlag = conn.MainServerUseProxyFlag;
  f_BackupServerUseProxyFlag = conn.BackupServerUseProxyFlag;
  f_BackupServerMode = conn.BackupServerMode;
  SetForcedBackupServerAddress(conn.ForcedBackupServerAddress);
  f_ForcedBackupServerPort = conn.ForcedBackupServerPort;
  SetForcedBackupServerNetwork(conn.ForcedBackupServerNetwork);
  f_ForcedBackupServerUseProxyFlag = conn.ForcedBackupServerProxyUseFlag;
  SetInvalid_StaticPasswordScript(conn.ser_InvalidStaticPasswordScript);
  SetInvalidStaticPasswordGuardTime(conn.ser_InvalidStaticPasswordGuardTime);
  SetRxTx_HookScript(cl.Server->Work.spw_RxTxHookScript);
  f_SessionMaxTime = conn.ser_SessionMaxTime;

  // Hour announcements.
  f_Hour_Enabled = false;
  f_Hour_Debug = false;
  f_Hour_LastFactDateTime = 0;
  f_Hour_GuardTime = 120;
  f_Hour_IntervalMinutes = 60;
  f_Hour_IntervalSeconds = 3600;
  f_Hour_TimeRange = TQEVTimeRange{};
  if (const TQEVHoursParameters* hrs = cl.Hours) {
    f_Hour_Enabled = hrs->hrs_Enabled;
    f_Hour_Dir = hrs->HoursDir;
    SetHourInterval(HoursIntervalFromText(hrs->hrs_IntervalStr));
    f_Hour_GuardTime = hrs->GuardTime < 0 ? 120 : std::clamp(hrs->GuardTime, 60, 300);
    f_Hour_Correction = hrs->Correction;
    f_Hour_Debug = hrs->Debug;
    f_Hour_TimeRange = hrs->hrs_TimeRange;
  }

  // Informer.
  f_Infrmr = InformerWorkParamsFromCfg(*cl.Informer);
  f_Infrmr_Last = f_Infrmr_LastSilence = Now();
  f_Infrmr_LastIdx = -1;
  f_Infrmr_LastCRC = 0;
  f_CTCSS_WakeTime = 0;

  // Carrier and radio timing.
  f_CourtesyDelay = 0;
  f_SquelchSettlingTicks = 1;
  f_SkipShortTime = 0;
  f_SkipShortBlocks = 0;
  f_PttEnabled = true;
  f_ResetCosDetectorOnTxRejectEnabled = false;
  f_ResetCosDetectorOnTxRejectDelay = 500;
  SetDtmfCommandTimeout(15);
}

void TQEVManager::CreateObjects(const UnicodeString& aNoSoundIdListFileName,
                                const TStderrCatchTarget& aCatchStderr) {
  const TQEVConfigLinker& cl = f_CL;
  int step = 0;
  const auto probe = [&step] { ProbeConstructionStep(++step); };
  probe();
  f_Queue = std::make_shared<TQEVCLIManagerLanes>();
  probe();
  f_OnInfo_Fifo = std::make_shared<TFifoStringThreadSafeU>(kLogFifoBlock);
  probe();
  f_Wait = std::make_shared<TWaiter2Win>(kWaiterCapacity);
  CreatePostTarget();
  probe();
  f_Pool = std::make_shared<TTuqPoolBuffers>(kPoolBlockSize, kPoolBlockCount);
  probe();
  f_SoundReader = std::make_unique<TQEVSoundReader>(f_Pool, SoundReaderSystemFromCfg(*cl.System), cl.Sounds);
  probe();
  f_CLQ = std::make_shared<TQEVClientListQueue>(kClientListBlock);
  probe();
  f_Flat = std::make_shared<TQEVQueueFlat>(kFlatCapacity, *f_Pool);

  probe();
  f_Attr = std::make_unique<TQEVLinkAttr>();
  const TQEVServerParametersConn& conn = cl.Server->Conn;
  f_Attr->SetProtoListFormat(conn.ser_ProtoListFormat);
  f_Attr->SetProtoSoundAck(conn.ser_ProtoSoundAck);
  f_Attr->SetProtoUnicode(conn.ser_ProtoUnicode);
  f_Attr->Set_attr_ProtoShortFrames(conn.ser_ProtoShortFrames);
  f_Attr->Set_attr_ProtoMessagesFromServer(conn.ser_ProtoMessagesFromServer);
  f_Attr->Set_attr_ProtoSpeakerInfo(conn.ser_ProtoSpeakerInfo);
  f_Attr->Set_attr_ProtoTempMuteBlock(conn.ser_ProtoTempMuteBlock);
  f_Attr->Set_attr_ProtoNetChangeInfo(conn.ser_ProtoNetChangeInfo);
  f_Attr->Set_attr_ProtoMoveClient(conn.ser_ProtoMoveClient);
  f_Attr->SetCharsetsCodeList(e_CharsetsCodeList);

  probe();
  f_Maker = std::make_unique<TQEVConnectionMaker>(*cl.Inet, e_CharsetsCodeList.get());
  probe();
  f_TxAudioBuf = std::make_shared<TTuqPoolFifo>(*f_Pool, kTxFifoBlock);
  f_TxCtrlBuf = std::make_shared<TTuqPoolFifo>(*f_Pool, kTxFifoBlock);
  f_TxProtoBuf = std::make_shared<TTuqPoolFifo>(*f_Pool, kTxFifoBlock);
  // The recorder comes before the protocol, which is handed it.
  probe();
  f_Writer = std::make_unique<TQEVSoundWriter>(SoundWriterParamsFromCfg(*cl.cln_Recorder, *cl.System), f_MConfigFileName);
  probe();
  f_Proto = std::make_unique<TQEVProtocol>(this, f_TxProtoBuf, f_Pool, f_Flat, ProtocolParamsFromCfg(cl), f_Maker.get(),
                                           aNoSoundIdListFileName, f_Attr.get(), f_Writer.get());
  f_PasswordRequestedByOwner = false;
  probe();
  f_DynPass = std::make_unique<TQEVDynamicPassword>(*f_Maker);
  probe();
  f_Signaler = std::make_unique<TQEVSignaler>();
  // No call into a serial port or a flag file can hold the manager.
  f_Signaler->SetLineThreads(true);
  probe();
  f_Checker = std::make_unique<TQEVCheckMain>(CheckServerIntervalFromCfg(cl), *f_Maker);

  const TQEVSoundParameters& snd = *cl.Sounds;
  auto tableName = [&](const UnicodeString& aName) {
    UnicodeString n = aName;
    while (!n.empty() && (n.back() == u'\\' || n.back() == u'/')) n.pop_back();
    return ExpandProgramPath(n);
  };
  probe();
  if (snd.snd_ConnectSoundCfgEnabled)
    f_ConnectSounds = std::make_unique<TQEVConnectSounds>(tableName(snd.ConnectSoundCfgFileName));
  probe();
  if (snd.snd_RogerSoundCfgEnabled)
    f_RogerSounds = std::make_unique<TQEVRogerSounds>(tableName(snd.snd_RogerSoundCfgFileName));

  const TQEVCommandChannelParams& ch = *cl.cln_Channel;
  if (ch.cfg_CmdEnabled || ch.cfg_AmpEnabled) {
    probe();
    f_Listener = std::make_unique<TQEVCLIListenerSNPS>(cl.System->sys_LogListener);
    probe();
    f_ChannelThread = std::make_unique<TQEVCLICommandThread>(*this, ch);
  }

  // Audio processing values from the Audio section, through the setters' clamps.
  probe();
  InitAgcFromCfg(*cl.Audio);
  CaptParams(*cl.Audio);
  PlayParams(*cl.Audio);
  f_Audio_HPF_Working = fchwm_None;

  if (!(f_MngrFlags & MNGR_FLAG_NO_AUDIO)) {
    const int32_t audioFlags = (f_MngrFlags & MNGR_FLAG_AUDIO_FLAG) ? 1 : 0;
    probe();
    f_Audio = std::make_unique<TQEVAudioPA>(audioFlags, aCatchStderr, f_Pool, cl.Audio);
    BindAudioEvents(*f_Audio);
  }
  probe();
}

UnicodeString TQEVManager::ExpandProgramPath(const UnicodeString& aFileName) const {
  if (aFileName.empty()) return aFileName;
  return ExpandPathFromBase(aFileName, f_ExeDir);
}

// ---- start and abort

void TQEVManager::StartQEV() {
  if (f_Started.exchange(true)) return;
  // Every event is bound by now: the workers may fire them from here on.
  f_SoundReader->Start();
  f_Writer->Start();
  f_Proto->Start();
  f_DynPass->Start();
  f_Checker->Start();
  if (f_Audio) f_Audio->Start();
  if (f_ChannelThread) f_ChannelThread->Start();
  if (f_Listener) f_Listener->Start();
  f_Thread = std::thread([this] { Execute(); });
}

void TQEVManager::WaitForAllThreadsAreStarted() {
  auto all = [this] {
    if (!f_MngrThreadIsStarted || f_MngrThreadIsStopped) return false;
    if (f_Audio && (!f_Audio->AudioThreadIsRunning() || f_Audio->AudioThreadIsStopped())) return false;
    if (!f_Checker->CheckerThreadIsStarted() || f_Checker->CheckerThreadIsStopped()) return false;
    if (!f_SoundReader->ReaderThreadIsRunning() || f_SoundReader->ReaderThreadIsStopped()) return false;
    if (!f_DynPass->DynPassThreadIsRunnig() || f_DynPass->DynPassThreadIsStopped()) return false;
    if (!f_Proto->ProtoThreadIsRunning() || f_Proto->ProtoThreadIsStopped()) return false;
    if (!f_Writer->WriterThreadIsRunning() || f_Writer->WriterThreadIsStopped()) return false;
    return true;
  };
  // An abort that came first (before the start, or while the workers start)
  // ends the wait at once: the threads it stops never all report.
  const auto startedOrAborted = [this, &all] { return f_Terminated.load() || all(); };
  if (!e_Owner.WaitServing(startedOrAborted, kStartPolls * kStartPollMs) || !all())
    throw EQEVManagerException(f_Terminated.load() ? "Threads are not started: the engine is stopping"
                                                   : "Threads are not started in time");
}

void TQEVManager::SignalToAbort(const UnicodeString& aAbortCause) {
  {
    std::lock_guard<std::mutex> g(f_TextLock);
    if (f_AbortCause.empty()) f_AbortCause = aAbortCause;
  }
  const bool again = f_Terminated.exchange(true);
  // The stop waits for no sound engine that does not answer: not for one
  // already known not to, and for none once the stop is asked again (the
  // operator will not wait). The radio's lines are dropped before the
  // engine is waited for, so giving it up never leaves PTT keyed.
  if (f_Audio && (again || f_Audio->Dead() || f_Audio->NotAnswering() || f_AudioLost.load())) f_Audio->GiveUp();
  if (again) f_LinesGiveUp = true;
  if (!again) {
    f_Wait->SetInterrupt();
    // The owner may be waiting for the start, which the abort ends.
    e_Owner.Wake();
  }
}

UnicodeString TQEVManager::AbortCause() const {
  std::lock_guard<std::mutex> g(f_TextLock);
  return f_AbortCause;
}

UnicodeString TQEVManager::FatalExceptionMessage() const {
  std::lock_guard<std::mutex> g(f_TextLock);
  return f_FatalException;
}

void TQEVManager::FatalAbort() {
  if (!f_Terminated.exchange(true)) f_Wait->SetInterrupt();
  WaitForThreadEnd(WAITER_INFINITE);
}

bool TQEVManager::WaitForThreadEnd(uint32_t aTimeoutMs) {
  if (!f_Started) return true;
  if (!e_Owner.WaitServing([this] { return f_ThreadEnded.load(); }, aTimeoutMs)) return false;
  if (f_Thread.joinable()) f_Thread.join();
  return true;
}

// ---- seams

void TQEVManager::SetTickSourceForTests(TTickFunc aTicks) {
  std::lock_guard<std::mutex> g(f_SeamLock);
  f_HasTicks = static_cast<bool>(aTicks);
  f_Ticks = std::move(aTicks);
}

void TQEVManager::SetClockForTests(TClockFunc aClock) {
  std::lock_guard<std::mutex> g(f_SeamLock);
  f_HasClock = static_cast<bool>(aClock);
  f_Clock = std::move(aClock);
}

void TQEVManager::WakeUp() {
  f_Wait->SetInterrupt();
}

TTuqTick32 TQEVManager::Now() const {
  if (f_HasTicks) {
    std::lock_guard<std::mutex> g(f_SeamLock);
    if (f_Ticks) return f_Ticks();
  }
  return GetTickCount32();
}

TDateTime TQEVManager::LocalNow() const {
  if (f_HasClock) {
    std::lock_guard<std::mutex> g(f_SeamLock);
    if (f_Clock) return f_Clock();
  }
  return NowLocalDateTime();
}

// ---- thread body

void TQEVManager::Execute() {
  f_MngrThreadIsStarted = true;
  std::string fatal;
  try {
    MainLoop();
  } catch (const std::exception& e) {
    fatal = e.what();
  } catch (...) {
    fatal = "unknown exception";
  }
  if (!fatal.empty()) {
    {
      std::lock_guard<std::mutex> g(f_TextLock);
      f_FatalException = Utf8StrToUnicodeStr(fatal);
    }
    // Whatever ended the loop, no worker is left running.
    if (!f_AfterLoopRan) {
      try {
        AfterLoop();
      } catch (...) {
      }
    }
  }
  f_MngrThreadIsStopped = true;
  f_MngrThreadIsStarted = false;
  DeliverThreadTerminated();
  TQEVOwnerDispatcher& owner = e_Owner;
  f_ThreadEnded = true;
  owner.Wake();
}

void TQEVManager::Drain() {
  // Neither a failing record nor an owner that no longer serves may cut the
  // stop short.
  try {
    if (f_Queue->Count() > 0) ProcessQueue();
  } catch (...) {
  }
  try {
    if (f_OnInfo_Fifo->Count() > 0) DeliverInfo();
  } catch (...) {
    f_OnInfo_Fifo->Clear();
  }
  f_Wait->WaitFor(10);
}

void TQEVManager::DrainUntil(const std::function<bool()>& aDone) {
  const TTuqTick32 start = GetTickCount32();
  while (!aDone() && TickDiff(start, GetTickCount32()) < kStopWaitMs) Drain();
}

void TQEVManager::StopAllThreads() {
  // Each step stands alone: a failing step never keeps the next from running.
  // A worker counts as stopped once its thread has ended and was joined.
  auto step = [this](const std::function<void()>& aStep) {
    try {
      aStep();
    } catch (...) {
    }
  };
  step([&] {
    if (!f_Listener) return;
    f_Listener->StopListen();
    DrainUntil([this] { return !f_Listener->Listening(); });
    f_Listener->RequestStop();
    DrainUntil([&] { return f_Listener->Join(0); });
    Drain();
  });
  step([this] {
    f_Proto->ForceDisconnect();
    f_Proto->ForceAbortThread();
    DrainUntil([this] { return f_Proto->Join(0); });
    Drain();
  });
  step([&] {
    if (!f_ChannelThread) return;
    f_ChannelThread->ForceAbortThread();
    DrainUntil([&] { return f_ChannelThread->Join(0); });
    f_ChannelThread.reset();
    Drain();
  });
  step([this] {
    DetachPostReader();
    f_SoundReader->SoundReader_ForceAbortThread();
    DrainUntil([this] { return f_SoundReader->Join(0); });
    Drain();
  });
  step([this] {
    if (!f_Audio) return;
    f_Audio->ForceAbortThread();
    // A dead or given-up engine is not waited for; its destructor leaves it
    // behind. One that does not end in the bounded wait is given up, so
    // that its destructor does not wait for it again.
    DrainUntil([this] { return f_Audio->Dead() || f_Audio->GivenUp() || f_Audio->Join(0); });
    if (!f_Audio->Join(0)) f_Audio->GiveUp();
    Drain();
  });
  step([this] {
    f_Writer->ForceAbortThread();
    DrainUntil([this] { return f_Writer->Join(0); });
    Drain();
  });
  step([this] {
    f_DynPass->ForceAbortThread();
    DrainUntil([this] { return f_DynPass->Join(0); });
    Drain();
  });
  step([this] {
    f_Checker->ForceAbortThread();
    DrainUntil([this] { return f_Checker->Join(0); });
  });
  step([this] { f_Flat->Clear(); });
}

TQEVManager::~TQEVManager() {
  try {
    if (f_Started) {
      // The owner must have waited for the end; a manager freed while it
      // runs is stopped first rather than left running on freed memory.
      SignalToAbort();
      WaitForThreadEnd(WAITER_INFINITE);
    }
  } catch (...) {
  }
  ReleaseObjects();
}

void TQEVManager::ReleaseObjects() noexcept {
  try {
    if (f_Signaler) {
      std::lock_guard<std::recursive_mutex> g(f_SignalerLock);
      f_Signaler->DownAll(Now());
    }
  } catch (...) {
  }
  // Freed in this order; each worker's own destructor joins its thread.
  if (f_Queue) f_Queue->Clear();
  f_ChannelThread.reset();
  f_Listener.reset();
  f_RogerSounds.reset();
  f_ConnectSounds.reset();
  {
    std::lock_guard<std::mutex> g(f_DtmfLock);
    f_DtmfCommands.clear();
  }
  f_DtmfDeffered = false;
  // The protocol closes the recorder's file as it goes: it goes first.
  f_Proto.reset();
  f_Writer.reset();
  f_DynPass.reset();
  f_Checker.reset();
  try {
    if (f_Signaler) {
      std::lock_guard<std::recursive_mutex> g(f_SignalerLock);
      f_Signaler->UnregisterAll();
    }
  } catch (...) {
  }
  f_SoundReader.reset();
  f_Audio.reset();  // a hung engine calls OnAudioDead here
  f_TxCtrlBuf.reset();
  f_TxAudioBuf.reset();
  f_TxProtoBuf.reset();
  f_Signaler.reset();
  f_Maker.reset();
  f_Attr.reset();
  f_Flat.reset();
  f_CLQ.reset();
  f_LastQCmd = TQEVQueueFlatCmd{};  // may hold a pool block
  f_Pool.reset();
  HpfFree(f_HPF);
}

}  // namespace qev
