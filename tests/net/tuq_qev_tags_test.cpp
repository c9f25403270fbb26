/*
 * Tests of the tag builder and scanner, the login field value makers and the cuts of Unicode text
 * to a byte limit in a code page. ScanTags fills a caller's element array through a control record
 * and returns how many elements it stored, or -1 for text that is not a plain run of tags.
 * FindScannedTag then looks an element up by name. The converter tests share one charset list,
 * made once for the suite. ByteCutsMatchPythonCodecs sends every case to a Python script in one
 * request file and reads the expected bytes back, one line per case, in the same order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "lib/tuq_codepages.h"
#include "lib/tuq_convert.h"
#include "net/tuq_qev_tags.h"
#include "tests/support/test_tools.h"

namespace qev {
namespace {

// Byte strings are compared as hex so that a failure shows readable bytes instead of raw code-page
// text.
std::string Hex(const std::string& s) { return BytesToHexA(s); }

class Converters : public ::testing::Test {
 protected:
  // One list serves the whole suite. Make hands each converter the raw pointer from s_List.get(),
  // so the list must outlive every converter, and it is only reset after all tests have run.
  static void SetUpTestSuite() { s_List = CreateCharsetsCodeList(); }
  static void TearDownTestSuite() { s_List.reset(); }
  // Attaches the shared list first and then sets the charset name, always in that order.
  static TAnsiUnicodeConverter Make(const char16_t* name) {
    TAnsiUnicodeConverter c;
    c.SetCharsetsCodeList(s_List.get());
    c.SetCharsetName(UnicodeString(name));
    return c;
  }
  static std::unique_ptr<TCharsetList> s_List;
};
std::unique_ptr<TCharsetList> Converters::s_List;

// An empty value still gives both tags, while an empty name gives an empty string.
TEST(TagBuild, Elements) {
  EXPECT_EQ(BuildTagA("AL", "OK"), "<AL>OK</AL>");
  EXPECT_EQ(BuildTagA("AL", ""), "<AL></AL>");
  EXPECT_EQ(BuildTagA("", "x"), "");
  EXPECT_EQ(BuildCharTagA("CL", '2'), "<CL>2</CL>");
}

// The control record only borrows the array, and tscr_MaxElements bounds how many elements are
// stored. Blanks and tabs may come before and between the tags.
TEST(TagScan, ParsesAndRefuses) {
  TTagScanDataRecord elements[4];
  TTagScanCtlRecord ctl;
  ctl.tscr_Array = elements;
  ctl.tscr_MaxElements = 4;
  const std::string ok = "  <AL>OK</AL>\t<ID>1</ID>";
  EXPECT_EQ(ScanTags(ctl, ok.data(), static_cast<int32_t>(ok.size())), 2);
  const TTagScanDataRecord* id = FindScannedTag(ctl, "ID", 2);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(std::string(id->tsdr_ValPtr, static_cast<size_t>(id->tsdr_ValLen)), "1");
  // The lookup is case-sensitive: "id" does not find the element "ID".
  EXPECT_EQ(FindScannedTag(ctl, "id", 2), nullptr);

  // Empty or blank input gives 0 elements. A closer that does not match, a blank in the name, a
  // missing closer or '>', a stray closer, an empty name and trailing text that is not a tag each
  // give -1. An empty value is accepted.
  const struct {
    const char* text;
    int32_t result;
  } cases[] = {
      {"<AL>OK</AX>", -1}, {"<A L>x</A L>", -1}, {"<AL>", -1},        {"", 0},
      {"   ", 0},          {"</AL>x</AL>", -1},  {"<>xxxxx</>", -1},  {"<AL>OK</AL", -1},
      {"<AL>OK</AL> x", -1}, {"<AB></AB>", 1},
  };
  for (const auto& c : cases) {
    const std::string s = c.text;
    EXPECT_EQ(ScanTags(ctl, s.data(), static_cast<int32_t>(s.size())), c.result) << c.text;
  }

  // A '<' inside a value is kept as long as it does not start the matching closer, so the value
  // here is "a<b".
  const std::string ms = "<MS>a<b</MS>";
  ASSERT_EQ(ScanTags(ctl, ms.data(), static_cast<int32_t>(ms.size())), 1);
  EXPECT_EQ(std::string(elements[0].tsdr_ValPtr, static_cast<size_t>(elements[0].tsdr_ValLen)), "a<b");

  // Elements beyond the capacity are parsed and dropped.
  ctl.tscr_MaxElements = 1;
  // The count returned is the number of elements stored (1), not the number parsed (2).
  EXPECT_EQ(ScanTags(ctl, ok.data(), static_cast<int32_t>(ok.size())), 1);
}

// Random and truncated input under ASan: every stored element lies inside
// the (exactly sized) buffer.
TEST(TagScan, RandomInputStaysInBounds) {
  // A fixed seed makes every run feed the same 20000 inputs.
  std::mt19937 rng(99);
  const char alphabet[] = "<>/ABab \t";
  TTagScanDataRecord elements[8];
  TTagScanCtlRecord ctl;
  ctl.tscr_Array = elements;
  ctl.tscr_MaxElements = 8;
  for (int iter = 0; iter < 20000; ++iter) {
    std::string s;
    // Every third input is a prefix of a valid two-element text of 22 characters, cut to 0 to 22
    // characters. The others are 0 to 23 characters drawn from the alphabet; sizeof minus 1 leaves
    // the terminating NUL out of the draw.
    if (iter % 3 == 0) {
      s = "<AB>x<y</AB> <C>zz</C>";
      s.resize(rng() % (s.size() + 1));
    } else {
      s.resize(rng() % 24);
      for (auto& c : s) c = alphabet[rng() % (sizeof(alphabet) - 1)];
    }
    // The heap copy has exactly the text's length, so ASan reports any read past its end. An empty
    // text still gets a one-byte allocation but is passed with length 0.
    std::unique_ptr<char[]> buf(new char[s.size() ? s.size() : 1]);
    std::copy(s.begin(), s.end(), buf.get());
    const int32_t n = ScanTags(ctl, buf.get(), static_cast<int32_t>(s.size()));
    EXPECT_GE(n, -1);
    // Only the tscr_FactElements stored entries are checked: each must start inside the buffer and
    // end at or before its last byte.
    for (int32_t i = 0; i < ctl.tscr_FactElements; ++i) {
      EXPECT_GE(elements[i].tsdr_TagPtr, buf.get());
      EXPECT_LE(elements[i].tsdr_ValPtr + elements[i].tsdr_ValLen, buf.get() + s.size());
    }
  }
}

// CT trims both parts and joins them with " - ", leaving out the dash when a part is empty. ON
// joins with ", ". DS, PW, EA and NT remove their own closers, and PW keeps its outer blanks. NT
// is cut to 32 characters and BC to 36 after dropping trailing blanks. In the DS case, 69 'd's
// plus " x" come out as the 69 'd's alone.
TEST(TagValues, Makers) {
  EXPECT_EQ(MakeTagValueCT(u" Oslo ", u""), u"Oslo");
  EXPECT_EQ(MakeTagValueCT(u"Oslo", u"Sentrum"), u"Oslo - Sentrum");
  EXPECT_EQ(MakeTagValueCT(u"", u"Sentrum"), u"Sentrum");
  EXPECT_EQ(MakeTagValueON(u"CALL1", u"Name"), u"CALL1, Name");
  EXPECT_EQ(MakeTagValueDS(u"a</DS>b</U8TF>c"), u"abc");
  EXPECT_EQ(MakeTagValuePW(u" p</PW>w "), u" pw ");
  EXPECT_EQ(MakeTagValueEA(u"x</EAU>@</EA>y"), u"x@y");
  EXPECT_EQ(MakeTagValueNT(u"n</NTU>e</NT>t"), u"net");
  EXPECT_EQ(MakeTagValueNT(UnicodeString(40, u'n')), UnicodeString(32, u'n'));
  EXPECT_EQ(MakeTagValueBC(UnicodeString(40, u'b') + u"  "), UnicodeString(36, u'b'));
  EXPECT_EQ(MakeTagValueDS(UnicodeString(69, u'd') + u" x"), UnicodeString(69, u'd'));
  // Control characters go, and a closer built from what is left goes too.
  EXPECT_EQ(MakeTagValueDS(u"a\r\n<</DS>/DS>b"), u"ab");
  EXPECT_EQ(MakeTagValueON(u"C\nA", u"N</O\rN>"), u"CA, N");
  // A cut never leaves half a surrogate pair.
  EXPECT_EQ(MakeTagValueNT(UnicodeString(31, u'n') + u"\U0001F600"), UnicodeString(31, u'n'));
  // Trims, cuts and trims again: "  a c  " becomes "a c", is cut to "a " and ends as "a".
  EXPECT_EQ(TrimAndCut(u"  abc  ", 2), u"ab");
  EXPECT_EQ(TrimAndCut(u"  a c  ", 2), u"a");
}

// Each field loses only its own closers and control characters such as tab, CR and LF. Outer
// blanks, a closer without its '>' and the closers of other fields all stay.
TEST(TagValues, StripOnlyKeepsLengthAndBlanks) {
  struct Case {
    TQEVLoginField field;
    const char16_t* in;
    const char16_t* out;
  } cases[] = {{qlf_ON, u" a</ON>b</U8TF> ", u" ab "},
               {qlf_EA, u"x</EAU>@</EA>y</EA", u"x@y</EA"},
               {qlf_NN, u"N</NN>o", u"No"},
               {qlf_CT, u"<</CT>/CT>Oslo", u"Oslo"},
               {qlf_PW, u"p</PW>\tw", u"pw"},
               {qlf_DS, u"d</DS>", u"d"},
               {qlf_BC, u"145</BC>.5\r\n", u"145.5"},
               {qlf_NT, u"n</NTU>e</NT>t", u"net"},
               {qlf_ON, u"keeps </EA> of others", u"keeps </EA> of others"}};
  for (const Case& c : cases) EXPECT_EQ(StripFieldClosers(c.field, c.in), c.out) << int(c.field);
  // No length cut is applied here: 100 characters stay 100.
  EXPECT_EQ(StripFieldClosers(qlf_DS, UnicodeString(100, u'd')).size(), 100u);
}

// For a gateway, a band channel of "Crosslink" or "PC Only" (after trimming) becomes the zero
// placeholder, and any other value passes through. The crosslink and PC types give their fixed
// names whatever the field holds.
TEST(TagValues, AccountBandChannel) {
  TQEVAccount a;
  a.acc_ClientType = clt_GATEWAY;
  a.acc_BandChannel = u"Crosslink";
  EXPECT_EQ(AccountTagValueBC(a), u"000.000FM #00");
  a.acc_BandChannel = u" PC Only ";
  EXPECT_EQ(AccountTagValueBC(a), u"000.000FM #00");
  a.acc_BandChannel = u"145.500 FM";
  EXPECT_EQ(AccountTagValueBC(a), u"145.500 FM");
  a.acc_ClientType = clt_CROSSLINK;
  EXPECT_EQ(AccountTagValueBC(a), u"Crosslink");
  a.acc_ClientType = clt_PC;
  EXPECT_EQ(AccountTagValueBC(a), u"PC Only");
  // 7 lies outside the client types, so an Exception with this text is expected.
  a.acc_ClientType = static_cast<TQEVClientType>(7);
  try {
    AccountTagValueBC(a);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Unknown Account.ClientType");
  }
}

// In SHIFT_JIS the two ideographs take four bytes, and then CR, LF and \x01 are removed while the
// tab stays. In WINDOWS-1251, U+0416 and U+0436 become C6 and E6, with the LF between them
// removed.
TEST_F(Converters, RemoveAnsiControlCharsWorksOnTheText) {
  TAnsiUnicodeConverter c = Make(u"SHIFT_JIS");
  // Double-byte characters before the control characters do not shift
  // what is removed.
  EXPECT_EQ(Hex(RemoveAnsiControlChars(u"\u65e5\u672c\r\na\tb\x01", c)), Hex("\x93\xfa\x96\x7b" "a\tb"));
  TAnsiUnicodeConverter w = Make(u"WINDOWS-1251");
  EXPECT_EQ(Hex(RemoveAnsiControlChars(u"\u0416\n\u0436", w)), "C6E6");
  // Byte for character, U+040A would become LF and U+043C '<'.
  TAnsiUnicodeConverter bin = Make(u"BIN");
  EXPECT_EQ(RemoveAnsiControlChars(u"a\u040ab\u043c\u00e9\r", bin), "a?b?\xE9");
  // With a 3-byte limit, the two characters above U+00FF each take one '?' byte, and é fills the
  // third byte.
  EXPECT_EQ(UnicodeToAnsiMaxBytes(bin, 3, u"\u040d\u043c\u00e9xyz"), "??\xE9");
}

// The cases put the byte limit inside a multi-byte character or past a long text. Each case must
// match the named Python codec's bytes and stay within maxBytes.
TEST_F(Converters, ByteCutsMatchPythonCodecs) {
  ASSERT_TRUE(test::Installed("python3"));
  const struct {
    const char16_t* charset;
    const char* codec;
    int32_t maxBytes;
    UnicodeString text;
  } cases[] = {
      {u"WINDOWS-1251", "cp1251", 5, u"\u041f\u0440\u0438\u0432\u0435\u0442"},
      {u"WINDOWS-1251", "cp1251", 37, UnicodeString(40, u'A')},
      {u"WINDOWS-1251", "cp1251", 3, u"a\u65e5bc"},
      {u"SHIFT_JIS", "cp932", 5, u"\u65e5\u672c\u8a9e"},
      {u"SHIFT_JIS", "cp932", 4, u"a\u65e5\u672c"},
      {u"SHIFT_JIS", "cp932", 37, u"CALL1, \u5c71\u7530\u592a\u90ce\u3067\u3059\u3088\u308d\u3057\u304f\u304a\u9858\u3044"
                                  u"\u3057\u307e\u3059\u3002\u6771\u4eac"},
      {u"GB2312", "gbk", 7, u"\u4e2d\u6587\u6d4b\u8bd5"},
      {u"GB2312", "gbk", 22, u"145.500 \u4e2d\u7ee7\u53f0\u4e2d\u7ee7\u53f0\u4e2d\u7ee7"},
      {u"GB2312", "gbk", 1, u"\u4e2d"},
  };
  test::TTestTempDir dir;
  std::string request;
  for (const auto& c : cases) {
    // Request line format: codec, byte limit, then each UTF-16 unit as four hex digits, e.g. "gbk
    // 1 4E2D".
    request += std::string(c.codec) + " " + std::to_string(c.maxBytes);
    for (const char16_t u : c.text) {
      char buf[8];
      std::snprintf(buf, sizeof buf, " %04X", static_cast<unsigned>(u));
      request += buf;
    }
    request += "\n";
  }
  test::WriteWholeFile(dir.File("req.txt"), request);
  const auto run = test::RunProgram(
      {"python3", std::string(QEV_TEST_SUPPORT_DIR) + "/codepage_cut_oracle.py", dir.File("req.txt")});
  ASSERT_EQ(run.ExitCode, 0);
  // pos walks the output line by line, in step with the cases.
  size_t pos = 0;
  for (const auto& c : cases) {
    const size_t nl = run.Output.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    const std::string expected = run.Output.substr(pos, nl - pos);
    pos = nl + 1;
    TAnsiUnicodeConverter conv = Make(c.charset);
    const std::string got = UnicodeToAnsiMaxBytes(conv, c.maxBytes, c.text);
    EXPECT_EQ(Hex(got), expected) << c.codec << " " << c.maxBytes;
    EXPECT_LE(got.size(), static_cast<size_t>(c.maxBytes));
  }
}

}  // namespace
}  // namespace qev
