/*
 * Tests of the composed status lines: server info, protocol extensions, protocol start, server
 * checks, connection progress, password requests and the client caption. Each expectation pins the
 * exact wording, the separators and which optional parts are left out.
 */
#include <gtest/gtest.h>

#include "net/tuq_qev_texts.h"

namespace qev {
namespace {

TEST(QevTextsComposed, ServerAndProtocolLines) {
  // An empty version and -1 numbers give an empty line, and each -1 leaves its part out. 3723
  // seconds show as 1h02m03s. Manager mode 3 shows as "QEV", while 9 shows as its number.
  EXPECT_EQ(MakeServerInfoText(u"", -1, -1), u"");
  EXPECT_EQ(MakeServerInfoText(u"", -1, 3723), u"QEV server info: Uptime=1h02m03s");
  EXPECT_EQ(MakeServerInfoText(u"v1", 3, 0), u"QEV server info: Vesqa=v1, ManagerMode=QEV, Uptime=0s");
  EXPECT_EQ(MakeServerInfoText(u"", 9, -1), u"QEV server info: ManagerMode=9");

  // The prefix stays even when nothing follows. Flag 8 shows as UTF8 and mode 2 as LIGHT, and a
  // speech limit of 0 is left out.
  EXPECT_EQ(MakeProtocolExtensionsText(0, -1, -1, 0), u"QEV protocol extensions: ");
  EXPECT_EQ(MakeProtocolExtensionsText(8, 2, -1, 0), u"QEV protocol extensions: UTF8, ManagerMode=LIGHT");
  EXPECT_EQ(MakeProtocolExtensionsText(0, -1, 42, 30), u"QEV protocol extensions: SpeechLimitTime=30, Uptime=42s");
  // Flag 1 shows as NOLIST, and an empty ID is left out.
  EXPECT_EQ(MakeProtocolExtensionsIdText(1, u"77", 0), u"QEV protocol extensions: NOLIST, ID=77");
  EXPECT_EQ(MakeProtocolExtensionsIdText(0, u"", 5), u"QEV protocol extensions: SpeechLimitTime=5");

  // A non-empty alias goes in brackets after the host. An empty alias is left out, and so is
  // "HOST" beside the host "Host".
  EXPECT_EQ(MakeProtocolInitiatedText(bm_MAIN, u"h", u"a", 10024, u"n"),
            u"QEV protocol is initiated: MAIN SERVER: h[a]:10024:n");
  EXPECT_EQ(MakeProtocolInitiatedText(bm_BACKUP, u"h", u"", 10024, u"n"),
            u"QEV protocol is initiated: BACKUP SERVER: h:10024:n");
  EXPECT_EQ(MakeProtocolInitiatedText(bm_FORCED, u"Host", u"HOST", 1, u""),
            u"QEV protocol is initiated: FORCED SERVER: Host:1:");

  // ONLINE ignores the error text, while OFFLINE appends it after a colon.
  EXPECT_EQ(MakeCheckingServerText(fcst_BACKUP, u"h", 10024, u"x", true),
            u"Checking QEV server: BACKUP: h:10024 is ONLINE");
  EXPECT_EQ(MakeCheckingServerText(fcst_MAIN, u"h", 1, u"Read timed out", false),
            u"Checking QEV server: MAIN: h:1 is OFFLINE: Read timed out");

  EXPECT_EQ(MakeConnectingToServerText(u"h", 10024), u"Connecting to QEV Server: h:10024 ...");
  EXPECT_EQ(MakeConnectingToProxyText(QEV_PROXY_TYPE_SOCKS5, u"p", 1080),
            u"Connecting to proxy-server: SOCKS5:p:1080 ...");
  EXPECT_EQ(MakeConnectingToSystemManagerText(u"m", 10025), u"Connecting to QEV System Manager: m:10025 ...");
  // The first call, with false, leaves the text out. The second, with true, appends it after a
  // colon.
  EXPECT_EQ(MakeDynamicPasswordRequestedText(false, u"x"), u"Dynamic password is requested");
  EXPECT_EQ(MakeStaticPasswordRequestedText(true, u"x"), u"Static password is requested: x");
  EXPECT_EQ(TextNewStaticPasswordWasSentToEmail(u"a@b"), u"A new static password was sent to the email: a@b");
  EXPECT_EQ(MakeAccessInfoText(u"t"), u"Access information: t");
}

// With the default type, the caption is only the quoted callsign and name. A gateway adds band,
// city and country, separated by "; ".
TEST(QevTextsComposed, ClientRecCaption) {
  TQEVClientRec r;
  r.cr_CallsignOpname = u"CALL, Name";
  r.cr_BandChannel = u"PC Only";
  EXPECT_EQ(ClientRecCaption(r), u"\"CALL, Name\"");
  r.cr_ClientType = clt_GATEWAY;
  r.cr_BandChannel = u"145.500";
  r.cr_CityCityPart = u"Oslo";
  r.cr_Country = u"Norway";
  EXPECT_EQ(ClientRecCaption(r), u"\"CALL, Name; 145.500; Oslo; Norway\"");
}

}  // namespace
}  // namespace qev
