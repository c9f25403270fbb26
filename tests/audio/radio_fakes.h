// A fake serial driver and a test clock for the radio-line tests.
#pragma once

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "audio/tuq_comport_win.h"
#include "lib/tuq_types.h"

namespace qev::test {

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
    int Closes = 0;
  };

  std::map<std::string, Port> Ports;
  std::map<TComPortHandle, std::string> Handles;
  TComPortHandle NextHandle = 100;

  Port& At(const std::string& path) { return Ports[path]; }

  int Open(const std::string& aPath, TComPortHandle& aHandle) override {
    aHandle = INVALID_COM_HANDLE;
    auto it = Ports.find(aPath);
    if (it == Ports.end() || !it->second.Exists) return ENOENT;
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
    Port* p = ByHandle(aHandle);
    if (!p) return EBADF;
    p->Open = false;
    ++p->Closes;
    if (p->HangUp) p->Outputs &= ~(kModemLineDTR | kModemLineRTS);
    Handles.erase(aHandle);
    return 0;
  }
  int GetModemLines(TComPortHandle aHandle, int& aBits) override {
    Port* p = ByHandle(aHandle);
    if (!p) return EBADF;
    if (p->FailIo) return p->FailIo;
    aBits = p->Outputs | p->Inputs;
    return 0;
  }
  int SetModemLines(TComPortHandle aHandle, int aBits, bool aSet) override {
    Port* p = ByHandle(aHandle);
    if (!p) return EBADF;
    if (p->FailIo) return p->FailIo;
    if (aBits & p->FailSetBits) return EIO;
    if (aSet)
      p->Outputs |= aBits;
    else
      p->Outputs &= ~aBits;
    return 0;
  }
  int SetHangUpOnClose(TComPortHandle aHandle, bool aHangUp) override {
    Port* p = ByHandle(aHandle);
    if (!p) return EBADF;
    if (p->FailIo) return p->FailIo;
    p->HangUp = aHangUp;
    return 0;
  }

 private:
  Port* ByHandle(TComPortHandle h) {
    auto it = Handles.find(h);
    return it == Handles.end() ? nullptr : &Ports[it->second];
  }
};

// The clock the devices see; tests move it by hand.
inline TTuqTick32 g_TestNow = 1000000;
inline TTuqTick32 TestNow() { return g_TestNow; }

}  // namespace qev::test
