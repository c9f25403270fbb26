/*
 * Tests BuildLoginLine, which turns a TQEVLoginInfo into a "CT:" request. The request has
 * tag-wrapped fields in the converter's code page and, depending on the flags, a CEF tag and a
 * U8TF block of hex length fields in UTF-8. The tests check that CR, LF and closing tags are
 * stripped from values, that byte limits never cut a multibyte character, and that characters are
 * never turned into line ends or tags. They also check how TQEVLoginInfo cleans passwords and
 * which fields a copy resets.
 */
#include <gtest/gtest.h>

#include <memory>

#include "lib/tuq_codepages.h"
#include "net/tuq_qev_logininfo.h"

namespace qev {
namespace {

class LoginLine : public ::testing::Test {
 protected:
  // Each test starts from a PC account converted through WINDOWS-1251.
  void SetUp() override {
    f_List = CreateCharsetsCodeList();
    f_Conv.SetCharsetsCodeList(f_List.get());
    f_Conv.SetCharsetName(UnicodeString(u"WINDOWS-1251"));
    f_Account.acc_Callsign = u"CALL1";
    f_Account.acc_OperatorName = u"Name";
    f_Account.acc_City = u"Oslo";
    f_Account.acc_Country = u"Norway";
    f_Account.acc_ClientType = clt_PC;
  }
  std::unique_ptr<TCharsetList> f_List;
  TAnsiUnicodeConverter f_Conv;
  TQEVAccount f_Account;
};

TEST_F(LoginLine, GoldenLine) {
  TQEVLoginInfo li(f_Account);
  RawByteString line;
  BuildLoginLine(2014004, li, u"Nordic", line, f_Conv, 0);
  // Callsign and operator name are joined as "CALL1, Name" in ON, and a PC gives CL 2 with BC "PC
  // Only". Flags of 0 add no CEF tag.
  EXPECT_EQ(line,
            "CT:<VX>2014004</VX><EA></EA><PW></PW><ON>CALL1, Name</ON><CL>2</CL><BC>PC Only</BC><DS></DS>"
            "<NN>Norway</NN><CT>Oslo</CT><NT>Nordic</NT>\r\n");
  BuildLoginLine(-5, li, u"", line, f_Conv, 0);
  EXPECT_EQ(line.substr(0, 16), "CT:<VX>-5</VX><E");
}

TEST_F(LoginLine, Utf8BlockByteForByte) {
  f_Account.acc_EMailAddress = u"a@b";
  TQEVLoginInfo li(f_Account);
  li.li_PasswordToConnect = u"pw";
  RawByteString line;
  // Flag 8 adds the CEF tag and the U8TF block. There each non-empty field is a tag digit, a hex
  // length and the UTF-8 bytes: "20B" is followed by the 11 bytes of "CALL1, Name", and the empty
  // description is left out.
  BuildLoginLine(1, li, u"Nordic", line, f_Conv, 8);
  EXPECT_EQ(line,
            "CT:<VX>1</VX><EA>a@b</EA><PW>pw</PW><ON>CALL1, Name</ON><CL>2</CL><BC>PC Only</BC><DS></DS>"
            "<NN>Norway</NN><CT>Oslo</CT><NT>Nordic</NT><CEF>8</CEF>"
            "<U8TF>2003a@b102pw20BCALL1, Name307PC Only506Norway604Oslo706Nordic</U8TF>\r\n");
  // Flags without the UTF-8 bit bring the CEF tag only.
  BuildLoginLine(1, li, u"Nordic", line, f_Conv, 3);
  EXPECT_NE(line.find("<CEF>3</CEF>\r\n"), std::string::npos);
  EXPECT_EQ(line.find("U8TF"), std::string::npos);
}

TEST_F(LoginLine, Utf8BlockCarriesTheTextsInUtf8) {
  f_Account.acc_Callsign = u"\u0416";
  f_Account.acc_OperatorName = u"";
  f_Account.acc_Description = u"x</DS>y";
  f_Account.acc_ClientType = clt_GATEWAY;
  f_Account.acc_BandChannel = u"145.500";
  TQEVLoginInfo li(f_Account);
  RawByteString line;
  BuildLoginLine(1, li, u"", line, f_Conv, 8 | 3);
  // U+0416 is byte C6 in WINDOWS-1251. An empty operator name leaves ON with the callsign alone.
  EXPECT_NE(line.find("<ON>\xC6</ON>"), std::string::npos);
  EXPECT_NE(line.find("<DS>xy</DS>"), std::string::npos);
  // A gateway sends CL 1, and its band channel appears in the UTF-8 block under tag 3.
  EXPECT_NE(line.find("<CL>1</CL>"), std::string::npos);
  EXPECT_NE(line.find("<U8TF>1202\xD0\x96" "307145.500402xy506Norway604Oslo</U8TF>"), std::string::npos);
  EXPECT_EQ(line.find("</DS>y"), std::string::npos);
}

TEST_F(LoginLine, ByteLimits) {
  f_Account.acc_Callsign = UnicodeString(40, u'C');
  f_Account.acc_OperatorName = u"";
  TQEVLoginInfo li(f_Account);
  RawByteString line;
  BuildLoginLine(1, li, u"", line, f_Conv, 0);
  // A 40-character callsign is cut to 37 bytes in ON.
  EXPECT_NE(line.find("<ON>" + std::string(37, 'C') + "</ON>"), std::string::npos);

  TAnsiUnicodeConverter sjis;
  sjis.SetCharsetsCodeList(f_List.get());
  sjis.SetCharsetName(UnicodeString(u"SHIFT_JIS"));
  f_Account.acc_Callsign = u"A" + UnicodeString(20, u'\u65e5');  // 1 + 40 bytes
  TQEVLoginInfo lj(f_Account);
  BuildLoginLine(1, lj, u"", line, sjis, 0);
  std::string dbcs = "A";
  for (int i = 0; i < 18; ++i) dbcs += "\x93\xfa";
  // In Shift_JIS the callsign is 41 bytes, and the cut keeps "A" plus 18 two-byte characters (37
  // bytes) instead of splitting the 19th.
  EXPECT_NE(line.find("<ON>" + dbcs + "</ON>"), std::string::npos);  // 37 bytes, no half character
}

TEST_F(LoginLine, PasswordCannotBreakTheLine) {
  TQEVLoginInfo li(f_Account);
  li.li_PasswordToConnect = u"p\r\nCT:</PW>w";
  RawByteString line;
  BuildLoginLine(1, li, u"N\r\net", line, f_Conv, 0);
  // CR, LF and the field's own closing tag are removed from the password and network name, so the
  // only CR left is the line terminator.
  EXPECT_NE(line.find("<PW>pCT:w</PW>"), std::string::npos);
  EXPECT_NE(line.find("<NT>Net</NT>"), std::string::npos);
  EXPECT_EQ(line.find('\r'), line.size() - 2);
}

TEST_F(LoginLine, ProbeBuildsItsLineInItsOwnCharset) {
  TQEVLoginInfo probe(f_Account);
  // The probe account switches to ASCII with an e-mail of "@" and empty texts, so characters
  // outside ASCII become '?'.
  probe.SetValuesForCheckingMainServer();
  TAnsiUnicodeConverter conv;
  conv.SetCharsetsCodeList(f_List.get());
  conv.SetCharsetName(probe.CharsetName());
  EXPECT_EQ(conv.CharsetName(), u"ASCII");
  EXPECT_EQ(conv.UnicodeToAnsi(u"a\u00e9"), "a?");
  RawByteString line;
  BuildLoginLine(2014004, probe, u"", line, conv, 0);
  EXPECT_EQ(line,
            "CT:<VX>2014004</VX><EA>@</EA><PW></PW><ON></ON><CL>2</CL><BC>PC Only</BC><DS></DS>"
            "<NN></NN><CT></CT><NT></NT>\r\n");
}

TEST_F(LoginLine, DirectByteCharsetNeverTurnsLettersIntoLineEndsOrTags) {
  // Byte for character, U+040A would be LF, U+040D CR, U+043C '<' and U+042F '/'.
  f_Account.acc_Callsign = u"\u040aA\u040d";
  f_Account.acc_City = u"\u043c\u042fCT>";
  f_Account.acc_Country = u"No\u00e9";
  TQEVLoginInfo li(f_Account);
  li.li_PasswordToConnect = u"p\u040aw";
  TAnsiUnicodeConverter bin;
  bin.SetCharsetName(UnicodeString(u"BIN"));
  RawByteString line;
  // The BIN converter writes one byte per character, so characters that would land on a line end
  // or tag byte must be replaced by '?'.
  BuildLoginLine(1, li, u"", line, bin, 8);
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(line.find('\r'), line.size() - 2);
  EXPECT_NE(line.find("<PW>p?w</PW>"), std::string::npos);
  EXPECT_NE(line.find("<ON>?A?, Name</ON>"), std::string::npos);
  // Characters up to U+00FF are written as their own byte.
  EXPECT_NE(line.find("<NN>No\xE9</NN>"), std::string::npos);  // up to U+00FF byte for character
  EXPECT_NE(line.find("<CT>??CT></CT>"), std::string::npos);
  // The UTF-8 copy keeps the letters.
  EXPECT_NE(line.find("20B\xD0\x8A" "A\xD0\x8D, Name"), std::string::npos);
}

TEST(LoginInfo, PasswordsAndCopies) {
  TQEVAccount a;
  a.acc_PasswordDynamic = u"dyn</PW>";
  a.acc_PasswordStatic = u"st</U8TF>at";
  a.acc_EMailAddress = u"e@x";
  TQEVLoginInfo li(a);
  // Closing tags such as </U8TF> and </PW> are stripped from the passwords when the account is
  // taken over.
  EXPECT_EQ(li.li_PasswordStatic(), u"stat");
  EXPECT_EQ(li.PassDynEMailOnly(), u"dyn");
  li.f_PassDynEMailOnly = u"one";
  li.f_PassDynEMailServer = u"two";
  li.li_PasswordToConnect = u"x";
  li.li_ServerPortDymamicPasswordFor = 5;
  EXPECT_EQ(li.PassDynEMailOnly(), u"one");
  EXPECT_EQ(li.PassDynEmailServ(), u"two");
  // CreateAsCopy reloads both dynamic password copies from the account and clears
  // PasswordToConnect and the dynamic password port.
  const auto copy = TQEVLoginInfo::CreateAsCopy(li);
  EXPECT_EQ(copy->PassDynEMailOnly(), u"dyn");
  EXPECT_EQ(copy->PassDynEmailServ(), u"dyn");
  EXPECT_TRUE(copy->li_PasswordToConnect.empty());
  EXPECT_EQ(copy->li_ServerPortDymamicPasswordFor, 0);
  EXPECT_EQ(copy->li_EMailAddress(), u"e@x");

  // After this call both passwords are empty, the e-mail is "@", the charset is ASCII and the
  // client type is PC.
  li.SetValuesForCheckingMainServer();
  EXPECT_EQ(li.li_EMailAddress(), u"@");
  EXPECT_EQ(li.CharsetName(), u"ASCII");
  EXPECT_EQ(li.li_ClientType(), clt_PC);
  EXPECT_TRUE(li.li_PasswordToConnect.empty());
  EXPECT_TRUE(li.li_PasswordStatic().empty());
}

}  // namespace
}  // namespace qev
