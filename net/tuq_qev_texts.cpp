/*
 * Provides the client's fixed English texts, one function per text, and builds the log lines that
 * carry hosts, ports, modes, counts and flags. The builders write numbers through Num and
 * addresses through HostPort. They look up ManagerModeNames, ProxyTypeNames and BackupModeNames
 * only after a range check, falling back to the number or to "?". Optional parts are joined with
 * ", " by AppendPart. The functions keep no state of their own, so they can be called in any order
 * and from any place that needs the words.
 */
#include "net/tuq_qev_texts.h"

#include <string>

#include "lib/tuq_sockapi.h"
#include "lib/tuq_strutils.h"
#include "net/tuq_qev_cli_const.h"
#include "net/tuq_qev_funcs.h"
#include "net/tuq_qev_utils.h"

namespace qev {

// Each text is returned by value, so a caller that appends to or edits its result does not change
// what the next caller gets.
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
// The same word as TextMarkButton, but a separate function, so the column caption and the button
// can be reworded one without the other.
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
// Ends in ": " with its space, so a detail can be appended directly; TextNotices ends the same
// way.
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

namespace {

// Goes through std::to_string and widens each char to one UTF-16 unit. This is exact because the
// output holds only ASCII digits and a minus sign; for example, -42 becomes u"-42".
UnicodeString Num(int64_t aValue) {
  const std::string s = std::to_string(aValue);
  return UnicodeString(s.begin(), s.end());
}

// Turns the port into text with Num before handing both parts to JoinHostPort; for example, port
// 5000 is passed on as u"5000".
UnicodeString HostPort(const UnicodeString& aHost, int32_t aPort) { return JoinHostPort(aHost, Num(aPort)); }

// A mode the server reports beyond the known ones is shown as its number.
UnicodeString ManagerModeWord(int32_t aMode) {
  // The negative test comes first, so a negative mode never reaches the cast to size_t. For
  // example, if the table held three names, mode 2 would give the third name, while 3 or -1 would
  // fall through and be shown as "3" or "-1".
  if (aMode >= 0 && static_cast<size_t>(aMode) < ManagerModeNames.size())
    return UnicodeString(ManagerModeNames[static_cast<size_t>(aMode)]);
  return Num(aMode);
}

// A separator goes in only when something is already there. Starting from empty, appending "A"
// then "B" gives "A, B". When the caller seeds aOut with flag text, the first appended part is
// already preceded by ", ".
void AppendPart(UnicodeString& aOut, const UnicodeString& aPart) {
  if (!aOut.empty()) aOut += u", ";
  aOut += aPart;
}

}  // namespace

// The count is written as is, so a count of 1 still reads "1 messages dropped", and a negative
// count keeps its minus sign.
UnicodeString TextMessagesDropped(int64_t aCount) { return Num(aCount) + u" messages dropped"; }

// The shape is prefix, ": ", HostPort of host and port, then " ...". The system-manager line below
// follows the same shape with its own prefix.
UnicodeString MakeConnectingToServerText(const UnicodeString& aHost, int32_t aPort) {
  return TextConnectingToQevServer() + u": " + HostPort(aHost, aPort) + u" ...";
}

// A proxy type outside QEV_PROXY_TYPE_NONE..QEV_PROXY_TYPE_SOCKS5 keeps the word "?", so an
// unexpected enum value cannot index past the table.
UnicodeString MakeConnectingToProxyText(TQEVProxyType aProxyType, const UnicodeString& aHost, int32_t aPort) {
  UnicodeString word = u"?";
  // ProxyTypeNames is indexed by the raw enum value, so its entries must follow the enum's order.
  if (aProxyType >= QEV_PROXY_TYPE_NONE && aProxyType <= QEV_PROXY_TYPE_SOCKS5)
    word = UnicodeString(ProxyTypeNames[static_cast<size_t>(aProxyType)]);
  // The type word and the address are joined by a bare ":", giving "prefix: word:host-and-port
  // ...".
  return TextConnectingToProxyServer() + u": " + word + u":" + HostPort(aHost, aPort) + u" ...";
}

UnicodeString MakeConnectingToSystemManagerText(const UnicodeString& aHost, int32_t aPort) {
  return TextConnectingToQevSystemManager() + u": " + HostPort(aHost, aPort) + u" ...";
}

// Only the flag decides whether aText is shown; with aFlag false, a non-empty aText is dropped and
// the line ends after "requested".
UnicodeString MakeDynamicPasswordRequestedText(bool aFlag, const UnicodeString& aText) {
  UnicodeString s = u"Dynamic password is requested";
  if (aFlag) s += u": " + aText;
  return s;
}

UnicodeString MakeStaticPasswordRequestedText(bool aFlag, const UnicodeString& aText) {
  UnicodeString s = u"Static password is requested";
  if (aFlag) s += u": " + aText;
  return s;
}

UnicodeString TextNewStaticPasswordWasSentToEmail(const UnicodeString& aEMail) {
  return u"A new static password was sent to the email: " + aEMail;
}

UnicodeString MakeProtocolInitiatedText(TQEVBackupMode aServerKind, const UnicodeString& aHost,
                                        const UnicodeString& aConnectedAddress, int32_t aPort,
                                        const UnicodeString& aNetwork) {
  // Any backup mode outside bm_MAIN..bm_FORCED is shown as "?" rather than indexing
  // BackupModeNames.
  UnicodeString kind = u"?";
  if (aServerKind >= bm_MAIN && aServerKind <= bm_FORCED)
    kind = UnicodeString(BackupModeNames[static_cast<size_t>(aServerKind)]);
  UnicodeString server;
  // The connected address is shown only when it is non-empty and differs from the host, ignoring
  // ASCII case. An address equal to the host in other letter case collapses to plain HostPort. A
  // different address gives "host[address]:port", built here without JoinHostPort.
  if (aConnectedAddress.empty() || AsciiUpperCaseUnicode(aConnectedAddress) == AsciiUpperCaseUnicode(aHost))
    server = HostPort(aHost, aPort);
  else
    server = aHost + u"[" + aConnectedAddress + u"]:" + Num(aPort);
  // The network name follows the server after one more ":".
  return TextQevProtocolIsInitiated() + u": " + kind + u": " + server + u":" + aNetwork;
}

UnicodeString MakeProtocolExtensionsText(uint32_t aFlags, int32_t aManagerMode, int32_t aUptime,
                                         int32_t aSpeechLimitTime) {
  // Starts from the text of the flags; the value parts then follow in the order ManagerMode,
  // SpeechLimitTime, Uptime, which is not the parameter order.
  UnicodeString parts = ProtoExtFlagsToText(aFlags);
  // Any negative mode means "not reported" and is left out; mode 0 is a real mode and is shown.
  if (aManagerMode >= 0) AppendPart(parts, u"ManagerMode=" + ManagerModeWord(aManagerMode));
  // A speech limit of 0 or less is left out.
  if (aSpeechLimitTime > 0) AppendPart(parts, u"SpeechLimitTime=" + Num(aSpeechLimitTime));
  // An uptime of 0 is kept and formatted; only a negative uptime is left out.
  if (aUptime >= 0) AppendPart(parts, u"Uptime=" + FormatDurationUnits(aUptime));
  // When the flags give no text and every part is left out, the line ends with the bare ": ".
  return TextQevProtocolExtensions() + u": " + parts;
}

UnicodeString MakeProtocolExtensionsIdText(uint32_t aFlags, const UnicodeString& aClientId,
                                           int32_t aSpeechLimitTime) {
  UnicodeString parts = ProtoExtFlagsToText(aFlags);
  // The ID part appears only for a non-empty client id; this variant has no manager mode or uptime
  // parts.
  if (!aClientId.empty()) AppendPart(parts, u"ID=" + aClientId);
  if (aSpeechLimitTime > 0) AppendPart(parts, u"SpeechLimitTime=" + Num(aSpeechLimitTime));
  return TextQevProtocolExtensions() + u": " + parts;
}

UnicodeString MakeServerInfoText(const UnicodeString& aServerInfo, int32_t aManagerMode, int64_t aUptime) {
  UnicodeString parts;
  if (!aServerInfo.empty()) AppendPart(parts, u"Vesqa=" + aServerInfo);
  if (aManagerMode >= 0) AppendPart(parts, u"ManagerMode=" + ManagerModeWord(aManagerMode));
  if (aUptime >= 0) AppendPart(parts, u"Uptime=" + FormatDurationUnits(aUptime));
  // Unlike the other builders, this one returns an empty string rather than a bare prefix when no
  // part was added, so a caller can test the result for emptiness.
  return parts.empty() ? parts : u"QEV server info: " + parts;
}

UnicodeString MakeAccessInfoText(const UnicodeString& aText) { return u"Access information: " + aText; }

UnicodeString MakeCheckingServerText(TQEVCheckedServerType aServerType, const UnicodeString& aHost, int32_t aPort,
                                     const UnicodeString& aErrorText, bool aOnline) {
  // Only fcst_MAIN and fcst_BACKUP have words; any other type is shown as "?".
  const char16_t* type = aServerType == fcst_MAIN ? u"MAIN" : aServerType == fcst_BACKUP ? u"BACKUP" : u"?";
  // The first literal is wrapped in UnicodeString so that adding type, itself a raw const char16_t
  // pointer, joins strings instead of trying to add two pointers.
  UnicodeString s = UnicodeString(u"Checking QEV server: ") + type + u": " + HostPort(aHost, aPort) + u" is " +
                    (aOnline ? u"ONLINE" : u"OFFLINE");
  // The error text follows only an OFFLINE result; an ONLINE line ends at the status word,
  // whatever aErrorText holds.
  if (!aOnline) s += u": " + aErrorText;
  return s;
}

// The caption is wrapped in double quotes, with its parts joined by "; ". The callsign-and-name
// part is always written, even when empty. Band/channel appears only for gateway clients that have
// one, and city and country only when non-empty. For example, a gateway with callsign X, band B,
// no city and country C gives "X; B; C" in quotes.
UnicodeString ClientRecCaption(const TQEVClientRec& aRec) {
  UnicodeString s = u"\"" + aRec.cr_CallsignOpname;
  if (aRec.cr_ClientType == clt_GATEWAY && !aRec.cr_BandChannel.empty()) s += u"; " + aRec.cr_BandChannel;
  if (!aRec.cr_CityCityPart.empty()) s += u"; " + aRec.cr_CityCityPart;
  if (!aRec.cr_Country.empty()) s += u"; " + aRec.cr_Country;
  return s + u"\"";
}

}  // namespace qev
