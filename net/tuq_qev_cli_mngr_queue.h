// The record that every worker posts to the manager, the 130 command codes
// it carries, and the locked queue that owns records until they are taken.
// The protocol thread and the command thread use the same record and codes
// for their own request queues.
#pragma once

#include <cstdint>
#include <memory>

#include "lib/tuq_fifo_ts.h"
#include "lib/tuq_sockapi.h"
#include "lib/tuq_types.h"

namespace qev {

enum TQEVCLIManagerQueueCommand : uint8_t {
  mqc_ProtoIn_ResetTxBuf = 0,
  mqc_ProtoIn_TxStop = 1,
  mqc_ProtoIn_TxWaitsEndTxData = 2,
  mqc_TxRequest = 3,
  mqc_Disconnect = 4,
  mqc_RxRequest = 5,
  mqc_RxEnable = 6,
  mqc_RxDisable = 7,
  mqc_VisibleStatus = 8,
  mqc_SendUnknownCommand = 9,
  mqc_Connect = 10,
  mqc_AdminAddDel = 11,
  mqc_ClientMuteUnmute = 12,
  mqc_ClientBlockUnblock = 13,
  mqc_NoticeSet = 14,
  mqc_RightsTalkMarkedOnly = 15,
  mqc_RightsConnectMarkedOnly = 16,
  mqc_RightsEmailAddDel = 17,
  mqc_RightsEmailMarkUnmark = 18,
  mqc_MoveClient = 19,
  mqc_SendEmptyMessage = 20,
  mqc_SendMessageFromGUI = 21,
  mqc_ChannelThreadTerminated = 22,
  mqc_ChannelThreadError = 23,
  mqc_AnswerToChannelWithCode = 24,
  mqc_AnswerToChannelWithText = 25,
  mqc_MessageToServerFromChannel = 26,
  mqc_GetListOfClientsToChannel = 27,
  mqc_BackMessageFromChannelToGUI = 28,
  mqc_ChannelClientMuteUnmute = 29,
  mqc_ChannelClientBlockUnblock = 30,
  mqc_ChannelAdminAddDel = 31,
  mqc_ChannelRightAddDel = 32,
  mqc_ChannelRightMarkUnmark = 33,
  mqc_ChannelModeConn = 34,
  mqc_ChannelModeTalk = 35,
  mqc_ChannelMoveClient = 36,
  mqc_ChannelCarrier = 37,
  mqc_ChannelNotice = 38,
  mqc_ChannelAmplitude = 39,
  mqc_ReopenLog = 40,
  mqc_AcceptPeerAmplitude = 41,
  mqc_AcceptPeerCommand = 42,
  mqc_ChannelRadioControl = 43,
  mqc_ChannelNetwork = 44,
  mqc_ChannelNetworks = 45,
  mqc_ChannelWorkStatus = 46,
  mqc_ChannelBuffers = 47,
  mqc_Audio_CaptMax = 48,
  mqc_Audio_PlayMax = 49,
  mqc_Audio_StreamStarted = 50,
  mqc_Audio_StreamStopped = 51,
  mqc_Audio_PlayBufferIsEmpty = 52,
  mqc_Audio_PoolUnderflow = 53,
  mqc_Audio_SkippedBlocksPlay = 54,
  mqc_Audio_PlayedBlocks = 55,
  mqc_Audio_DtmfChar = 56,
  mqc_Audio_Alive = 57,
  mqc_Audio_ReinitAudioLibrary = 58,
  mqc_Checker_ServerOnline = 59,
  mqc_Checker_Verify = 60,
  mqc_DynPass_ProxyConnectError = 61,
  mqc_DynPass_ManagerConnecting = 62,
  mqc_DynPass_ManagerConnected = 63,
  mqc_DynPass_ManagerError = 64,
  mqc_DynPass_PasswordRequested = 65,
  mqc_DynPass_StaticPasswordOK = 66,
  mqc_DynPass_GotDynamicPassword = 67,
  mqc_DynPass_InvalidStaticPassword = 68,
  mqc_Emu_FastCarrier = 69,
  mqc_Cmd_CosEnableDisable = 70,
  mqc_Cmd_LocalMute = 71,
  mqc_Cmd_RadioMode = 72,
  mqc_Cmd_WorkMode = 73,
  mqc_Cmd_RegisterExternalFileForPlay = 74,
  mqc_Cmd_PlayExternalFiles = 75,
  mqc_Cmd_Hour = 76,
  mqc_ProtoOut_BufferPoolUnderflow = 77,
  mqc_ProtoOut_ProxyConnecting = 78,
  mqc_ProtoOut_ProxyConnectError = 79,
  mqc_ProtoOut_ProxyConnected = 80,
  mqc_ProtoOut_ProtocolError = 81,
  mqc_ProtoOut_Disconnecting = 82,
  mqc_ProtoOut_Disconnected = 83,
  mqc_ProtoOut_PeerDisconnected = 84,
  mqc_ProtoOut_Handshaking = 85,
  mqc_ProtoOut_Handshaked = 86,
  mqc_ProtoOut_ServerConnecting = 87,
  mqc_ProtoOut_ServerConnected = 88,
  mqc_ProtoOut_ServerTimedout = 89,
  mqc_ProtoOut_ServerConnectError = 90,
  mqc_ProtoOut_AnswerWrong = 91,
  mqc_ProtoOut_AnswerBlock = 92,
  mqc_ProtoOut_AnswerDupl = 93,
  mqc_ProtoOut_AnswerError = 94,
  mqc_ProtoOut_KeepAlive = 95,
  mqc_ProtoOut_TxRejected = 96,
  mqc_ProtoOut_TxApproved = 97,
  mqc_ProtoOut_MessageFromServer = 98,
  mqc_ProtoOut_BlocksArray = 99,
  mqc_ProtoOut_MutesArray = 100,
  mqc_ProtoOut_AdminsArray = 101,
  mqc_ProtoOut_RightsArray = 102,
  mqc_ProtoOut_ModesArray = 103,
  mqc_ProtoOut_NoticesArray = 104,
  mqc_ProtoOut_LoggingIn1 = 105,
  mqc_ProtoOut_LoggedIn1 = 106,
  mqc_ProtoOut_LoggingIn2 = 107,
  mqc_ProtoOut_LoggedIn2 = 108,
  mqc_ProtoOut_LoggingIn3 = 109,
  mqc_ProtoOut_LoggedIn3 = 110,
  mqc_ProtoOut_QEVProtocolInitiated = 111,
  mqc_ProtoOut_NetworksArray = 112,
  mqc_ProtoOut_UnknownMarker = 113,
  mqc_ProtoOut_RxAborted = 114,
  mqc_ProtoOut_NetChanged = 115,
  mqc_ProtoOut_RxQueue = 116,
  mqc_ProtoOut_RxSkipTime = 117,
  mqc_ProtoOut_TxSentFullFrame = 118,
  mqc_ProtoOut_TxDataWritten = 119,
  mqc_ProtoOut_TxAbortedByServer = 120,
  mqc_ProtoOut_TxDataEnded = 121,
  mqc_ProtoOut_TxNotApproved = 122,
  mqc_Reader_Data = 123,
  mqc_Reader_Eof = 124,
  mqc_Reader_ServiceSound = 125,
  mqc_Reader_File = 126,
  mqc_Reader_Error = 127,
  mqc_Recorder_Recorded = 128,
  mqc_Info = 129,
};
static_assert(mqc_ProtoIn_ResetTxBuf == 0 && mqc_SendMessageFromGUI == 21 && mqc_ChannelThreadTerminated == 22,
              "codes 0..21 are the protocol queue's own requests");
static_assert(mqc_Checker_ServerOnline == 59 && mqc_DynPass_ProxyConnectError == 61 && mqc_Info == 129,
              "the manager's dispatcher is indexed by these numbers");

constexpr int QEV_MANAGER_QUEUE_COMMAND_COUNT = 130;

// The code's name ("mqc_Info"); "mqc_?" for a value outside the table.
const char* ManagerQueueCommandName(uint32_t aCode);

// The command channel's requests that the protocol serves and answers itself
// (the manager hands them on while connected).
bool IsProtocolChannelRequest(uint32_t aCode);

// An object handed over with a record (a text message). The record owns it
// until a consumer takes it with TakeObj1, so it is freed exactly once.
class TQEVQueueObject {
 public:
  virtual ~TQEVQueueObject() = default;
};

// The command thread that asked; known here only by address.
class TQEVCLICommandThread;

struct TQEVCLIManagerQueueRecord {
  RawByteString mqr_Raw1;
  UnicodeString mqr_Uni1;
  UnicodeString mqr_Uni2;
  std::unique_ptr<TQEVQueueObject> mqr_Obj1;
  TQEVCLICommandThread* mqr_Obj2 = nullptr;
  TSocket mqr_Sock1 = INVALID_SOCKET;
  int32_t mqr_Int1 = 0;
  int32_t mqr_Int2 = 0;
  // The protocol session a report of the protocol belongs to; 0: none.
  uint32_t mqr_Session = 0;
  // How many reports the record stands for: more than 1 when reports of a
  // kind that merges came while it waited (the manager's lanes).
  int32_t mqr_Reports = 1;
  TQEVCLIManagerQueueCommand mqr_Cmd = mqc_ProtoIn_ResetTxBuf;
  bool mqr_Bool1 = false;

