#include "net/tuq_qev_mq.h"

namespace qev {

namespace {

// The record and the block entry, roughly, in text units.
constexpr int64_t kMessageOverheadChars = 256;

}  // namespace

int64_t TQEVMessageQueue::MessageChars(const TQEVMessage& aMessage) {
  int64_t n = kMessageOverheadChars;
  for (int32_t i = 0; i < aMessage.Count(); ++i) n += static_cast<int64_t>(aMessage.getLine(i).size());
  // Each message holds its own copy of the sender's record, which is what a
  // long name or id costs again with every message.
  const TQEVClientRec& r = aMessage.ClientFromRec;
  for (const UnicodeString* t : {&r.cr_ClientIdU, &r.cr_CallsignOpname, &r.cr_Country, &r.cr_CityCityPart,
                                 &r.cr_BandChannel, &r.cr_Description, &aMessage.ClientIdToU})
    n += static_cast<int64_t>(t->size());
  // Raw bytes, two to a text unit.
  n += static_cast<int64_t>(aMessage.OriginalRaw().size() + 1) / 2;
  return n;
}

void TQEVMessageShare::Add(const TQEVMessage& aMessage) {
  ++f_Messages;
  f_Chars += TQEVMessageQueue::MessageChars(aMessage);
}

bool TQEVMessageQueue::PutMessage(std::unique_ptr<TQEVMessage> aMessage) {
  if (!aMessage) return false;
  const int64_t chars = MessageChars(*aMessage);
  std::lock_guard<std::mutex> l(f_Lock);
  // Room first: a queue over a bound stays at it, so memory comes back as
  // soon as the consumer takes what is left.
  for (;;) {
    const int32_t count = Base::Count();
    if (count == 0) break;
    const bool overCount = f_MaxMessages > 0 && count >= f_MaxMessages;
    const bool overChars = f_MaxChars > 0 && f_Chars + chars > f_MaxChars;
    if (!overCount && !overChars) break;
    std::unique_ptr<TQEVMessage> oldest;
    if (!Base::PullData(oldest)) break;
    if (oldest) f_Chars -= MessageChars(*oldest);
    ++f_Dropped;
  }
  Base::PushData(std::move(aMessage));
  f_Chars += chars;
  const bool tell = !f_Told;
  f_Told = true;
  return tell;
}

std::unique_ptr<TQEVMessage> TQEVMessageQueue::GetMessage() {
  std::unique_ptr<TQEVMessage> m;
  std::lock_guard<std::mutex> l(f_Lock);
  if (Base::PullData(m) && m) {
    f_Chars -= MessageChars(*m);
    ++f_Taken;
    // An owner taking a share may stop on the last message without asking
    // for nil, and only asks for another turn while messages wait: the next
    // message must tell it, or it and all after it wait untold.
    if (Base::Count() == 0) f_Told = false;
    return m;
  }
  f_Chars = 0;
  f_Told = false;
  return nullptr;
}

int64_t TQEVMessageQueue::TakeDropped() {
  std::lock_guard<std::mutex> l(f_Lock);
  const int64_t n = f_Dropped;
  f_Dropped = 0;
  return n;
}

int64_t TQEVMessageQueue::TakeDroppedToSay(TTuqTick32 aNow) {
  std::lock_guard<std::mutex> l(f_Lock);
  if (f_Dropped == 0) return 0;
  if (Base::Count() > 0 && f_DroppedSaid && aNow - f_DroppedSaidTick < kMessagesDroppedSayMs) return 0;
  f_DroppedSaid = true;
  f_DroppedSaidTick = aNow;
  const int64_t n = f_Dropped;
  f_Dropped = 0;
  return n;
}

uint64_t TQEVMessageQueue::Taken() {
  std::lock_guard<std::mutex> l(f_Lock);
  return f_Taken;
}

void TQEVMessageQueue::Clear() {
  std::lock_guard<std::mutex> l(f_Lock);
  Base::Clear();
  f_Chars = 0;
  f_Told = false;
}

int32_t TQEVMessageQueue::Count() {
  std::lock_guard<std::mutex> l(f_Lock);
  return Base::Count();
}

int64_t TQEVMessageQueue::Chars() {
  std::lock_guard<std::mutex> l(f_Lock);
  return f_Chars;
}

}  // namespace qev
