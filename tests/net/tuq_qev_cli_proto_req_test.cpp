// Request lines byte for byte, the sound packets' fixed parts and pass mode.
#include <gtest/gtest.h>

#include <vector>

#include "net/tuq_qev_cli_proto_req.h"
#include "net/tuq_qev_gsm_pass_codec.h"

namespace qev {
namespace {

// Each request builder's bytes are compared with a fixed line. Counted fields take a two-digit
// length before each text: "h\xE9" is 02 and its UTF-8 form "h\xC3\xA9" is 03. In ReqMoveClient,
// 16 becomes "10", 300 (0x12C) becomes "82012C", and -1 becomes "00". A time of 0 or below leaves
// out the TI tag.
TEST(ProtoRequests, GoldenLines) {
  struct Case {
    RawByteString got, want;
  } cases[] = {
      {ReqKeepAlive(), "P\r\n"},
      {ReqTransmit(), "TX0\r\n"},
      {ReqReceive(vs_Available), "RX0\r\n"},
      {ReqReceive(vs_NotAvailable), "ST:1\r\nRX0\r\n"},
      {ReqReceive(vs_Absent), "ST:2\r\nRX0\r\n"},
      {ReqVisibleStatus(vs_Available), "ST:0\r\n"},
      {ReqUnknownCommand(), "UNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN"},
      {ReqEmptyMessage(), "TM:<ID>Hr5mTw8KdLq3VnXc7PsZb2Gy</ID><MS></MS>\r\n"},
      {ReqTextMessage("id7", "hello"), "TM:<ID>id7</ID><MS>hello</MS>\r\n"},
      {ReqTextMessage("", "all"), "TM:<ID></ID><MS>all</MS>\r\n"},
      {ReqTextMessageUtf8("id", "h\xE9", "h\xC3\xA9"), "TME:02id02h\xE9" "03h\xC3\xA9\r\n"},
      {ReqAdminAddDel(true, "x1"), "AA:<IP>x1</IP>\r\n"},
      {ReqAdminAddDel(false, "x1"), "DA:<IP>x1</IP>\r\n"},
      {ReqMuteUnmute(true, "x1", 0), "MC:<IP>x1</IP>\r\n"},
      {ReqMuteUnmute(true, "x1", 30), "MC:<IP>x1</IP><TI>30</TI>\r\n"},
      {ReqMuteUnmute(false, "x1", 30), "UM:<IP>x1</IP>\r\n"},
      {ReqBlockUnblock(true, "x1", -5), "BC:<IP>x1</IP>\r\n"},
      {ReqBlockUnblock(true, "x1", 3600), "BC:<IP>x1</IP><TI>3600</TI>\r\n"},
      {ReqBlockUnblock(false, "x1", 0), "UC:<IP>x1</IP>\r\n"},
      {ReqNotice("news"), "AI:<SMS>news</SMS>\r\n"},
      {ReqNoticeUtf8("n", "n"), "AIU:01n01n\r\n"},
      {ReqTalkMarkedOnly(true), "TXR:1\r\n"},
      {ReqTalkMarkedOnly(false), "TXR:0\r\n"},
      {ReqConnectMarkedOnly(true), "ENA:1\r\n"},
      {ReqConnectMarkedOnly(false), "ENA:0\r\n"},
      {ReqAccessEMailAddDel(true, "a@b", "a@b", false), "AT:<EA>a@b</EA>\r\n"},
      {ReqAccessEMailAddDel(false, "a@b", "a@b", true), "DT:<EA>a@b</EA><EAU>a@b</EAU>\r\n"},
      {ReqAccessEMailMarkUnmark(true, "a@b", "", false), "ETX:<EA>a@b</EA>\r\n"},
      {ReqAccessEMailMarkUnmark(false, "a", "a", true), "RTX:<EA>a</EA><EAU>a</EAU>\r\n"},
      {ReqMoveClient("id", "NET", 300), "MVU:02id03NET82012C\r\n"},
      {ReqMoveClient("id", "NET", 16), "MVU:02id03NET10\r\n"},
      {ReqMoveClient("id", "", -1), "MVU:02id0000\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // The length is 7 for "TM:<ID>", 24 for the id, 14 for the closing and MS tags and 2 for CRLF,
  // which makes 47.
  EXPECT_EQ(ReqEmptyMessage().size(), 47u);
  // The length is 6 for "ST:2\r\n" plus 5 for "RX0\r\n", which makes 11.
  EXPECT_EQ(ReqReceive(vs_Absent).size(), 11u);
}

// Local values have CR, LF and other control bytes removed before they enter a request, so one
// value cannot end a line and start another. Closing tags are removed as well, while opening tags
// stay.
TEST(ProtoRequests, LocalValuesCannotSmuggleRequests) {
  EXPECT_EQ(ReqMuteUnmute(true, "x\r\nBC:<IP>y</IP>", 0), "MC:<IP>xBC:<IP>y</IP>\r\n");
  EXPECT_EQ(ReqAdminAddDel(true, "a</IP>\r\nDA:<IP>b"), "AA:<IP>aDA:<IP>b</IP>\r\n");
  // Removal repeats until none is left. "t</</MS>MS>x" loses "</MS>" and becomes "t</MS>x", which
  // then becomes "tx".
  EXPECT_EQ(ReqTextMessage("id</id>", "t</</MS>MS>x"), "TM:<ID>id</ID><MS>tx</MS>\r\n");
  // Tab is kept, while 0x7F and 0x01 are dropped.
  EXPECT_EQ(ReqNotice("a\tb\x7F\x01"), "AI:<SMS>a\tb</SMS>\r\n");
  EXPECT_EQ(ReqMoveClient("i\nd", "n\r", 0), "MVU:02id01n00\r\n");
  // Bytes of a multibyte UTF-8 character pass through; only the CR goes.
  EXPECT_EQ(CleanRequestValue("\xD0\x98\r"), "\xD0\x98");
}

// These spot checks pin three bytes of the filler table, so any change to it shows here.
TEST(GsmPass, FillerIsTheSilentBlock) {
  EXPECT_EQ(QEV_GSM_END_OF_DATA_FILLER[0], 0x20);
  EXPECT_EQ(QEV_GSM_END_OF_DATA_FILLER[32], 0x09);
  EXPECT_EQ(QEV_GSM_END_OF_DATA_FILLER[64], 0x92);
}

// The bytes are seed + 7·i, cut to 8 bits, so each seed gives a different block and the high seeds
// wrap around.
TQEVGSMBlock Pattern(uint8_t seed) {
  TQEVGSMBlock b;
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  b[3] = 0x0A;  // a header byte inside the data must not confuse the search
  return b;
}

// One extractor serves every seed. Each embedded frame gives its block back exactly once, then
// null, and after that the extractor accepts input again.
TEST(GsmPass, EmbeddedBlocksComeBackThroughTheExtractor) {
  TGsmPassExtractor x;
  std::vector<int16_t> pcm(320);
  for (uint8_t seed : {0, 1, 0x0A, 0xFF}) {
    const TQEVGSMBlock b = Pattern(seed);
    GsmPassEmbed(b, pcm.data());
    // These sample positions stay zero after embedding.
    EXPECT_EQ(pcm[0], 0);
    EXPECT_EQ(pcm[119], 0);
    EXPECT_EQ(pcm[318], 0);
    x.Put(pcm.data());
    const TQEVGSMBlock* got = x.GetGsm();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, b);
    EXPECT_EQ(x.GetGsm(), nullptr);
    EXPECT_TRUE(x.CanPut());
  }
}

TEST(GsmPass, SmallNoiseAndSplitFramesAreTolerated) {
  const TQEVGSMBlock b = Pattern(9);
  std::vector<int16_t> pcm(320), a(320, 0), c(320, 0);
  GsmPassEmbed(b, pcm.data());
  // Each sample gets -9, 0 or +9 added in turn, and the extractor must still read the block.
  for (size_t i = 0; i < 320; ++i) pcm[i] = static_cast<int16_t>(pcm[i] + ((i % 3) - 1) * 9);
  // The frame split over two blocks.
  for (size_t i = 0; i < 160; ++i) a[160 + i] = pcm[i];
  // The frame's first half lies at the end of block a and its second half at the start of block c.
  // No block can appear before the second Put.
  for (size_t i = 0; i < 160; ++i) c[i] = pcm[i + 160];
  TGsmPassExtractor x;
  x.Put(a.data());
  EXPECT_EQ(x.GetGsm(), nullptr);
  x.Put(c.data());
  const TQEVGSMBlock* got = x.GetGsm();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, b);
}

TEST(GsmPass, CorruptedFrameIsSkippedAndOverflowRaises) {
  TGsmPassExtractor x;
  std::vector<int16_t> pcm(320);
  GsmPassEmbed(Pattern(1), pcm.data());
  // Flipping one bit of a sample makes the frame unreadable, and GetGsm gives null rather than a
  // wrong block.
  pcm[150] = static_cast<int16_t>(pcm[150] ^ 0x0400);
  x.Put(pcm.data());
  EXPECT_EQ(x.GetGsm(), nullptr);
  TGsmPassExtractor y;
  std::vector<int16_t> tail(320, 0);
  // With nothing taken out, the extractor holds two frames and then refuses more.
  y.Put(tail.data());
  EXPECT_TRUE(y.CanPut());
  y.Put(tail.data());
  EXPECT_FALSE(y.CanPut());
  try {
    // A third Put throws instead of dropping data.
    y.Put(tail.data());
    FAIL();
  } catch (const EGsmPassError& e) {
    EXPECT_STREQ(e.what(), "GSM extractor overflow");
  }
  // Reset empties the extractor so it accepts frames again.
  y.Reset();
  EXPECT_TRUE(y.CanPut());
}

}  // namespace
}  // namespace qev
