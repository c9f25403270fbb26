#include "console/tuq_tgetopt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/tuq_convert.h"

namespace qev {
namespace {

std::vector<UnicodeString> Argv(const std::vector<std::string>& Words) {
  std::vector<UnicodeString> R{u"prog"};
  for (const std::string& W : Words) R.push_back(Utf8StrToUnicodeStr(W));
  return R;
}

TLongopts Longs() {
  return {{u"cfg", u'c', atNone},  {u"utf8", u'u', atNone},   {u"help", u'h', atNone},
          {u"verbose", 0, atNone}, {u"level", 0, atRequired}, {u"opt", 0, atOptional}};
}

// Every option as "c=arg" ("c" alone without argument; long ones without a
// short letter as "--name=arg"), then "|" and the positional words.
std::string Trace(const std::vector<std::string>& Words) {
  TGetopt G(Argv(Words), u"c:uhw::x", Longs());
  std::string R;
  while (G.getopt()) {
    // Appended piece by piece: GCC 12 warns falsely on "literal" + string here.
    if (G.Option() != 0) {
      R.push_back(static_cast<char>(G.Option()));
    } else {
      R.append("--");
      R.append(UnicodeStrToUtf8(G.LongOption()));
    }
    if (!G.Argument().empty()) {
      R.push_back('=');
      R.append(UnicodeStrToUtf8(G.Argument()));
    }
    R.push_back(' ');
  }
  R.push_back('|');
  for (int32_t i = 0; i < G.RemainCount(); ++i) {
    R.push_back(' ');
    R.append(UnicodeStrToUtf8(G.GetRemain(i)));
  }
  return R;
}

std::string Failure(const std::vector<std::string>& Words) {
  try {
    Trace(Words);
  } catch (const EGetoptException& e) {
    return std::string(e.what()) + " [" + UnicodeStrToUtf8(e.FOffendingOption) + "]";
  }
  return "no failure";
}

struct TTraceCase {
  std::vector<std::string> Words;
  std::string Expected;
};

TEST(TGetoptTest, OptionsArgumentsAndPositionalWords) {
  const TTraceCase Cases[] = {
      {{}, "|"},
      {{"run"}, "| run"},
      {{"u"}, "| u"},  // a one-character first word is a word, not skipped
      {{"-"}, "| -"},  // a lone dash is positional
      {{"-u", "run", "x"}, "u | run x"},
      {{"-uh", "run"}, "u h | run"},                // bundled short options
      {{"-cfile.cfg", "run"}, "c=file.cfg | run"},  // argument attached
      {{"-c", "file.cfg", "run"}, "c=file.cfg | run"},
      {{"-uc", "f", "run"}, "u c=f | run"},
      {{"--cfg=my.cfg", "run"}, "c=my.cfg | run"},  // long with "=" stands for the short one
      {{"--cfg", "my.cfg"}, "c=my.cfg |"},
      {{"--level=3", "--verbose"}, "--level=3 --verbose |"},
      {{"--level", "3"}, "--level=3 |"},
      {{"---verbose"}, "--verbose |"},  // extra leading dashes are dropped
      {{"-w", "run"}, "w=run |"},       // an optional argument takes a positional word
      {{"-w5"}, "w=5 |"},
      {{"-w", "-u"}, "w u |"},
      {{"--opt"}, "--opt |"},
      {{"--", "-u", "x"}, "| -u x"},  // "--" ends the options and is dropped
      {{"-u", "--", "--cfg"}, "u | --cfg"},
      {{"run", "-u", "--cfg=x"}, "| run -u --cfg=x"},  // options stop at the first word
      {{"-u", " padded "}, "u | padded"},              // remaining words are trimmed
  };
  for (const TTraceCase& C : Cases) {
    std::string Joined;
    for (const std::string& W : C.Words) Joined += W + " ";
    EXPECT_EQ(Trace(C.Words), C.Expected) << Joined;
  }
}

TEST(TGetoptTest, BadOptionsRaiseWithTheOffendingOption) {
  const TTraceCase Cases[] = {
      {{"-z"}, "Invalid command line option encountered! [z]"},
      {{"-u:"}, "Invalid command line option encountered! [:]"},
      {{"--nope"}, "Invalid long command line option encountered! [nope]"},
      {{"--CFG=x"}, "Invalid long command line option encountered! [CFG]"},  // long names are case-sensitive
      {{"-c"}, "Required argument missing! [c]"},
      {{"-c", "-u"}, "Required argument missing! [c]"},
      {{"--level"}, "Required argument missing! [level]"},
      {{"--help=1"}, "This long parameter expects no arguments! [help]"},
      {{"--verbose=yes"}, "This long parameter expects no arguments! [verbose]"},
  };
  for (const TTraceCase& C : Cases) EXPECT_EQ(Failure(C.Words), C.Expected) << C.Words[0];
}

TEST(TGetoptTest, RemainingWordsOutOfRangeAreEmptyAndProgramNameIsArgumentZero) {
  TGetopt G(Argv({"a", "b"}), u"u");
  while (G.getopt()) {
  }
  EXPECT_EQ(G.RemainCount(), 2);
  EXPECT_EQ(G.GetRemain(1), u"b");
  EXPECT_EQ(G.GetRemain(2), u"");
  EXPECT_EQ(G.GetRemain(-1), u"");
  EXPECT_EQ(G.GetProgramName(), u"prog");
  EXPECT_FALSE(G.getopt());  // stays ended
}

}  // namespace
}  // namespace qev
