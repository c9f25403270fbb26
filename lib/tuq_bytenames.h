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

// Units that end a line or command a terminal where a log or terminal line is
// read: C0 controls, DEL, C1 controls (U+009B is a CSI), the line and
// paragraph separators.
inline bool IsLineControlUnit(char16_t aCh) {
  return aCh < 0x20 || (aCh >= 0x7F && aCh <= 0x9F) || aCh == 0x2028 || aCh == 0x2029;
}
// Units that reorder what a terminal draws around them (direction marks,
// embeddings, overrides and isolates).
inline bool IsDirectionControlUnit(char16_t aCh) {
  return aCh == 0x061C || aCh == 0x200E || aCh == 0x200F || (aCh >= 0x202A && aCh <= 0x202E) ||
         (aCh >= 0x2066 && aCh <= 0x2069);
}
// Units that draw as nothing or as a plain space (spaces other than U+0020,
// zero-width and invisible format characters, fillers): shown escaped in
// outside text, so two names that differ only in them never read the same.
inline bool IsInvisibleOrSpaceUnit(char16_t aCh) {
  return aCh == 0x00A0 || aCh == 0x00AD || aCh == 0x034F || aCh == 0x115F || aCh == 0x1160 || aCh == 0x1680 ||
         aCh == 0x180E || (aCh >= 0x2000 && aCh <= 0x200D) || aCh == 0x202F || (aCh >= 0x205F && aCh <= 0x2064) ||
         (aCh >= 0x206A && aCh <= 0x206F) || aCh == 0x3000 || aCh == 0x3164 || aCh == 0xFEFF || aCh == 0xFFA0 ||
         (aCh >= 0xFFF9 && aCh <= 0xFFFB);
}

// Text that did not come from this program (names and messages from the
// network, file and device names, a library's words) as one log or terminal
// line shows it: "\\" for a backslash, \xHH for a control below U+0080 and
// for a byte carried as an escaped unit, \uHHHH for any other line or
// direction control, a unit that draws as nothing or as a space, and a lone
// surrogate. Every other unit stays, so
// text without such units reads as it came, and the escapes read back
// without doubt.
UnicodeString OutsideTextShown(const UnicodeString& aText);
// The same escapes for the controls, but a backslash stays: the last guard
// of a whole line, whose outside parts were already shown as above and
// whose own parts may hold a backslash that means itself.
UnicodeString LineControlsShown(const UnicodeString& aText);

}  // namespace qev
