// What the manager's tests share: the configuration a manager is built from,
// a console owner dispatcher run by the test thread, and a peer that reaches
// the manager's private steps.
#pragma once

#include <dirent.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/tuq_qev_sound_reader.h"
#include "engine/tuq_qev_cli_mngr.h"
#include "lib/tuq_codepages.h"
#include "lib/tuq_pool_buffers.h"
#include "lib/tuq_waiter2_win.h"
#include "net/tuq_qev_cli_checkmain.h"
#include "net/tuq_qev_cli_mngr_queue.h"
#include "net/tuq_qev_dyn_pass.h"
#include "net/tuq_qev_link_attr.h"
#include "net/tuq_qev_qflat.h"

namespace qev {

struct TQEVManagerTestPeer {
  static bool ProcessQueue(TQEVManager& m) { return m.ProcessQueue(); }
  static void Post(TQEVManager& m, TQEVCLIManagerQueueRecordPtr r) { m.Post(std::move(r)); }
  static TQEVCLIManagerLanes& Queue(TQEVManager& m) { return *m.f_Queue; }
  static std::shared_ptr<TTuqPoolBuffers> Pool(TQEVManager& m) { return m.f_Pool; }
  static void SetState(TQEVManager& m, TQEVManagerState s) { m.SetState(s); }
  static void TakeOwnerSettings(TQEVManager& m) { m.TakeOwnerSettings(); }
  static const TQEVAGCParamsWork& CaptAGC(TQEVManager& m) { return m.f_Audio_CaptAGC; }
  static const TQEVAGCParamsWork& PlayAGC(TQEVManager& m) { return m.f_Audio_PlayAGC; }
  static TQEVAudioPA* Audio(TQEVManager& m) { return m.f_Audio.get(); }
  static bool& ReconnectPause(TQEVManager& m) { return m.f_ReconnectPause; }
  static void DeliverServerAnswerWrong(TQEVManager& m, const UnicodeString& aPassword) {
    m.DeliverServerAnswerWrong(dpc_DynEMailOnly, aPassword, u"bad");
  }
  static void DeliverManagerWrongStaticPassword(TQEVManager& m, const UnicodeString& aPassword) {
    m.DeliverManagerWrongStaticPassword(aPassword);
  }
  static TTuqTick32 IterTick(TQEVManager& m) { return m.f_IterTick; }
  static void WaitAfterPass(TQEVManager& m) { m.WaitAfterPass(); }
  static bool WaitTimedOut(TQEVManager& m) { return m.f_WaitTimedOut; }

  // Transmit and receive paths.
  static TQEVQueueFlat& Flat(TQEVManager& m) { return *m.f_Flat; }
  static TTuqPoolFifo& TxProtoBuf(TQEVManager& m) { return *m.f_TxProtoBuf; }
  static void DrainFlatQueue(TQEVManager& m) { m.DrainFlatQueue(); }
  static void PumpToProtocol(TQEVManager& m) { m.PumpToProtocol(); }
  static int32_t LastLevel(TQEVManager& m) { return m.f_LastLevel; }
  static void ProcessPlaybackBlock(TQEVManager& m, int16_t* aSamples) { m.ProcessPlaybackBlock(aSamples); }
  static bool MutingDecision(TQEVManager& m) { return m.MutingDecision(); }
  static void SetLocalMuteField(TQEVManager& m, TQEVLocalMuteMode v) { m.f_LocalMuteMode = v; }
  static bool PttLineStatus(TQEVManager& m) { return m.f_PttLineStatus; }

