// Probes of write permission: a file or a directory is created under a
// unique name that no link can redirect, and removed again. A probe of a
// loopback port that the command channel would listen on.
#pragma once

#include <string>

#include "lib/tuq_sock_types.h"
#include "lib/tuq_types.h"

namespace qev {

// Creates a new file whose name starts with aPath + ".$tmp$", writes one
// byte, closes and removes it. False with the system's error text on failure.
// Both probes first sweep the leftovers of their own kind that a probe killed
// before its removal left (SweepProbeLeftovers: only this user's, only of
// processes that are gone).
bool ProbeFileWrite(const UnicodeString& aPath, std::string& aErrorText);
// Creates a new directory named "CCD" + a unique suffix in aDir and removes
// it. False with the system's error text when it cannot be created.
bool ProbeDirectoryWrite(const UnicodeString& aDir, std::string& aErrorText);

// Binds aPort on the loopback addresses of aVersions as the channel's
// listener does. The first address where another socket holds the port, as
// address:port, with the error's text; empty when no other holds it there
// (any other failure is the listener's to report).
std::string ProbeLoopbackPortInUse(int aPort, TListenerIPVersions aVersions, std::string& aErrorText);

}  // namespace qev
