/*
 * Tests of the shared protocol tables and exceptions. Privilege masks, name tables and the radio
 * interface list are read through their enumerations. Each Raise function is checked for the class
 * it throws and for its message. The fixed texts are checked for their exact wording.
 */
#include <gtest/gtest.h>

#include "net/tuq_qev_cli_const.h"
#include "net/tuq_qev_exception.h"
#include "net/tuq_qev_texts.h"
#include "net/tuq_qev_types.h"

namespace qev {
namespace {

// Each level's mask is checked as a whole. NETOWNER holds ADMIN's mute/block right plus two more,
// and SERVOWNER's mask is the number 7.
TEST(QevTypes, PrivilegeRightsGrantOnlyWhatEachLevelMay) {
  EXPECT_EQ(PrivilegeRights[clpr_USER], 0u);
  EXPECT_EQ(PrivilegeRights[clpr_ADMIN], QEV_RIGHT_MUTE_BLOCK);
  EXPECT_EQ(PrivilegeRights[clpr_NETOWNER], QEV_RIGHT_MUTE_BLOCK | QEV_RIGHT_ADMINS | QEV_RIGHT_NOTICES_ACCESS);
  EXPECT_EQ(PrivilegeRights[clpr_SERVOWNER], 7u);
}

TEST(QevTypes, WordTablesAreIndexedByTheirEnumerations) {
  EXPECT_EQ(ClientTypeShortNames[clt_GATEWAY], u"GW");
  EXPECT_EQ(VisibleStatusShortNames[vs_Absent], u"AB");
  EXPECT_EQ(ProxyTypeNames[QEV_PROXY_TYPE_SOCKS4], u"SOCKS4");
  EXPECT_EQ(PasswordCycleNames[dpc_DynEMailServer], std::u16string(u"Dynamic/Server"));
  EXPECT_EQ(ManagerModeNames[2], u"LIGHT");
  EXPECT_EQ(SoundModeNames[msm_Transit], u"TRANSIT");
  EXPECT_EQ(ServiceSoundNames[csnd_RadioEOT], u"ROGER (RADIO EOT)");
  EXPECT_EQ(ServiceSoundNames[csnd_Disconnect], u"DISCONNECT");
  EXPECT_EQ(ClientListShowModeNames[clsm_NONE], u"NO");
  EXPECT_EQ(BackupModeNames[bm_FORCED], u"FORCED SERVER");
  EXPECT_EQ(WriterSubdirModeNames[fwsm_YYYY_MMDD], u"Y/MD");
  EXPECT_EQ(WriterFileNameFormatNames[fwff_SHORT], u"SHORT");
}

// The enabled list mirrors the names table entry for entry, and only rit_UNKNOWN is disabled.
TEST(QevTypes, OnlyUnknownRadioInterfaceTypeIsDisabled) {
  for (size_t i = 0; i < RadioIfcTypeNameEnabled.size(); ++i) {
    EXPECT_EQ(RadioIfcTypeNameEnabled[i].ritner_Name, RadioIfcTypeNames[i]);
    EXPECT_EQ(RadioIfcTypeNameEnabled[i].ritner_Enabled(), i != rit_UNKNOWN) << i;
  }
}

TEST(QevExceptions, MessagesAndClasses) {
  try {
    // An empty detail adds no suffix. Caught as the protocol base class, the exception still
    // reports the derived class name.
    RaiseInvalidServerResponse("ctx", "");
  } catch (const EQEVErrorQEVProtocol& e) {
    EXPECT_STREQ(e.what(), "Invalid server response: ctx");
    EXPECT_STREQ(e.className(), "EQEVErrorInvalidServerResponse");
  }
  try {
    RaiseInvalidServerResponse("ctx", "A\xE9\x80");
  } catch (const EQEVErrorInvalidServerResponse& e) {
    // Bytes above 127 stand as the characters of the same numbers.
    EXPECT_STREQ(e.what(), "Invalid server response: ctx: \"A\xC3\xA9\xC2\x80\"");
  }
  EXPECT_THROW(RaiseInvalidServerVersion("x"), EQEVErrorInvalidServerVersion);
  try {
    RaiseInvalidServerVersion("QEV 9");
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid server version: \"QEV 9\"");
  }
  try {
    RaiseReadError("boom");
  } catch (const EQEVErrorConnection& e) {
    EXPECT_STREQ(e.what(), "Read error: boom");
  }
  try {
    // A proxy error keeps its proxy type, and its message is the given text alone.
    RaiseProxyConnectError(QEV_PROXY_TYPE_SOCKS5, "refused");
  } catch (const EQEVErrorConnectionProxy& e) {
    EXPECT_EQ(e.ProxyType, QEV_PROXY_TYPE_SOCKS5);
    EXPECT_STREQ(e.what(), "refused");
  }
  try {
    // The wrong-answer error carries the rejected password and the server's access information.
    RaiseProtocolAnswerWrong("WRONG", u"pw", u"info");
  } catch (const EQEVErrorProtocolAnswerWrong& e) {
    EXPECT_EQ(e.WrongPassword, u"pw");
    EXPECT_EQ(e.QEVAccessInfo, u"info");
  }
  // These calls pin the class hierarchy: a duplicate answer is a protocol error, not being
  // connected is a connection error, and missing rights is the base EQEVError.
  EXPECT_THROW(RaiseProtocolAnswerDupl("d", u""), EQEVErrorQEVProtocol);
  EXPECT_THROW(RaiseNotConnected(), EQEVErrorConnection);
  EXPECT_THROW(RaiseNoRights(), EQEVError);
}

TEST(QevTexts, FixedTextsKeepTheirExactForm) {
  EXPECT_EQ(TextRxIsStarted(), u"RX is started: ");
  EXPECT_EQ(TextNotices(), u"Notices: ");
  EXPECT_EQ(TextAccountIsBlockedOrInvalidPassword(), u"ACCOUNT IS BLOCKED or INVALID PASSWORD");
  EXPECT_EQ(TextDisconnecting(), u"Disconnecting ...");
  EXPECT_EQ(TextOnlyClientsWithTickMarkMayTalk(), u"Only clients with a tick mark may talk");
}

}  // namespace
}  // namespace qev
