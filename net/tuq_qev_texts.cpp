#include "net/tuq_qev_texts.h"

namespace qev {

UnicodeString TextWrongAuthDataOrPassword() { return u"WRONG AUTH DATA OR PASSWORD"; }
UnicodeString TextStatic() { return u"Static"; }
UnicodeString TextDynamic() { return u"Dynamic"; }
UnicodeString TextAccountIsBlocked() { return u"ACCOUNT IS BLOCKED"; }
UnicodeString TextAccountIsAlreadyConnected() { return u"ACCOUNT IS ALREADY CONNECTED"; }
UnicodeString TextAccountIsBlockedOrInvalidPassword() { return u"ACCOUNT IS BLOCKED or INVALID PASSWORD"; }
UnicodeString TextUnknownServerError() { return u"UNKNOWN SERVER ERROR"; }
UnicodeString TextNoServerVersionTag() { return u"No server version tag"; }
UnicodeString TextInvalidServerVersion() { return u"Invalid server version"; }
UnicodeString TextNoAccessLevelTag() { return u"No access level tag"; }
UnicodeString TextNoControlValueTag() { return u"No control value tag"; }
UnicodeString TextInvalidControlValue() { return u"Invalid control value"; }
UnicodeString TextInvalidDefaultProxy() { return u"Invalid default proxy"; }
UnicodeString TextInvalidProxyType() { return u"Invalid proxy type"; }
UnicodeString TextInvalidServerResponse() { return u"Invalid server response"; }
UnicodeString TextId() { return u"ID"; }
UnicodeString TextCt() { return u"CT"; }
UnicodeString TextBandChannel() { return u"Band/Channel"; }
UnicodeString TextDescription() { return u"Description"; }
UnicodeString TextLocation() { return u"Location"; }
UnicodeString TextCountry() { return u"Country"; }
UnicodeString TextCallsignAndName() { return u"Callsign and name"; }
UnicodeString TextMarkColumn() { return u"Mark"; }
UnicodeString TextByAdmin() { return u"By admin"; }
UnicodeString TextAddTime() { return u"Add time"; }
UnicodeString TextAudioDevicesSettings() { return u"Audio devices settings"; }
UnicodeString TextDeviceName() { return u"Device name"; }
UnicodeString TextSampleRate() { return u"Sample rate"; }
UnicodeString TextSampleRateConversionQuality() { return u"Sample rate conversion quality"; }
UnicodeString TextFactor() { return u"Factor"; }
UnicodeString TextCaptureInputAudioDevice() { return u"Capture (input) audio device"; }
UnicodeString TextPlayOutputAudioDevice() { return u"Play (output) audio device"; }
UnicodeString TextHpfEnable() { return u"HPF Enable"; }
UnicodeString TextHpfOrder() { return u"HPF Order"; }
UnicodeString TextAgcEnable() { return u"AGC Enable"; }
UnicodeString TextErrorOfConnectingToProxyServer() { return u"Error of connecting to proxy-server"; }
UnicodeString TextConnectingToProxyServer() { return u"Connecting to proxy-server"; }
UnicodeString TextQevProtocolIsInitiated() { return u"QEV protocol is initiated"; }
UnicodeString TextQevProtocolExtensions() { return u"QEV protocol extensions"; }
UnicodeString TextRecorderFileIsWritten() { return u"RECORDER: file is written"; }
UnicodeString TextConnectedToProxyServer() { return u"Connected to proxy-server"; }
UnicodeString TextConnectingToQevSystemManager() { return u"Connecting to QEV System Manager"; }
UnicodeString TextConnectedToQevSystemManager() { return u"Connected to QEV System Manager"; }
UnicodeString TextQevSystemManagerError() { return u"QEV System Manager error"; }
UnicodeString TextConnectingToQevServer() { return u"Connecting to QEV Server"; }
UnicodeString TextErrorOfConnectingToQevServer() { return u"Error of connecting to QEV Server"; }
UnicodeString TextConnectedToQevServer() { return u"Connected to QEV Server"; }
UnicodeString TextConnect() { return u"Connect"; }
UnicodeString TextDisconnect() { return u"Disconnect"; }
UnicodeString TextDisconnecting() { return u"Disconnecting ..."; }
UnicodeString TextDisconnectedOk() { return u"Disconnected OK"; }
UnicodeString TextMute() { return u"Mute"; }
UnicodeString TextMuteTemporary() { return u"Mute temporary"; }
UnicodeString TextMove() { return u"Move"; }
UnicodeString TextMoveTemporary() { return u"Move temporary"; }
UnicodeString TextUnmute() { return u"Unmute"; }
UnicodeString TextBlock() { return u"Block"; }
UnicodeString TextBlockTemporary() { return u"Block temporary"; }
UnicodeString TextUnblock() { return u"Unblock"; }
UnicodeString TextMakeAdmin() { return u"Make admin"; }
UnicodeString TextDeleteAdmin() { return u"Delete admin"; }
UnicodeString TextSendMessageTo() { return u"Send message to"; }
UnicodeString TextSendMessage() { return u"Send message"; }
UnicodeString TextError() { return u"Error"; }
UnicodeString TextAccountAlreadyExists() { return u"Account already exists"; }
UnicodeString TextPublicChat() { return u"Public chat"; }
UnicodeString TextMessages() { return u"Messages"; }
UnicodeString TextStatus() { return u"Status"; }
UnicodeString TextAvailable() { return u"Available"; }
UnicodeString TextNotAvailable() { return u"Not available"; }
UnicodeString TextAbsent() { return u"Absent"; }
UnicodeString TextInvalidRadioInterfaceConfiguration() { return u"Invalid radio interface configuration"; }
UnicodeString TextInvalidRadioInterfaceType() { return u"Invalid radio interface type"; }
UnicodeString TextInvalidWireMode() { return u"Invalid wire mode"; }
UnicodeString TextRxIsStarted() { return u"RX is started: "; }
UnicodeString TextRxIsStopped() { return u"RX is stopped"; }
UnicodeString TextRxIsAborted() { return u"RX is aborted"; }
UnicodeString TextTxIsRequested() { return u"TX is requested"; }
UnicodeString TextTxRequestIsDiscarded() { return u"TX request is discarded"; }
UnicodeString TextTxIsRejected() { return u"TX is rejected"; }
UnicodeString TextCarrierOn() { return u"Carrier ON"; }
UnicodeString TextCarrierOff() { return u"Carrier OFF"; }
UnicodeString TextServiceSoundIsStarted() { return u"Service sound is started"; }
UnicodeString TextServiceSoundIsStopped() { return u"Service sound is stopped"; }
UnicodeString TextExternalSoundIsStarted() { return u"External sound is started"; }
UnicodeString TextExternalSoundIsStopped() { return u"External sound is stopped"; }
UnicodeString TextExternalSoundIsAborted() { return u"External sound is aborted"; }
UnicodeString TextInternal() { return u"INTERNAL"; }
UnicodeString TextTxIsApprovedAndStarted() { return u"TX is approved and started"; }
UnicodeString TextTxIsStopped() { return u"TX is stopped"; }
UnicodeString TextTxHaveBeenAbortedByServer() { return u"TX have been aborted by server"; }
UnicodeString TextTxHaveBeenAborted() { return u"TX have been aborted"; }
UnicodeString TextTxStartedWaitEndOfTxData() { return u"TX started wait end of TX data"; }
UnicodeString TextTxSentFullFrame() { return u"TX sent full frame"; }
UnicodeString TextTxDataEnded() { return u"TX data ended"; }
UnicodeString TextNetworks() { return u"Networks"; }
UnicodeString TextAudio() { return u"Audio"; }
UnicodeString TextInternet() { return u"Internet"; }
UnicodeString TextRadio() { return u"Radio"; }
UnicodeString TextQevSystemManager() { return u"QEV System Manager"; }
UnicodeString TextQevAccounts() { return u"QEV Accounts"; }
UnicodeString TextAbout() { return u"About"; }
UnicodeString TextServer() { return u"Server"; }
UnicodeString TextPort() { return u"Port"; }
UnicodeString TextNetwork() { return u"Network"; }
UnicodeString TextServerTimedOut() { return u"Server timed out"; }
UnicodeString TextServerTimeoutHard() { return u"Server timeout HARD"; }
UnicodeString TextBlockedClients() { return u"Blocked clients"; }
UnicodeString TextMutedClients() { return u"Muted clients"; }
UnicodeString TextAdministrator() { return u"Administrator"; }
UnicodeString TextAdministrators() { return u"Administrators"; }
UnicodeString TextOptions() { return u"Options"; }
UnicodeString TextModes() { return u"Modes"; }
UnicodeString TextNotices() { return u"Notices: "; }
UnicodeString TextPlayBufferIsEmpty() { return u"Play buffer is empty"; }
UnicodeString TextSilentBlockIsInserted() { return u"Silent block is inserted"; }
UnicodeString TextRxIsWaitingPlayStop() { return u"RX is waiting play stop"; }
UnicodeString TextPeerDisconnected() { return u"Peer disconnected"; }
UnicodeString TextReadTimedOut() { return u"Read timed out"; }
UnicodeString TextWriteTimedOut() { return u"Write timed out"; }
UnicodeString TextQevServerProtocolError() { return u"QEV server protocol error"; }
UnicodeString TextQevServerAnswer() { return u"QEV server answer"; }
UnicodeString TextAccessList() { return u"Access list"; }
UnicodeString TextAccessInfo() { return u"Access info"; }
UnicodeString TextEMailAddress() { return u"E-mail address"; }
UnicodeString TextQevUserAttributes() { return u"QEV user attributes"; }
UnicodeString TextClientType() { return u"Client type"; }
UnicodeString TextCity() { return u"City"; }
UnicodeString TextCityPart() { return u"City part"; }
UnicodeString TextStaticPassword() { return u"Static password"; }
UnicodeString TextDynamicPassword() { return u"Dynamic password"; }
UnicodeString TextQevAnsiCharset() { return u"QEV ANSI Charset"; }
UnicodeString TextOperatorName() { return u"Operator name"; }
UnicodeString TextCallsign() { return u"Callsign"; }
UnicodeString TextCopyCallsign() { return u"Copy callsign"; }
UnicodeString TextCopyBandAndChannel() { return u"Copy band and channel"; }
UnicodeString TextCopyLocation() { return u"Copy location"; }
UnicodeString TextCopyCountry() { return u"Copy country"; }
UnicodeString TextCopyClientId() { return u"Copy client id"; }
UnicodeString TextCopyDescription() { return u"Copy description"; }
UnicodeString TextOnlyClientsWithTickMarkMayTalk() { return u"Only clients with a tick mark may talk"; }
UnicodeString TextOnlyListedClientsMayConnect() { return u"Only listed clients may connect"; }
UnicodeString TextAdd() { return u"Add"; }
UnicodeString TextApply() { return u"Apply"; }
UnicodeString TextClose() { return u"Close"; }
UnicodeString TextMarkButton() { return u"Mark"; }
UnicodeString TextUnmark() { return u"Unmark"; }
UnicodeString TextDelete() { return u"Delete"; }
UnicodeString TextCloseTab() { return u"Close tab"; }
UnicodeString TextRadioOptions() { return u"Radio options"; }
UnicodeString TextCtcssWakeTime() { return u"CTCSS wake time"; }
UnicodeString TextCarrierCatchTime() { return u"Carrier catch time"; }
UnicodeString TextCarrierLostTime() { return u"Carrier lost time"; }

}  // namespace qev
