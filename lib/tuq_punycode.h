// Internationalised host names: each '.'-separated label is turned into its
// ASCII form ("xn--" + Punycode) before name resolution, and back for display.
// Only the transfer encoding is applied: no case folding, no normalisation.
#pragma once

#include <cstddef>
#include <string>

#include "lib/tuq_types.h"

namespace qev {

// Largest value a delta, a weight or a code point may reach. Host names are
// UTF-16 text, so nothing beyond the 16-bit range is ever valid.
inline constexpr uint32_t PunycodeMaxInt = 65535;

enum class TPunycodeStatus { Success, BadInput, BigOutput, Overflow };

// Bare Punycode of one label (no "xn--"): basic units, '-' when there are any,
// then the deltas in lower-case letters and digits.
TPunycodeStatus PunycodeEncode(const char16_t* Input, size_t InputLen, AnsiString& Output);
// Reverse of PunycodeEncode; digits are accepted in both letter cases.
TPunycodeStatus PunycodeDecode(const char* Input, size_t InputLen, UnicodeString& Output);

// A host name with a label that the encoder cannot convert within its limit
// has no ASCII form: it is refused rather than cut down to other bytes.
QEV_DECLARE_EXCEPTION(EPunycodeHostError, Exception);

// Label by label into Ascii; false, with Ascii cleared, when a label has no
// ASCII form.
bool TryHostToPunycode(const UnicodeString& Host, AnsiString& Ascii);
// Label by label; raises EPunycodeHostError when a label has no ASCII form.
AnsiString HostToPunycode(const UnicodeString& Host);
// Label by label; only labels that start with "xn--" are decoded, and a label
// that fails to decode is copied byte for unit.
UnicodeString HostFromPunycode(const AnsiString& Host);

}  // namespace qev
