// Orders of 8-bit strings compared as sequences of 32-bit little-endian
// words. Only the whole words of the shorter string are compared; when they
// are equal the result is length(A) - length(B). Keys compared this way are
// padded with zero bytes to whole words by their users.
#pragma once

#include <cstdint>

#include "lib/tuq_types.h"

namespace qev {

// -1 or +1 at the first differing word (unsigned), else the length difference.
int32_t CompareAnsiWordsUnsigned(const AnsiString& A, const AnsiString& B);
// Negative or positive at the first differing word taken as signed 32-bit.
int32_t CompareAnsiWordsSigned(const AnsiString& A, const AnsiString& B);

}  // namespace qev
