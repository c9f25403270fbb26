#include "engine/tuq_qev_cli_mngr.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/tuq_codepages.h"
#include "tests/support/wait_until.h"

namespace qev {
namespace {

TEST(Manager, StartsAndStopsWithoutAudio) {
  TQEVConsoleOwnerDispatcher owner;
  TQEVSetupData setup;
  InitSetupData(setup);
  TQEVStartupParameters startup;
  const TQEVConfigLinker cl = MakeConfigLinker(setup, &startup);
  std::shared_ptr<const TCharsetList> charsets(CreateCharsetsCodeList());
  auto m = std::make_unique<TQEVManager>(MNGR_FLAG_NO_AUDIO, &cl, u"", nullptr, u"", u"", charsets, owner);
  std::thread::id terminatedIn;
  m->OnThreadTerminated = [&] { terminatedIn = std::this_thread::get_id(); };
  m->StartQEV();
  m->WaitForAllThreadsAreStarted();
  m->SignalToAbort(u"first");
  m->SignalToAbort(u"second");
  ASSERT_TRUE(m->WaitForThreadEnd(20000));
  EXPECT_EQ(std::this_thread::get_id(), terminatedIn);
  EXPECT_EQ(u"first", m->AbortCause());
  EXPECT_TRUE(m->MngrThreadIsStopped());
  m.reset();
}

}  // namespace
}  // namespace qev