  // Connection control, timed sounds and DTMF commands.
  static TQEVProtocol& Proto(TQEVManager& m) { return *m.f_Proto; }
  static TQEVCheckMain& Checker(TQEVManager& m) { return *m.f_Checker; }
  static TQEVDynamicPassword& DynPass(TQEVManager& m) { return *m.f_DynPass; }
  static TQEVSoundReader& Reader(TQEVManager& m) { return *m.f_SoundReader; }
  static int32_t& ReconnectCounter(TQEVManager& m) { return m.f_ReconnectCounter; }
  static TQEVPasswordCycle& PasswordCycle(TQEVManager& m) { return m.f_PasswordCycle; }
  static void SetWorkModeField(TQEVManager& m, bool v) { m.f_WorkMode = v; }
  static void SetIterTick(TQEVManager& m, TTuqTick32 t) { m.f_IterTick = t; }
  static void ChooseServer(TQEVManager& m) { m.ChooseServer(); }
  static void DoConnect(TQEVManager& m) { m.DoConnect(); }
  static TQEVSoundMode& SoundMode(TQEVManager& m) { return m.f_Sound_Mode; }
  static void HourScheduler(TQEVManager& m) { m.HourScheduler(); }
  static void ComputeHourInterval(TQEVManager& m) { m.ComputeHourInterval(); }
  static void PlayInformer(TQEVManager& m) { m.PlayInformer(); }
  static TQEVCLIDtmfCommands ParseDtmf(const UnicodeString& t, const UnicodeString& dir,
                                       std::vector<UnicodeString>* skipped) {
    return TQEVManager::ParseDtmfCommandsText(t, dir, skipped);
  }
  static bool DtmfDeferred(TQEVManager& m) { return m.f_DtmfDeffered; }
  static UnicodeString LinkNetworkName(TQEVManager& m) { return m.f_Attr->attr_NetworkName(); }
  static void RunDeferredDtmfCommand(TQEVManager& m) { m.RunDeferredDtmfCommand(); }
  static TTuqTick32 ReconnectPauseInterval(TQEVManager& m) {
    return static_cast<TTuqTick32>(m.f_Reconnect_WorkPauseInterval);
  }
  // The main loop's steps in the caller's thread (the thread not started).
  static void BeforeFirstPass(TQEVManager& m) { m.BeforeFirstPass(); }
  static void Pass(TQEVManager& m) { m.Pass(); }
  static uint32_t ProtoSessionAsked(TQEVManager& m) { return m.f_ProtoSessionAsked; }
  static TTuqTick32 LoginDeadlineTicks(TQEVManager& m) { return m.LoginDeadlineTicks(); }
  static void StartDynamicPassword(TQEVManager& m) { m.StartDynamicPassword(); }
  static TTuqTick32 DynPassDeadlineTicks(TQEVManager& m) { return m.DynPassDeadlineTicks(); }
};

// The protocol's steps run by the test's thread while its own thread is not
// started: what it does with its queued requests, and the steps that need
// no server (the connecting and logged-in steps are left to a real peer).
struct TQEVProtocolTestPeer {
  // Takes every queued request in order, then closes a session that is
  // being disconnected, as one pass of the thread does.
  static void RunPass(TQEVProtocol& p) {
    if (p.f_ProtoQueue->Count() > 0) p.DispatchRequests();
    while (p.f_State.load() == PROTO_STATE_DISCONNECTING) p.StateStep();
  }
  // A pass would change something.
  static bool HasWork(TQEVProtocol& p) {
    return p.f_ProtoQueue->Count() > 0 || p.f_State.load() == PROTO_STATE_DISCONNECTING;
  }
  // The login of the session that is connecting completed (as the server's
  // answers would have made it).
  static void LogIn(TQEVProtocol& p) { p.f_State = PROTO_STATE_IDLE; }
};

namespace mngrtest {

// The sections a manager reads, with their defaults; kept alive by the test.
struct TConfig {
  TQEVSetupData Setup;
  TQEVStartupParameters Startup;
  TQEVConfigLinker Linker;
  std::shared_ptr<const TCharsetList> Charsets;

  TConfig() {
    InitSetupData(Setup);
    Linker = MakeConfigLinker(Setup, &Startup);
    Charsets = std::shared_ptr<const TCharsetList>(CreateCharsetsCodeList());
  }
};

inline std::unique_ptr<TQEVManager> MakeManager(int32_t aFlags, TConfig& aCfg, TQEVOwnerDispatcher& aOwner) {
  return std::make_unique<TQEVManager>(aFlags, &aCfg.Linker, u"", nullptr, u"", nullptr, aCfg.Charsets, aOwner);
}

// Entries of a /proc/self directory (open descriptors, threads).
inline int CountEntries(const char* aDir) {
  int n = 0;
  if (DIR* d = ::opendir(aDir)) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

}  // namespace mngrtest
}  // namespace qev
