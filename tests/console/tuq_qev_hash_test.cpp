/*
 * Checks the identifier and checksum helpers against outside references. MakeServerId is compared
 * with a separate Python script, run once for all the addresses. The checksum is compared with the
 * published CRC-16/ARC check value and with its seed-only cases. AddSourceIdCheck must refuse
 * source ids that are too short.
 */
#include "console/tuq_qev_hash.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_tools.h"

namespace qev {
namespace {

// Identifiers made by Python's hashlib and base64 with a CRC-16 written here,
// one per line, for the addresses given as hex arguments.
std::vector<std::string> ReferenceIds(const std::vector<std::string>& aEmails) {
  // The script takes the MD5 of each address's bytes and keeps the first 22 base64 characters. It
  // takes a reflected CRC-16 with polynomial 0xA001 from seed 0 over those characters. It then
  // appends two characters, picked from the base64 alphabet by bits 8 to 13 and bits 0 to 5 of
  // that CRC.
  static const char kScript[] =
      "import base64, hashlib, sys\n"
      "A = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/'\n"
      "def crc(data, seed=0):\n"
      "    c = seed\n"
      "    for b in data:\n"
      "        c ^= b\n"
      "        for _ in range(8):\n"
      "            c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1\n"
      "    return c\n"
      "for h in sys.argv[1:]:\n"
      "    body = base64.b64encode(hashlib.md5(bytes.fromhex(h[1:])).digest()).decode()[:22]\n"
      "    c = crc(body.encode())\n"
      "    print(body + A[(c >> 8) & 63] + A[c & 63])\n";
  // The addresses go in as hex, so bytes that are not UTF-8, such as the 0xE9 in the last address,
  // reach Python unchanged. The script's h[1:] drops the leading x.
  std::vector<std::string> argv{"python3", "-c", kScript};
  for (const std::string& e : aEmails) {
    std::string hex = "x";  // keeps an empty address a separate argument
    for (const unsigned char c : e) {
      static const char d[] = "0123456789abcdef";
      hex += d[c >> 4];
      hex += d[c & 15];
    }
    argv.push_back(hex);
  }
  // Output is split into lines, one identifier per address in argument order, so want[i] pairs
  // with emails[i].
  const test::TRunResult r = test::RunProgram(argv);
  EXPECT_EQ(r.ExitCode, 0);
  std::vector<std::string> ids;
  std::istringstream in(r.Output);
  std::string l;
  while (std::getline(in, l)) ids.push_back(l);
  return ids;
}

TEST(ServerId, MatchesAnIndependentReference) {
  const std::vector<std::string> emails = {"user@example.com",
                                           "User@Example.com",
                                           "USER@EXAMPLE.COM",
                                           "",
                                           "a",
                                           std::string(56, 'x'),
                                           std::string(64, 'y'),
                                           std::string(200, 'z'),
                                           " spaced@example.com ",
                                           "\xE9t\xE9@example.fr"};
  const std::vector<std::string> want = ReferenceIds(emails);
  // Stops here if the script printed too few lines, before want[i] is indexed.
  ASSERT_EQ(want.size(), emails.size());
  for (size_t i = 0; i < emails.size(); ++i) {
    const AnsiString id = MakeServerId(emails[i]);
    EXPECT_EQ(id, want[i]) << emails[i];
    // 22 body characters plus two check characters make 24, and the size is asserted before id[22]
    // and id[23] are read.
    ASSERT_EQ(id.size(), 24u);
    // Base64 of a 16-byte digest is 24 characters ending in two pad signs. Cutting it to 22 drops
    // them, and the check characters come only from the alphabet.
    EXPECT_NE(id[22], '=');
    EXPECT_NE(id[23], '=');
  }
  // Letter case matters.
  EXPECT_NE(MakeServerId("user@example.com"), MakeServerId("User@example.com"));
}

TEST(ServerId, ChecksumIsCrc16ArcFromTheSeed) {
  // The standard check value of CRC-16/ARC.
  EXPECT_EQ(SourceIdChecksum(0, "123456789", 9), 0xBB3D);
  // No data leaves the seed unchanged, whether the length is zero or the pointer is null.
  EXPECT_EQ(SourceIdChecksum(0x1234, "", 0), 0x1234);
  EXPECT_EQ(SourceIdChecksum(0x1234, nullptr, 5), 0x1234);
}

TEST(ServerId, ShortSourceIdIsRefused) {
  // A 21-character id is one short of the 22 the identifier body needs.
  EXPECT_THROW(AddSourceIdCheck(std::string(21, 'A')), EQEVHashException);
  try {
    AddSourceIdCheck("short");
  } catch (const EQEVHashException& e) {
    EXPECT_STREQ(e.what(), "Invalid source id length");
  }
  // A longer id is accepted, and the result is still 24 characters.
  EXPECT_EQ(AddSourceIdCheck(std::string(30, 'A')).size(), 24u);
}

}  // namespace
}  // namespace qev
