/*
 * Gives the command codes printable names, frees records the way the queue drops them, and tells
 * which command-channel requests the protocol serves itself. The name table is indexed by code, so
 * it must list the enumeration in value order.
 */
#include "net/tuq_qev_cli_mngr_queue.h"

namespace qev {

namespace {

// Sized by the command count; a missing entry at the end would be a null pointer, and a misplaced
// one would name the wrong code. Example: code 129 gives "mqc_Info".
const char* const kCommandNames[QEV_MANAGER_QUEUE_COMMAND_COUNT] = {
    "mqc_ProtoIn_ResetTxBuf",
    "mqc_ProtoIn_TxStop",
    "mqc_ProtoIn_TxWaitsEndTxData",
    "mqc_TxRequest",
    "mqc_Disconnect",
    "mqc_RxRequest",
    "mqc_RxEnable",
    "mqc_RxDisable",
    "mqc_VisibleStatus",
    "mqc_SendUnknownCommand",
    "mqc_Connect",
    "mqc_AdminAddDel",
    "mqc_ClientMuteUnmute",
    "mqc_ClientBlockUnblock",
    "mqc_NoticeSet",
    "mqc_RightsTalkMarkedOnly",
    "mqc_RightsConnectMarkedOnly",
    "mqc_RightsEmailAddDel",
    "mqc_RightsEmailMarkUnmark",
    "mqc_MoveClient",
    "mqc_SendEmptyMessage",
    "mqc_SendMessageFromGUI",
    "mqc_ChannelThreadTerminated",
    "mqc_ChannelThreadError",
    "mqc_AnswerToChannelWithCode",
    "mqc_AnswerToChannelWithText",
    "mqc_MessageToServerFromChannel",
    "mqc_GetListOfClientsToChannel",
    "mqc_BackMessageFromChannelToGUI",
    "mqc_ChannelClientMuteUnmute",
    "mqc_ChannelClientBlockUnblock",
    "mqc_ChannelAdminAddDel",
    "mqc_ChannelRightAddDel",
    "mqc_ChannelRightMarkUnmark",
    "mqc_ChannelModeConn",
    "mqc_ChannelModeTalk",
    "mqc_ChannelMoveClient",
    "mqc_ChannelCarrier",
    "mqc_ChannelNotice",
    "mqc_ChannelAmplitude",
    "mqc_ReopenLog",
    "mqc_AcceptPeerAmplitude",
    "mqc_AcceptPeerCommand",
    "mqc_ChannelRadioControl",
    "mqc_ChannelNetwork",
    "mqc_ChannelNetworks",
    "mqc_ChannelWorkStatus",
    "mqc_ChannelBuffers",
    "mqc_Audio_CaptMax",
    "mqc_Audio_PlayMax",
    "mqc_Audio_StreamStarted",
    "mqc_Audio_StreamStopped",
    "mqc_Audio_PlayBufferIsEmpty",
    "mqc_Audio_PoolUnderflow",
    "mqc_Audio_SkippedBlocksPlay",
    "mqc_Audio_PlayedBlocks",
    "mqc_Audio_DtmfChar",
    "mqc_Audio_Alive",
    "mqc_Audio_ReinitAudioLibrary",
    "mqc_Checker_ServerOnline",
    "mqc_Checker_Verify",
    "mqc_DynPass_ProxyConnectError",
    "mqc_DynPass_ManagerConnecting",
    "mqc_DynPass_ManagerConnected",
    "mqc_DynPass_ManagerError",
    "mqc_DynPass_PasswordRequested",
    "mqc_DynPass_StaticPasswordOK",
    "mqc_DynPass_GotDynamicPassword",
    "mqc_DynPass_InvalidStaticPassword",
    "mqc_Emu_FastCarrier",
    "mqc_Cmd_CosEnableDisable",
    "mqc_Cmd_LocalMute",
    "mqc_Cmd_RadioMode",
    "mqc_Cmd_WorkMode",
    "mqc_Cmd_RegisterExternalFileForPlay",
    "mqc_Cmd_PlayExternalFiles",
    "mqc_Cmd_Hour",
    "mqc_ProtoOut_BufferPoolUnderflow",
    "mqc_ProtoOut_ProxyConnecting",
    "mqc_ProtoOut_ProxyConnectError",
    "mqc_ProtoOut_ProxyConnected",
    "mqc_ProtoOut_ProtocolError",
    "mqc_ProtoOut_Disconnecting",
    "mqc_ProtoOut_Disconnected",
    "mqc_ProtoOut_PeerDisconnected",
    "mqc_ProtoOut_Handshaking",
    "mqc_ProtoOut_Handshaked",
    "mqc_ProtoOut_ServerConnecting",
    "mqc_ProtoOut_ServerConnected",
    "mqc_ProtoOut_ServerTimedout",
    "mqc_ProtoOut_ServerConnectError",
    "mqc_ProtoOut_AnswerWrong",
    "mqc_ProtoOut_AnswerBlock",
    "mqc_ProtoOut_AnswerDupl",
    "mqc_ProtoOut_AnswerError",
    "mqc_ProtoOut_KeepAlive",
    "mqc_ProtoOut_TxRejected",
    "mqc_ProtoOut_TxApproved",
    "mqc_ProtoOut_MessageFromServer",
    "mqc_ProtoOut_BlocksArray",
    "mqc_ProtoOut_MutesArray",
    "mqc_ProtoOut_AdminsArray",
    "mqc_ProtoOut_RightsArray",
    "mqc_ProtoOut_ModesArray",
    "mqc_ProtoOut_NoticesArray",
    "mqc_ProtoOut_LoggingIn1",
    "mqc_ProtoOut_LoggedIn1",
    "mqc_ProtoOut_LoggingIn2",
    "mqc_ProtoOut_LoggedIn2",
    "mqc_ProtoOut_LoggingIn3",
    "mqc_ProtoOut_LoggedIn3",
    "mqc_ProtoOut_QEVProtocolInitiated",
    "mqc_ProtoOut_NetworksArray",
    "mqc_ProtoOut_UnknownMarker",
    "mqc_ProtoOut_RxAborted",
    "mqc_ProtoOut_NetChanged",
    "mqc_ProtoOut_RxQueue",
    "mqc_ProtoOut_RxSkipTime",
    "mqc_ProtoOut_TxSentFullFrame",
    "mqc_ProtoOut_TxDataWritten",
    "mqc_ProtoOut_TxAbortedByServer",
    "mqc_ProtoOut_TxDataEnded",
    "mqc_ProtoOut_TxNotApproved",
    "mqc_Reader_Data",
    "mqc_Reader_Eof",
    "mqc_Reader_ServiceSound",
    "mqc_Reader_File",
    "mqc_Reader_Error",
    "mqc_Recorder_Recorded",
    "mqc_Info",
};

}  // namespace

const char* ManagerQueueCommandName(uint32_t aCode) {
  // The code is unsigned, so any value of 130 or more, including a negative int converted at the
  // call, gets "mqc_?".
  if (aCode >= static_cast<uint32_t>(QEV_MANAGER_QUEUE_COMMAND_COUNT)) return "mqc_?";
  return kCommandNames[aCode];
}

void FreeManagerQueueRecord(TQEVCLIManagerQueueRecord* aRecord) noexcept {
  // A null record is accepted and ignored.
  if (!aRecord) return;
  // Sockets are closed only for the two accept commands; mqr_Sock1 of any other record is left
  // untouched. Deleting the record frees mqr_Obj1 through its unique_ptr, but mqr_Obj2 is a plain
  // pointer and is not freed.
  if ((aRecord->mqr_Cmd == mqc_AcceptPeerAmplitude || aRecord->mqr_Cmd == mqc_AcceptPeerCommand) &&
      aRecord->mqr_Sock1 != INVALID_SOCKET) {
    // A connection nobody will serve: let the port be reused at once.
    SocketCloseReuse(aRecord->mqr_Sock1);
    // Marked invalid so the record never holds the number of a closed socket.
    aRecord->mqr_Sock1 = INVALID_SOCKET;
  }
  // The handed-over object, if still in the record, goes with it.
  delete aRecord;
}

// True for 11 channel requests; mqc_BackMessageFromChannelToGUI and mqc_ChannelCarrier, though
// numbered within the same range, are not among them.
bool IsProtocolChannelRequest(uint32_t aCode) {
  switch (aCode) {
    case mqc_MessageToServerFromChannel:
    case mqc_GetListOfClientsToChannel:
    case mqc_ChannelClientMuteUnmute:
    case mqc_ChannelClientBlockUnblock:
    case mqc_ChannelAdminAddDel:
    case mqc_ChannelRightAddDel:
    case mqc_ChannelRightMarkUnmark:
    case mqc_ChannelModeConn:
    case mqc_ChannelModeTalk:
    case mqc_ChannelMoveClient:
    case mqc_ChannelNotice:
      return true;
    default:
      return false;
  }
}

}  // namespace qev
