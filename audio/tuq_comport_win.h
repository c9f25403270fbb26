// Serial-port routines for the radio lines: open a port by name, read the
// modem status lines and set DTR/RTS. All return 0 or the system's error code.
//
// The system calls sit behind TComPortSystem so that the line logic can be
// tested with a fake port.
#pragma once

#include <cstdint>
#include <string>

#include "lib/tuq_types.h"

namespace qev {

using TComPortHandle = int;
inline constexpr TComPortHandle INVALID_COM_HANDLE = -1;

// Modem line bits as the system reports them.
inline constexpr int kModemLineDTR = 0x002;
inline constexpr int kModemLineRTS = 0x004;
inline constexpr int kModemLineCTS = 0x020;
inline constexpr int kModemLineDCD = 0x040;
inline constexpr int kModemLineRING = 0x080;
inline constexpr int kModemLineDSR = 0x100;

class TComPortSystem {
 public:
  virtual ~TComPortSystem() = default;
  // Opens the port for exclusive use; 0 or an error code.
  virtual int Open(const std::string& aPath, TComPortHandle& aHandle) = 0;
  // Closes the port; DTR and RTS drop only when hang-up on close is set.
  virtual int Close(TComPortHandle aHandle) = 0;
  virtual int GetModemLines(TComPortHandle aHandle, int& aBits) = 0;
  // Raises (aSet) or drops the given lines.
  virtual int SetModemLines(TComPortHandle aHandle, int aBits, bool aSet) = 0;
  // Whether the driver drops DTR and RTS when the port is closed, by us or
  // by the end of the process.
  virtual int SetHangUpOnClose(TComPortHandle aHandle, bool aHangUp) = 0;
};

// The real serial driver.
TComPortSystem& ComPortSystemDefault();
// Replaces the system calls for tests; nullptr restores the real driver.
void SetComPortSystemForTests(TComPortSystem* aSystem);

// "COMn" (any letter case, n >= 1) names /dev/ttyS<n-1>; other names are
// device paths used unchanged.
UnicodeString ComPortPath(const UnicodeString& aName);

int ComPortOpen(const UnicodeString& aName, TComPortHandle& aHandle);
int ComPortGetCTS(TComPortHandle aHandle, bool& aValue);
int ComPortGetDSR(TComPortHandle aHandle, bool& aValue);
int ComPortGetRING(TComPortHandle aHandle, bool& aValue);
int ComPortGetDCD(TComPortHandle aHandle, bool& aValue);
int ComPortSetDTR(TComPortHandle aHandle, bool aValue);
int ComPortSetRTS(TComPortHandle aHandle, bool aValue);
int ComPortSetHangUpOnClose(TComPortHandle aHandle, bool aHangUp);
int ComPortClose(TComPortHandle aHandle);
// "Serial port error [<code>]: <system text>"
UnicodeString ComPortErrorText(int aCode);

}  // namespace qev
