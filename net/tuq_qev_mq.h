// The thread-safe hand-over of text messages: the queue owns what it holds
// and frees whatever is still queued when it is cleared or destroyed.
//
// Thread contract: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "lib/tuq_fifo_ts.h"
#include "lib/tuq_types.h"
#include "net/tuq_qev_message.h"

namespace qev {

// What the protocol keeps of received messages that nobody has taken yet: a
// member sending faster than the program shows costs at most this much.
inline constexpr int32_t kMessageRxQueueMaxMessages = 1000;
inline constexpr int64_t kMessageRxQueueMaxChars = 4 * 1024 * 1024;
// A flood's drops are said at most this often while messages keep coming.
inline constexpr TTuqTick32 kMessagesDroppedSayMs = 1000;

// The share of received messages an owner handles per notice before it
// lets the rest of its work (a key, a click, a stop) go first; it is told
// again while messages wait. Always at least one message.
class TQEVMessageShare {
 public:
  static constexpr int32_t kMaxMessages = 32;
  static constexpr int64_t kMaxChars = 32 * 1024;
  bool Open() const { return f_Messages < kMaxMessages && f_Chars < kMaxChars; }
  void Add(const TQEVMessage& aMessage);

 private:
  int32_t f_Messages = 0;
  int64_t f_Chars = 0;
};

class TQEVMessageQueue : private TFifoThreadSafeOf<TQEVMessage> {
  using Base = TFifoThreadSafeOf<TQEVMessage>;

 public:
  // A bound of 0 is none. Past a bound the oldest messages are dropped and
  // counted; the newest message is always kept, however long.
  explicit TQEVMessageQueue(int32_t aBlockCapacity = 16, int32_t aMaxMessages = 0, int64_t aMaxChars = 0)
      : Base(aBlockCapacity), f_MaxMessages(aMaxMessages), f_MaxChars(aMaxChars) {}

  // A nil message is ignored. True when the consumer is to be told: for the
  // first message put since a GetMessage last took the last message or found
  // the queue empty, so a flood costs one notice per time the consumer
  // catches up, not one each.
  bool PutMessage(std::unique_ptr<TQEVMessage> aMessage);
  // The oldest message, or nil when none is waiting. A consumer told by
  // PutMessage is told again once it has emptied the queue (taken the last
  // message or got nil); one that stops before must see to its next turn.
  std::unique_ptr<TQEVMessage> GetMessage();
  // The messages dropped since the last call.
  int64_t TakeDropped();
  // The drops to say now, forgotten once returned: all of them when nothing
  // waits, else at most once per kMessagesDroppedSayMs.
  int64_t TakeDroppedToSay(TTuqTick32 aNow);
  // Messages GetMessage has handed out so far.
  uint64_t Taken();
  void Clear();
  int32_t Count();
  // The text units held (each message counts its lines, the copy of its
  // sender's record it holds and a fixed share).
  int64_t Chars();

  // What one message counts against the character bound.
  static int64_t MessageChars(const TQEVMessage& aMessage);

 private:
  std::mutex f_Lock;  // the counts below and the base's content change together
  const int32_t f_MaxMessages;
  const int64_t f_MaxChars;
  int64_t f_Chars = 0;
  int64_t f_Dropped = 0;
  uint64_t f_Taken = 0;
  TTuqTick32 f_DroppedSaidTick = 0;
  bool f_DroppedSaid = false;
  bool f_Told = false;
};

}  // namespace qev
