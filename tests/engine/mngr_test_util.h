// What the manager's tests share: the configuration a manager is built from,
// a console owner dispatcher run by the test thread, and a peer that reaches
// the manager's private steps.
#pragma once

#include <dirent.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/tuq_pool_buffers.h"
#include "engine/tuq_qev_cli_mngr.h"
#include "lib/tuq_codepages.h"
#include "lib/tuq_waiter2_win.h"

namespace qev {

struct TQEVManagerTestPeer {
  static bool ProcessQueue(TQEVManager& m) { return m.ProcessQueue(); }
  static void Post(TQEVManager& m, TQEVCLIManagerQueueRecordPtr r) { m.Post(std::move(r)); }
  static TQEVCLIManagerQueue& Queue(TQEVManager& m) { return *m.f_Queue; }
  static std::shared_ptr<TTuqPoolBuffers> Pool(TQEVManager& m) { return m.f_Pool; }
  static void SetState(TQEVManager& m, TQEVManagerState s) { m.SetState(s); }
  static void TakeOwnerSettings(TQEVManager& m) { m.TakeOwnerSettings(); }
  static const TQEVAGCParamsWork& CaptAGC(TQEVManager& m) { return m.f_Audio_CaptAGC; }
  static const TQEVAGCParamsWork& PlayAGC(TQEVManager& m) { return m.f_Audio_PlayAGC; }
  static TQEVAudioPA* Audio(TQEVManager& m) { return m.f_Audio.get(); }
  static bool ReconnectPause(TQEVManager& m) { return m.f_ReconnectPause; }
  static void DeliverServerAnswerWrong(TQEVManager& m, const UnicodeString& aPassword) {
    m.DeliverServerAnswerWrong(dpc_DynEMailOnly, aPassword, u"bad");
  }
  static void DeliverManagerWrongStaticPassword(TQEVManager& m, const UnicodeString& aPassword) {
    m.DeliverManagerWrongStaticPassword(aPassword);
  }
  static TTuqTick32 IterTick(TQEVManager& m) { return m.f_IterTick; }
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
  return std::make_unique<TQEVManager>(aFlags, &aCfg.Linker, u"", nullptr, u"", u"", aCfg.Charsets, aOwner);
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
