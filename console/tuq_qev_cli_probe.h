// Probes of write permission: a file or a directory is created under a
// unique name that no link can redirect, and removed again.
#pragma once

#include <string>

#include "lib/tuq_types.h"

namespace qev {

// Creates a new file whose name starts with aPath + ".$tmp$", writes one
// byte, closes and removes it. False with the system's error text on failure.
bool ProbeFileWrite(const UnicodeString& aPath, std::string& aErrorText);
// Creates a new directory named "CCD" + a unique suffix in aDir and removes
// it. False with the system's error text when it cannot be created.
bool ProbeDirectoryWrite(const UnicodeString& aDir, std::string& aErrorText);

}  // namespace qev
