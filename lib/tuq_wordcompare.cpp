/*
 * Orders two byte strings four bytes at a time, each group read as a little-endian 32-bit word;
 * the two exported orders differ only in reading words as unsigned or signed.
 */
#include "lib/tuq_wordcompare.h"

#include <algorithm>
#include <cstdint>

namespace qev {

namespace {

uint32_t WordAt(const AnsiString& S, size_t i) {
  // Building the word from single bytes gives the same value on any host byte order; bytes past
  // the last whole word are never read.
  const auto* p = reinterpret_cast<const uint8_t*>(S.data()) + i * 4;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

template <class Word>
int32_t CompareWords(const AnsiString& A, const AnsiString& B) {
  const size_t words = std::min(A.size(), B.size()) / 4;
  for (size_t i = 0; i < words; ++i) {
    const Word a = static_cast<Word>(WordAt(A, i));
    const Word b = static_cast<Word>(WordAt(B, i));
    // Example: a word 0x80000000 sorts after 0x00000001 as unsigned but before it as signed.
    if (a != b) return a < b ? -1 : 1;
  }
  const int64_t diff = static_cast<int64_t>(A.size()) - static_cast<int64_t>(B.size());
  // The clamp keeps the length difference inside int32_t for strings longer than 2^31 bytes.
  return static_cast<int32_t>(std::clamp<int64_t>(diff, INT32_MIN, INT32_MAX));
}

}  // namespace

int32_t CompareAnsiWordsUnsigned(const AnsiString& A, const AnsiString& B) { return CompareWords<uint32_t>(A, B); }
int32_t CompareAnsiWordsSigned(const AnsiString& A, const AnsiString& B) { return CompareWords<int32_t>(A, B); }

}  // namespace qev
