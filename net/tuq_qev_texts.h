// Fixed English texts of the client, one function per text, so that every
// window, log line and console message takes its words from one place.
#pragma once

#include <cstdint>

#include "lib/tuq_types.h"
#include "net/tuq_qev_cli_types.h"
#include "net/tuq_qev_types.h"

namespace qev {

// Login answers and password kinds
UnicodeString TextWrongAuthDataOrPassword();
// Every text function here takes no arguments and returns a new value; the exact wording lives in
// the source and can be changed there alone.
UnicodeString TextStatic();
UnicodeString TextDynamic();
UnicodeString TextAccountIsBlocked();
UnicodeString TextAccountIsAlreadyConnected();
UnicodeString TextAccountIsBlockedOrInvalidPassword();
UnicodeString TextUnknownServerError();

// Protocol and proxy errors
UnicodeString TextNoServerVersionTag();
// These protocol and proxy texts carry no detail, so a caller that wants to show the offending
// value must append it.
UnicodeString TextInvalidServerVersion();
UnicodeString TextNoAccessLevelTag();
UnicodeString TextNoControlValueTag();
UnicodeString TextInvalidControlValue();
UnicodeString TextInvalidDefaultProxy();
UnicodeString TextInvalidProxyType();
UnicodeString TextInvalidServerResponse();

// Client-list and ban/mute column captions
UnicodeString TextId();
UnicodeString TextCt();
UnicodeString TextBandChannel();
UnicodeString TextDescription();
UnicodeString TextLocation();
UnicodeString TextCountry();
UnicodeString TextCallsignAndName();
// TextMarkColumn and TextMarkButton both read "Mark", but they stay separate so the column caption
// and the button can be changed independently.
UnicodeString TextMarkColumn();
UnicodeString TextByAdmin();
UnicodeString TextAddTime();

// Audio settings
UnicodeString TextAudioDevicesSettings();
UnicodeString TextDeviceName();
UnicodeString TextSampleRate();
UnicodeString TextSampleRateConversionQuality();
UnicodeString TextFactor();
UnicodeString TextCaptureInputAudioDevice();
UnicodeString TextPlayOutputAudioDevice();
UnicodeString TextHpfEnable();
UnicodeString TextHpfOrder();
UnicodeString TextAgcEnable();

// Connection progress
UnicodeString TextErrorOfConnectingToProxyServer();
// Several of these progress texts also serve as prefixes of the Make...Text builders below; for
// example, MakeConnectingToServerText starts with TextConnectingToQevServer.
UnicodeString TextConnectingToProxyServer();
UnicodeString TextQevProtocolIsInitiated();
UnicodeString TextQevProtocolExtensions();
UnicodeString TextRecorderFileIsWritten();
UnicodeString TextConnectedToProxyServer();
UnicodeString TextConnectingToQevSystemManager();
UnicodeString TextConnectedToQevSystemManager();
UnicodeString TextQevSystemManagerError();
UnicodeString TextConnectingToQevServer();
UnicodeString TextErrorOfConnectingToQevServer();
UnicodeString TextConnectedToQevServer();
// Connect and Disconnect are bare verbs; TextDisconnecting ends in " ..." while the action runs,
// and TextDisconnectedOk reports its end.
UnicodeString TextConnect();
UnicodeString TextDisconnect();
UnicodeString TextDisconnecting();
UnicodeString TextDisconnectedOk();

// Administrative actions
UnicodeString TextMute();
// Each "temporary" action is a text of its own rather than a suffix added at run time.
UnicodeString TextMuteTemporary();
UnicodeString TextMove();
UnicodeString TextMoveTemporary();
UnicodeString TextUnmute();
UnicodeString TextBlock();
UnicodeString TextBlockTemporary();
UnicodeString TextUnblock();
UnicodeString TextMakeAdmin();
UnicodeString TextDeleteAdmin();
UnicodeString TextSendMessageTo();
UnicodeString TextSendMessage();
UnicodeString TextError();
UnicodeString TextAccountAlreadyExists();

// Chat, messages and status
UnicodeString TextPublicChat();
UnicodeString TextMessages();
// "N messages dropped": received messages the program could not keep.
UnicodeString TextMessagesDropped(int64_t aCount);
UnicodeString TextStatus();
UnicodeString TextAvailable();
UnicodeString TextNotAvailable();
UnicodeString TextAbsent();

// Radio interface errors
UnicodeString TextInvalidRadioInterfaceConfiguration();
UnicodeString TextInvalidRadioInterfaceType();
UnicodeString TextInvalidWireMode();

// Receive, transmit and sound log
UnicodeString TextRxIsStarted();
UnicodeString TextRxIsStopped();
UnicodeString TextRxIsAborted();
UnicodeString TextTxIsRequested();
UnicodeString TextTxRequestIsDiscarded();
UnicodeString TextTxIsRejected();
UnicodeString TextCarrierOn();
UnicodeString TextCarrierOff();
UnicodeString TextServiceSoundIsStarted();
UnicodeString TextServiceSoundIsStopped();
UnicodeString TextExternalSoundIsStarted();
UnicodeString TextExternalSoundIsStopped();
UnicodeString TextExternalSoundIsAborted();
UnicodeString TextInternal();
UnicodeString TextTxIsApprovedAndStarted();
UnicodeString TextTxIsStopped();
UnicodeString TextTxHaveBeenAbortedByServer();
UnicodeString TextTxHaveBeenAborted();
UnicodeString TextTxStartedWaitEndOfTxData();
UnicodeString TextTxSentFullFrame();
UnicodeString TextTxDataEnded();

// Windows, tabs and fields
UnicodeString TextNetworks();
UnicodeString TextAudio();
UnicodeString TextInternet();
UnicodeString TextRadio();
UnicodeString TextQevSystemManager();
UnicodeString TextQevAccounts();
UnicodeString TextAbout();
UnicodeString TextServer();
UnicodeString TextPort();
UnicodeString TextNetwork();
UnicodeString TextServerTimedOut();
UnicodeString TextServerTimeoutHard();
UnicodeString TextBlockedClients();
UnicodeString TextMutedClients();
UnicodeString TextAdministrator();
UnicodeString TextAdministrators();
UnicodeString TextOptions();
UnicodeString TextModes();
// Ends in ": " with its space, so the notices can be appended directly.
UnicodeString TextNotices();

// Playback and connection log
UnicodeString TextPlayBufferIsEmpty();
UnicodeString TextSilentBlockIsInserted();
UnicodeString TextRxIsWaitingPlayStop();
UnicodeString TextPeerDisconnected();
UnicodeString TextReadTimedOut();
UnicodeString TextWriteTimedOut();
UnicodeString TextQevServerProtocolError();
UnicodeString TextQevServerAnswer();

// Accounts
UnicodeString TextAccessList();
UnicodeString TextAccessInfo();
UnicodeString TextEMailAddress();
UnicodeString TextQevUserAttributes();
UnicodeString TextClientType();
UnicodeString TextCity();
UnicodeString TextCityPart();
UnicodeString TextStaticPassword();
UnicodeString TextDynamicPassword();
UnicodeString TextQevAnsiCharset();
UnicodeString TextOperatorName();
UnicodeString TextCallsign();

// Client-list popup
UnicodeString TextCopyCallsign();
UnicodeString TextCopyBandAndChannel();
UnicodeString TextCopyLocation();
UnicodeString TextCopyCountry();
UnicodeString TextCopyClientId();
UnicodeString TextCopyDescription();

// Access list
UnicodeString TextOnlyClientsWithTickMarkMayTalk();
UnicodeString TextOnlyListedClientsMayConnect();
UnicodeString TextAdd();
UnicodeString TextApply();
UnicodeString TextClose();
UnicodeString TextMarkButton();
UnicodeString TextUnmark();
UnicodeString TextDelete();
UnicodeString TextCloseTab();

// Radio options
UnicodeString TextRadioOptions();
UnicodeString TextCtcssWakeTime();
UnicodeString TextCarrierCatchTime();
UnicodeString TextCarrierLostTime();

// Log lines that carry values.
UnicodeString MakeConnectingToServerText(const UnicodeString& aHost, int32_t aPort);
// A proxy type outside the known range shows as "?" in place of its name.
UnicodeString MakeConnectingToProxyText(TQEVProxyType aProxyType, const UnicodeString& aHost, int32_t aPort);
UnicodeString MakeConnectingToSystemManagerText(const UnicodeString& aHost, int32_t aPort);
// The flag alone decides whether ": " and the text follow; with a false flag the text is dropped.
// The static-password variant works the same way.
UnicodeString MakeDynamicPasswordRequestedText(bool aFlag, const UnicodeString& aText);
UnicodeString MakeStaticPasswordRequestedText(bool aFlag, const UnicodeString& aText);
UnicodeString TextNewStaticPasswordWasSentToEmail(const UnicodeString& aEMail);
// The connected address appears in brackets after the host only when it is non-empty and differs
// from the host, ignoring ASCII case.
UnicodeString MakeProtocolInitiatedText(TQEVBackupMode aServerKind, const UnicodeString& aHost,
                                        const UnicodeString& aConnectedAddress, int32_t aPort,
                                        const UnicodeString& aNetwork);
// Parts with a negative mode or uptime, or a speech limit of 0, are left out.
UnicodeString MakeProtocolExtensionsText(uint32_t aFlags, int32_t aManagerMode, int32_t aUptime,
                                         int32_t aSpeechLimitTime);
// Works like MakeProtocolExtensionsText but has the client id in place of manager mode and uptime;
// an empty id is left out, as is a speech limit of 0 or less.
UnicodeString MakeProtocolExtensionsIdText(uint32_t aFlags, const UnicodeString& aClientId,
                                           int32_t aSpeechLimitTime);
// Empty when there is nothing to tell.
UnicodeString MakeServerInfoText(const UnicodeString& aServerInfo, int32_t aManagerMode, int64_t aUptime);
// Prefixes the text with "Access information: " and passes it through unchanged.
UnicodeString MakeAccessInfoText(const UnicodeString& aText);
// The error text is added only when aOnline is false; a server type other than MAIN or BACKUP is
// shown as "?".
UnicodeString MakeCheckingServerText(TQEVCheckedServerType aServerType, const UnicodeString& aHost, int32_t aPort,
                                     const UnicodeString& aErrorText, bool aOnline);
// Gives a quoted caption of the record's callsign and name, followed by its band/channel (gateways
// only), location and country, each left out when empty.
UnicodeString ClientRecCaption(const TQEVClientRec& aRec);

}  // namespace qev
