/*
 * Tests TQEVLinkAttr, whose per-feature setters each toggle bits in one extended protocol flag
 * word, and whose Snapshot returns a consistent copy of the server, login info, version and
 * network name while another thread keeps replacing them.
 */
#include <gtest/gtest.h>

#include <thread>

#include "net/tuq_qev_link_attr.h"

namespace qev {
namespace {

TEST(LinkAttr, FlagSettersTouchOnlyTheirBits) {
  TQEVLinkAttr a;
  EXPECT_EQ(a.ExtProtoFlagsCfg(), 0u);
  EXPECT_EQ(a.Server(), nullptr);
  EXPECT_EQ(a.LoginInfo(), nullptr);
  EXPECT_EQ(a.ClientVersion(), 0);

  // This setter is inverted: passing false sets bit 0x40, and passing true clears it.
  a.Set_attr_ProtoMessagesFromServer(false);
  EXPECT_EQ(a.ExtProtoFlagsCfg(), 0x40u);
  a.Set_attr_ProtoMessagesFromServer(true);
  EXPECT_EQ(a.ExtProtoFlagsCfg(), 0u);

  // SpeakerInfo sets and clears two bits together, 0x80 and 0x800.
  a.Set_attr_ProtoSpeakerInfo(true);
  EXPECT_EQ(a.ExtProtoFlagsCfg(), 0x880u);
  a.Set_attr_ProtoSpeakerInfo(false);
  EXPECT_EQ(a.ExtProtoFlagsCfg(), 0u);

  a.SetProtoSoundAck(true);
  a.SetProtoUnicode(true);
  a.Set_attr_ProtoShortFrames(true);
  a.Set_attr_ProtoTempMuteBlock(true);
  a.Set_attr_ProtoNetChangeInfo(true);
  a.Set_attr_ProtoMoveClient(true);
  EXPECT_EQ(a.ExtProtoFlagsCfg(), 0x4u | 0x8u | 0x10u | 0x100u | 0x200u | 0x400u);
  a.SetProtoListFormat(fplf_DIFF);
  // The list format sits in the low bits, and the last call replaces the earlier one, leaving 0x1
  // here.
  a.SetProtoListFormat(fplf_NOLIST);
  EXPECT_EQ(a.ExtProtoFlagsCfg(), 0x1u | 0x4u | 0x8u | 0x10u | 0x100u | 0x200u | 0x400u);
  a.SetProtoUnicode(false);
  EXPECT_EQ(a.ExtProtoFlagsCfg() & 0x8u, 0u);
}

TEST(LinkAttr, SnapshotIsConsistentWhileTheManagerWrites) {
  TQEVLinkAttr a;
  auto server = std::make_shared<TQEVServer>();
  a.SetServer(server);
  TQEVAccount acc;
  acc.acc_Callsign = u"A";
  a.SetLoginInfo(TQEVLoginInfo(acc));
  // The reader loop requires LoginInfo never to be null and its callsign never to be empty, so
  // each replacement must be seen whole.
  std::thread writer([&a] {
    for (int i = 0; i < 2000; ++i) {
      a.SetClientVersion(i);
      a.Set_attr_NetworkName(i % 2 ? u"odd" : u"even");
      TQEVAccount x;
      x.acc_Callsign = i % 2 ? u"B" : u"C";
      a.SetLoginInfo(TQEVLoginInfo(x));
    }
  });
  for (int i = 0; i < 2000; ++i) {
    const TQEVLinkAttrSnapshot s = a.Snapshot();
    EXPECT_EQ(s.Server, server);
    ASSERT_NE(s.LoginInfo, nullptr);
    EXPECT_FALSE(s.LoginInfo->li_Account().acc_Callsign.empty());
  }
  writer.join();
  const TQEVLinkAttrSnapshot last = a.Snapshot();
  EXPECT_EQ(last.ClientVersion, 1999);
  EXPECT_EQ(last.NetworkName, u"odd");
  EXPECT_EQ(last.LoginInfo->li_Account().acc_Callsign, u"B");
}

}  // namespace
}  // namespace qev
