// DTMF commands: the command text, the keys collected from the audio engine
// and matched at the end of what was keyed, and the deferred change of
// server. The dispatcher runs in the test thread (the owner's).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/tuq_convert.h"
#include "net/tuq_qev_link_attr.h"
#include "net/tuq_qev_server.h"
#include "tests/engine/mngr_event_log.h"
#include "tests/engine/mngr_test_util.h"
#include "tests/support/test_tools.h"

namespace qev {
namespace {

using mngrtest::MakeManager;
using mngrtest::TConfig;
using mngrtest::TEventLog;
using P = TQEVManagerTestPeer;

std::vector<std::string> Texts(const TQEVCLIDtmfCommands& aList) {
  std::vector<std::string> r;
  for (const auto& c : aList) r.push_back(UnicodeStrToUtf8(DtmfCommandToText(c)));
  return r;
}

TEST(ManagerDtmfText, ItemsThatCannotBeUsedAreSkippedAndTheRestKept) {
  struct Row {
    const char16_t* text;
    std::vector<std::string> kept;
    size_t skipped;
  };
  const Row rows[] = {
      // A command may not hide another: 12 occurs inside 123.
      {u"123:NETWORK:North; 12:RESET", {"123:NETWORK:North"}, 1},
      {u"12:RESET;123:N:North", {"12:RESET"}, 1},
      // A port outside 1..65535 drops its item only.
      {u"*12:CONNECT:srv:70000:Net A;45:C:srv:10024:Net A", {"45:CONNECT:srv:10024:Net A"}, 1},
      // Nothing to report for Status; the later items still count.
      {u"9:STATUS;7:reset", {"7:RESET"}, 1},
      {u" ; 5a:net:South ;;", {"5A:NETWORK:South"}, 0},
      {u"1:NETWORK:;2:CONNECT:srv::N;3:CONNECT::10024:N;4:CONNECT:srv:10024:;5:FLY", {}, 5},
      {u":RESET", {}, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(UnicodeStrToUtf8(r.text));
    std::vector<UnicodeString> skipped;
    EXPECT_EQ(r.kept, Texts(P::ParseDtmf(r.text, u"/opt/qev/", &skipped)));
    EXPECT_EQ(r.skipped, skipped.size());
    for (const auto& l : skipped) EXPECT_EQ(0u, l.rfind(u"WARNING: DTMF command is skipped: \"", 0));
  }
  const TQEVCLIDtmfCommands exec = P::ParseDtmf(u"8:E:scripts/run.sh", u"/opt/qev/", nullptr);
  ASSERT_EQ(1u, exec.size());
  EXPECT_EQ(u"/opt/qev/scripts/run.sh", exec[0].dc_Script);
}

class ManagerDtmf : public ::testing::Test {
 protected:
  void SetUp() override {
    m = MakeManager(MNGR_FLAG_NO_AUDIO, cfg, owner);
    events.Bind(*m);
    server = std::make_shared<TQEVServer>();
    server->SetMainServerAddress(u"main.example");
    server->SetMainServerPort(10024);
    m->SetServer(server);
    P::SetState(*m, MGR_STATE_CONNECTED);
  }
  void Key(const std::string& aKeys) {
    for (char c : aKeys) {
      auto r = NewManagerQueueRecord(mqc_Audio_DtmfChar);
      r->mqr_Int1 = static_cast<unsigned char>(c);
      P::Post(*m, std::move(r));
    }
    while (P::ProcessQueue(*m)) {
    }
  }

  TQEVConsoleOwnerDispatcher owner;
  TConfig cfg;
  std::unique_ptr<TQEVManager> m;
  TEventLog events;
  TQEVServerRef server;
};

// The end of what was keyed counts: "9123" carries "123".
TEST_F(ManagerDtmf, TheEndOfTheCollectedKeysMatchesAndNetworkIsDeferred) {
  m->SetDtmfCommandsText(u"123:NETWORK:North;45:RESET");
  Key("9123");
  EXPECT_TRUE(events.HasInfo("DTMF tone: 9"));
  EXPECT_TRUE(events.HasInfo("Detected DTMF command: 123:NETWORK:North")) << events.All();
  EXPECT_TRUE(events.HasInfo("Deffered DTMF command: 123:NETWORK:North"));
  EXPECT_TRUE(P::DtmfDeferred(*m));
  EXPECT_EQ(0, events.CountPrefix("ChangeServer"));

  // Reset matches and does nothing further; the deferral stays.
  Key("45");
  EXPECT_TRUE(events.HasInfo("Detected DTMF command: 45:RESET"));
  EXPECT_TRUE(P::DtmfDeferred(*m));
}

// Carried out at the end of the sound: a change of server that keeps the
// main server, takes the new network, disconnects and pauses for the DTMF
// reconnect interval.
TEST_F(ManagerDtmf, TheDeferredCommandChangesTheServer) {
  m->SetDtmfCommandsText(u"123:NETWORK:North");
  m->SetDtmfCommandReconnectInterval(700);
  Key("123");
  P::RunDeferredDtmfCommand(*m);
  EXPECT_TRUE(events.HasInfo("Execute deffered DTMF command: 123:NETWORK:North")) << events.All();
  EXPECT_EQ(1, events.Count("ChangeServer main.example:10024 North"));
  EXPECT_FALSE(P::DtmfDeferred(*m));
  EXPECT_EQ(MGR_STATE_DISCONNECTED, m->State());
  EXPECT_EQ(700u, P::ReconnectPauseInterval(*m));
  EXPECT_EQ(u"main.example", server->MainServerAddress());
  EXPECT_EQ(u"North", P::LinkNetworkName(*m));
  // Nothing more is deferred.
  P::RunDeferredDtmfCommand(*m);
  EXPECT_EQ(1, events.CountPrefix("ChangeServer"));
}

// A Connect command takes the server of its own, and the backup of that
// server comes from the backup server file.
TEST_F(ManagerDtmf, AConnectCommandTakesTheBackupServerFromTheFile) {
  test::TTestTempDir dir;
  test::WriteWholeFile(dir.File("backupserver1.dat"), "other.example|10030|spare.example|10031|20261201120000\r\n");
  cfg.Setup.System.sys_WriteDir = Utf8StrToUnicodeStr(dir.Path());
  SetUp();
  m->SetDtmfCommandsText(u"#7:CONNECT:other.example:10030:West;#8:CONNECT:new.example:10040:East");
  Key("#7");
  P::RunDeferredDtmfCommand(*m);
  EXPECT_EQ(1, events.Count("ChangeServer other.example:10030 West"));
  EXPECT_EQ(u"other.example", server->MainServerAddress());
  EXPECT_EQ(10030, server->MainServerPort());
  EXPECT_EQ(u"spare.example", server->BackupServerAddress());
  EXPECT_EQ(10031, server->BackupServerPort());
  // Unknown to the file: the server is its own backup.
  Key("#8");
  P::RunDeferredDtmfCommand(*m);
  EXPECT_EQ(u"new.example", server->BackupServerAddress());
  EXPECT_EQ(10040, server->BackupServerPort());
}

}  // namespace
}  // namespace qev
