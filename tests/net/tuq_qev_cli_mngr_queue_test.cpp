/*
 * Tests the client manager queue and its records. Command codes are checked to keep their numbers
 * and names, and new records start empty. When records are dropped, only the sockets of accepted
 * connections are closed and attached objects are freed exactly once. Records come out in arrival
 * order. Records are moved in by PushData and out by PullData or PullDataArray. TakeSock1 and
 * TakeObj1 move a socket or object out of a record, so the record no longer closes or frees it
 * when it goes.
 */
#include "net/tuq_qev_cli_mngr_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace qev {
namespace {

// Counts destructor runs in a caller's int, so a test sees exactly when a queued object is freed.
struct CountedMessage : TQEVQueueObject {
  explicit CountedMessage(int& aDeaths) : deaths(aDeaths) {}
  ~CountedMessage() override { ++deaths; }
  int& deaths;
};

// F_GETFD fails with -1 on a descriptor that is not open, so this tells whether the queue closed a
// socket.
bool FdOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(ManagerQueue, CodesKeepTheirNumbersAndNames) {
  EXPECT_EQ(static_cast<int>(mqc_TxRequest), 3);
  EXPECT_EQ(static_cast<int>(mqc_Disconnect), 4);
  EXPECT_EQ(static_cast<int>(mqc_AcceptPeerAmplitude), 41);
  EXPECT_EQ(static_cast<int>(mqc_AcceptPeerCommand), 42);
  EXPECT_EQ(static_cast<int>(mqc_Checker_Verify), 60);
  EXPECT_EQ(static_cast<int>(mqc_DynPass_InvalidStaticPassword), 68);
  EXPECT_EQ(static_cast<int>(mqc_ProtoOut_TxSentFullFrame), 118);
  EXPECT_EQ(static_cast<int>(mqc_Recorder_Recorded), 128);
  EXPECT_STREQ(ManagerQueueCommandName(0), "mqc_ProtoIn_ResetTxBuf");
  EXPECT_STREQ(ManagerQueueCommandName(116), "mqc_ProtoOut_RxQueue");
  EXPECT_STREQ(ManagerQueueCommandName(129), "mqc_Info");
  // 130 is one past the last code, so it gets the fallback name.
  EXPECT_STREQ(ManagerQueueCommandName(130), "mqc_?");
  // Every name is distinct: a slip in the table would shift the codes after it.
  for (uint32_t i = 0; i < 130; ++i)
    for (uint32_t j = i + 1; j < 130; ++j) EXPECT_STRNE(ManagerQueueCommandName(i), ManagerQueueCommandName(j));
}

TEST(ManagerQueue, NewRecordIsEmpty) {
  auto r = NewManagerQueueRecord(mqc_Info);
  EXPECT_EQ(r->mqr_Cmd, mqc_Info);
  EXPECT_TRUE(r->mqr_Raw1.empty() && r->mqr_Uni1.empty() && r->mqr_Uni2.empty());
  EXPECT_EQ(r->mqr_Obj1, nullptr);
  EXPECT_EQ(r->mqr_Obj2, nullptr);
  EXPECT_EQ(r->mqr_Sock1, INVALID_SOCKET);
  EXPECT_EQ(r->mqr_Int1, 0);
  EXPECT_EQ(r->mqr_Int2, 0);
  EXPECT_FALSE(r->mqr_Bool1);
}

TEST(ManagerQueue, DroppedAcceptedSocketsAreClosedOthersUntouched) {
  int amp = socket(AF_INET, SOCK_STREAM, 0);
  int cmd = socket(AF_INET, SOCK_STREAM, 0);
  int foreign = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(amp, 0);
  ASSERT_GE(cmd, 0);
  ASSERT_GE(foreign, 0);
  {
    TQEVCLIManagerQueue q;
    auto a = NewManagerQueueRecord(mqc_AcceptPeerAmplitude);
    a->mqr_Sock1 = amp;
    q.PushData(std::move(a));
    auto c = NewManagerQueueRecord(mqc_AcceptPeerCommand);
    c->mqr_Sock1 = cmd;
    q.PushData(std::move(c));
    // A socket number in a record of another code is not the queue's to close.
    auto o = NewManagerQueueRecord(mqc_ChannelBuffers);
    o->mqr_Sock1 = foreign;
    q.PushData(std::move(o));
    EXPECT_EQ(q.Count(), 3);
  }  // freed with the records in it
  EXPECT_FALSE(FdOpen(amp));
  EXPECT_FALSE(FdOpen(cmd));
  EXPECT_TRUE(FdOpen(foreign));
  close(foreign);
}

TEST(ManagerQueue, TakenSocketIsNotClosedByTheQueue) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  TQEVCLIManagerQueue q;
  auto r = NewManagerQueueRecord(mqc_AcceptPeerCommand);
  r->mqr_Sock1 = s;
  q.PushData(std::move(r));
  TQEVCLIManagerQueueRecordPtr got;
  ASSERT_TRUE(q.PullData(got));
  // The socket leaves the record here, so freeing the record just after must not close it.
  const TSocket taken = got->TakeSock1();
  got.reset();
  EXPECT_TRUE(FdOpen(taken));
  close(taken);
}

