// Bytes carried in text without loss: file names, whose bytes need not be
// UTF-8, and the values of a configuration that may hold such names.
#pragma once

#include <string>
#include <string_view>

#include "lib/tuq_types.h"

namespace qev {

// UTF-8 is decoded as Utf8BufToUnicodeStr does, but each byte of an
// ill-formed piece becomes its own unit U+DC80..U+DCFF (a lone low
// surrogate, which no UTF-8 decodes to); encoding turns those units back into
// their bytes, so bytes -> text -> bytes gives the very bytes. aLossless
// turns false when the text holds a lone surrogate that is no such byte
// (encoded as U+FFFD).
constexpr char16_t kByteEscapeBase = 0xDC00;
UnicodeString BytesToUnicodeEscaped(std::string_view S);
std::string UnicodeEscapedToBytes(const UnicodeString& S, bool* aLossless = nullptr);

// Whether aText[aAt] is an escaped byte (not the low half of a pair).
inline bool IsEscapedByteAt(const UnicodeString& aText, size_t aAt) {
  const char16_t c = aText[aAt];
  return c >= kByteEscapeBase + 0x80 && c <= kByteEscapeBase + 0xFF &&
         !(aAt > 0 && aText[aAt - 1] >= 0xD800 && aText[aAt - 1] <= 0xDBFF);
}

// A name for messages: UTF-8, each byte that is not UTF-8 shown as \xHH and
// a backslash doubled, so two different names never read the same. Every
// message that names a file shows it through this.
std::string FileNameShown(const UnicodeString& aName);

}  // namespace qev
