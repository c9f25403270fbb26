// Events to the owner: each runs in the owner's thread while the manager
// thread waits; bulk data is pulled afterwards through the getters here.
#include "engine/tuq_qev_cli_mngr.h"
#include "net/tuq_qev_clq.h"
#include "net/tuq_qev_message.h"

namespace qev {

void TQEVManager::Sync(const std::function<void()>& aCall) {
  e_Owner.Synchronize(aCall);
}

void TQEVManager::Log(const UnicodeString& aText) {
  f_OnInfo_Fifo->PushData(aText);
  DeliverInfo();
}

void TQEVManager::DeliverInfo() {
  // Without a handler the lines would only pile up.
  if (!OnInfo) {
    f_OnInfo_Fifo->Clear();
    return;
  }
  if (const int64_t dropped = TakeLogLinesDropped(); dropped > 0)
    f_OnInfo_Fifo->PushData(IntToUnicodeStr(dropped) + u" log lines dropped: they came faster than the log takes them");
  Sync([this] {
    if (OnInfo) OnInfo();
  });
}

void TQEVManager::DeliverBackMessage(std::unique_ptr<TQEVMessage> aMessage) {
  // The handler takes the message; without one it goes with this frame.
  Sync([&] {
    if (OnBackMessageFromChannelToGUI) OnBackMessageFromChannelToGUI(std::move(aMessage));
  });
}

namespace {

// What an event shows of a password: that there was one.
UnicodeString MaskPassword(const UnicodeString& aPassword) {
  return aPassword.empty() ? aPassword : u"***";
}

}  // namespace

void TQEVManager::DeliverServerAnswerWrong(TQEVPasswordCycle aCycle, const UnicodeString& aWrongPassword,
                                           const UnicodeString& aServerText) {
  Deliver(OnServerAnswerWrong, aCycle, MaskPassword(aWrongPassword), aServerText);
}

void TQEVManager::DeliverManagerWrongStaticPassword(const UnicodeString& aInvalidPassword) {
  Deliver(OnManagerWrongStaticPassword, MaskPassword(aInvalidPassword));
}

void TQEVManager::DeliverThreadTerminated() {
  try {
    Sync([this] {
      if (OnThreadTerminated) OnThreadTerminated();
    });
  } catch (...) {
    // An owner that stopped serving, or a handler that raised: the thread
    // ends all the same.
  }
}

bool TQEVManager::GetInfo(UnicodeString& aInfo) {
  return f_OnInfo_Fifo->PullData(aInfo);
}

bool TQEVManager::HasInfo() {
  return f_OnInfo_Fifo->Count() > 0;
}

std::shared_ptr<const TQEVClientsArray> TQEVManager::GetClients() {
  TQEVClientsSnapshot s;
  if (!f_CLQ->PullLastData(s)) return nullptr;
  return s;
}

bool TQEVManager::ClientListChanges(const TQEVClientsSnapshot& aFrom, const TQEVClientsSnapshot& aTo,
                                    TQEVClientListOps& aOps) const {
  return f_Proto->ClientListJournal().Changes(aFrom, aTo, aOps);
}

std::unique_ptr<TQEVMessage> TQEVManager::GetMessage() {
  return f_Proto->GetMessage();
}

int64_t TQEVManager::TakeDroppedMessages() {
  return f_Proto->TakeDroppedMessages();
}

std::shared_ptr<const TQEVBlockMuteArray> TQEVManager::BlocksArray() const {
  return f_Proto->BlocksArray();
}
std::shared_ptr<const TQEVBlockMuteArray> TQEVManager::MutesArray() const {
  return f_Proto->MutesArray();
}
std::shared_ptr<const TQEVAdminsArray> TQEVManager::AdminsArray() const {
  return f_Proto->AdminsArray();
}
std::shared_ptr<const TQEVRightsArray> TQEVManager::RightsArray() const {
  return f_Proto->RightsArray();
}
std::shared_ptr<const std::vector<int32_t>> TQEVManager::ModesArray() const {
  return f_Proto->ModesArray();
}
std::shared_ptr<const TQEVNetworksArray> TQEVManager::NetworksArray() const {
  return f_Proto->NetworksArray();
}
std::shared_ptr<const std::vector<UnicodeString>> TQEVManager::NoticesArray() const {
  return f_Proto->NoticesArray();
}

}  // namespace qev