TEST(ManagerQueue, MessagesAreFreedExactlyOnce) {
  int deaths = 0;
  {
    TQEVCLIManagerQueue managerQueue;
    TQEVCLIManagerQueue protoQueue;
    // Each of the three records owns one CountedMessage; the comments below trace when each one
    // dies.
    for (auto cmd : {mqc_MessageToServerFromChannel, mqc_BackMessageFromChannelToGUI, mqc_SendMessageFromGUI}) {
      auto r = NewManagerQueueRecord(cmd);
      r->mqr_Obj1 = std::make_unique<CountedMessage>(deaths);
      managerQueue.PushData(std::move(r));
    }
    // The first record is handed on to the protocol queue, the second's
    // message is taken by a consumer, the third is dropped with the queue.
    TQEVCLIManagerQueueRecordPtr batch[4];
    // Returns how many records were pulled: 3, though there is room for 4.
    ASSERT_EQ(managerQueue.PullDataArray(batch, 4), 3);
    protoQueue.PushData(std::move(batch[0]));
    auto msg = batch[1]->TakeObj1<CountedMessage>();
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(batch[1]->mqr_Obj1, nullptr);
    // The message was taken, so freeing the record leaves the count at 0.
    batch[1].reset();
    EXPECT_EQ(deaths, 0);
    managerQueue.PushData(std::move(batch[2]));
    msg.reset();
    // The message taken from batch[1] dies here.
    EXPECT_EQ(deaths, 1);
    managerQueue.Clear();
    // Clear freed the message of batch[2], which was pushed back into the queue.
    EXPECT_EQ(deaths, 2);
  }
  // The third death is batch[0]'s message, freed when protoQueue is destroyed.
  EXPECT_EQ(deaths, 3);
}

TEST(ManagerQueue, TakeOfAnotherTypeLeavesTheObject) {
  struct Other : TQEVQueueObject {};
  int deaths = 0;
  auto r = NewManagerQueueRecord(mqc_BackMessageFromChannelToGUI);
  r->mqr_Obj1 = std::make_unique<CountedMessage>(deaths);
  // A take of a type the object is not returns null and leaves the object in the record, which
  // still frees it.
  EXPECT_EQ(r->TakeObj1<Other>(), nullptr);
  EXPECT_NE(r->mqr_Obj1, nullptr);
  r.reset();
  EXPECT_EQ(deaths, 1);
}

TEST(ManagerQueue, KeepsArrivalOrderAcrossBlocks) {
  TQEVCLIManagerQueue q(16);
  for (int i = 0; i < 100; ++i) {
    auto r = NewManagerQueueRecord(mqc_Audio_CaptMax);
    r->mqr_Int1 = i;
    q.PushData(std::move(r));
  }
  // The 100 records come back in batches of at most 32 and must read 0..99 in order; the loop ends
  // on the first empty pull.
  int expected = 0;
  TQEVCLIManagerQueueRecordPtr batch[32];
  for (;;) {
    const int32_t n = q.PullDataArray(batch, 32);
    if (n == 0) break;
    for (int32_t i = 0; i < n; ++i) EXPECT_EQ(batch[i]->mqr_Int1, expected++);
  }
  EXPECT_EQ(expected, 100);
}

}  // namespace
}  // namespace qev
