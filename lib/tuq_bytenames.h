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

// A name for messages: UTF-8 shown as outside text is (OutsideTextShown):
// each byte that is not UTF-8 as \xHH, controls escaped and a backslash
// doubled, so two different names never read the same and none breaks a
// line. Every message that names a file shows it through this.
std::string FileNameShown(const UnicodeString& aName);

// Text that did not come from this program (names and messages from the
// network, file and device names, a library's words) as one log or terminal
// line shows it: "\\" for a backslash; \xHH for a control below U+0080 and
// for a byte carried as an escaped unit; \uHHHH, or \UHHHHHHHH beyond
// U+FFFF, for every other character that draws as nothing, as a space or as
// another (DrawsAsNothingOrAnother: controls, line and direction controls,
// invisible and space characters, tags, private use, unassigned code points,
// lone surrogates) and for a look-alike of the backslash. Every other
// character stays, so text without such characters reads as it came, two
// different texts never read the same, and the escapes read back without
// doubt.
UnicodeString OutsideTextShown(const UnicodeString& aText);
// The escape of one code point as OutsideTextShown writes it: \uHHHH, or
// \UHHHHHHHH beyond U+FFFF (the forms a shell's $'...' reads back).
UnicodeString CodePointEscape(char32_t aChar);
// The same escapes, but a backslash stays: the last guard of a whole line,
// whose outside parts were already shown as above (and so hold nothing it
// escapes) and whose own parts may hold a backslash that means itself.
UnicodeString LineControlsShown(const UnicodeString& aText);

}  // namespace qev
