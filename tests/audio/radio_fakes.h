// A fake serial driver and a test clock for the radio-line tests.
#pragma once

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "audio/tuq_comport_win.h"
#include "lib/tuq_types.h"

namespace qev::test {

// Its state may be read and set directly while no device thread calls it;
// with device threads, through the locked helpers (Get, Set, Hold, LetGo).
class TFakeComPorts : public TComPortSystem {
 public:
  struct Port {
    bool Exists = true;
    bool Open = false;
    int Outputs = 0;  // DTR/RTS as driven
    int Inputs = 0;   // CTS/DSR/RING/DCD as the radio drives them
    bool HangUp = true;  // drop DTR/RTS on close, as a tty does by default
    int FailIo = 0;   // error code for every line call while set
    int FailSetBits = 0;  // outputs that cannot be set (EIO)
    int Opens = 0;
    int OpenTries = 0;  // every opening asked for, also of an absent port
    int Closes = 0;
    // A driver that does not answer: while Hold, every call of the port
    // (its opening and closing too) waits; a call let go fails with
    // HoldFail, or goes on when that is 0.
    bool Hold = false;
    int HoldFail = 0;
    int Held = 0;      // calls waiting now
    int LetGoes = 0;   // calls to let go, one each
  };

  std::map<std::string, Port> Ports;
  std::map<TComPortHandle, std::string> Handles;
  TComPortHandle NextHandle = 100;

  Port& At(const std::string& path) { return Ports[path]; }

  // A copy of a port's state, taken under the lock.
  Port Get(const std::string& path) {
    std::lock_guard<std::mutex> g(f_Lock);
    return Ports[path];
  }
  // Changes a port's state under the lock.
  template <typename F>
  void Set(const std::string& path, F aChange) {
    std::lock_guard<std::mutex> g(f_Lock);
    aChange(Ports[path]);
    f_Cv.notify_all();
  }
  // Calls of the port wait from now on; those let go fail with aFail.
  void Hold(const std::string& path, int aFail) {
    Set(path, [aFail](Port& p) {
      p.Hold = true;
      p.HoldFail = aFail;
    });
  }
  // Ends the hold: waiting calls go on (or fail, as the hold said).
  void Release(const std::string& path) {
    Set(path, [](Port& p) { p.Hold = false; });
  }
  // Lets one waiting call go (it fails as the hold says); the hold stays.
  void LetGoOne(const std::string& path) {
    Set(path, [](Port& p) { ++p.LetGoes; });
  }
  // Waits until aCount calls of the port are held (false after aMs).
  bool WaitHeld(const std::string& path, int aCount, int aMs = 60000) {
    std::unique_lock<std::mutex> g(f_Lock);
    return f_Cv.wait_for(g, std::chrono::milliseconds(aMs), [&] { return Ports[path].Held >= aCount; });
  }

  int Open(const std::string& aPath, TComPortHandle& aHandle) override {
    std::unique_lock<std::mutex> g(f_Lock);
    aHandle = INVALID_COM_HANDLE;
    auto it = Ports.find(aPath);
    if (it == Ports.end()) return ENOENT;
    ++it->second.OpenTries;
    if (!it->second.Exists) return ENOENT;
    if (const int held = Wait(g, it->second)) return held;
    if (it->second.Open) return EBUSY;
    it->second.Open = true;
    ++it->second.Opens;
    // Like the driver: opening a port raises DTR and RTS.
    it->second.Outputs |= kModemLineDTR | kModemLineRTS;
    aHandle = NextHandle++;
    Handles[aHandle] = aPath;
    return 0;
  }
  int Close(TComPortHandle aHandle) override {
    std::unique_lock<std::mutex> g(f_Lock);
    Port* p = ByHandle(aHandle);
    if (!p) return EBADF;
    Wait(g, *p);  // a close always lets the handle go
    p->Open = false;
    ++p->Closes;
    if (p->HangUp) p->Outputs &= ~(kModemLineDTR | kModemLineRTS);
    Handles.erase(aHandle);
    return 0;
  }
  int GetModemLines(TComPortHandle aHandle, int& aBits) override {
    std::unique_lock<std::mutex> g(f_Lock);
    Port* p = ByHandle(aHandle);
    if (!p) return EBADF;
    if (const int held = Wait(g, *p)) return held;
    if (p->FailIo) return p->FailIo;
    aBits = p->Outputs | p->Inputs;
    return 0;
  }
  int SetModemLines(TComPortHandle aHandle, int aBits, bool aSet) override {
    std::unique_lock<std::mutex> g(f_Lock);
    Port* p = ByHandle(aHandle);
    if (!p) return EBADF;
    if (const int held = Wait(g, *p)) return held;
    if (p->FailIo) return p->FailIo;
    if (aBits & p->FailSetBits) return EIO;
    if (aSet)
      p->Outputs |= aBits;
    else
      p->Outputs &= ~aBits;
    return 0;
  }
  int SetHangUpOnClose(TComPortHandle aHandle, bool aHangUp) override {
    std::unique_lock<std::mutex> g(f_Lock);
    Port* p = ByHandle(aHandle);
    if (!p) return EBADF;
    if (const int held = Wait(g, *p)) return held;
    if (p->FailIo) return p->FailIo;
    p->HangUp = aHangUp;
    return 0;
  }

 private:
  Port* ByHandle(TComPortHandle h) {
    auto it = Handles.find(h);
    return it == Handles.end() ? nullptr : &Ports[it->second];
  }
  // Holds a call while its port is held: 0 to go on, else the code to fail with.
  int Wait(std::unique_lock<std::mutex>& g, Port& p) {
    if (!p.Hold) return 0;
    ++p.Held;
    f_Cv.notify_all();
    f_Cv.wait(g, [&] { return !p.Hold || p.LetGoes > 0; });
    --p.Held;
    if (p.Hold) --p.LetGoes;
    return p.HoldFail;
  }

  std::mutex f_Lock;
  std::condition_variable f_Cv;
};

// The clock the devices see; tests move it by hand.
inline TTuqTick32 g_TestNow = 1000000;
inline TTuqTick32 TestNow() { return g_TestNow; }

}  // namespace qev::test
