/*
 * Tests TQEVMessage and the request builder for outgoing text. The message side covers indexed
 * lines with range errors, a line limit, a raw original kept to 200 bytes, and Clean.
 * CreateOutgoingMessage trims its input, cuts the text to 500 UTF-16 units, and makes the message
 * private only when an id is given. BuildMessageRequest writes either a "TM:" line of tags in the
 * converter's code page or a "TME:" line of hex length fields holding the id, the code-page text
 * and the UTF-8 text. It removes anything that could end the line or a field early and refuses
 * inconsistent messages.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/tuq_codepages.h"
#include "lib/tuq_convert.h"
#include "net/tuq_qev_message.h"

namespace qev {
namespace {

UnicodeString Repeat(const UnicodeString& s, int n) {
  UnicodeString out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string Repeat8(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The charset list is built once for the whole suite. Build fills line and error with "stale"
// first, so a test can see that BuildMessageRequest overwrites both.
class MessageRequest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_List = CreateCharsetsCodeList(); }
  static void TearDownTestSuite() { s_List.reset(); }
  static TAnsiUnicodeConverter Make(const char16_t* name) {
    TAnsiUnicodeConverter c;
    c.SetCharsetsCodeList(s_List.get());
    c.SetCharsetName(UnicodeString(name));
    return c;
  }
  std::string Build(const TQEVMessage* m, bool utf8, const char16_t* charset = u"WINDOWS-1251") {
    TAnsiUnicodeConverter c = Make(charset);
    RawByteString line = "stale";
    error = u"stale";
    ok = BuildMessageRequest(m, utf8, c, line, error);
    return line;
  }
  static std::unique_ptr<TQEVMessage> Private(const UnicodeString& id, const UnicodeString& text) {
    auto m = std::make_unique<TQEVMessage>(fms_OutGUI);
    m->ClientIdToU = id;
    m->PrivateMessage = true;
    m->AddLine(text);
    return m;
  }
  static std::unique_ptr<TCharsetList> s_List;
  bool ok = false;
  UnicodeString error;
};
std::unique_ptr<TCharsetList> MessageRequest::s_List;

TEST(Message, LinesAndIndexes) {
  TQEVMessage m(fms_In);
  EXPECT_EQ(m.Source(), fms_In);
  EXPECT_FALSE(m.PrivateMessage || m.AutoReplyEnabled || m.DoNofFreeAfterSendOut);
  EXPECT_EQ(m.Count(), 0);
  m.AddLine(u"one");
  m.AddLine(u"two");
  m.putLine(1, u"zwei");
  EXPECT_EQ(m.getLine(0), u"one");
  EXPECT_EQ(m.getLine(1), u"zwei");
  // Indexes outside 0..Count()-1 throw EQEVMessageRangeError for both reading and writing, and the
  // message text is checked.
  for (int32_t bad : {-1, 2, 1000}) {
    try {
      (void)m.getLine(bad);
      ADD_FAILURE() << "no error for " << bad;
    } catch (const EQEVMessageRangeError& e) {
      EXPECT_STREQ(e.what(), "Invalid line index");
    }
    EXPECT_THROW(m.putLine(bad, u"x"), EQEVMessageRangeError);
  }
  EXPECT_EQ(m.Count(), 2);
}

TEST(Message, OriginalKeepsAtMost200Bytes) {
  TQEVMessage m(fms_In);
  m.AddOriginal(std::string(150, 'a'));
  m.AddOriginal(std::string(80, 'b'));
  // Bytes that would go past 200 are dropped, and a null pointer with a length is accepted without
  // change.
  EXPECT_EQ(m.OriginalRaw(), std::string(150, 'a') + std::string(50, 'b'));
  m.AddOriginal("more");
  m.AddOriginal(nullptr, 5);
  EXPECT_EQ(m.OriginalRaw().size(), 200u);
}

TEST(Message, LinesAreBoundedAndCleanEmptiesAll) {
  TQEVMessage m(fms_In);
  for (int32_t i = 0; i < QEVMessageMaxLines; ++i) ASSERT_TRUE(m.AddLine(u"x"));
  // Adding past QEVMessageMaxLines returns false and adds nothing.
  EXPECT_FALSE(m.AddLine(u"one too many"));
  EXPECT_EQ(m.Count(), QEVMessageMaxLines);
  m.ClientIdToU = u"ID1";
  m.ClientFromRec.cr_ClientIdU = u"ID2";
  m.ClientFromRec.cr_Muted = true;
  m.ClientFromRec.cr_CacheCounter = 7;
  m.AddOriginal("raw");
  // Clean empties the lines, the recipient, the raw original and the sender record.
  m.Clean();
  EXPECT_EQ(m.Count(), 0);
  EXPECT_TRUE(m.ClientIdToU.empty());
  EXPECT_TRUE(m.OriginalRaw().empty());
  EXPECT_TRUE(m.ClientFromRec.cr_ClientIdU.empty());
  EXPECT_FALSE(m.ClientFromRec.cr_Muted);
}

TEST(Message, CreateOutgoing) {
  struct Case {
    UnicodeString id, text, wantId, wantLine;
    bool wantPrivate;
  } cases[] = {
      {u"  AB12 ", u"  hello  ", u"AB12", u"hello", true},
      {u" \t ", u"to all", u"", u"to all", false},
      {u"", u"a</MS>b", u"", u"ab", false},
      {u"X", Repeat(u"\u0436", 600), u"X", Repeat(u"\u0436", 500), true},
      // A cut that leaves white space at the end drops it.
      {u"X", Repeat(u"a", 498) + u"  tail", u"X", Repeat(u"a", 498), true},
      // A cut never splits a surrogate pair.
      {u"X", Repeat(u"a", 499) + u"\U0001F600b", u"X", Repeat(u"a", 499), true},
      {u"X", Repeat(u"a", 498) + u"\U0001F600b", u"X", Repeat(u"a", 498) + u"\U0001F600", true},
  };
  for (const Case& c : cases) {
    auto m = CreateOutgoingMessage(fms_OutChannel, c.id, c.text);
    EXPECT_EQ(m->Source(), fms_OutChannel);
    EXPECT_EQ(m->ClientIdToU, c.wantId);
    EXPECT_EQ(m->PrivateMessage, c.wantPrivate);
    ASSERT_EQ(m->Count(), 1);
    EXPECT_TRUE(m->getLine(0) == c.wantLine) << UnicodeStrToUtf8(c.text).substr(0, 40);
  }
}

TEST_F(MessageRequest, CodePageAndUtf8Lines) {
  auto m = Private(u"AB12", u"Hello");
  EXPECT_EQ(Build(m.get(), false), "TM:<ID>AB12</ID><MS>Hello</MS>\r\n");
  EXPECT_TRUE(ok);
  // The TME fields here are "04" then AB12, "05" then the code-page text, and "05" then the UTF-8
  // text.
  EXPECT_EQ(Build(m.get(), true), "TME:04AB1205Hello05Hello\r\n");
  auto cyr = Private(u"\u0418\u0414", u"\u041f\u0440\u0438\u0432\u0435\u0442");
  EXPECT_EQ(Build(cyr.get(), false), "TM:<ID>\xc8\xc4</ID><MS>\xcf\xf0\xe8\xe2\xe5\xf2</MS>\r\n");
  // The same six letters take 06 bytes in WINDOWS-1251 and 0C (12) bytes in UTF-8.
  EXPECT_EQ(Build(cyr.get(), true),
            "TME:04\xd0\x98\xd0\x94" "06\xcf\xf0\xe8\xe2\xe5\xf2"
            "0C\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\r\n");
  auto pub = CreateOutgoingMessage(fms_OutGUI, u"", u"all");
  EXPECT_EQ(Build(pub.get(), false), "TM:<ID></ID><MS>all</MS>\r\n");
  // A public message sends an empty id as length 00.
  EXPECT_EQ(Build(pub.get(), true), "TME:0003all03all\r\n");
}

TEST_F(MessageRequest, OnlyTheFirstLineAndAtMost500Characters) {
  auto m = Private(u"A", u"first");
  m->AddLine(u"second");
  m->AddLine(u"third");
  // Lines after the first are not sent.
  EXPECT_EQ(Build(m.get(), false), "TM:<ID>A</ID><MS>first</MS>\r\n");
  auto none = std::make_unique<TQEVMessage>(fms_OutGUI);
  EXPECT_EQ(Build(none.get(), false), "TM:<ID></ID><MS></MS>\r\n");

  // 600 Cyrillic characters: 500 go out, 500 bytes in the code page and
  // 1000 (length written in the long form 82 03E8) in UTF-8.
  auto longText = Private(u"A", Repeat(u"\u0436", 600));
  const std::string line = Build(longText.get(), true);
  EXPECT_EQ(line, "TME:01A" "8201F4" + std::string(500, '\xe6') + "8203E8" + Repeat8("\xd0\xb6", 500) + "\r\n");

  // Japanese in Shift_JIS: two bytes per character, a pair never split.
  auto jp = Private(u"A", Repeat(u"\u65e5", 499) + u"\U0001F600");
  const std::string tm = Build(jp.get(), false, u"SHIFT_JIS");
  // 499 characters of two bytes each fit, and the emoji at the end is dropped.
  EXPECT_EQ(tm, "TM:<ID>A</ID><MS>" + Repeat8("\x93\xfa", 499) + "</MS>\r\n");
}

TEST_F(MessageRequest, LocalValuesCannotSmuggleRequests) {
  struct Case {
    UnicodeString id, text;
    std::string tm;
  } cases[] = {
      {u"AB\r\n12", u"hi\r\nTX0\r\n", "TM:<ID>AB12</ID><MS>hiTX0</MS>\r\n"},
      {u"A</ID><MS>x", u"a</MS><MS>b", "TM:<ID>A<MS>x</ID><MS>a<MS>b</MS>\r\n"},
      // Removing a closer must not leave a new one behind; another field's
      // closer cannot end this field.
      {u"<</ID>/ID>A", u"<</MS>/MS>x<</ID>/ID>", "TM:<ID>A</ID><MS>x<</ID>/ID></MS>\r\n"},
      {u"A</id>", u"a</Ms>b", "TM:<ID>A</ID><MS>ab</MS>\r\n"},
      {u"A\x7f", u"a\tb\x01\x1b\x7f", "TM:<ID>A</ID><MS>a\tb</MS>\r\n"},
      {u"A", u"\r\n  x  \n", "TM:<ID>A</ID><MS>x</MS>\r\n"},
  };
  for (const Case& c : cases) {
    auto m = Private(c.id, c.text);
    const std::string line = Build(m.get(), false);
    EXPECT_EQ(line, c.tm);
    const std::string tme = Build(m.get(), true);
    // In the UTF-8 form too, the only CR or LF is the terminator.
    EXPECT_EQ(tme.find_first_of("\r\n"), tme.size() - 2);
  }
}

TEST_F(MessageRequest, Refusals) {
  Build(nullptr, false);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, u"not assigned message object");

  // The id is empty once control characters and blanks are removed, so the private message is
  // refused.
  auto noId = Private(u" \r\n\x01 ", u"x");
  EXPECT_EQ(Build(noId.get(), true), "");
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, u"Private message without recevier id");

  auto pub = CreateOutgoingMessage(fms_OutGUI, u"", u"x");
  pub->ClientIdToU = u"AB";
  EXPECT_EQ(Build(pub.get(), false), "");
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, u"Public message with receiver id");

  // A refusal leaves no stale request behind in a reused buffer.
  TAnsiUnicodeConverter c = Make(u"WINDOWS-1251");
  RawByteString fs;
  UnicodeString err;
  auto good = Private(u"A", u"x");
  ASSERT_TRUE(BuildMessageRequest(good.get(), false, c, fs, err));
  EXPECT_FALSE(BuildMessageRequest(pub.get(), false, c, fs, err));
  // A refusal clears the output buffer, so no earlier request is left in it.
  EXPECT_TRUE(fs.empty());
  ASSERT_TRUE(BuildMessageRequest(good.get(), false, c, fs, err));
  // A successful build clears the error text left by the refusal before it.
  EXPECT_TRUE(err.empty());
}

}  // namespace
}  // namespace qev
