// TStringBldU: a growable UTF-16 string builder. A value-initialised builder
// is empty; the buffer grows by half again (in steps of 64 units) so that
// appending stays amortised constant-time.
#pragma once

#include <cstdint>

#include "lib/tuq_types.h"

namespace qev {

struct TStringBldU {
  UnicodeString Text;  // the buffer; its length is the capacity
  int32_t Len = 0;     // units used
  int32_t Cap = 0;     // capacity in units
};

void StrBldUAddChar(TStringBldU& B, char16_t Ch);
void StrBldUAddSpace(TStringBldU& B);
void StrBldUAddColonSpace(TStringBldU& B);
void StrBldUAddInt(TStringBldU& B, int32_t Value);
void StrBldUAddInt64(TStringBldU& B, int64_t Value);
void StrBldUAddStr(TStringBldU& B, const UnicodeString& S);
UnicodeString StrBldUGetText(const TStringBldU& B);

}  // namespace qev
