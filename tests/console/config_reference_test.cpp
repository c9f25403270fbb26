// The configuration reference names exactly the keys the console program's
// reader reads: every key the reader looks up while it reads a
// configuration, and no other.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "console/tuq_qev_cli_run.h"
#include "lib/tuq_codepages.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_inifile_utf8.h"
#include "tests/support/config_reference.h"
#include "tests/support/test_tools.h"

namespace qev::test {
namespace {

// The keys the reader looks up in an empty configuration: every key it
// reads, since a missing key is looked up as any other.
std::set<TSectionKey> KeysTheConsoleReads() {
  std::set<TSectionKey> keys;
  TIniFileUTF8 ini;
  ini.OnRead = [&keys](const UnicodeString& aSection, const UnicodeString& aKey) {
    keys.insert({UnicodeStrToUtf8(aSection), UnicodeStrToUtf8(aKey)});
  };
  TQEVSetupData cfg;
  InitSetupData(cfg);
  TSetupWarningsArray warnings, notes;
  const std::unique_ptr<TCharsetList> charsets = CreateCharsetsCodeList();
  ReadConsoleConfigFrom(ini, u"/nowhere/run.cfg", cfg, SETUP_SKIP_AUTH_CHARSET | SETUP_SKIP_SYSTEM_CHARSET | SETUP_SKIP_PROXY_CHARSET,
                        charsets.get(), u"/nowhere/", u"/nowhere/", warnings, &notes, true);
  return keys;
}

TEST(ConfigurationReference, NamesEveryKeyTheConsoleReadsAndNoOther) {
  const std::string text = ReadWholeFile(std::string(QEV_SOURCE_DIR) + "/docs/configuration.md");
  const std::set<TSectionKey> named = ConfigReferenceKeysOf(ConfigReferenceKeys(text), "Ovicon");
  const std::set<TSectionKey> read = KeysTheConsoleReads();
  ASSERT_GT(read.size(), 200u);
  EXPECT_EQ(MissingKeys(read, named), "") << "read by Ovicon, not in docs/configuration.md";
  EXPECT_EQ(MissingKeys(named, read), "") << "in docs/configuration.md as read by Ovicon, but not read";
}

// The README points to the reference.
TEST(ConfigurationReference, IsLinkedFromTheReadme) {
  const std::string readme = ReadWholeFile(std::string(QEV_SOURCE_DIR) + "/README.md");
  EXPECT_NE(readme.find("](docs/configuration.md)"), std::string::npos);
}

}  // namespace
}  // namespace qev::test
