// A resolver for tests, installed for the object's life: the one host name it
// is given is answered (with the loopback address) only once the test
// releases it or a long limit has passed, as a slow name server would; every
// other name goes to the system's resolver.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/tuq_sockapi.h"
#include "tests/support/wait_until.h"

namespace qev::test {

class TSlowResolver {
 public:
  explicit TSlowResolver(std::string aName, std::chrono::milliseconds aLimit = std::chrono::seconds(60))
      : f_State(std::make_shared<TState>()) {
    std::shared_ptr<TState> st = f_State;
    SetAddrLookupForTests([st, aName, aLimit](const std::string& aHost, const std::string& aService,
                                              const TAddrLookupHints& aHints, std::vector<TVarSin>& aResult) {
      if (aHost != aName) return SystemAddrLookup(aHost, aService, aHints, aResult);
      {
        std::unique_lock<std::mutex> l(st->Lock);
        ++st->Entered;
        ++st->Running;
        st->Changed.notify_all();
        st->Changed.wait_for(l, aLimit, [&] { return st->Released; });
      }
      const int rc = SystemAddrLookup(aHints.Family == AF_INET6 ? "::1" : "127.0.0.1", aService, aHints, aResult);
      std::lock_guard<std::mutex> g(st->Lock);
      --st->Running;
      st->Changed.notify_all();
      return rc;
    });
  }
  // Releases every lookup, waits until none runs, and puts the system's
  // resolver back.
  ~TSlowResolver() {
    Release();
    WaitUntil([this] { return Running() == 0; });
    SetAddrLookupForTests({});
  }
  TSlowResolver(const TSlowResolver&) = delete;
  TSlowResolver& operator=(const TSlowResolver&) = delete;

  // Lookups of the name begun so far, and those not yet answered.
  int Entered() const {
    std::lock_guard<std::mutex> g(f_State->Lock);
    return f_State->Entered;
  }
  int Running() const {
    std::lock_guard<std::mutex> g(f_State->Lock);
    return f_State->Running;
  }
  void Release() {
    std::lock_guard<std::mutex> g(f_State->Lock);
    f_State->Released = true;
    f_State->Changed.notify_all();
  }

 private:
  struct TState {
    mutable std::mutex Lock;
    std::condition_variable Changed;
    bool Released = false;
    int Entered = 0;
    int Running = 0;
  };
  std::shared_ptr<TState> f_State;
};

}  // namespace qev::test
