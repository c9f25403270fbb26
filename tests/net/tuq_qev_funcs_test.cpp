/*
 * Tests the qev text helpers: keyword prefix matching, word parsers for enumerated settings, port
 * parsing, escape decoding, account comparison and text form, protocol extension flag naming,
 * numeric clamping, and path expansion checked against real files. Most parsers take an
 * out-parameter that is set to a known value first, so each case shows both the result and whether
 * a refusal leaves the previous value alone. The path test makes directories and a symbolic link
 * with POSIX calls in a temporary directory, so it needs a file system that supports links.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/tuq_filewriterule.h"
#include "lib/tuq_fileutils.h"
#include "net/tuq_qev_funcs.h"
#include "tests/support/test_tools.h"

namespace qev {
namespace {

// The third argument is the least number of characters that must match. An empty text is refused
// even with a limit of 0, and a longer text such as "HTTPS" still matches "HTTP".
TEST(QevFuncs, KeywordPrefix) {
  EXPECT_FALSE(MatchKeywordPrefix(u"SOCKS4", u"S4", 6));
  EXPECT_TRUE(MatchKeywordPrefix(u"HTTP", u"H", 1));
  EXPECT_TRUE(MatchKeywordPrefix(u"HTTP", u"HTTPS", 1));
  EXPECT_FALSE(MatchKeywordPrefix(u"HTTP", u"", 0));
  EXPECT_FALSE(MatchKeywordPrefix(u"HTTP", u"HX", 1));
}

// Each refused case expects the type to stay at the HTTP value it was set to. Surrounding spaces
// are trimmed, "https" gives HTTP, and "S" and "SOCKS" are refused because they fit more than one
// word.
TEST(QevFuncs, ProxyTypeWords) {
  const struct {
    const char16_t* text;
    bool ok;
    TQEVProxyType type;
  } cases[] = {
      {u"s4", true, QEV_PROXY_TYPE_SOCKS4},   {u" socks5 ", true, QEV_PROXY_TYPE_SOCKS5},
      {u"S", false, QEV_PROXY_TYPE_HTTP},     {u"sy", true, QEV_PROXY_TYPE_SYSTEM},
      {u"https", true, QEV_PROXY_TYPE_HTTP},  {u"n", true, QEV_PROXY_TYPE_NONE},
      {u"SOCKS", false, QEV_PROXY_TYPE_HTTP}, {u"", false, QEV_PROXY_TYPE_HTTP},
  };
  for (const auto& c : cases) {
    TQEVProxyType t = QEV_PROXY_TYPE_HTTP;
    EXPECT_EQ(ProxyTypeFromText(c.text, t), c.ok) << std::string(c.text, c.text + 0);
    EXPECT_EQ(t, c.type);
  }
}

TEST(QevFuncs, OtherWordParsers) {
  TQEVClientListShowMode m = clsm_FULL;
  // A lone "O" is refused, while the full words and "i" are taken as shown.
  EXPECT_FALSE(ClientListShowModeFromText(u"O", m));
  EXPECT_TRUE(ClientListShowModeFromText(u"off", m));
  EXPECT_EQ(m, clsm_NONE);
  EXPECT_TRUE(ClientListShowModeFromText(u" yes", m));
  EXPECT_EQ(m, clsm_NUMBER);
  EXPECT_TRUE(ClientListShowModeFromText(u"i", m));
  EXPECT_EQ(m, clsm_ID);

  TQEVProtoListFormat f = fplf_QEV;
  EXPECT_TRUE(ProtoListFormatFromText(u"cntr", f));
  EXPECT_EQ(f, fplf_COUNT);
  // Digits are accepted as well as words: "3" selects fplf_DIFF and "4" is out of range, so it is
  // refused.
  EXPECT_TRUE(ProtoListFormatFromText(u"3", f));
  EXPECT_EQ(f, fplf_DIFF);
  EXPECT_FALSE(ProtoListFormatFromText(u"4", f));
  EXPECT_TRUE(ProtoListFormatFromText(u"orig", f));
  EXPECT_EQ(f, fplf_QEV);

  TQEVAudioConvertQuality q = acq_NO;
  EXPECT_TRUE(ConvertQualityFromText(u"9", q));
  EXPECT_EQ(q, acq_SUPER);
  // The Def variants return the given default for text they cannot read, but "-3" is read and
  // gives acq_NO rather than the default.
  EXPECT_EQ(ConvertQualityFromTextDef(u"bogus", acq_MEDIUM), acq_MEDIUM);
  EXPECT_EQ(ConvertQualityFromTextDef(u"-3", acq_MEDIUM), acq_NO);

  // The digits map the other way round from the names: "1" gives SIGUSR2 and "2" gives SIGUSR1.
  EXPECT_EQ(ReopenLogSignalFromTextDef(u"u2"), rls_SIGUSR2);
  EXPECT_EQ(ReopenLogSignalFromTextDef(u"1"), rls_SIGUSR2);
  EXPECT_EQ(ReopenLogSignalFromTextDef(u"2"), rls_SIGUSR1);
  EXPECT_EQ(ReopenLogSignalFromTextDef(u"USR"), rls_SIGUSR1);

  TQEVWireInvertedMode w = wim_NORMAL;
  EXPECT_TRUE(WireInvertedModeFromText(u"-5", w));
  EXPECT_EQ(w, wim_INVERTED);
  EXPECT_TRUE(WireInvertedModeFromText(u"n", w));
  EXPECT_EQ(w, wim_NORMAL);

  TQEVDynamicPasswordMode d = dpm_YES;
  EXPECT_FALSE(DynamicPasswordModeFromText(u" no", d));  // not trimmed
  EXPECT_TRUE(DynamicPasswordModeFromText(u"n", d));
  EXPECT_EQ(d, dpm_NO);

  TQEVRadioIfcType r = rit_UNKNOWN;
  // "UNKNOWN" is not an accepted word even though rit_UNKNOWN exists, and "CO" is refused as a
  // prefix.
  EXPECT_FALSE(RadioIfcTypeFromText(u"UNKNOWN", r));
  EXPECT_FALSE(RadioIfcTypeFromText(u"CO", r));
  EXPECT_TRUE(RadioIfcTypeFromText(u" ctrl ", r));
  EXPECT_EQ(r, rit_CTRL);

  EXPECT_EQ(WriterSubdirModeFromTextDef(u"ym-d"), fwsm_YYYYMM_DD);
  EXPECT_EQ(WriterSubdirModeFromTextDef(u"n"), fwsm_NONE);
  EXPECT_EQ(WriterSubdirModeFromTextDef(u"Y/MD"), fwsm_YYYY_MMDD);
  // Text that is not recognised falls back to fwsm_YYYY_MM_DD.
  EXPECT_EQ(WriterSubdirModeFromTextDef(u"YMDX"), fwsm_YYYY_MM_DD);

  TQEVClientType ct = clt_PC;
  EXPECT_TRUE(ClientTypeFromText(u"gw", ct));
  EXPECT_EQ(ct, clt_GATEWAY);
  EXPECT_TRUE(ClientTypeFromText(u"c", ct));
  EXPECT_EQ(ct, clt_CROSSLINK);
  // The band bytes are compared with case: "Crosslink" gives clt_CROSSLINK, lowercase "crosslink"
  // gives clt_GATEWAY, and "Parrot" gives clt_PC.
  EXPECT_EQ(ClientTypeFromBandBytes("Parrot", 6), clt_PC);
  EXPECT_EQ(ClientTypeFromBandBytes("Crosslink", 9), clt_CROSSLINK);
  EXPECT_EQ(ClientTypeFromBandBytes("crosslink", 9), clt_GATEWAY);
  EXPECT_EQ(ClientTypeFromBandText(u"PC Only"), clt_PC);

  TQEVBackupServerMode b = bsm_YES;
  EXPECT_EQ(BackupServerModeFromTextDef(u"no", bsm_YES), bsm_NO);
  EXPECT_EQ(BackupServerModeFromTextDef(u"x", bsm_FORCED), bsm_FORCED);
  EXPECT_TRUE(BackupServerModeFromText(u"f", b));
  EXPECT_EQ(b, bsm_FORCED);
}

// A valid port is in 1..65535 and may have surrounding spaces; text with trailing junk is refused.
TEST(QevFuncs, Ports) {
  int32_t p = 0;
  EXPECT_TRUE(PortFromText(u" 10024 ", p));
  EXPECT_EQ(p, 10024);
  EXPECT_FALSE(PortFromText(u"0", p));
  EXPECT_FALSE(PortFromText(u"65536", p));
  EXPECT_FALSE(PortFromText(u"12a", p));
  // The byte reader accepts leading spaces and a '+', but refuses a '-' and empty input.
  EXPECT_TRUE(PortFromBytes("  +80", 5, p));
  EXPECT_EQ(p, 80);
  EXPECT_FALSE(PortFromBytes("-80", 3, p));
  EXPECT_FALSE(PortFromBytes("", 0, p));
  EXPECT_TRUE(IsValidPortNumber(65535));
  EXPECT_FALSE(IsValidPortNumber(-1));
}

TEST(QevFuncs, Escapes) {
  // A backslash followed by x gives hex, by digits gives decimal, and by ux gives a UTF-16 hex
  // code. Text without a leading backslash gives its first character. Empty, unknown or incomplete
  // escapes, or values above 0xFFFF, give the default passed in.
  EXPECT_EQ(ParseEscapedChar(u"\\x41", u';'), u'A');
  EXPECT_EQ(ParseEscapedChar(u"\\65", u';'), u'A');
  EXPECT_EQ(ParseEscapedChar(u"", u';'), u';');
  EXPECT_EQ(ParseEscapedChar(u"\\t", u';'), u'\t');
  EXPECT_EQ(ParseEscapedChar(u"\\ux263A", u';'), u'\u263A');
  EXPECT_EQ(ParseEscapedChar(u"\\\\", u';'), u'\\');
  EXPECT_EQ(ParseEscapedChar(u",x", u';'), u',');
  EXPECT_EQ(ParseEscapedChar(u"\\65536", u';'), u';');
  EXPECT_EQ(ParseEscapedChar(u"\\x10000", u';'), u';');
  EXPECT_EQ(ParseEscapedChar(u"\\q", u';'), u';');
  EXPECT_EQ(ParseEscapedChar(u"\\x", u';'), u';');

  // A double backslash gives a backslash, \s a space, \t a tab and \g the 0x07 character. An
  // unknown escape such as \z is dropped together with its letter, and a trailing lone backslash
  // is dropped.
  EXPECT_EQ(UnescapeDeviceName(u"a\\\\b\\sc\\td\\ge\\zf\\"), u"a\\b c\td\x07" u"ef");
  // An empty string is quoted as "", and the ideographic space U+3000 counts as a space.
  EXPECT_EQ(QuoteIfHasSpaces(u""), u"\"\"");
  EXPECT_EQ(QuoteIfHasSpaces(u"a b"), u"\"a b\"");
  EXPECT_EQ(QuoteIfHasSpaces(u"a\u3000b"), u"\"a\u3000b\"");
  EXPECT_EQ(QuoteIfHasSpaces(u"ab"), u"ab");
}

TEST(QevFuncs, Accounts) {
  TQEVAccount a;
  a.acc_Callsign = u"CALL";
  a.acc_OperatorName = u"Name";
  a.acc_ClientType = clt_GATEWAY;
  a.acc_BandChannel = u"145.500";
  a.acc_PasswordStatic = u"secret";
  TQEVAccount b = a;
  b.acc_PasswordStatic = u"other";
  // SameAccount ignores the password and compares the callsign with case. The band channel counts
  // only for gateways.
  EXPECT_TRUE(SameAccount(a, b));
  b.acc_BandChannel = u"145.525";
  EXPECT_FALSE(SameAccount(a, b));  // gateways differing in band are different accounts
  a.acc_ClientType = b.acc_ClientType = clt_PC;
  EXPECT_TRUE(SameAccount(a, b));
  b.acc_Callsign = u"call";
  EXPECT_FALSE(SameAccount(a, b));

  a.acc_ClientType = clt_GATEWAY;
  // The fields are written in a fixed order, each ending in ';', and BandChannel is filled only
  // for a gateway.
  EXPECT_EQ(AccountToText(a),
            u"OperatorName=Name;Callsign=CALL;EMailAddress=;Country=;City=;CityPart=;ClientType=GATEWAY;"
            u"Description=;CharsetName=;BandChannel=145.500;");
  a.acc_ClientType = clt_PC;
  EXPECT_EQ(AccountToText(a),
            u"OperatorName=Name;Callsign=CALL;EMailAddress=;Country=;City=;CityPart=;ClientType=PC;"
            u"Description=;CharsetName=;BandChannel=;");

  ClearAccount(a);
  EXPECT_TRUE(a.acc_Callsign.empty());
  EXPECT_EQ(a.acc_ClientType, clt_PC);

  TQEVClientRec r;
  r.cr_CacheCounter = 7;
  r.cr_Muted = true;
  r.cr_Description = u"d";
  r.cr_Status = vs_Absent;
  // ClearClientRec keeps cr_CacheCounter and resets the other fields, with the status set to
  // vs_Available.
  ClearClientRec(r);
  EXPECT_EQ(r.cr_CacheCounter, 7u);
  EXPECT_FALSE(r.cr_Muted);
  EXPECT_TRUE(r.cr_Description.empty());
  EXPECT_EQ(r.cr_Status, vs_Available);

  std::vector<UnicodeString> words{u"x"};
  // Earlier contents are replaced, not appended to.
  FillClientTypeWords(words);
  EXPECT_EQ(words, (std::vector<UnicodeString>{u"CROSSLINK", u"GATEWAY", u"PC"}));
}

TEST(QevFuncs, ExtensionFlags) {
  // Set flags are named in a fixed order, joined by ", ", and 0 gives an empty string.
  EXPECT_EQ(ProtoExtFlagsToText(0), u"");
  EXPECT_EQ(ProtoExtFlagsToText(3 | 8 | 0x20 | 0x80 | 0x1000), u"DIFF, UTF8, SpeakerInfo, Extender1");
  EXPECT_EQ(ProtoExtFlagsToText(0x4 | 0x10 | 0x40 | 0x100 | 0x200 | 0x400 | 0x800),
            u"SoundAck, ShortFrames, NoMessagesFromServer, TempMuteBlock, NetChangeInfo, MoveClient, CacheList");
  // Bits are kept or dropped depending on which others are set. 3|0x80 becomes 1, and 0x40|0x80|8
  // becomes 0x40, yet 3|8|0x880 comes back unchanged.
  EXPECT_EQ(NormalizeProtoExtFlags(3 | 0x80), 1u);
  EXPECT_EQ(NormalizeProtoExtFlags(0x40 | 0x80 | 0x8), 0x40u);
  EXPECT_EQ(NormalizeProtoExtFlags(2 | 0x80 | 0x200 | 0x800 | 0x4), 2u | 0x4u);
  EXPECT_EQ(NormalizeProtoExtFlags(3 | 8 | 0x880), 3u | 8u | 0x880u);
}

TEST(QevFuncs, NumbersAndPaths) {
  int64_t v = 5000000000;
  // The function returns true only when it had to clamp, and 5000000000 becomes INT32_MAX. A value
  // of -1 is left alone and returns false.
  EXPECT_TRUE(ClampInt64ToMaxInt(v));
  EXPECT_EQ(v, 2147483647);
  v = -1;
  EXPECT_FALSE(ClampInt64ToMaxInt(v));
  EXPECT_EQ(RoundToCardinalClamped(-3.0), 0u);
  EXPECT_EQ(RoundToCardinalClamped(1e12), 4294967295u);
  // Halves round to the even neighbour: 2.5 gives 2 and 3.5 gives 4. Results outside the target
  // range clamp to its limits.
  EXPECT_EQ(RoundToCardinalClamped(2.5), 2u);
  EXPECT_EQ(RoundToIntegerClamped(-1e12), INT32_MIN);
  EXPECT_EQ(RoundToIntegerClamped(3.5), 4);

  EXPECT_EQ(ExpandPathFromBase(u"/abs/file", u"/base"), u"/abs/file");
  // An absolute name is returned as is. A leading "./" is dropped and the rest is joined to a base
  // that already ends in '/'.
  EXPECT_EQ(ExpandPathFromBase(u"./f.txt", u"/base/dir/"), u"/base/dir/f.txt");
}

// A value such as LogFile=sub/../run.log names the file the shell's cat of
// that name reads: ".." after a linked directory is followed as the kernel
// follows it, not taken away with the name before it.
TEST(QevFuncs, DotDotAfterALinkedDirectoryLeadsWhereTheKernelGoes) {
  test::TTestTempDir t;
  ASSERT_EQ(::mkdir(t.File("other").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(t.File("other/deep").c_str(), 0755), 0);
  // The relative link "sub" points at other/deep, so at the kernel level sub/.. is "other", not
  // the temporary directory.
  ASSERT_EQ(::symlink("other/deep", t.File("sub").c_str()), 0);
  const UnicodeString name = ExpandPathFromBase(u"sub/../run.log", FileNameFromSys(t.Path()));
  // The expanded name keeps "sub/../" as text instead of folding it away.
  EXPECT_EQ(name, FileNameFromSys(t.Path()) + u"/sub/../run.log");
  const int fd = OpenAppendingFile(name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  ::close(fd);
  // The write lands in other/run.log and no run.log appears next to sub, which proves the name was
  // resolved through the link.
  EXPECT_EQ(test::ReadWholeFile(t.File("other/run.log")), "x");
  EXPECT_FALSE(test::PathExists(t.File("run.log")));
  EXPECT_EQ(test::ReadWholeFile(t.File("sub/../run.log")), "x");
}

}  // namespace
}  // namespace qev

namespace qev {
namespace {

TEST(QevFuncs, IpVersionWords) {
  TListenerIPVersions v = ipver_4;
  // "64" selects both IP versions and surrounding spaces are trimmed. "IPv6" is refused and leaves
  // the earlier value in place.
  EXPECT_TRUE(IpVersionFromText(u" 64 ", v));
  EXPECT_EQ(v, ipver_46);
  EXPECT_TRUE(IpVersionFromText(u"6", v));
  EXPECT_EQ(v, ipver_6);
  EXPECT_FALSE(IpVersionFromText(u"IPv6", v));
  EXPECT_EQ(v, ipver_6);
}

}  // namespace
}  // namespace qev

#include "lib/tuq_inifile_utf8.h"
#include "tests/support/test_tools.h"

namespace qev {
namespace {

TEST(QevFuncs, IniReadPort) {
  test::TTestTempDir dir;
  const std::string path = dir.File("a.ini");
  // The file starts with a UTF-8 byte order mark and uses CRLF line ends, so the reader must
  // handle both.
  test::WriteWholeFile(path, "\xEF\xBB\xBF[Server]\r\nPort= 10024 \r\nBad=70000\r\n");
  TIniFileUTF8 ini(UnicodeString(path.begin(), path.end()));
  // The value is trimmed. An out-of-range port such as 70000, or a missing key, returns the
  // default given.
  EXPECT_EQ(IniReadPort(ini, u"Server", u"Port", 1), 10024);
  EXPECT_EQ(IniReadPort(ini, u"Server", u"Bad", 1), 1);
  EXPECT_EQ(IniReadPort(ini, u"Server", u"Missing", 2), 2);
}

}  // namespace
}  // namespace qev
