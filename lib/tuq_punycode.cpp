/*
 * Converts host names between UTF-16 and their ASCII form with the Punycode transfer encoding.
 * PunycodeEncode and PunycodeDecode work on one bare label. The host functions split at '.', pass
 * each label through AppendLabelAscii or AppendLabelUnicode and join the pieces again with '.', so
 * empty labels and a trailing dot are kept. Every delta, weight and code point is bounded by
 * kMaxInt, which keeps each decoded point within one char16_t.
 */
#include "lib/tuq_punycode.h"

#include <vector>

#include "lib/tuq_convert.h"

namespace qev {

namespace {

// Fixed Punycode parameters: digits in base 36, per-digit thresholds clamped to kTMin..kTMax, and
// the skew, damping, starting bias and starting code point used by Adapt and by both coders.
constexpr uint32_t kBase = 36;
constexpr uint32_t kTMin = 1;
constexpr uint32_t kTMax = 26;
constexpr uint32_t kSkew = 38;
constexpr uint32_t kDamp = 700;
constexpr uint32_t kInitialBias = 72;
constexpr uint32_t kInitialN = 128;
constexpr char kDelimiter = '-';
constexpr uint32_t kMaxInt = PunycodeMaxInt;

constexpr char kAcePrefix[] = "xn--";
constexpr size_t kAcePrefixLen = 4;

bool IsBasic(uint32_t c) {
  return c < 0x80;
}

char EncodeDigit(uint32_t d) {
  // 0..25 -> 'a'..'z', 26..35 -> '0'..'9'
  return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
}

// kBase when the byte is no digit.
uint32_t DecodeDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0' + 26;
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  return kBase;
}

// Clamps k - bias into kTMin..kTMax; with bias 72, k of 36 and 72 give 1 and k of 108 gives 26.
uint32_t Threshold(uint32_t k, uint32_t bias) {
  if (k <= bias) return kTMin;
  if (k >= bias + kTMax) return kTMax;
  return k - bias;
}

// Recomputes the bias from the last delta: damped by kDamp after the first point and halved after
// later ones, then spread over the points so far and scaled down in steps of 35. For the first
// point of "bücher", delta 745 over 6 points gives 745/700 = 1, plus 1/6 = 1, so the new bias is
// 36*1/39 = 0.
uint32_t Adapt(uint32_t delta, uint32_t numPoints, bool firstTime) {
  delta = firstTime ? delta / kDamp : delta / 2;
  delta += delta / numPoints;
  uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

bool AllBasic(const char16_t* p, size_t len) {
  for (size_t i = 0; i < len; ++i)
    if (!IsBasic(p[i])) return false;
  return true;
}

// Only called for an empty label or one of basic units, so the mask drops no bits there.
void AppendNarrowed(AnsiString& out, const char16_t* p, size_t len) {
  for (size_t i = 0; i < len; ++i) out.push_back(static_cast<char>(p[i] & 0xFF));
}

void AppendWidened(UnicodeString& out, const char* p, size_t len) {
  for (size_t i = 0; i < len; ++i) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(p[i])));
}

// False when the label cannot be encoded: its low bytes could be anything,
// a line end or a NUL among them, so nothing is appended for it.
bool AppendLabelAscii(AnsiString& out, const char16_t* label, size_t len) {
  // A label of basic units only stays as it is; testing the units (rather than
  // the encoded length) also keeps a label led by U+0080 from passing as ASCII.
  if (len == 0 || AllBasic(label, len)) {
    AppendNarrowed(out, label, len);
    return true;
  }
  AnsiString encoded;
  // The encoding goes into its own string, so a failing label leaves out as it was.
  if (PunycodeEncode(label, len, encoded) != TPunycodeStatus::Success) return false;
  out += kAcePrefix;
  out += encoded;
  return true;
}

void AppendLabelUnicode(UnicodeString& out, const char* label, size_t len) {
  // The prefix test is exact: "XN--" labels and a bare "xn--" are copied unchanged, and so is a
  // label whose tail fails to decode.
  if (len > kAcePrefixLen && AnsiString(label, kAcePrefixLen) == kAcePrefix) {
    UnicodeString decoded;
    if (PunycodeDecode(label + kAcePrefixLen, len - kAcePrefixLen, decoded) == TPunycodeStatus::Success) {
      out += decoded;
      return;
    }
  }
  AppendWidened(out, label, len);
}

}  // namespace

