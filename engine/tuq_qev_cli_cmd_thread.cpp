#include "engine/tuq_qev_cli_cmd_thread.h"

#include "net/tuq_qev_cli_proto.h"
#include "net/tuq_qev_message.h"

namespace qev {

const char16_t* const QEVChannelStopCause = u"STOP COMMAND";

// ---------------------------------------------------------------------------
// Posters of the host

namespace {

TQEVCLIManagerQueueRecordPtr ChannelRecord(TQEVCLIManagerQueueCommand aCmd, TQEVCLICommandThread* aThread,
                                           int32_t aUniq) {
  TQEVCLIManagerQueueRecordPtr r = NewManagerQueueRecord(aCmd);
  r->mqr_Obj2 = aThread;
  r->mqr_Int2 = aUniq;
  return r;
}

}  // namespace

void TQEVCLICommandHost::MngrQueue_ChannelCarrier(TQEVCLICommandThread* aThread, int32_t aUniq, bool aOn) {
  auto r = ChannelRecord(mqc_ChannelCarrier, aThread, aUniq);
  r->mqr_Bool1 = aOn;
  MngrQueuePushRecord(std::move(r));
}

void TQEVCLICommandHost::MngrQueue_SendMessageToServerFromChannel(TQEVCLICommandThread* aThread, int32_t aUniq,
                                                                  std::unique_ptr<TQEVMessage> aMessage) {
  auto r = ChannelRecord(mqc_MessageToServerFromChannel, aThread, aUniq);
  r->mqr_Obj1 = std::make_unique<TQEVQueueMessage>(std::move(aMessage));
  MngrQueuePushRecord(std::move(r));
}

void TQEVCLICommandHost::MngrQueue_ChannelMoveClient(TQEVCLICommandThread* aThread, int32_t aUniq, int32_t aTime,
                                                     const UnicodeString& aNetwork, const UnicodeString& aClientId) {
  auto r = ChannelRecord(mqc_ChannelMoveClient, aThread, aUniq);
  r->mqr_Uni1 = aClientId;
  r->mqr_Uni2 = aNetwork;
  r->mqr_Int1 = aTime;
  MngrQueuePushRecord(std::move(r));
}

void TQEVCLICommandHost::MngrQueue_ChannelDisconnect(TQEVCLICommandThread* aThread, int32_t aUniq) {
  MngrQueuePushRecord(ChannelRecord(mqc_Disconnect, aThread, aUniq));
}

void TQEVCLICommandHost::MngrQueue_ChannelNetworks(TQEVCLICommandThread* aThread, int32_t aUniq) {
  MngrQueuePushRecord(ChannelRecord(mqc_ChannelNetworks, aThread, aUniq));
}

void TQEVCLICommandHost::MngrQueue_WorkStatus(TQEVCLICommandThread* aThread, int32_t aUniq) {
  MngrQueuePushRecord(ChannelRecord(mqc_ChannelWorkStatus, aThread, aUniq));
}

void TQEVCLICommandHost::MngrQueue_ChannelBuffers(TQEVCLICommandThread* aThread, int32_t aUniq) {
  MngrQueuePushRecord(ChannelRecord(mqc_ChannelBuffers, aThread, aUniq));
}

void TQEVCLICommandHost::MngrQueue_RadioControl(TQEVCLICommandThread* aThread, int32_t aUniq, int32_t aAction) {
  auto r = ChannelRecord(mqc_ChannelRadioControl, aThread, aUniq);
  r->mqr_Int1 = aAction;
  MngrQueuePushRecord(std::move(r));
}

void TQEVCLICommandHost::MngrQueue_ChannelNetwork(TQEVCLICommandThread* aThread, int32_t aUniq) {
  MngrQueuePushRecord(ChannelRecord(mqc_ChannelNetwork, aThread, aUniq));
}

void TQEVCLICommandHost::MngrQueue_ChannelModeTalk(TQEVCLICommandThread* aThread, int32_t aUniq, int32_t aAction) {
  auto r = ChannelRecord(mqc_ChannelModeTalk, aThread, aUniq);
  r->mqr_Int1 = aAction;
  MngrQueuePushRecord(std::move(r));
}

void TQEVCLICommandHost::MngrQueue_ChannelModeConn(TQEVCLICommandThread* aThread, int32_t aUniq, int32_t aAction) {
  auto r = ChannelRecord(mqc_ChannelModeConn, aThread, aUniq);
  r->mqr_Int1 = aAction;
  MngrQueuePushRecord(std::move(r));
}

void TQEVCLICommandHost::MngrQueue_ChannelNotice(TQEVCLICommandThread* aThread, int32_t aUniq,
                                                 const UnicodeString& aText) {
  auto r = ChannelRecord(mqc_ChannelNotice, aThread, aUniq);
  r->mqr_Uni1 = aText;
  MngrQueuePushRecord(std::move(r));
}

void TQEVCLICommandHost::MngrQueue_ChannelRightMarkUnmark(TQEVCLICommandThread* aThread, int32_t aUniq,
                                                          const UnicodeString& aEmail, bool aMark) {
  auto r = ChannelRecord(mqc_ChannelRightMarkUnmark, aThread, aUniq);
  r->mqr_Uni1 = aEmail;
  r->mqr_Bool1 = aMark;
  MngrQueuePushRecord(std::move(r));
}

void TQEVCLICommandHost::MngrQueue_ChannelRightAddDel(TQEVCLICommandThread* aThread, int32_t aUniq,
                                                      const UnicodeString& aEmail, bool aAdd) {
  auto r = ChannelRecord(mqc_ChannelRightAddDel, aThread, aUniq);
  r->mqr_Uni1 = aEmail;
  r->mqr_Bool1 = aAdd;
  MngrQueuePushRecord(std::move(r));
}

void TQEVCLICommandHost::MngrQueue_ChannelAdmin(TQEVCLICommandThread* aThread, int32_t aUniq,
                                                const UnicodeString& aClientId, bool aAdd) {
  auto r = ChannelRecord(mqc_ChannelAdminAddDel, aThread, aUniq);
  r->mqr_Uni1 = aClientId;
  r->mqr_Bool1 = aAdd;
  MngrQueuePushRecord(std::move(r));
}

void TQEVCLICommandHost::MngrQueue_ChannelBlockUnblock(TQEVCLICommandThread* aThread, int32_t aUniq, int32_t aTime,
                                                       const UnicodeString& aClientId, bool aBlock) {
  auto r = ChannelRecord(mqc_ChannelClientBlockUnblock, aThread, aUniq);
  r->mqr_Uni1 = aClientId;
  r->mqr_Int1 = aTime;
  r->mqr_Bool1 = aBlock;
  MngrQueuePushRecord(std::move(r));
}

void TQEVCLICommandHost::MngrQueue_ChannelMute(TQEVCLICommandThread* aThread, int32_t aUniq, int32_t aTime,
                                               const UnicodeString& aClientId, bool aMute) {
  auto r = ChannelRecord(mqc_ChannelClientMuteUnmute, aThread, aUniq);
  r->mqr_Uni1 = aClientId;
  r->mqr_Int1 = aTime;
  r->mqr_Bool1 = aMute;
  MngrQueuePushRecord(std::move(r));
}

void TQEVCLICommandHost::MngrQueue_ChannelGetList(TQEVCLICommandThread* aThread, int32_t aUniq) {
  MngrQueuePushRecord(ChannelRecord(mqc_GetListOfClientsToChannel, aThread, aUniq));
}

void TQEVCLICommandHost::MngrQueue_ChannelThreadError(TQEVCLICommandThread* aThread, const UnicodeString& aText) {
  auto r = NewManagerQueueRecord(mqc_ChannelThreadError);
  r->mqr_Obj2 = aThread;
  r->mqr_Uni1 = aText;
  MngrQueuePushRecord(std::move(r));
}

void TQEVCLICommandHost::MngrQueue_ChannelThreadTerminated(TQEVCLICommandThread* aThread) {
  auto r = NewManagerQueueRecord(mqc_ChannelThreadTerminated);
  r->mqr_Obj2 = aThread;
  MngrQueuePushRecord(std::move(r));
}

}  // namespace qev
