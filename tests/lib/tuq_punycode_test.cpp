/*
 * Tests the Punycode encoder and decoder and the host-name conversions built on them, against
 * fixed expected encodings and against a Python punycode codec run as a child process. AskOracle
 * batches requests into a temporary file, one per line: "E" plus hex UTF-16 units to encode, or
 * "D" plus digits to decode. It returns one answer line per request, "!" meaning refused. Labels
 * whose deltas pass PunycodeMaxInt must be refused whole by TryHostToPunycode and HostToPunycode.
 * Labels that fail to decode must come back from HostFromPunycode unchanged, byte for byte. The
 * random tests keep labels under the limit with SurelyWithinLimit, so this code and the oracle
 * must agree both ways.
 */
#include "lib/tuq_punycode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "tests/support/test_tools.h"

namespace qev {
namespace {

// Builds a label from code units given by number, for scripts whose text is clearer listed than
// typed.
UnicodeString U(std::initializer_list<char16_t> units) {
  return UnicodeString(units);
}

std::string HexUnits(const UnicodeString& s) {
  std::string out;
  // Room for a space, four digits and the terminator; a char16_t never needs more than four hex
  // digits.
  char buf[8];
  for (const char16_t c : s) {
    std::snprintf(buf, sizeof buf, "%s%04X", out.empty() ? "" : " ", static_cast<unsigned>(c));
    out += buf;
  }
  return out;
}

// Asks Python's punycode codec; one answer line per request line ("!" = refused).
std::vector<std::string> AskOracle(const std::vector<std::string>& requests) {
  std::string input;
  // Requests must hold no newline of their own, or answer lines and request lines would no longer
  // pair up.
  for (const auto& r : requests) input += r + "\n";
  const test::TTestTempDir dir;
  const std::string path = dir.File("requests.txt");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the program reads it.
  std::ofstream(path, std::ios::binary) << input;
  const auto result = test::RunProgram({"python3", std::string(QEV_TEST_SUPPORT_DIR) + "/punycode_oracle.py", path});
  // EXPECT rather than ASSERT, so a failing run still returns a vector that callers can index.
  EXPECT_EQ(result.ExitCode, 0);
  std::vector<std::string> lines;
  std::istringstream in(result.Output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_EQ(lines.size(), requests.size());
  // Pads with empty strings or cuts off extra lines, so answer i always matches request i even
  // after a count mismatch.
  lines.resize(requests.size());
  return lines;
}

std::string EncodeRequest(const UnicodeString& label) {
  return "E " + HexUnits(label);
}

// True when no delta of the label can pass 65535: every delta is at most
// (largest unit - 128) * (length + 1) plus two steps per unit.
bool SurelyWithinLimit(const UnicodeString& label) {
  // Starting at 128 keeps maxUnit - 128 from wrapping below zero; a purely ASCII label contributes
  // 0 here.
  uint32_t maxUnit = 128;
  for (const char16_t c : label) maxUnit = std::max<uint32_t>(maxUnit, c);
  const uint64_t len = label.size();
  return (maxUnit - 128) * (len + 1) + 2 * (len + 1) <= PunycodeMaxInt;
}

// An empty ascii string means there is no expected encoding, so only the oracle's answer is
// checked (see the branch on *s.ascii).
struct Sample {
  const char* name;
  UnicodeString label;
  const char* ascii;  // nullptr: past the limit, copied narrowed
};

// Sample strings of RFC 3492 (section 7.1) with their published encodings, and a few labels near the limit.
std::vector<Sample> Samples() {
  // Entries with a null ascii must be refused; every entry, refused or not, must still be accepted
  // by the oracle.
  return {
      {"arabic",
       U({0x0644, 0x064A, 0x0647, 0x0645, 0x0627, 0x0628, 0x062A, 0x0643, 0x0644, 0x0645, 0x0648, 0x0634, 0x0639,
          0x0631, 0x0628, 0x064A, 0x061F}),
       "xn--egbpdaj6bu4bxfgehfvwxn"},
      {"chinese-traditional", U({0x4ED6, 0x5011, 0x7232, 0x4EC0, 0x9EBD, 0x4E0D, 0x8AAA, 0x4E2D, 0x6587}),
       "xn--ihqwctvzc91f659drss3x8bo0yb"},
      {"czech", u"Pro\u010Dprost\u011Bnemluv\u00ED\u010Desky", "xn--Proprostnemluvesky-uyb24dma41a"},
      {"hebrew", U({0x05DC, 0x05DE, 0x05D4, 0x05D4, 0x05DD, 0x05E4, 0x05E9, 0x05D5, 0x05D8, 0x05DC, 0x05D0,
                    0x05DE, 0x05D3, 0x05D1, 0x05E8, 0x05D9, 0x05DD, 0x05E2, 0x05D1, 0x05E8, 0x05D9, 0x05EA}),
       "xn--4dbcagdahymbxekheh6e0a7fei0b"},
      {"russian",
       u"\u043F\u043E\u0447\u0435\u043C\u0443\u0436\u0435\u043E\u043D\u0438\u043D\u0435\u0433\u043E"
       u"\u0432\u043E\u0440\u044F\u0442\u043F\u043E\u0440\u0443\u0441\u0441\u043A\u0438",
       "xn--b1abfaaepdrnnbgefbadotcwatmq2g4l"},
      {"spanish", u"Porqu\u00E9nopuedensimplementehablarenEspa\u00F1ol",
       "xn--PorqunopuedensimplementehablarenEspaol-fmd56a"},
      {"japanese-3nenb", u"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "xn--3B-ww4c5e180e575a65lsy2b"},
      {"vietnamese", u"T\u1EA1isaoh\u1ECDkh\u00F4ngth\u1EC3ch\u1EC9n\u00F3iti\u1EBFngVi\u1EC7t", nullptr},
      {"japanese-monkeys", u"\u5B89\u5BA4\u5948\u7F8E\u6075-with-SUPER-MONKEYS", nullptr},
      {"chinese-simplified", U({0x4ED6, 0x4EEC, 0x4E3A, 0x4EC0, 0x4E48, 0x4E0D, 0x8BF4, 0x4E2D, 0x6587}), nullptr},
      {"katakana", u"\u30C6\u30B9\u30C8", "xn--zckzah"},
      {"single-top-unit", u"\uFFFF", ""},  // delta 65407: inside
  };
}

TEST(Punycode, WellKnownLabelsEncodeAsPublished) {
  struct Case {
    UnicodeString host;
    const char* ascii;
  } cases[] = {
      {u"b\u00FCcher", "xn--bcher-kva"},
      {u"m\u00FCnchen.de", "xn--mnchen-3ya.de"},
      {u"\u043F\u0440\u0438\u043C\u0435\u0440.\u0438\u0441\u043F\u044B\u0442\u0430\u043D\u0438\u0435",
       "xn--e1afmkfd.xn--80akhbyknj4f"},
      {u"\u4F8B\u5B50", "xn--fsqu00a"},
      {u"\u043F\u043E\u0447\u0435\u043C\u0443\u0436\u0435\u043E\u043D\u0438\u043D\u0435\u0433\u043E\u0432\u043E"
       u"\u0440\u044F\u0442\u043F\u043E\u0440\u0443\u0441\u0441\u043A\u0438",
       "xn--b1abfaaepdrnnbgefbadotcwatmq2g4l"},
  };
  // Each host goes both ways: encoded to ASCII, then decoded back to the exact original units.
  // Only non-ASCII labels get the prefix.
  for (const auto& c : cases) {
    EXPECT_EQ(HostToPunycode(c.host), c.ascii);
    EXPECT_EQ(HostFromPunycode(c.ascii), c.host) << c.ascii;
  }
}

TEST(Punycode, SamplesEncodeAsPublishedAndAsPythonCodec) {
  const auto samples = Samples();
  std::vector<std::string> requests;
  for (const auto& s : samples) requests.push_back(EncodeRequest(s.label));
  const auto python = AskOracle(requests);
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto& s = samples[i];
    // The oracle has no delta limit, so even the entries this code refuses must get an answer.
    ASSERT_NE(python[i], "!") << s.name;
    if (!s.ascii) {
      // Python knows no limit; here the deltas pass 65535, and the label has no ASCII form.
      AnsiString none = "x";
      // The output is preset to "x" to prove that a refusal clears it rather than leaving it
      // untouched.
      EXPECT_FALSE(TryHostToPunycode(s.label, none)) << s.name;
      EXPECT_EQ(none, "") << s.name;
      continue;
    }
    const std::string ascii = HostToPunycode(s.label);
    // An empty expected string skips the comparison with a fixed encoding.
    if (*s.ascii) {
      EXPECT_EQ(ascii, s.ascii) << s.name;
    }
    // Oracle answers carry no "xn--" prefix.
    EXPECT_EQ(ascii, "xn--" + python[i]) << s.name;
    EXPECT_EQ(HostFromPunycode(ascii), s.label) << s.name;
  }
}

// A label that cannot be encoded within the limit is refused whole: its low
// bytes would be other characters (U+4E0A gives LF, U+AC00 gives NUL).
TEST(Punycode, LabelsPastTheLimitHaveNoAsciiForm) {
  // Nine CJK units: inserting U+8BF4 as the ninth needs a delta of (0x8BF4 - 0x6588) * 9 > 65535.
  const UnicodeString chinese = U({0x4ED6, 0x4EEC, 0x4E3A, 0x4EC0, 0x4E48, 0x4E0D, 0x8BF4, 0x4E2D, 0x6587});
  const UnicodeString overLimit[] = {chinese, u"abc\u4E2D", u"a\uFFFF", u"\u0100\uFFFF", u"radio\u4E0A",
                                     u"abc\uAC00"};
  for (const auto& label : overLimit) {
    SCOPED_TRACE(HexUnits(label));
    AnsiString raw;
    // The low-level encoder reports Overflow instead of producing text.
    EXPECT_EQ(PunycodeEncode(label.data(), label.size(), raw), TPunycodeStatus::Overflow);
    // Each bad label is tried alone, between ASCII labels and after an encodable label; in every
    // case the whole host is refused, not just the bad label.
    for (const UnicodeString& host : {label, u"host." + label + u".net", u"b\u00FCcher." + label}) {
      // Preset text that a refusal must clear.
      AnsiString ascii = "left over";
      EXPECT_FALSE(TryHostToPunycode(host, ascii));
      EXPECT_EQ(ascii, "");
      try {
        (void)HostToPunycode(host);
        ADD_FAILURE() << "no error for a host without an ASCII form";
      } catch (const EPunycodeHostError& e) {
        // The throwing variant reports the same refusal as an EPunycodeHostError whose message
        // names the missing ASCII form.
        EXPECT_NE(std::string(e.what()).find("has no ASCII form"), std::string::npos) << e.what();
      }
    }
  }
  AnsiString ascii;
  // After all those refusals, an encodable host still converts normally.
  EXPECT_TRUE(TryHostToPunycode(u"b\u00FCcher.de", ascii));
  EXPECT_EQ(ascii, "xn--bcher-kva.de");
  // A decoded code point past U+FFFF is refused as well: the label stays as it came.
  const std::string beyond = AskOracle({"E 10000"})[0];
  // The oracle encodes a code point above U+FFFF. HostFromPunycode cannot hold it in one unit, so
  // it returns the whole label widened unchanged, prefix included.
  EXPECT_EQ(HostFromPunycode("xn--" + beyond), u"xn--" + UnicodeString(beyond.begin(), beyond.end()));
}

TEST(Punycode, LabelsAndDotsKeepTheirPlaces) {
  struct Case {
    UnicodeString host;
    const char* ascii;
  } cases[] = {
      {u"", ""},
      {u"abc.def", "abc.def"},
      {u"a..b", "a..b"},
      {u"host.example.", "host.example."},
      {u".", "."},
      {u".lead", ".lead"},
      {u"Server-1.Example", "Server-1.Example"},  // no case folding
      {u"b\u00FCcher.", "xn--bcher-kva."},
      {u"m\u00FCnchen..b\u00FCcher", "xn--mnchen-3ya..xn--bcher-kva"},
  };
  // Empty labels and leading or trailing dots survive both ways, and letter case is kept.
  for (const auto& c : cases) {
    EXPECT_EQ(HostToPunycode(c.host), c.ascii) << c.ascii;
    EXPECT_EQ(HostFromPunycode(c.ascii), c.host) << c.ascii;
  }
  // Only U+002E separates labels: the ideographic and full-width stops are encoded with the label.
  for (const UnicodeString host : {u"a\u3002b", u"\uFF0E", u"\u3002x\u3002"}) {
    // These stops are not ASCII, so each host becomes a single encoded label with no dot.
    const std::string ascii = HostToPunycode(host);
    EXPECT_EQ(ascii.find('.'), std::string::npos) << HexUnits(host);
    // rfind from position 0 checks only that the text starts with the prefix.
    EXPECT_EQ(ascii.rfind("xn--", 0), 0u) << HexUnits(host);
    EXPECT_EQ(HostFromPunycode(ascii), host) << HexUnits(host);
  }
}

TEST(Punycode, LabelsThatDoNotDecodeAreCopied) {
  // The prefix match is case-sensitive ("XN--", "Xn--"). Also copied: an empty or lone "-" body,
  // non-digits, non-ASCII bytes, an overflowing number, and labels with no prefix at all.
  const char* copied[] = {
      "XN--bcher-kva", "Xn--bcher-kva",   "xn--",      "xn--!!",      "xn--bcher-kv\xC3\xA9", "xn--b\xFC-kva",
      "xn---",         "xn--99999999999", "bcher-kva", "xn-bcher-kva"};
  for (const char* label : copied) {
    const std::string s = label;
    const UnicodeString widened(s.begin(), s.end());
    UnicodeString expect;
    // Bytes are widened through unsigned char, so 0xFC becomes U+00FC and not a sign-extended
    // unit.
    for (const unsigned char c : s) expect.push_back(c);
    EXPECT_EQ(HostFromPunycode(s), expect) << s;
    // A label that fails to decode leaves its neighbours in the host untouched.
    EXPECT_EQ(HostFromPunycode("ok." + s + ".ok"), u"ok." + expect + u".ok") << s;
  }
  // Upper-case digits decode like lower-case ones.
  EXPECT_EQ(HostFromPunycode("xn--BCHER-KVA"), u"B\u00FCCHER");
  // A label of a basic part only.
  EXPECT_EQ(HostFromPunycode("xn--abc-"), u"abc");
}

TEST(Punycode, LabelLedByU0080IsStillEncoded) {
  // Its encoding is one unit longer than the label, yet it is not ASCII.
  const UnicodeString label = u"\u0080x";
  // U+0080 is the first unit that needs encoding, so the test for "already ASCII" must use units
  // below 0x80.
  const std::string ascii = HostToPunycode(label);
  EXPECT_EQ(ascii, "xn--" + AskOracle({EncodeRequest(label)})[0]);
  EXPECT_EQ(HostFromPunycode(ascii), label);
}

// Random labels from several scripts, each short enough that no delta can pass the limit.
TEST(Punycode, RandomLabelsAgreeWithPythonCodecBothWays) {
  struct Range {
    char16_t lo, hi;
  };
  // Each alphabet is a list of inclusive unit ranges; the last spans the whole BMP except the
  // surrogate block D800–DFFF.
  const std::vector<std::vector<Range>> alphabets = {
      {{u'a', u'z'}, {u'0', u'9'}, {u'-', u'-'}, {0xE0, 0xFF}},
      {{0x430, 0x44F}, {0x410, 0x42F}, {u'0', u'9'}},
      {{0x3B1, 0x3C9}, {u'a', u'z'}},
      {{0x100, 0x17F}, {u'A', u'Z'}},
      {{0x5D0, 0x5EA}, {0x627, 0x64A}},
      {{0x905, 0x939}},
      {{0x3041, 0x3096}, {0x30A1, 0x30FA}},
      {{0x4E00, 0x9FFF}, {0xAC00, 0xD7A3}},
      {{0x80, 0xD7FF}, {0xE000, 0xFFFF}, {u'a', u'z'}},
  };
  // A fixed seed, so every run tests the same labels.
  std::mt19937 rng(20240613);
  std::vector<UnicodeString> labels;
  while (labels.size() < 1500) {
    const auto& alphabet = alphabets[rng() % alphabets.size()];
    UnicodeString label;
    // Lengths from 1 to 40 units.
    const size_t len = 1 + rng() % 40;
    for (size_t i = 0; i < len; ++i) {
      const Range r = alphabet[rng() % alphabet.size()];
      // hi - lo + 1 is the size of the range, so a one-unit range such as '-' always yields that
      // unit.
      label.push_back(static_cast<char16_t>(r.lo + rng() % (r.hi - r.lo + 1)));
      // The label stops growing at the first unit that would break the bound, and the units before
      // it are kept. A first unit above U+807D already breaks it, because (0x807E - 128) * 2 + 4 >
      // 65535; such labels end up empty.
      if (!SurelyWithinLimit(label)) {
        label.pop_back();
        break;
      }
    }
    bool ascii = true;
    for (const char16_t c : label) ascii = ascii && c < 0x80;
    // Empty labels are dropped, and so are purely ASCII ones, which are copied and have no
    // prefixed form to compare.
    if (!label.empty() && !ascii) labels.push_back(label);
  }
  std::vector<std::string> requests;
  for (const auto& l : labels) requests.push_back(EncodeRequest(l));
  const auto expected = AskOracle(requests);

  std::vector<std::string> ours;
  for (size_t i = 0; i < labels.size(); ++i) {
    ours.push_back(HostToPunycode(labels[i]));
    // ASSERT stops at the first disagreement, so one bug cannot flood the log with 1500 failures.
    ASSERT_EQ(ours[i], "xn--" + expected[i]) << HexUnits(labels[i]);
    ASSERT_EQ(HostFromPunycode(ours[i]), labels[i]) << ours[i];
  }
  // And Python reads our encodings back to the same labels.
  std::vector<std::string> decodeRequests;
  // substr(4) strips the "xn--" prefix before the text is sent to the oracle.
  for (const auto& o : ours) decodeRequests.push_back("D " + o.substr(4));
  const auto decoded = AskOracle(decodeRequests);
  for (size_t i = 0; i < labels.size(); ++i) ASSERT_EQ(decoded[i], HexUnits(labels[i])) << ours[i];
}

// Random digit strings: whatever decodes must decode as Python does it, and
// whatever Python refuses must be copied unchanged.
TEST(Punycode, RandomTextDecodesLikePythonOrIsCopied) {
  // sizeof - 1 leaves out the terminating NUL, so only the 43 listed characters are drawn.
  const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789ABCXYZ-";
  std::mt19937 rng(77);
  std::vector<std::string> texts;
  for (int i = 0; i < 1500; ++i) {
    std::string t;
    const size_t len = 1 + rng() % 12;
    for (size_t j = 0; j < len; ++j) t.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
    texts.push_back(t);
  }
  std::vector<std::string> requests;
  for (const auto& t : texts) requests.push_back("D " + t);
  const auto expected = AskOracle(requests);
  int decodedCount = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    UnicodeString out;
    // The raw decoder is called without the prefix; the host path below is given the prefix.
    const auto status = PunycodeDecode(texts[i].data(), texts[i].size(), out);
    const UnicodeString viaHost = HostFromPunycode("xn--" + texts[i]);
    if (status == TPunycodeStatus::Success) {
      ++decodedCount;
      EXPECT_EQ(HexUnits(out), expected[i]) << texts[i];
      EXPECT_EQ(viaHost, out) << texts[i];
    } else {
      const std::string whole = "xn--" + texts[i];
      // On a failed decode, the host path returns the prefixed text itself; every character is
      // ASCII, so widening char by char is exact.
      EXPECT_EQ(viaHost, UnicodeString(whole.begin(), whole.end())) << texts[i];
    }
    // Only one direction is required: an oracle refusal must also be a refusal here, but a refusal
    // here need not be one in Python.
    if (expected[i] == "!") {
      EXPECT_NE(status, TPunycodeStatus::Success) << texts[i];
    }
  }
  // Makes sure the random texts reach the decoding path and not only the copying one.
  EXPECT_GT(decodedCount, 100);
}

}  // namespace
}  // namespace qev
