// What a newcomer's mistakes are told: a missing word, a meter value that
// does not exist and a relative configuration name looked for in the
// program's directory each say what is wrong; a broken ALSA configuration
// gives the sound library's own reason; a parameter command leaves the
// file in its own form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/console/console_test_tools.h"
#include "tests/support/test_tools.h"

namespace qev {
namespace {

using test::RunOvicon;
using test::TOviconResult;

TEST(OviconNewcomerMessages, AMistakeIsNamed) {
  struct Case {
    std::vector<std::string> Args;
    int Code;
    std::string Says;  // on standard output or error
  };
  const std::vector<Case> cases{
      {{"setparameter", "Auth"}, 1,
       "too few words for \"setparameter\": it needs 3 after it, 1 given (setparameter <section> <parameter>"},
      {{"getparameter"}, 1, "too few words for \"getparameter\": it needs 2 after it, 0 given"},
      {{"setauthpass"}, 1, "too few words for \"setauthpass\""},
      {{"checkrate", ""}, 1, "word 1 after \"checkrate\" is empty or missing"},
      {{"-m", "foo", "audio"}, 1, "Invalid meter value \"foo\": linear or human"},
      {{"setparameter", "a", "b", "c", "d", "e"}, 1, "too many words for \"setparameter\""},
      {{"run", "no-such.cfg"}, 2,
       "not found: a relative name is taken from the program's directory " +
           std::string(QEV_OVICON_PATH).substr(0, std::string(QEV_OVICON_PATH).rfind('/') + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Args[0] + " ... " + c.Args.back());
    test::TTestTempDir t;
    const TOviconResult r = RunOvicon(c.Args);
    EXPECT_EQ(r.ExitCode, c.Code) << r.Out << r.Err;
    EXPECT_NE((r.Out + r.Err).find(c.Says), std::string::npos) << r.Out << r.Err;
  }
  // A meter value that exists is taken, abbreviated too.
  for (const char* m : {"linear", "HUMAN", "lin"}) {
    const TOviconResult r = RunOvicon({"-m", m, "radio"});
    EXPECT_EQ(r.ExitCode, 0) << m << r.Out << r.Err;
  }
}

// An ALSA configuration the library cannot read is said with the library's
// own reason, without -9.
TEST(OviconNewcomerMessages, ABrokenAlsaConfigurationIsExplained) {
  test::TTestTempDir home;
  test::WriteWholeFile(home.File(".asoundrc"), "pcm.broken {\n type hw\n card 0\n");
  const TOviconResult r = RunOvicon({"audio"}, {{"HOME", home.Path()}});
  EXPECT_EQ(r.ExitCode, 3) << r.Out << r.Err;
  const std::string all = r.Out + r.Err;
  EXPECT_NE(all.find("Unanticipated host error (the sound library says: "), std::string::npos) << all;
  EXPECT_NE(all.find(home.File(".asoundrc") + " may be old or corrupted"), std::string::npos) << all;
}

// setparameter writes the file back in its own form; the mark and CR LF are
// a new file's form only.
TEST(OviconNewcomerMessages, AParameterCommandKeepsTheFilesForm) {
  struct Case {
    const char* What;
    std::string Before, After;
  };
  const std::vector<Case> cases{
      {"LF, no mark", "[Auth]\nCity=a\n", "[Auth]\nCity=b\n"},
      {"CR LF, no mark", "[Auth]\r\nCity=a\r\n", "[Auth]\r\nCity=b\r\n"},
      {"mark and CR LF", "\xEF\xBB\xBF[Auth]\r\nCity=a\r\n", "\xEF\xBB\xBF[Auth]\r\nCity=b\r\n"},
      {"mark and LF", "\xEF\xBB\xBF[Auth]\nCity=a\n[S]\nK=v\n", "\xEF\xBB\xBF[Auth]\nCity=b\n\n[S]\nK=v\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    test::TTestTempDir t;
    const std::string cfg = t.File("q.cfg");
    test::WriteWholeFile(cfg, c.Before);
    const TOviconResult r = RunOvicon({"setparameter", "Auth", "City", "b", cfg});
    EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    EXPECT_EQ(test::ReadWholeFile(cfg), c.After);
  }
}

}  // namespace
}  // namespace qev
