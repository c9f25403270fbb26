// Device names made unique within a list by a trailing " {n}".
#pragma once

#include <cstdint>

#include "lib/tuq_types.h"

namespace qev {

// Recognises a trailing " {n}" (n >= 1). Full match: aBaseName is the text in
// front of it, trimmed, and aNumber is n. Digits without the closing brace
// right after them: aNumber is n and aBaseName is not touched. Otherwise
// aBaseName is the whole name and aNumber is -1.
void SplitDeviceNameNumber(const UnicodeString& aName, UnicodeString& aBaseName, int32_t& aNumber);

// Names that occur more than once (and carry no number yet) get " {1}",
// " {2}", ... in list order; everything else is kept. Same length and order.
void MakeDeviceNamesUnique(const TDeviceNamesList& aNames, TDeviceNamesList& aResult);

}  // namespace qev
