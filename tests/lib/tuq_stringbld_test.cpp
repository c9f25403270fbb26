/*
 * Tests TStringBldU, a UTF-16 builder whose Text buffer is Cap units long, of which Len are used.
 * Each test traces how Cap grows: the first character brings it to 64, needing 65 raises it to
 * 128, and needing 165 raises it to 256. The integer and separator appenders produce plain decimal
 * text.
 */
#include "lib/tuq_stringbld.h"

#include <gtest/gtest.h>

namespace qev {
namespace {

TEST(StringBuilder, CapacityGrowsByHalfInStepsOf64) {
  TStringBldU b;
  EXPECT_EQ(StrBldUGetText(b), u"");
  StrBldUAddChar(b, u'x');
  EXPECT_EQ(b.Cap, 64);
  // The backing string is as long as Cap, not Len; StrBldUGetText returns only the Len units in
  // use.
  EXPECT_EQ(static_cast<int32_t>(b.Text.size()), 64);
  StrBldUAddStr(b, UnicodeString(63, u'y'));
  EXPECT_EQ(b.Len, 64);
  EXPECT_EQ(b.Cap, 64);
  StrBldUAddChar(b, u'z');
  EXPECT_EQ(b.Cap, 128);
  StrBldUAddStr(b, UnicodeString(100, u'w'));  // needs 165
  EXPECT_EQ(b.Cap, 256);
  EXPECT_EQ(StrBldUGetText(b), u"x" + UnicodeString(63, u'y') + u"z" + UnicodeString(100, u'w'));
}

TEST(StringBuilder, Appenders) {
  TStringBldU b;
  StrBldUAddStr(b, u"");
  EXPECT_EQ(b.Len, 0);
  StrBldUAddStr(b, u"Level");
  StrBldUAddColonSpace(b);
  // Written as -2147483647 - 1 because the literal 2147483648 does not fit an int; the smallest
  // int32 must print all its digits.
  StrBldUAddInt(b, -2147483647 - 1);
  StrBldUAddSpace(b);
  StrBldUAddInt64(b, 1LL << 40);
  StrBldUAddChar(b, u'\u0436');
  EXPECT_EQ(StrBldUGetText(b), u"Level: -2147483648 1099511627776\u0436");
}

}  // namespace
}  // namespace qev
