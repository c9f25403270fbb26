// CRC-32 of ISO 3309 / IEEE 802.3 (reflected polynomial 0xEDB88320).
#pragma once

#include <cstdint>

#include "lib/tuq_types.h"

namespace qev {

using TCRC32 = uint32_t;

// Starting from 0 gives the standard CRC-32; feeding a result back in
// continues the checksum over more data.
TCRC32 Crc32Update(TCRC32 Crc, const void* Buf, int32_t Len);
// Over the two bytes of each UTF-16 unit, low byte first.
TCRC32 Crc32UpdateUnicode(TCRC32 Crc, const UnicodeString& S);
TCRC32 Crc32UpdateUnicodeText(TCRC32 Crc, const UnicodeString& S);
// The table is computed at compile time; kept so start-up code may call it.
void Crc32BuildTable();

}  // namespace qev
