#include "console/tuq_qev_cli_params.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "lib/tuq_convert.h"
#include "tests/console/console_test_tools.h"
#include "tests/support/test_tools.h"

namespace qev {
namespace {

UnicodeString U(const std::string& s) {
  return Utf8StrToUnicodeStr(s);
}

class ParamCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    f_File = f_Dir.File("qevconsole.cfg.win");
    test::WriteWholeFile(f_File, "\xEF\xBB\xBF[Auth]\nCallsign=R1ABC\nPassword=old\n[Server]\nServerPort=10024\n");
    ::chmod(f_File.c_str(), 0640);
  }
  test::TTestTempDir f_Dir;
  std::string f_File;
};

TEST_F(ParamCommands, EachCommandReadBackByConfigparser) {
  UnicodeString text;
  EXPECT_EQ(ParamSet(U(f_File), u"Auth", u"Password", text, u"n\u00e9w p=ss"), 0);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(ParamSet(U(f_File), u"Manager", u"ManagerAddress", text, u"sm.example.org"), 0);  // a new section
  EXPECT_EQ(ParamSet(U(f_File), u"Server", u"ServerPort", text, u""), 0);                     // clear
  EXPECT_EQ(ParamDelete(U(f_File), u"Auth", u"Callsign", text), 0);
  EXPECT_EQ(ParamDelete(U(f_File), u"Auth", u"Password", text), 0);
  EXPECT_EQ(ParamDelete(U(f_File), u"Auth", u"NoSuchKey", text), 0);
  EXPECT_EQ(test::DumpIniWithConfigparser(f_File),
            "[Auth]\n"
            "[Server]\nServerPort=\n"
            "[Manager]\nManagerAddress=sm.example.org\n");

  EXPECT_EQ(ParamGet(U(f_File), u"Manager", u"ManagerAddress", text), 0);
  EXPECT_EQ(text, u"sm.example.org");
  EXPECT_EQ(ParamGet(U(f_File), u"Manager", u"Missing", text), 0);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(ParamGet(U(f_Dir.File("absent.cfg")), u"A", u"B", text), 0);
  EXPECT_TRUE(text.empty());

  struct stat st {};
  ASSERT_EQ(::stat(f_File.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "a rewrite keeps the mode the user chose";
}

TEST_F(ParamCommands, ValueIsReadTrimmed) {
  test::WriteWholeFile(f_File, "[Auth]\nCallsign=  R1ABC \t\n");
  UnicodeString text;
  EXPECT_EQ(ParamGet(U(f_File), u"Auth", u"Callsign", text), 0);
  EXPECT_EQ(text, u"R1ABC");
}

TEST_F(ParamCommands, TextsTheFileCannotCarryFailAndLeaveTheFile) {
  const std::string before = test::ReadWholeFile(f_File);
  UnicodeString text;
  EXPECT_EQ(ParamSet(U(f_File), u"Auth", u"Password", text, u"a\r\n[Evil]\nx=1"), 2);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(ParamSet(U(f_File), u"Auth]x", u"Password", text, u"v"), 2);
  EXPECT_EQ(ParamSet(U(f_File), u"Auth", u"Pass=word", text, u"v"), 2);
  EXPECT_EQ(test::ReadWholeFile(f_File), before);
}

TEST_F(ParamCommands, AFailingWriteLeavesTheOldFile) {
  const std::string before = test::ReadWholeFile(f_File);
  for (const TFileEventerEventType failAt : {feet_Write, feet_Flush, feet_Rename}) {
    TFileEventer eventer;
    eventer.f_OnFileEvent = [failAt](TFileEventer&, TFileEventerEventData& d) {
      if (d.EventType == failAt) throw EFileException("injected failure");
    };
    UnicodeString text;
    EXPECT_EQ(ParamSet(U(f_File), u"Auth", u"Password", text, u"new", &eventer), 2) << failAt;
    EXPECT_NE(UnicodeStrToUtf8(text).find("injected failure"), std::string::npos) << failAt;
    EXPECT_EQ(test::ReadWholeFile(f_File), before) << failAt;
  }
  // Nothing of the failed attempts is left beside the file.
  std::vector<UnicodeString> left;
  ListFilesToStrings(U(f_Dir.Path()), u"*", faHidden, left);
  EXPECT_EQ(left.size(), 1u);
}

TEST_F(ParamCommands, AMissingFileRaisesForTheChangingCommands) {
  UnicodeString text;
  const UnicodeString absent = U(f_Dir.File("absent.cfg"));
  try {
    ParamSet(absent, u"A", u"B", text, u"v");
    FAIL() << "no exception";
  } catch (const EFileException& e) {
    EXPECT_EQ(std::string(e.what()), "error [2]: file \"" + f_Dir.File("absent.cfg") + "\": " + SystemErrorText(2));
  }
  EXPECT_THROW(ParamDelete(absent, u"A", u"B", text), EFileException);
  EXPECT_FALSE(test::PathExists(f_Dir.File("absent.cfg")));
}

}  // namespace
}  // namespace qev