TPunycodeStatus PunycodeEncode(const char16_t* Input, size_t InputLen, AnsiString& Output) {
  Output.clear();
  if (InputLen > kMaxInt) return TPunycodeStatus::Overflow;
  const uint32_t inputLen = static_cast<uint32_t>(InputLen);

  // Basic units are copied first, in their order; b is their count and h counts the units already
  // handled.
  for (uint32_t j = 0; j < inputLen; ++j)
    if (IsBasic(Input[j])) Output.push_back(static_cast<char>(Input[j]));
  const uint32_t b = static_cast<uint32_t>(Output.size());
  uint32_t h = b;
  if (b > 0) Output.push_back(kDelimiter);

  uint32_t n = kInitialN;
  uint32_t delta = 0;
  uint32_t bias = kInitialBias;
  while (h < inputLen) {
    // The smallest unit not yet handled.
    uint32_t m = kMaxInt + 1;
    for (uint32_t j = 0; j < inputLen; ++j)
      if (Input[j] >= n && Input[j] < m) m = Input[j];

    // Checks that delta + (m - n) * (h + 1) stays within kMaxInt before computing it.
    if (m - n > (kMaxInt - delta) / (h + 1)) return TPunycodeStatus::Overflow;
    // For "bücher", b = h = 5 and m = 0xFC, so delta becomes (252 - 128) * 6 = 744. The 'b' before
    // 'ü' then raises it to 745, which encodes as "kva", giving "bcher-kva".
    delta += (m - n) * (h + 1);
    n = m;

    for (uint32_t j = 0; j < inputLen; ++j) {
      const uint32_t c = Input[j];
      if (c < n) {
        if (delta == kMaxInt) return TPunycodeStatus::Overflow;
        ++delta;
      }
      if (c == n) {
        uint32_t q = delta;
        for (uint32_t k = kBase;; k += kBase) {
          const uint32_t t = Threshold(k, bias);
          if (q < t) break;
          // A digit at or above the threshold carries t + (q - t) mod (36 - t). For q 745 and t 1
          // this gives 'k' (10) and leaves q at 21, then 'v' (21) and q 0, and the final digit is
          // 'a'.
          Output.push_back(EncodeDigit(t + (q - t) % (kBase - t)));
          q = (q - t) / (kBase - t);
        }
        Output.push_back(EncodeDigit(q));
        bias = Adapt(delta, h + 1, h == b);
        delta = 0;
        ++h;
      }
    }
    // Moving on to n + 1 counts one step for the point just finished.
    ++delta;
    ++n;
  }
  return TPunycodeStatus::Success;
}

TPunycodeStatus PunycodeDecode(const char* Input, size_t InputLen, UnicodeString& Output) {
  Output.clear();
  if (InputLen > kMaxInt) return TPunycodeStatus::Overflow;
  const auto* in = reinterpret_cast<const unsigned char*>(Input);
  const uint32_t inputLen = static_cast<uint32_t>(InputLen);

  // Everything before the last delimiter is copied as it is.
  uint32_t b = 0;
  // b ends at the last '-', so the basic part may itself hold '-'. With no delimiter, b stays 0
  // and every byte is read as a digit.
  for (uint32_t j = 0; j < inputLen; ++j)
    if (in[j] == static_cast<unsigned char>(kDelimiter)) b = j;
  std::vector<char16_t> out;
  out.reserve(inputLen);
  for (uint32_t j = 0; j < b; ++j) {
    if (!IsBasic(in[j])) return TPunycodeStatus::BadInput;
    out.push_back(in[j]);
  }

  uint32_t n = kInitialN;
  uint32_t i = 0;
  uint32_t bias = kInitialBias;
  for (uint32_t pos = b > 0 ? b + 1 : 0; pos < inputLen;) {
    const uint32_t oldI = i;
    uint32_t w = 1;
    for (uint32_t k = kBase;; k += kBase) {
      if (pos >= inputLen) return TPunycodeStatus::BadInput;
      const uint32_t digit = DecodeDigit(in[pos++]);
      if (digit >= kBase) return TPunycodeStatus::BadInput;
      // Checks i + digit * w here, and w * (36 - t) below, against kMaxInt before computing them.
      if (digit > (kMaxInt - i) / w) return TPunycodeStatus::Overflow;
      i += digit * w;
      const uint32_t t = Threshold(k, bias);
      if (digit < t) break;
      if (w > kMaxInt / (kBase - t)) return TPunycodeStatus::Overflow;
      w *= kBase - t;
    }
    // count is the length after insertion; i walks count positions per code point. For
    // "bcher-kva", i reaches 745 with count 6, so n grows by 124 to 0xFC and 'ü' goes in at 745 %
    // 6 = 1.
    const uint32_t count = static_cast<uint32_t>(out.size()) + 1;
    bias = Adapt(i - oldI, count, oldI == 0);
    // Keeps n within kMaxInt, so the cast to char16_t below loses no bits.
    if (i / count > kMaxInt - n) return TPunycodeStatus::Overflow;
    n += i / count;
    i %= count;
    out.insert(out.begin() + i, static_cast<char16_t>(n));
    ++i;
  }
  Output.assign(out.begin(), out.end());
  return TPunycodeStatus::Success;
}

// A trailing '.' is appended and then ends the loop, so "a." stays "a."; an empty host gives an
// empty result and true.
bool TryHostToPunycode(const UnicodeString& Host, AnsiString& Ascii) {
  Ascii.clear();
  size_t start = 0;
  while (start < Host.size()) {
    const size_t dot = Host.find(u'.', start);
    const size_t end = dot == UnicodeString::npos ? Host.size() : dot;
    if (!AppendLabelAscii(Ascii, Host.data() + start, end - start)) {
      Ascii.clear();
      return false;
    }
    if (dot == UnicodeString::npos) break;
    Ascii.push_back('.');
    start = dot + 1;
  }
  return true;
}

AnsiString HostToPunycode(const UnicodeString& Host) {
  AnsiString result;
  if (!TryHostToPunycode(Host, result))
    throw EPunycodeHostError("Host name \"" + UnicodeStrToUtf8(Host) + "\" has no ASCII form");
  return result;
}

UnicodeString HostFromPunycode(const AnsiString& Host) {
  UnicodeString result;
  size_t start = 0;
  while (start < Host.size()) {
    const size_t dot = Host.find('.', start);
    const size_t end = dot == AnsiString::npos ? Host.size() : dot;
    AppendLabelUnicode(result, Host.data() + start, end - start);
    if (dot == AnsiString::npos) break;
    result.push_back(u'.');
    start = dot + 1;
  }
  return result;
}

}  // namespace qev
