// Starting the sound library while another thread holds it whole (a start
// of another engine, or its end): the start waits as long as the holder
// works, however long a loaded machine makes that, and says the library is
// busy once the holder has stood still for the library's wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "audio/tuq_portaudio.h"
#include "audio/tuq_qev_paudio_rt.h"
#include "tests/audio/alsa_test_env.h"
#include "tests/support/wait_until.h"

namespace qev {
namespace {

using audiotest::TAlsaTestEnv;

TEST(PaLibraryLock, AStartWaitsForAHolderAtWorkAndSaysBusyForOneStandingStill) {
  TAlsaTestEnv::Get();
  struct TCase {
    const char* name;
    bool works;  // starts and ends the library over and over while it holds it
    const char* said;
  };
  const TCase cases[] = {
      {"holder at work past the wait", true, ""},
      {"holder standing still", false, kPaLibraryBusyText},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> held{false};
    std::thread holder([&] {
      TPaLibraryLock library(0);
      held = library.Owns();
      if (!library.Owns()) return;
      std::unique_lock<std::mutex> l(m);
      while (!release) {
        if (!c.works) {
          cv.wait(l);
          continue;
        }
        l.unlock();
        {
          TPaLock lock(PaMutex());
          if (Pa_Initialize() == paNoError) Pa_Terminate();
        }
        l.lock();
      }
    });
    ASSERT_TRUE(test::WaitUntil([&] { return held.load(); })) << "the library was not free";

    std::atomic<bool> ended{false};
    std::string said;
    const auto began = std::chrono::steady_clock::now();
    std::thread starter([&] {
      try {
        TQEVAudioRT rt(nullptr);
      } catch (const EPortAudioException& e) {
        said = e.what();
      }
      ended = true;
    });
    // The working holder lets go once the start has waited several times the
    // library's wait; the still one once the start has given up.
    const bool gaveUp = test::WaitUntil([&] {
      return ended.load() ||
             (c.works && std::chrono::steady_clock::now() - began >= 4 * std::chrono::milliseconds(kPaLibraryWaitMs));
    });
    const bool endedWhileHeld = ended.load();
    {
      std::lock_guard<std::mutex> l(m);
      release = true;
    }
    cv.notify_all();
    holder.join();
    starter.join();
    EXPECT_TRUE(gaveUp);
    EXPECT_EQ(endedWhileHeld, !c.works);
    EXPECT_EQ(said, c.said);
  }
}

}  // namespace
}  // namespace qev
