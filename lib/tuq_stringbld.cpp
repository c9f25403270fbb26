/*
 * Appends characters, integers and strings to a TStringBldU by reserving room at the end of its
 * buffer and copying units into it. The buffer is a UnicodeString whose whole length is the
 * capacity, with Len marking the used part, so StrBldUGetText cuts the text at Len.
 */
#include "lib/tuq_stringbld.h"

#include <cstring>

#include "lib/tuq_convert.h"

namespace qev {

namespace {

// Makes room for Extra more units and returns where they go.
char16_t* Reserve(TStringBldU& B, int32_t Extra) {
  const int32_t n = B.Len + Extra;
  if (n > B.Cap) {
    // Grows to one and a half times the needed length, rounded up to a multiple of 64: n=1 gives
    // (1+0+63)/64*64 = 64, n=100 gives 213/64*64 = 192.
    B.Cap = (n + n / 2 + 63) / 64 * 64;
    B.Text.resize(static_cast<size_t>(B.Cap));
  }
  char16_t* p = B.Text.data() + B.Len;
  // Len moves on before the units are written, so every caller must fill all Extra units it
  // reserved.
  B.Len = n;
  return p;
}

void AddUnits(TStringBldU& B, const char16_t* P, int32_t N) {
  // Zero or negative counts add nothing and leave the buffer untouched.
  if (N < 1) return;
  std::memcpy(Reserve(B, N), P, static_cast<size_t>(N) * sizeof(char16_t));
}

}  // namespace

void StrBldUAddChar(TStringBldU& B, char16_t Ch) { *Reserve(B, 1) = Ch; }
void StrBldUAddSpace(TStringBldU& B) { StrBldUAddChar(B, u' '); }
void StrBldUAddColonSpace(TStringBldU& B) { AddUnits(B, u": ", 2); }

void StrBldUAddInt(TStringBldU& B, int32_t Value) { StrBldUAddInt64(B, Value); }

void StrBldUAddInt64(TStringBldU& B, int64_t Value) {
  char16_t buf[DecBufSize];
  int32_t size = DecBufSize;
  const char16_t* p = Int64ToDecBufW(buf, size, Value);
  AddUnits(B, p, size);
}

void StrBldUAddStr(TStringBldU& B, const UnicodeString& S) { AddUnits(B, S.data(), static_cast<int32_t>(S.size())); }

UnicodeString StrBldUGetText(const TStringBldU& B) { return B.Text.substr(0, static_cast<size_t>(B.Len)); }

}  // namespace qev