  TQEVCLIManagerQueueRecord() = default;
  explicit TQEVCLIManagerQueueRecord(TQEVCLIManagerQueueCommand aCmd) : mqr_Cmd(aCmd) {}

  // Takes the handed-over object out of the record, typed; nullptr when the
  // record holds none or one of another type (which then stays in the record).
  template <class T>
  std::unique_ptr<T> TakeObj1() {
    T* p = dynamic_cast<T*>(mqr_Obj1.get());
    if (!p) return nullptr;
    mqr_Obj1.release();
    return std::unique_ptr<T>(p);
  }
  // Takes the socket out of the record; the caller closes it.
  TSocket TakeSock1() {
    const TSocket s = mqr_Sock1;
    mqr_Sock1 = INVALID_SOCKET;
    return s;
  }
};
using PQEVCLIManagerQueueRecord = TQEVCLIManagerQueueRecord*;

// Frees a record the way the queue drops it: an accepted command-channel
// socket still in it is closed, a handed-over object is freed.
void FreeManagerQueueRecord(TQEVCLIManagerQueueRecord* aRecord) noexcept;

struct TQEVCLIManagerQueueRecordDeleter {
  void operator()(TQEVCLIManagerQueueRecord* aRecord) const noexcept { FreeManagerQueueRecord(aRecord); }
};
using TQEVCLIManagerQueueRecordPtr = std::unique_ptr<TQEVCLIManagerQueueRecord, TQEVCLIManagerQueueRecordDeleter>;

inline TQEVCLIManagerQueueRecordPtr NewManagerQueueRecord(TQEVCLIManagerQueueCommand aCmd) {
  return TQEVCLIManagerQueueRecordPtr(new TQEVCLIManagerQueueRecord(aCmd));
}

constexpr int32_t QEV_MANAGER_QUEUE_BLOCK_CAPACITY = 128;

class TQEVCLIManagerQueue : public TFifoThreadSafeOf<TQEVCLIManagerQueueRecord, TQEVCLIManagerQueueRecordDeleter> {
 public:
  explicit TQEVCLIManagerQueue(int32_t aBlockCapacity = QEV_MANAGER_QUEUE_BLOCK_CAPACITY)
      : TFifoThreadSafeOf(aBlockCapacity) {}

  void DeleteData(void* aData) override {
    FreeManagerQueueRecord(static_cast<TQEVCLIManagerQueueRecord*>(aData));
  }
};

}  // namespace qev
