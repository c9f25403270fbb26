// The client manager: the engine of the client. One thread object that owns
// every worker of a connection (protocol, audio engine, sound reader,
// recorder, dynamic-password client, main-server checker, command-channel
// listener and command thread, radio signaler) and every queue between them,
// runs the state machine, and tells its owner of every event in the owner's
// own thread.
//
// The unit is split by concern:
//   tuq_qev_cli_mngr.cpp           construction, start, thread body, shutdown
//   tuq_qev_cli_mngr_bind.cpp      the workers' events turned into queue records
//   tuq_qev_cli_mngr_loop.cpp      the main loop and the state table
//   tuq_qev_cli_mngr_dispatch.cpp  the queue dispatcher
//   tuq_qev_cli_mngr_events.cpp    events to the owner and the bulk getters
//   tuq_qev_cli_mngr_iface.cpp     properties and methods for the owner
//   tuq_qev_cli_mngr_devices.cpp   device, sample-rate and statistics routines
//   tuq_qev_cli_mngr_conn.cpp      connection control
//   tuq_qev_cli_mngr_tx.cpp        transmit path
//   tuq_qev_cli_mngr_rx.cpp        receive and play path
//   tuq_qev_cli_mngr_sounds.cpp    timed and service sounds
//   tuq_qev_cli_mngr_dtmf.cpp      DTMF command execution
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "audio/tuq_qev_cli_dtmf.h"
#include "audio/tuq_qev_cli_ifc.h"
#include "audio/tuq_qev_cli_signaler.h"
#include "audio/tuq_qev_hpf.h"
#include "audio/tuq_qev_paudio.h"
#include "engine/tuq_qev_cli_cmd_thread.h"
#include "engine/tuq_qev_cli_listener.h"
#include "engine/tuq_qev_cli_mngr_lanes.h"
#include "engine/tuq_qev_cli_setup.h"
#include "engine/tuq_qev_command_common.h"
#include "engine/tuq_qev_owner_dispatch.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_fifo_ts.h"
#include "lib/tuq_types.h"
#include "net/tuq_qev_cli_mngr_queue.h"
#include "net/tuq_qev_cli_proto.h"
#include "net/tuq_qev_cli_proto_types.h"
#include "net/tuq_qev_cli_types.h"
#include "net/tuq_qev_client_changes.h"
#include "net/tuq_qev_queue_cmd.h"
#include "net/tuq_qev_types.h"
#include "net/tuq_qev_types_base.h"

namespace qev {

class TCharsetList;
class TQEVCheckMain;
class TQEVClientListQueue;
class TQEVConnectSounds;
class TQEVConnectionMaker;
class TQEVDynamicPassword;
class TQEVLinkAttr;
class TQEVLoginInfo;
class TQEVMessage;
class TQEVQueueFlat;
class TQEVRogerSounds;
class TQEVServer;
class TQEVSoundReader;
class TQEVSoundWriter;
class TTuqPoolBuffers;
class TTuqPoolFifo;
class TWaiter2Win;
using TQEVServerRef = std::shared_ptr<TQEVServer>;

// ---- Flags of the owner (aMngrFlags)

constexpr int32_t MNGR_FLAG_NO_AUDIO = 0x01;          // no audio engine; no audio watchdog
constexpr int32_t MNGR_FLAG_NO_ABORTING_LINE = 0x04;  // no "Aborting ..." line at the end
constexpr int32_t MNGR_FLAG_NO_SCHEDULER = 0x08;      // no hour and informer scheduler
constexpr int32_t MNGR_FLAG_AUDIO_FLAG = 0x10;        // handed to the audio engine as its flag
constexpr int32_t MNGR_FLAG_NO_AGC = 0x20;            // AGC can never be enabled
constexpr int32_t MNGR_FLAG_NO_HPF = 0x40;            // HPF can never be enabled
constexpr int32_t MNGR_FLAG_LISTENER = 0x80;          // handed to the command-channel listener
static_assert(MNGR_FLAG_NO_AUDIO == 1 && MNGR_FLAG_NO_ABORTING_LINE == 4 && MNGR_FLAG_NO_SCHEDULER == 8 &&
                  MNGR_FLAG_AUDIO_FLAG == 16 && MNGR_FLAG_NO_AGC == 32 && MNGR_FLAG_NO_HPF == 64 &&
                  MNGR_FLAG_LISTENER == 128,
              "the programs pass these bits by number");

// ---- States and their flag words

enum TQEVManagerState : uint8_t {
  MGR_STATE_ABORTING = 0,
  MGR_STATE_DISCONNECTED = 1,
  MGR_STATE_DISCONNECTING = 2,
  MGR_STATE_DYN_PASS = 3,
  MGR_STATE_CONNECTING = 4,
  MGR_STATE_CONNECTED = 5,
  MGR_STATE_TX = 6,
  MGR_STATE_TX_WAITS_END_DATA = 7,
  MGR_STATE_TX_REQUESTED = 8,
  MGR_STATE_RX_WAITS_PLAY_STOP = 9,
  MGR_STATE_RX = 10,
};
constexpr int QEVManagerStateCount = 11;

// What each state allows; the rest of the manager tests these bits instead of
// listing states.
constexpr uint16_t MGR_SF_ONLINE = 0x001;             // server time-outs, transmit requests, IsConnected
constexpr uint16_t MGR_SF_TX = 0x002;                 // own transmission (not tested)
constexpr uint16_t MGR_SF_RECEIVING = 0x004;          // a new start of play continues the playback
constexpr uint16_t MGR_SF_IDLE_ONLINE = 0x008;        // a carrier leads to a transmit request
constexpr uint16_t MGR_SF_NO_CARRIER_DETECT = 0x020;  // the capture level is not used for the carrier
constexpr uint16_t MGR_SF_NO_FLAT_DRAIN = 0x040;      // the received-audio queue waits
constexpr uint16_t MGR_SF_BUSY = 0x080;               // no hour, informer or external file starts
constexpr uint16_t MGR_SF_TX_ABORT_TO_CONNECTED = 0x100;
constexpr uint16_t MGR_SF_PUMP_CAPTURE = 0x200;  // capture blocks go to the protocol

inline constexpr std::array<uint16_t, QEVManagerStateCount> QEVManagerStateFlags = {
    0x0A0, 0x000, 0x000, 0x000, 0x000, 0x009, 0x383, 0x1A3, 0x381, 0x0E5, 0x0A5};
static_assert(QEVManagerStateFlags[MGR_STATE_ABORTING] == 0x0A0 && QEVManagerStateFlags[MGR_STATE_CONNECTED] == 0x009 &&
                  QEVManagerStateFlags[MGR_STATE_TX] == 0x383 &&
                  QEVManagerStateFlags[MGR_STATE_TX_WAITS_END_DATA] == 0x1A3 &&
                  QEVManagerStateFlags[MGR_STATE_TX_REQUESTED] == 0x381 &&
                  QEVManagerStateFlags[MGR_STATE_RX_WAITS_PLAY_STOP] == 0x0E5 &&
                  QEVManagerStateFlags[MGR_STATE_RX] == 0x0A5,
              "the state table");
static_assert(MGR_STATE_ABORTING == 0 && MGR_STATE_DISCONNECTED == 1 && MGR_STATE_CONNECTED == 5 && MGR_STATE_RX == 10,
              "the state table is indexed by these values");

// "MGR_STATE_CONNECTED"; "MGR_STATE_?" outside the table.
const char* ManagerStateName(uint32_t aState);
inline uint16_t ManagerStateFlags(TQEVManagerState aState) {
  return aState < QEVManagerStateCount ? QEVManagerStateFlags[aState] : 0;
}

// ---- Enumerations of the manager

enum TQEVCLIHPFWorkingMode { fchwm_None, fchwm_Capture, fchwm_Playback };
enum TQEVCLIManagerInputMeterMode { fcmimm_AudioLevel, fcmimm_ServerLevel };
enum TQEVTxRequestError { tre_OK, tre_NoConnection, tre_Error, tre_Rejected };
enum TQEVDynamicPasswordAbortMode { dpam_No, dpam_Any, dpam_New };

QEV_DECLARE_EXCEPTION(EQEVManagerException, Exception);

// ---- Device, sample-rate and statistics routines

using TStringList = std::vector<UnicodeString>;
void DeviceNamesToStrings(const TDeviceNamesList& aDeviceNames, TStringList& aTarget);
int32_t IndexOfDeviceName(const TDeviceNamesList& aDeviceNames, const UnicodeString& aName);
void SampleRatesToStrings(TStringList& aTarget);
int32_t SampleRateToIndex(int32_t aRate);
int32_t IndexToSampleRate(int32_t aIndex);
// "LP=200.0; WT=5.0; PT=2.000; ST=1.50", formatted without the locale.
UnicodeString FormatProtocolStatistic(uint32_t aTotalTicks, uint32_t aSoundTicks, uint32_t aLoops, uint32_t aWaits);

// ---- The manager

class TQEVManager;
using TQEVEventBeforeStartThread = std::function<void(TQEVManager&)>;

// Thread contract: construct in the owner's thread, assign the events there,
// StartQEV(); from then on the owner's thread uses the properties and
// methods (each says how it reaches the manager thread), the command thread
// uses the MngrQueue_ entry points, and every event runs in the owner's
// thread through the owner dispatcher. The owner keeps serving synchronised
// calls until MngrThreadIsStopped() and OnThreadTerminated, and only then
// destroys the manager.
class TQEVManager : public TQEVRadioIfcOwner, public TQEVProtoChannelAnswers, public TQEVCLICommandHost {
 public:
  // ---- Event types
  using TEvNotify = std::function<void()>;
  using TEvText = std::function<void(const UnicodeString& aText)>;
  using TEvBool = std::function<void(bool aValue)>;
  using TEvInt = std::function<void(int32_t aValue)>;
  using TEvTick = std::function<void(TTuqTick32 aTick)>;
  using TEvStatistic = std::function<void(uint32_t aTicks, uint32_t aSound, uint32_t aLoops, uint32_t aWaits)>;
  using TEvBackMessage = std::function<void(std::unique_ptr<TQEVMessage> aMessage)>;
  using TEvProxyConnecting =
      std::function<void(TQEVProxyType aProxyType, const UnicodeString& aProxyAddress, int32_t aProxyPort)>;
  using TEvProxyConnectError = std::function<void(TQEVProxyType aProxyType, const UnicodeString& aConnectError)>;
  using TEvAddressPort = std::function<void(const UnicodeString& aAddress, int32_t aPort)>;
  using TEvAppError =
      std::function<void(int32_t aAppExitCode, const UnicodeString& aText, const UnicodeString& aDebug)>;
  using TEvGotDynamicPassword = std::function<void(const UnicodeString& aPassword, bool aAbort)>;
  using TEvGotNewDynamicPassword = std::function<void(const UnicodeString& aEMail, const UnicodeString& aServer,
                                                      const UnicodeString& aPassword, bool aAbort)>;
  using TEvReadDynPass =
      std::function<void(const UnicodeString& aEMail, const UnicodeString& aServerAddress, TQEVLoginInfo& aLoginInfo)>;
  using TEvChangeServer =
      std::function<void(const UnicodeString& aAddress, int32_t aPort, const UnicodeString& aNetwork)>;
  using TEvAnswerWrong = std::function<void(TQEVPasswordCycle aPasswordCycle, const UnicodeString& aWrongPassword,
                                            const UnicodeString& aQEVMessage)>;
  using TEvHandshaking = std::function<void(int32_t aClientProtocol, const UnicodeString& aDebug)>;
  using TEvHandshaked =
      std::function<void(int32_t aLastClientVersion, int32_t aServerVersion, const UnicodeString& aText)>;
  using TEvPrivilege = std::function<void(TQEVClientPrivilege aPrivilege)>;
  using TEvMarker = std::function<void(uint8_t aUnknownMarker)>;
  using TEvClientRec = std::function<void(const TQEVClientRec& aClientRec)>;
  using TEvServiceSound = std::function<void(TQEVServiceSound aServiceSound)>;
  using TEvServerVerify = std::function<void(TQEVCheckedServerType aServerType, const UnicodeString& aAddress,
                                             int32_t aPort, bool aVerifyResult, const UnicodeString& aDebugInfo)>;
  using TTickFunc = std::function<TTuqTick32()>;
  using TClockFunc = std::function<TDateTime()>;

  // ---- Construction, start, abort and thread state

  // Builds every worker (no thread runs yet) and binds their events. The
  // configuration sections behind pConfigLinker, aCharsetsList and
  // aOwnerDispatcher must outlive the manager. aOnBeforeStartThread, when
  // given, is called with the new manager before any field is set. The
  // audio engine shares aCatchStderr, the file that the sound library's
  // start-up output goes to (null: dropped).
  TQEVManager(int32_t aMngrFlags, const TQEVConfigLinker* pConfigLinker, const UnicodeString& aConfigFileFullName,
              const TQEVEventBeforeStartThread& aOnBeforeStartThread, const UnicodeString& aNoSoundIdListFileName,
              const TStderrCatchTarget& aCatchStderr, std::shared_ptr<const TCharsetList> aCharsetsList,
              TQEVOwnerDispatcher& aOwnerDispatcher);
  // Only after the thread has ended (or was never started). Never throws;
  // an audio engine that hung calls OnAudioDead here.
  ~TQEVManager();
  TQEVManager(const TQEVManager&) = delete;
  TQEVManager& operator=(const TQEVManager&) = delete;

  // Starts the workers and the manager thread; assign the events first.
  // A second call does nothing.
  void StartQEV();
  // Owner's thread: waits (serving synchronised calls) until the manager and
  // every worker report that they run; raises "Threads are not started in time",
  // or at once "Threads are not started: the engine is stopping" after an abort.
  void WaitForAllThreadsAreStarted();
  // Any thread: keeps the first non-empty cause and ends the main loop; the
  // stop gives up on a sound engine or radio line known not to answer, and
  // a repeated call on any, rather than waiting out its time-outs.
  void SignalToAbort(const UnicodeString& aAbortCause) override;
  void SignalToAbort() { SignalToAbort(UnicodeString()); }
  // Owner's thread: ends the main loop and waits for the thread, serving
  // synchronised calls meanwhile.
  void FatalAbort();
  // Owner's thread: serves synchronised calls until the manager thread has
  // ended, then joins it. False when aTimeoutMs passed first.
  bool WaitForThreadEnd(uint32_t aTimeoutMs);

  UnicodeString AbortCause() const;
  // The stop left a radio line's device behind, a call into it not
  // returned: its outputs may be as they were.
  bool RadioLinesGivenUp() const { return f_LinesGivenUp.load(); }
  const UnicodeString& ConfigFileName() const { return f_MConfigFileName; }
  bool MngrThreadIsStarted() const { return f_MngrThreadIsStarted.load(); }
  bool MngrThreadIsStopped() const { return f_MngrThreadIsStopped.load(); }
  int32_t MngrFlags() const { return f_MngrFlags; }

  // Seams for tests, safe from any thread: the tick source of the manager's
  // passes (an empty one restores the system tick), the local clock of the
  // hour scheduler, and a wake-up that runs one pass at once.
  void SetTickSourceForTests(TTickFunc aTicks);
  void SetClockForTests(TClockFunc aClock);
  void WakeUp();
  // Called by every constructor with the number (from 1) of each object it
  // is about to create; what the probe throws ends that construction there.
  // Empty: none. Process-wide.
  using TConstructionProbe = std::function<void(int aStep)>;
  static void SetConstructionProbeForTests(TConstructionProbe aProbe);

  // The message of an exception that ended the manager thread; empty when
  // the thread ended normally (or has not ended).
  UnicodeString FatalExceptionMessage() const;

  // ---- Events to the owner (assign before StartQEV; each runs in the owner's thread)

  TEvNotify OnInfo;
  TEvNotify OnReopenLog;
  TEvBackMessage OnBackMessageFromChannelToGUI;
  TEvProxyConnecting OnProxyConnecting;
  TEvNotify OnProxyConnected;
  TEvProxyConnectError OnProxyConnectError;
  TEvNotify OnManagerStart;
  TEvAddressPort OnManagerConnecting;
  TEvNotify OnManagerConnected;
  TEvAppError OnManagerError;
  TEvText OnManagerWrongStaticPassword;  // the password shown masked
  TEvText OnManagerDynamicPassRequested;
  TEvText OnManagerStaticPassRequested;
  TEvNotify OnManagerStaticPass_OK;
  TEvGotDynamicPassword OnGotDynamicPassword;
  TEvGotNewDynamicPassword OnGotNewDynamicPassword;
  TEvReadDynPass OnReadDynPass;
  TEvBool OnBackupModeChanged;
  TEvChangeServer OnChangeServer;
  TEvAddressPort OnConnecting;
  TEvNotify OnConnected;
  TEvText OnConnectError;
  TEvAppError OnServerProtocolError;
  TEvAnswerWrong OnServerAnswerWrong;  // the password shown masked
  TEvText OnServerAnswerBlock;
  TEvText OnServerAnswerError;
  TEvText OnServerAnswerDupl;
  TEvHandshaking OnHandshaking;  // the login line shown masked
  TEvHandshaked OnHandshaked;
  TEvNotify OnLoggingIn1;
  TEvPrivilege OnLoggedIn1;
  TEvNotify OnLogin2;
  TEvNotify OnLogged2;
  TEvNotify OnLogin3;
  TEvNotify OnLogged3;
  TEvNotify OnProtocolInitiated;
  TEvNotify OnProtocolAccessInfo;
  TEvNotify OnProtocolNetChanged;
  TEvMarker OnUnknownMarker;
  TEvNotify OnClientsArray;
  TEvTick OnBlocksArray;
  TEvTick OnMutesArray;
  TEvTick OnAdminsArray;
  TEvTick OnRightsArray;
  TEvTick OnModesArray;
  TEvTick OnNoticesArray;
  TEvTick OnNetworksArray;
  TEvNotify OnKeepalive;
  TEvNotify OnReceivedMessage;
  TEvNotify OnPeerDisconnected;
  TEvNotify OnDisconnecting;
  TEvNotify OnDisconnected;
  TEvNotify OnServerTimeout;
  TEvNotify OnServerTimeoutHard;
  TEvNotify OnSessionExpired;
  TEvClientRec OnRxStarted;
  TEvStatistic OnRxStopped;
  TEvNotify OnRxAborted;
  TEvTick OnProtoRxSkipTime;
  TEvNotify OnRxBufferPoolUnderflow;
  TEvNotify OnTxRequested;
  TEvNotify OnTxRequestDiscarded;
  TEvNotify OnTxRejected;
  TEvNotify OnTxApproved;
  TEvNotify OnTxDataEnded;
  TEvStatistic OnTxStopped;
  TEvStatistic OnTxAbortedByServer;
  TEvNotify OnTxSentFullFrame;
  TEvNotify OnCarrierOn;
  TEvNotify OnCarrierOff;
  TEvInt OnCaptMax;
  TEvInt OnPlayMax;
  TEvInt OnPlayedBlocks;
  TEvNotify OnPlayBufferIsEmpty;
  TEvNotify OnSilentBlockInserted;
  TEvNotify OnSkippedBlocksPlay;
  TEvNotify OnAudioBufferPoolUnderflow;
  TEvNotify OnAudioHardwareTimeout;
  TEvNotify OnReinitAudioLibrary;
  TEvServiceSound OnServiceSoundStarted;
  TEvServiceSound OnServiceSoundStopped;
  TEvNotify OnExternalSoundStart;
  TEvNotify OnExternalSoundStop;
  TEvNotify OnExternalSoundAborted;
  TEvBool OnWorkModeChanged;
  TEvNotify OnPttStatusChanged;
  TEvNotify OnLightStatusChanged;
  TEvNotify OnConnectStatusChanged;
  TEvServerVerify OnServerVerify;
  TEvNotify OnThreadTerminated;
  // Called directly in the thread that destroys the manager, when the audio
  // engine had hung or had been marked dead.
  TEvNotify OnAudioDead;
  TEvNotify OnRxWaitsPlayStop;       // never raised
  TEvStatistic OnTxAbortedByClient;  // never raised

  // ---- Bulk getters (any thread; handlers pull their data with these)

  bool GetInfo(UnicodeString& aInfo);
  bool HasInfo();
  // The newest client list; older ones are dropped. Null when none waits.
  std::shared_ptr<const TQEVClientsArray> GetClients();
  // The client list the protocol published last (any thread).
  std::shared_ptr<const TQEVClientsArray> ClientsPublished() const { return f_Proto->ClientsArray(); }
  // The changes from a list the owner got before (aFrom) to a later one
  // (aTo), for an owner that shows the list row by row; false when they are
  // not known (aTo is a new list, or aFrom is too old): show aTo whole.
  bool ClientListChanges(const TQEVClientsSnapshot& aFrom, const TQEVClientsSnapshot& aTo,
                         TQEVClientListOps& aOps) const;
  // After OnReceivedMessage, the messages waiting; an owner that takes a
  // share (TQEVMessageShare) and returns with more waiting is raised the
  // event again after what was queued meanwhile, so a flood never holds a
  // command back. Once the owner has taken the last message (or seen nil)
  // it is raised again for the next one.
  std::unique_ptr<TQEVMessage> GetMessage();
  // The count of received messages the protocol dropped (it keeps a bounded
  // number, the newest) that is to be said now: all once none waits, else at
  // most once a second; the owner says it after its share.
  int64_t TakeDroppedMessages();
  std::shared_ptr<const TQEVBlockMuteArray> BlocksArray() const;
  std::shared_ptr<const TQEVBlockMuteArray> MutesArray() const;
  std::shared_ptr<const TQEVAdminsArray> AdminsArray() const;
  std::shared_ptr<const TQEVRightsArray> RightsArray() const;
  std::shared_ptr<const std::vector<int32_t>> ModesArray() const;
  std::shared_ptr<const TQEVNetworksArray> NetworksArray() const;
  std::shared_ptr<const std::vector<UnicodeString>> NoticesArray() const;

  // ---- Requests posted to the manager queue (any thread)

  bool WorkMode() const { return f_WorkMode.load(); }
  void SetWorkMode(bool aValue) override;
  bool RadioMode() const { return f_RadioMode.load(); }
  void SetRadioMode(bool aValue);
  // Applies the radio mode in the caller's thread before the manager thread
  // runs and after it ended; while it runs the change is posted and awaited
  // (serving synchronised calls).
  void SetRadioModeWithoutThread(bool aValue);
  TQEVLocalMuteMode LocalMuteMode() const { return f_LocalMuteMode.load(); }
  void SetLocalMuteMode(TQEVLocalMuteMode aValue);
  void SignalToReopenLog() override;
  void Emu_FastCarrier();
  void TxRequest();
  void TxStop();
  // Raises "Empty external file name" or "File does not exist: ..." .
  void RegisterExternalFile(const UnicodeString& aFileName);
  void PlayExternalFiles();
  void PlayCurrentHour();
  void PlayTheHour(int32_t aHour, int32_t aMinute);
  void MngrQueue_Info(const UnicodeString& aText);
  void PutInfo(const UnicodeString& aText) override { MngrQueue_Info(aText); }

  // ---- Carrier and radio timing (plain values the manager reads at its next event)

  // The switch wakes the manager, which reads it before any report waiting.
  void CarrierOn() { SetCarrierSwitch(true); }
  void CarrierOff() { SetCarrierSwitch(false); }
  bool CarrierEmulationMode() const { return f_CarrierEmulationMode.load(); }
  void SetCarrierEmulationMode(bool aValue) { f_CarrierEmulationMode = aValue; }
  bool CosDisabled() const { return f_CosDisabled.load(); }
  void SetCosDisabled(bool aValue) { f_CosDisabled = aValue; }
  bool ChannelCarrier() const { return f_ChannelCarrier.load(); }
  void SetChannelCarrier(bool aValue) { f_ChannelCarrier = aValue; }
  bool CarrierDetected() const { return f_CarrierDetectedShown.load(); }
  bool PttEnabled() const { return f_PttEnabled.load(); }
  void SetPttEnabled(bool aValue) { f_PttEnabled = aValue; }
  bool ResetCosDetectorOnTxRejectEnabled() const { return f_ResetCosDetectorOnTxRejectEnabled.load(); }
  void SetResetCosDetectorOnTxRejectEnabled(bool aValue) { f_ResetCosDetectorOnTxRejectEnabled = aValue; }
  int32_t ResetCosDetectorOnTxRejectDelay() const { return f_ResetCosDetectorOnTxRejectDelay.load(); }
  void SetResetCosDetectorOnTxRejectDelay(int32_t aValue) { f_ResetCosDetectorOnTxRejectDelay = aValue; }
  uint32_t CTCSSWakeTime() const { return f_CTCSS_WakeTime.load(); }
  void SetCTCSSWakeTime(int32_t aValue);
  int32_t CourtesyDelay() const { return f_CourtesyDelay.load(); }
  void SetCourtesyDelay(int32_t aValue);
  int32_t SquelchSettlingTime() const { return f_SquelchSettlingTicks.load(); }
  void SetSquelchSettlingTime(int32_t aValue);
  int32_t SkipShortTime() const { return f_SkipShortTime.load(); }
  int32_t SkipShortBlocks() const { return f_SkipShortBlocks.load(); }
  void SetSkipShortTime(int32_t aValue);
  int32_t CarrierCatchTime() const { return f_CarrierCatchTime.load(); }
  void SetCarrierCatchTime(int32_t aValue);
  int32_t CarrierLostTime() const { return f_CarrierLostTime.load(); }
  void SetCarrierLostTime(int32_t aValue);
  TQEVCLIManagerInputMeterMode InputAudioMeterMode() const { return f_InputAudioMeterMode.load(); }
  void SetInputAudioMeterMode(TQEVCLIManagerInputMeterMode aValue) { f_InputAudioMeterMode = aValue; }
  bool PttLineStatus() const { return f_PttLineStatus.load(); }
  bool LightLineStatus() const { return f_LightLineStatus.load(); }
  bool ConnectLineStatus() const { return f_ConnectLineStatus.load(); }

  // ---- Connection settings

  int32_t ServerReconnectCount() const { return f_ReconnectMaxCount.load(); }
  void SetServerReconnectCount(int32_t aValue);
  int32_t ServerReconnectInterval() const { return f_Reconnect_Interval.load(); }
  void SetServerReconnectInterval(int32_t aValue);
  int32_t InvalidStaticPasswordGuardTime() const { return f_InvalidStaticPasswordGuardTime.load(); }
  void SetInvalidStaticPasswordGuardTime(int32_t aValue);
  UnicodeString Invalid_StaticPasswordScript() const;
  void SetInvalid_StaticPasswordScript(const UnicodeString& aValue);
  UnicodeString RxTx_HookScript() const;
  void SetRxTx_HookScript(const UnicodeString& aValue);
  UnicodeString ManagerAddress() const;
  void SetManagerAddress(const UnicodeString& aValue);
  int32_t ManagerPort() const { return f_ManagerPort.load(); }
  void SetManagerPort(int32_t aValue) { f_ManagerPort = aValue; }
  int32_t ManagerLatency() const { return f_DynamicPasswordLatency.load(); }
  void SetManagerLatency(int32_t aValue) { f_DynamicPasswordLatency = aValue; }
  TQEVDynamicPasswordMode DynamicPasswordMode() const { return f_DynamicPasswordMode.load(); }
  void SetDynamicPasswordMode(TQEVDynamicPasswordMode aValue) { f_DynamicPasswordMode = aValue; }
  int32_t DynamicPasswordInterval() const { return f_DynamicPasswordInterval.load(); }
  void SetDynamicPasswordInterval(int32_t aValue) { f_DynamicPasswordInterval = aValue; }
  UnicodeString StaticPassEMail() const;
  UnicodeString ForcedBackupServerAddress() const;
  void SetForcedBackupServerAddress(const UnicodeString& aValue);
  int32_t ForcedBackupServerPort() const { return f_ForcedBackupServerPort.load(); }
  void SetForcedBackupServerPort(int32_t aValue) { f_ForcedBackupServerPort = aValue; }
  UnicodeString ForcedBackupServerNetwork() const;
  void SetForcedBackupServerNetwork(const UnicodeString& aValue);
  TQEVUseProxyFlag ForcedBackupServerUseProxyFlag() const { return f_ForcedBackupServerUseProxyFlag.load(); }
  void SetForcedBackupServerUseProxyFlag(TQEVUseProxyFlag aValue) { f_ForcedBackupServerUseProxyFlag = aValue; }
  TQEVBackupServerMode BackupServerMode() const { return f_BackupServerMode.load(); }
  void SetBackupServerMode(TQEVBackupServerMode aValue) { f_BackupServerMode = aValue; }
  TQEVBackupMode FactBackupMode() const;
  int32_t CheckServerInterval() const;
  void SetCheckServerInterval(int32_t aSeconds);

  // The server entry and the login (the owner keeps its objects).
  TQEVServerRef Server() const;
  void SetServer(TQEVServerRef aServer);
  std::shared_ptr<const TQEVLoginInfo> LoginInfo() const;
  void SetLoginInfo(const TQEVLoginInfo& aLoginInfo);
  // The network the server reports once logged in, else the configured one.
  UnicodeString NetworkName() const;
  void SetNetworkName(const UnicodeString& aValue);
  TQEVVisibleStatus VisibleStatus() const;
  void SetVisibleStatus(TQEVVisibleStatus aValue);
  int32_t ClientVersion() const;
  void SetClientVersion(int32_t aValue);
  int32_t TxStartGap() const;
  void SetTxStartGap(int32_t aValue);
  bool DisableAck() const;
  void SetDisableAck(bool aValue);

  // Internet settings, kept by the connection maker.
  void SetInternetParams(const TQEVInternetParameters& aParams);
  int32_t ProxyConnectTimeout() const;
  void SetProxyConnectTimeout(int32_t aSeconds);
  int32_t ServerConnectTimeout() const;
  void SetServerConnectTimeout(int32_t aSeconds);
  TQEVProxyType ProxyType() const;
  void SetProxyType(TQEVProxyType aValue);
  UnicodeString ProxyAddress() const;
  void SetProxyAddress(const UnicodeString& aValue);
  int32_t ProxyPort() const;
  void SetProxyPort(int32_t aValue);
  UnicodeString ProxyCharsetName() const;
  void SetProxyCharsetName(const UnicodeString& aValue);
  UnicodeString ProxyUsername() const;
  void SetProxyUsername(const UnicodeString& aValue);
  UnicodeString ProxyPassword() const;
  void SetProxyPassword(const UnicodeString& aValue);
  int32_t ServerActivityTimeout() const;
  void SetServerActivityTimeout(int32_t aSeconds);
  bool ServerPreferIPv4() const;
  void SetServerPreferIPv4(bool aValue);

  // ---- What the server reported (read-only)

  bool IsConnected() const { return (ManagerStateFlags(f_State.load()) & MGR_SF_ONLINE) != 0; }
  TQEVManagerState State() const { return f_State.load(); }
  TQEVClientPrivilege Privilege() const;
  uint32_t ProtocolExtFlagsWork() const;
  int32_t ProtocolMaxSpeechLimitTime() const;
  int32_t ProtocolCacheListSize() const;
  bool ProtoNetChangeInfo() const;
  bool ProtoCacheList() const;
  bool ProtoTempMuteBlock() const;
  bool ProtoMoveClient() const;
  UnicodeString AccessInfo() const;
  UnicodeString FactConnectedAddress() const;
  UnicodeString FactConnectedIP() const;
  int32_t FactConnectedPort() const;
  int32_t FactManagerMode() const;
  int64_t FactServerUptime() const;
  UnicodeString FactVesqaServerInfo() const;
  TTuqTick32 TxTicks() const;
  UnicodeString FactClientIdU() const;
  // The id as 16-bit text for the windowed program (the same text here).
  UnicodeString FactClientIdW() const { return FactClientIdU(); }
  int64_t ClientUptime() const override { return f_ClientUptime.load(); }
  uint32_t BufferPoolCount() const;

  // ---- Administrative requests, straight to the protocol's queue

  void ClientMove(const UnicodeString& aClientId, const UnicodeString& aNetwork, int32_t aTime);
  void ClientMute(const UnicodeString& aClientId, int32_t aTime);
  void ClientUnmute(const UnicodeString& aClientId);
  void ClientBlock(const UnicodeString& aClientId, int32_t aTime);
  void ClientUnblock(const UnicodeString& aClientId);
  void Admin_Add(const UnicodeString& aClientId);
  void Admin_Delete(const UnicodeString& aClientId);
  void AccessAddEmail(const UnicodeString& aEMail);
  void AccessDeleteEmail(const UnicodeString& aEMail);
  void AccessMarkEmail(const UnicodeString& aEMail);
  void AccessUnmarkEmail(const UnicodeString& aEMail);
  void NoticeSet(const UnicodeString& aText);
  void SendUnknownCommand();
  void SendEmptyMessage();
  void SetAccessListEnabled(bool aValue);
  void SetAccessMarkedEnabled(bool aValue);
  // Passed on while online (the protocol owns it), else freed.
  void SendMessage(std::unique_ptr<TQEVMessage> aMessage);
  void SendMessageSimpleFromGUI(const UnicodeString& aClientId, const UnicodeString& aText);

  // ---- The command thread's host (the MngrQueue_Channel* posters are inherited)

  void MngrQueuePushRecord(TQEVCLIManagerQueueRecordPtr aRecord) override { Post(std::move(aRecord)); }
  void MngrQueue_AnswerToChannelWithText(const RawByteString& aText, TQEVCLICommandThread* aThread,
                                         int32_t aUniq) override;
  void MngrQueue_AnswerToChannelWithCodeOnly(int32_t aCode, TQEVCLICommandThread* aThread, int32_t aUniq) override;
  bool LogCommands() const override { return f_LogCommands.load(); }
  bool ChannelCarrierIsRead() const override { return f_ChannelCarrierReaders.load() > 0; }
  // Lost to the watchdog, or the engine's device for its mode does not
  // answer (not found, not opened, failing): nothing can be sent or played.
  bool AudioCannotSend() const override;
  // Lost to the watchdog, or the playback device does not answer (since it
  // last failed): nothing reaches the radio, so nothing keys it.
  bool AudioCannotPlay() const;
  // The owner's lane: what the channel's requests wait behind.
  int32_t MngrQueueCount() override { return f_Queue->OwnerCount(); }
  // How the manager's queue held up: its depth at most, per lane, and the
  // reports a remote party repeated that were merged into one waiting.
  TQEVCLIManagerLanes::TStats QueueStats() const { return f_Queue->Stats(); }
  // Log lines of the workers dropped because the log FIFO was full.
  int64_t LogLinesDropped() const;
  // While an event handler runs: how many reports of its kind the event
  // stands for (more than 1 when repeated reports were merged).
  int32_t EventReports() const { return f_EventReports; }
  void SetLogCommands(bool aValue) { f_LogCommands = aValue; }
  bool LogExec() const;
  void SetLogExec(bool aValue);
  bool LogPtt() const { return f_LogPtt.load(); }
  void SetLogPtt(bool aValue) { f_LogPtt = aValue; }
  bool LogAudioStreamStartStop() const { return f_LogAudioStreamStartStop.load(); }
  void SetLogAudioStreamStartStop(bool aValue) { f_LogAudioStreamStartStop = aValue; }

  // ---- Passwords requested by the owner

  void GetNewStaticPassword(const TQEVAccount& aAccount);
  void GetNewDynamicPassword(const TQEVAccount& aAccount, const UnicodeString& aQEVServerAddress,
                             int32_t aQEVServerPort);
  bool PasswordRequestedByOwner() const { return f_PasswordRequestedByOwner.load(); }

  // ---- Radio interfaces (forwarded to the signaler under its lock)

  void RegisterStaticInterfaces(const UnicodeString& aConfigStr, TQEVIfcErrorList& aErrors);
  void UnregisterStaticInterfaces();
  bool RegisterSignalInterface(TQEVIfcSignalType aSignal, const UnicodeString& aConfigStr, UnicodeString& aError);
  void UnRegisterSignalInterface(TQEVIfcSignalType aSignal);
  // Use only while the manager thread does not run, or under SignalerLock().
  TQEVSignaler& Signaler() { return *f_Signaler; }
  std::unique_lock<std::recursive_mutex> SignalerLock() {
    return std::unique_lock<std::recursive_mutex>(f_SignalerLock);
  }

  // ---- DTMF commands

  TQEVCLIDtmfCommands DtmfCommands() const;
  void SetDtmfCommandsText(const UnicodeString& aText);
  int32_t DtmfCommandTimeout() const { return f_DtmfCommandTimeout.load(); }
  void SetDtmfCommandTimeout(int32_t aSeconds);
  int32_t DtmfCommandReconnectInterval() const { return f_DtmfDefferedReconnectInterval.load(); }
  void SetDtmfCommandReconnectInterval(int32_t aMs);
  void PutDtmfChar(char16_t aChar);
  void DtmfReset();

  // ---- Hours

  bool HourEnabled() const { return f_Hour_Enabled.load(); }
  void SetHourEnabled(bool aValue);
  int32_t HourCorrection() const { return f_Hour_Correction.load(); }
  void SetHourCorrection(int32_t aMs);
  int32_t HourInterval() const { return f_Hour_IntervalMinutes.load(); }
  void SetHourInterval(int32_t aMinutes);

  // ---- Audio processing (AGC and high-pass filter)

  static constexpr int32_t AGCLevelMin = 50;
  static constexpr int32_t AGCLevelMax = 95;
  static constexpr float AGCMaxGainMin = 0.0f;
  static constexpr float AGCMaxGainMax = 60.0f;
  bool CaptAGCEnabled() const;
  void SetCaptAGCEnabled(bool aValue);
  bool PlayAGCEnabled() const;
  void SetPlayAGCEnabled(bool aValue);
  int32_t CaptAGCLevel() const;
  void SetCaptAGCLevel(int32_t aValue);
  int32_t PlayAGCLevel() const;
  void SetPlayAGCLevel(int32_t aValue);
  float CaptAGCMaxGain() const;
  void SetCaptAGCMaxGain(float aValue);
  float PlayAGCMaxGain() const;
  void SetPlayAGCMaxGain(float aValue);
  int32_t CaptAGCTimeConst() const;
  void SetCaptAGCTimeConst(int32_t aValue);
  int32_t PlayAGCTimeConst() const;
  void SetPlayAGCTimeConst(int32_t aValue);
  bool CaptHPFEnabled() const;
  void SetCaptHPFEnabled(bool aValue);
  int32_t CaptHPFOrder() const;
  void SetCaptHPFOrder(int32_t aValue);
  int32_t CaptHPFFreq() const;
  void SetCaptHPFFreq(int32_t aValue);
  float CaptHPFGain() const;
  void SetCaptHPFGain(float aValue);
  bool PlayHPFEnabled() const;
  void SetPlayHPFEnabled(bool aValue);
  int32_t PlayHPFOrder() const;
  void SetPlayHPFOrder(int32_t aValue);
  int32_t PlayHPFFreq() const;
  void SetPlayHPFFreq(int32_t aValue);
  // Sets every capture (playback) processing value from the record, then
  // hands the record to the audio engine.
  void CaptParams(const TQEVAudioParams& aParams);
  void PlayParams(const TQEVAudioParams& aParams);

  // ---- Audio engine (neutral values without one)

  // Asks the engine to read its device lists afresh, never waiting for it
  // (TQEVAudioPA::RefreshDevicesNamesList); the number of that reading, for
  // AudioDevicesNamesRead. Without an engine there is nothing to read: 0.
  uint64_t AudioDevicesNamesRefresh();
  // Whether that reading is done (always without an engine); waits for it
  // at most aWaitMs.
  bool AudioDevicesNamesRead(uint64_t aReading, uint32_t aWaitMs = 0);
  TDeviceNamesList AudioDevicesNamesListIn();
  TDeviceNamesList AudioDevicesNamesListOut();
  TQEVAudioPASkippedBlocksInfo GetSkippedBlocksInfo();
  void StopAudio();
  UnicodeString CaptDeviceName() const;
  void SetCaptDeviceName(const UnicodeString& aValue);
  UnicodeString PlayDeviceName() const;
  void SetPlayDeviceName(const UnicodeString& aValue);
  int32_t CaptSampleRate() const;
  void SetCaptSampleRate(int32_t aValue);
  int32_t PlaySampleRate() const;
  void SetPlaySampleRate(int32_t aValue);
  TQEVAudioConvertQuality CaptQuality() const;
  void SetCaptQuality(TQEVAudioConvertQuality aValue);
  TQEVAudioConvertQuality PlayQuality() const;
  void SetPlayQuality(TQEVAudioConvertQuality aValue);
  int32_t CaptFactor() const;
  void SetCaptFactor(int32_t aValue);
  int32_t PlayFactor() const;
  void SetPlayFactor(int32_t aValue);
  float CaptGainK() const;
  void SetCaptGainK(float aValue);
  void SetAudioCaptGainK(float aValue) { SetCaptGainK(aValue); }
  float PlayGainK() const;
  void SetPlayGainK(float aValue);
  bool CaptDTMFEnabled() const;
  void SetCaptDTMFEnabled(bool aValue);
  int32_t CaptDtmfSilenceThreshold() const;
  void SetCaptDtmfSilenceThreshold(int32_t aValue);
  int32_t CaptDtmfQualityThreshold() const;
  void SetCaptDtmfQualityThreshold(int32_t aValue);
  int32_t CaptDtmfFactor() const;
  void SetCaptDtmfFactor(int32_t aValue);
  bool CaptMode48K() const;
  void SetCaptMode48K(bool aValue);
  bool PlayMode48K() const;
  void SetPlayMode48K(bool aValue);
  static constexpr int32_t DefaultSampleRate = 44100;
  int32_t AudioDeadTimeout() const { return f_AudioDeadTimeout.load(); }
  void SetAudioDeadTimeout(int32_t aSeconds);
  int32_t AudioDeadInterval() const { return f_AudioDeadInterval.load(); }
  void SetAudioDeadInterval(int32_t aSeconds);
  UnicodeString GetControlSoundFileName(TQEVServiceSound aSound) const;
  bool GetOpenedFileName(UnicodeString& aFileName);
  void SendHugeSound() {}

  // ---- Other read-only objects

  std::shared_ptr<const TCharsetList> CharsetsCodeList() const { return e_CharsetsCodeList; }
  TQEVConnectionMaker& ConnectionMaker() { return *f_Maker; }
  // For tests and benchmarks: the pool the manager's sound moves through.
  TTuqPoolBuffers& Pool() { return *f_Pool; }

 private:
  // Tests reach the dispatcher and the loop's steps through this.
  friend struct TQEVManagerTestPeer;

  // ======== Construction, thread and shutdown (tuq_qev_cli_mngr.cpp) ========
  void CreateObjects(const UnicodeString& aNoSoundIdListFileName, const TStderrCatchTarget& aCatchStderr);
  void ReadConfiguration();
  // Frees whatever was created, in the one safe order; serves the
  // destructor and a construction that failed half way.
  void ReleaseObjects() noexcept;
  // The AGC values of the Audio section that CaptParams/PlayParams leave alone.
  void InitAgcFromCfg(const TQEVAudioParams& aParams);
  void Execute();
  void StopAllThreads();
  // Shutdown's drain: the queue, the log lines, then a wait of up to 10 ms.
  void Drain();
  // Drains until aDone() or the manager's own bound for a hung worker.
  void DrainUntil(const std::function<bool()>& aDone);
  bool Terminated() const { return f_Terminated.load(); }
  TTuqTick32 Now() const;
  TDateTime LocalNow() const;
  UnicodeString ExpandProgramPath(const UnicodeString& aFileName) const;

  // ======== Worker events turned into queue records (tuq_qev_cli_mngr_bind.cpp) ========
  // What a worker's event handler may touch: shared with every handler, so a
  // worker that outlives the manager still finds it.
  struct TPostTarget;
  std::shared_ptr<TPostTarget> f_Post;
  void CreatePostTarget();
  // From now on the audio engine's warnings no longer reach the reader.
  void DetachPostReader();
  // What the handlers see of the manager thread: ending, a sound mode active.
  void MirrorToPostTarget(bool aTerminating);
  void BindWorkerEvents();
  void BindAudioEvents(TQEVAudioPA& aAudio);
  void BindListenerEvents();
  // Pushes a record and wakes the manager.
  void Post(TQEVCLIManagerQueueRecordPtr aRecord);
  void PostCode(TQEVCLIManagerQueueCommand aCmd);
  void PostText(TQEVCLIManagerQueueCommand aCmd, const UnicodeString& aText);
  void PostInt(TQEVCLIManagerQueueCommand aCmd, int32_t aInt1, int32_t aInt2 = 0);
  void PostChannel(TQEVCLIManagerQueueRecordPtr aRecord, TQEVCLICommandThread* aThread, int32_t aUniq);
  // A log line from any thread: the line, then an mqc_Info record.
  void PostLog(const UnicodeString& aPrefix, const UnicodeString& aText);
  // The workers' lines dropped since the last call (the log FIFO was full).
  int64_t TakeLogLinesDropped();

  // ======== Main loop and states (tuq_qev_cli_mngr_loop.cpp) ========
  void MainLoop();
  void BeforeFirstPass();
  void Pass();
  // The sleep between passes; sets f_WaitTimedOut.
  void WaitAfterPass();
  void AfterLoop();
  // The stop's end of the radio lines' threads, bounded; says each line given up.
  void StopRadioLines(std::chrono::steady_clock::time_point aStopStart);
  uint16_t StateFlags() const { return ManagerStateFlags(f_State.load()); }
  void SetState(TQEVManagerState aState) { f_State = aState; }
  void StartReconnectPause(int32_t aInterval);
  // Re-sends the static lines, PTT, LIGHT and CONNECT whose tick is 500 ms old.
  void ResendDueLines();
  void LogLoopError(const char* aWhat);
  // Moves the start of every peer time-out on by a stall of the manager
  // itself (SilenceOfPeer); the first step of each pass, which comes at least
  // every kWatchSliceMs.
  void DiscountOwnStall();
  void AudioWatchdog();
  // A sign of life from the audio engine: a lost engine gets its devices
  // opened again.
  void AudioAnswered();
  void SessionTimer();
  void ServerActivityCheck();
  // Moves f_ServerHeardTick on when the server sent anything since the last
  // look, and f_ServerProgressTick when that was more than keep-alives.
  void NoteServerHeard();
  // The settings the owner changed since the last pass, applied here.
  void TakeOwnerSettings();

  // ======== Queue dispatcher (tuq_qev_cli_mngr_dispatch.cpp) ========
  static constexpr int32_t kDispatchBatch = 32;
  // Handles the owner's records, then up to 32 of the workers', serving
  // the owner's that come meanwhile before each; true when any was taken.
  bool ProcessQueue();
  // Handles up to 32 of the owner's records and reads the carrier switch;
  // true when any was taken.
  bool ServeOwner();
  // Handles one record and frees it; a failure is logged.
  void HandleTaken(TQEVCLIManagerQueueRecordPtr& aRec);
  // Handles one record; a record handed on to another queue leaves aRec empty.
  void HandleRecord(TQEVCLIManagerQueueRecordPtr& aRec);
  bool ChannelRequestMatches(const TQEVCLIManagerQueueRecord& aRec) const;
  void AnswerChannelText(TQEVCLIManagerQueueRecordPtr& aRec, const RawByteString& aText);
  void AnswerChannelCode(const TQEVCLIManagerQueueRecord& aRec, TQEVChannelCommandAnswer aCode);
  // An accepted channel connection handed to the command thread with a new request id.
  void HandleAcceptPeer(TQEVCLIManagerQueueRecordPtr& aRec);
  void HandleRadioControl(TQEVCLIManagerQueueRecordPtr& aRec);
  void HandleChannelThreadTerminated(TQEVCLIManagerQueueRecord& aRec);
  void UpdatePttForChannel();
  // The command thread's side: its current request id, a record handed to its queue.
  int32_t ChannelThreadRequestId() const;
  void ChannelQueuePush(TQEVCLIManagerQueueRecordPtr aRec);
  // A level sample for the amplitude connection, when one is open.
  void ChannelAmplitude(char aKind, int32_t aLevel);

  // ======== Events to the owner (tuq_qev_cli_mngr_events.cpp) ========
  // Runs aCall in the owner's thread and waits for it.
  void Sync(const std::function<void()>& aCall);
  // Delivers the event when its handler is assigned.
  template <class F, class... A>
  void Deliver(const F& aHandler, A&&... aArgs) {
    if (aHandler) Sync([&] { aHandler(aArgs...); });
  }
  // The line into the log FIFO, then OnInfo (or the FIFO cleared without one).
  void Log(const UnicodeString& aText);
  void DeliverInfo();
  void DeliverBackMessage(std::unique_ptr<TQEVMessage> aMessage);
  // The two events that carry a password hand it over masked.
  void DeliverServerAnswerWrong(TQEVPasswordCycle aCycle, const UnicodeString& aWrongPassword,
                                const UnicodeString& aServerText);
  void DeliverManagerWrongStaticPassword(const UnicodeString& aInvalidPassword);
  void DeliverThreadTerminated();

  // ======== Public interface helpers (tuq_qev_cli_mngr_iface.cpp) ========
  void ApplyRadioMode(bool aValue);
  void PostProtocolRequest(TQEVCLIManagerQueueRecordPtr aRecord);
  void StartPasswordRequest(const TQEVAccount& aAccount, bool aDynamic, const UnicodeString& aServerAddress,
                            int32_t aServerPort);
  // Radio lines under the signaler lock.
  void SignalSet(TQEVIfcSignalType aSignal, bool aOn);
  void SignalDownAll();

  // ======== Connection control (tuq_qev_cli_mngr_conn.cpp) ========
  // Work mode arriving from the owner (only on a change).
  void ApplyWorkMode(bool aValue);
  // Connect in DISCONNECTED or DYN_PASS.
  void DoConnect();
  // Work mode on in DISCONNECTED without a pause: the password to connect
  // chosen by the dynamic-password mode, then DoConnect.
  void ConnectFromWorkMode();
  // Main, backup or forced server into the protocol's connect settings.
  void ChooseServer();
  void StartDynamicPassword();
  // A refused login: answer 0 error, 1 blocked, 2 wrong password, 3 duplicate.
  void OnDisconnectedCycle(int32_t aAnswer, TQEVCLIManagerQueueRecord& aRec);
  void Handle_ProtoInitiated();
  void Handle_NetChanged();
  void Handle_ServerTimedout(uint32_t aSession);
  void Handle_ServerConnectError(TQEVCLIManagerQueueRecord& aRec);
  // An attempt to connect failed (aSession is over): reported, reset, counted, pause.
  void ConnectAttemptFailed(uint32_t aSession, const UnicodeString& aText);
  void Handle_ProtocolError(TQEVCLIManagerQueueRecord& aRec);
  void Handle_ProxyConnectError(TQEVCLIManagerQueueRecord& aRec);
  void Handle_Disconnecting();
  void Handle_Disconnected(uint32_t aSession = 0);
  void Handle_PeerDisconnected(uint32_t aSession);
  // mqc_Disconnect: disconnect, static cycle, reconnect pause.
  void Handle_DisconnectRequest();
  void Handle_CheckerServerOnline(int32_t aServerType);
  void Handle_DynPassGotPassword(TQEVCLIManagerQueueRecord& aRec);
  void Handle_DynPassInvalidStaticPassword(TQEVCLIManagerQueueRecord& aRec);
  void Handle_DynPassManagerError(TQEVCLIManagerQueueRecord& aRec);
  void Handle_DynPassProxyConnectError(TQEVCLIManagerQueueRecord& aRec);
  void _tr_Timeout();
  void _tr_SessionExpired();
  void Disconnect();
  // A protocol session the manager has ended: by its own disconnect, or by
  // handling a report that ended it. Sessions follow one another, so every
  // number up to the last one ended is over. 0 (no session) is never.
  bool IsClosedProtoSession(uint32_t aSession) const;
  void CloseProtoSession(uint32_t aSession);
  void ResetToDisconnected();
  void ChangeServer(const UnicodeString& aAddress, int32_t aPort, const UnicodeString& aNetwork);
  // Timers of connection control checked every pass: the bounds of the
  // system-manager request and of a login.
  void ConnectionTimers();
  // CONNECTING with the server sending nothing but keep-alives for longer
  // than a login can wait: the attempt is cut and failed.
  void LoginDeadline();
  // How long the password service is given before the manager gives up on it.
  TTuqTick32 DynPassDeadlineTicks() const;
  TTuqTick32 LoginDeadlineTicks() const;
  // A reconnect pause of the reconnect interval (or aInterval when above 0).
  void ReconnectPause(int32_t aInterval = 0);
  // One counted failure of the current server.
  void CountReconnectFailure();
  void StartPasswordRound();
  // Reads and clears the mark of an initiated session (false while terminating).
  bool TakeSessionInitiated();
  // The login information changed by aChange and handed back to the link attributes.
  void ChangeLoginInfo(const std::function<void(TQEVLoginInfo&)>& aChange);
  // OnReadDynPass with the login information's copy; the handler's changes are kept.
  void ReadStoredDynPass(const UnicodeString& aServerAddress);
  // The dynamic-password request failed (an error report or the time-out).
  void DynPassFailed(int32_t aExitCode, const UnicodeString& aText, const UnicodeString& aDebug);
  // An own transmission cut by a lost connection: the protocol's request withdrawn.
  void EndOwnTransmissionOnLoss();
  // A session is connecting or connected (the state is neither DISCONNECTED nor DYN_PASS).
  bool SessionRuns() const;

  // ======== Transmit path (tuq_qev_cli_mngr_tx.cpp) ========
  // The capture-level handling after the alive tick and the line re-sends.
  void Handle_CaptMax(int32_t aLevel, int32_t aAudioMode);
  void CheckCos(int32_t aLevel);
  // Whether the carrier is read now (no settling, a mode that detects it).
  bool CarrierReadable();
  // The carrier read at once for the owner's switch or the channel's carrier.
  void CheckOwnerCarrier();
  void SetCarrierSwitch(bool aOn);
  void CarrierWhileAudioLost();
  void EndTransmissionWithoutAudio();
  void EndPlaybackWithoutAudio();
  void SkipBeginOfReceptionSound();
  void StartTxRetry();
  void ResetCarrierDetector();
  void CarrierOnAction();
  void CarrierOffAction();
  void TxRequestAction(bool aForced);
  void Handle_TxRequestFromOwner();
  void Handle_TxStopFromOwner();
  void Handle_TxApproved();
  void Handle_TxRejected();
  void Handle_TxNotApproved();
  void Handle_TxAbortedByServer();
  void Handle_TxDataEnded();
  void EndOwnTransmission();
  // Plays a short sound to the radio side; false when the sound is disabled.
  bool PlayLocalServiceSound(TQEVServiceSound aSound);
  void PumpToProtocol();
  void PumpToMeter();
  void EmuFastCarrier();
  // Timers of the transmit path checked every pass (courtesy delay).
  void TxTimers();
  void SetCarrierDetected(bool aValue);
  // The audio engine back to capture for level and carrier only.
  void RestartBackgroundCapture();
  void StopAudioEngine();
  // CONNECTED again and the protocol's request taken back.
  void WithdrawTxRequest();
  void StartCourtesySound();
  static constexpr int32_t kPumpBatch = 64;
  static constexpr int32_t kBlockSamples = 320;
  using TCapturedBlocks = std::array<TTuqPoolBlock, kPumpBatch>;
  // Up to 64 blocks of the engine's capture FIFO, each owned by its handle.
  int32_t TakeCapturedBlocks(TCapturedBlocks& aBlocks);
  // The capture filter and AGC applied in place; the peak level, or -1 when neither runs.
  int32_t ProcessCapturedBlocks(TCapturedBlocks& aBlocks, int32_t aCount);

  // ======== Receive and play path (tuq_qev_cli_mngr_rx.cpp) ========
  void DrainFlatQueue();
  // False when nothing was there.
  bool ProcessOneFlatCommand();
  void MoveClientLists();
  void StartOfPlay();
  bool MutingDecision() const;
  // A reception or a sound of our own plays to the radio side.
  bool PlaysToRadio() const;
  void PttFollowsPlayback();
  void RaisePtt();
  void DropPtt();
  void RaiseLight();
  void DropLight();
  void StartPlayback(bool aContinuation, bool aPrevPttStatus, bool aMuted);
  void PlayData();
  void EndOfPlay();
  // In RX_WAITS_PLAY_STOP with a speaker waiting: once the engine has taken
  // every block of the one before (what is left of it is in the device), the
  // state returns to RX so that the waiting one starts; true when it did.
  bool HandOverToWaitingSpeaker();
  // No block waits in the audio engine's queue (all of it is in the device).
  bool EngineTookEverything() const;
  void EndOfReception();
  void ChooseRogerFile();
  void Handle_PlayMax(int32_t aLevel, int32_t aAudioMode);
  void EndOfPlayback();
  void FinishSound();
  void tr_PlayStop();
  void ReturnToBackgroundCapture();
  void Handle_RxAborted();
  void ApplyLocalMuteMode(TQEVLocalMuteMode aMode);
  void RestartSquelchSettling();
  void PreparePlaybackFilter();
  // The playback filter and AGC applied in place to one block.
  void ProcessPlaybackBlock(int16_t* aSamples);
  // The engine plays and still holds sound (queued blocks or a buffer not yet empty).
  bool OutputStillPlays() const;

  // ======== Timed and service sounds (tuq_qev_cli_mngr_sounds.cpp) ========
  bool StartServiceSound(TQEVSoundMode aMode, TQEVServiceSound aSound);
  void StartRegisteredFiles(TQEVSoundMode aMode);
  void Handle_ReaderFile();
  void Handle_ReaderServiceSound(TQEVServiceSound aSound);
  void Handle_ReaderData();
  void Handle_ReaderEof();
  void MoveReaderBlocks();
  void StartConnectSound();
  void PlayDisconnectSoundOrBackground(bool aSessionInitiated);
  void HourScheduler();
  void ComputeHourInterval();
  void PlayHourName(const UnicodeString& aName);
  void PlayInformer();
  void Handle_RegisterExternalFile(const UnicodeString& aFileName);
  void Handle_PlayExternalFiles();
  void Handle_Hour(const UnicodeString& aName);
  // "hh_mm"; the minute is "00" in hour debug mode.
  static UnicodeString HourName(int32_t aHour, int32_t aMinute, bool aDebug);
  // The local start of a sound the reader opened: capture stopped, PTT by the
  // muting decision, LIGHT dropped, playback started unless it runs.
  void StartLocalSoundPlayback();
  // The local time of the hour slots in ms since the epoch of TDateTime: the
  // clock minus the correction (and, in radio mode, minus the CTCSS wake time
  // in whole playback blocks).
  int64_t HourSlotNowMs() const;
  // aDir, or aDefault when empty, absolute against the program directory, with a trailing separator.
  UnicodeString SoundDirectory(const UnicodeString& aDir, const char16_t* aDefault) const;

  // ======== DTMF command execution (tuq_qev_cli_mngr_dtmf.cpp) ========
  // Items that cannot be used are left out; each gets a line in aSkipped when given.
  static TQEVCLIDtmfCommands ParseDtmfCommandsText(const UnicodeString& aText, const UnicodeString& aExeDir,
                                                   std::vector<UnicodeString>* aSkipped = nullptr);
  void CollectDtmfChar(char16_t aChar);
  void ExecuteDtmfCommand(const TQEVCLIDtmfCommand& aCommand);
  void RunDeferredDtmfCommand();

  // ======== Fields: construction and ownership ========
  const int32_t f_MngrFlags;
  const UnicodeString f_MConfigFileName;
  // The owner's sections; a section the owner did not give points at a
  // default record of our own.
  std::unique_ptr<TQEVSetupData> f_DefaultSections;
  TQEVConfigLinker f_CL;
  std::shared_ptr<const TCharsetList> e_CharsetsCodeList;
  TQEVOwnerDispatcher& e_Owner;
  UnicodeString f_ExeDir;

  // Owned; the pool and the queues are shared with the threads that use
  // them, so a worker that outlives the manager never touches freed memory.
  std::shared_ptr<TQEVCLIManagerLanes> f_Queue;
  std::shared_ptr<TFifoStringThreadSafeU> f_OnInfo_Fifo;
  std::shared_ptr<TTuqPoolBuffers> f_Pool;
  std::unique_ptr<TQEVSoundReader> f_SoundReader;
  std::shared_ptr<TQEVClientListQueue> f_CLQ;
  std::shared_ptr<TQEVQueueFlat> f_Flat;
  std::unique_ptr<TQEVLinkAttr> f_Attr;
  std::unique_ptr<TQEVConnectionMaker> f_Maker;
  std::shared_ptr<TWaiter2Win> f_Wait;
  std::shared_ptr<TTuqPoolFifo> f_TxAudioBuf;
  std::shared_ptr<TTuqPoolFifo> f_TxCtrlBuf;
  std::shared_ptr<TTuqPoolFifo> f_TxProtoBuf;
  // The protocol holds the recorder: declared first, the recorder outlives it.
  std::unique_ptr<TQEVSoundWriter> f_Writer;
  std::unique_ptr<TQEVProtocol> f_Proto;
  std::unique_ptr<TQEVDynamicPassword> f_DynPass;
  std::unique_ptr<TQEVSignaler> f_Signaler;
  std::recursive_mutex f_SignalerLock;  // guards f_Signaler between the owner and the manager thread
  std::unique_ptr<TQEVCheckMain> f_Checker;
  std::unique_ptr<TQEVConnectSounds> f_ConnectSounds;
  std::unique_ptr<TQEVRogerSounds> f_RogerSounds;
  std::unique_ptr<TQEVCLIListenerSNPS> f_Listener;
  std::unique_ptr<TQEVCLICommandThread> f_ChannelThread;
  std::unique_ptr<TQEVAudioPA> f_Audio;

  // ======== Fields: thread state ========
  std::thread f_Thread;
  std::atomic<bool> f_Started{false};
  std::atomic<bool> f_Terminated{false};
  std::atomic<bool> f_MngrThreadIsStarted{false};
  std::atomic<bool> f_MngrThreadIsStopped{false};
  // Set after OnThreadTerminated returned: the thread touches nothing more.
  std::atomic<bool> f_ThreadEnded{false};
  mutable std::mutex f_TextLock;  // guards the texts below that other threads read
  UnicodeString f_AbortCause;
  UnicodeString f_FatalException;
  bool f_AfterLoopRan = false;  // manager thread only
  // The stop asked again: no radio line is waited for any more.
  std::atomic<bool> f_LinesGiveUp{false};
  std::atomic<bool> f_LinesGivenUp{false};
  mutable std::mutex f_SeamLock;  // guards the two seams
  TTickFunc f_Ticks;
  TClockFunc f_Clock;
  std::atomic<bool> f_HasTicks{false};
  std::atomic<bool> f_HasClock{false};

  // ======== Fields: main loop and states ========
  std::atomic<TQEVManagerState> f_State{MGR_STATE_DISCONNECTED};
  TTuqTick32 f_IterTick = 0;
  std::atomic<uint32_t> f_ClientUptime{0};
  TTuqTick32 f_LastUptimeTick = 0;
  TTuqTick32 f_LastPushPttTick = 0;
  TTuqTick32 f_LastPushLightTick = 0;
  TTuqTick32 f_LastPushStaticTick = 0;
  TTuqTick32 f_LastPushConnectTick = 0;
  bool f_WaitTimedOut = false;
  // The queue gave records since the last wait.
  bool f_QueueTakenThisPass = false;
  int32_t f_EventReports = 1;  // the record being handled: the reports it stands for
  TTuqTick32 f_TxLastTick = 0;
  // When the manager last saw data arrive from the server, and the
  // protocol's count of bytes it saw then.
  TTuqTick32 f_ServerHeardTick = 0;
  uint64_t f_ServerBytesSeen = 0;
  // The same for what is more than keep-alives (the login's bound): when it
  // last climbed, and the highest count seen.
  TTuqTick32 f_ServerProgressTick = 0;
  uint64_t f_ServerProgressSeen = 0;
  bool f_ReconnectPause = false;
  TTuqTick32 f_ReconnectPauseTick = 0;
  int32_t f_Reconnect_WorkPauseInterval = 0;
  // Audio watchdog.
  TTuqTick32 f_Audio_LastAliveTick = 0;
  std::atomic<int32_t> f_AudioDeadTimeout{5};
  std::atomic<int32_t> f_AudioDeadInterval{25};
  std::atomic<TTuqTick32> f_Audio_DeadTimeoutTicks{5000};
  std::atomic<TTuqTick32> f_Audio_DeadIntervalTicks{25000};
  bool f_Audio_DeadInterval_Flag = false;
  // The tick of the previous pass: a longer gap is time the manager itself
  // did not run.
  TTuqTick32 f_PrevPassTick = 0;
  // The watchdog found the engine silent and its devices are not open again
  // (set and cleared by the manager thread, read by the command thread).
  std::atomic<bool> f_AudioLost{false};
  TTuqTick32 f_AudioReopenTick = 0;
  bool f_AudioReopenTried = false;
  // The devices were reopened after an outage, and that is to be said once
  // the playback device answers too.
  bool f_AudioRecoveryUntold = false;
  // Session.
  bool f_Initiated = false;
  int32_t f_SessionMaxTime = 0;  // seconds; 0 = no limit
  int32_t f_SessionTimeCountDown = 0;
  TTuqTick32 f_SessionStartTick = 0;

  // ======== Fields: dispatcher and command channel ========
  int32_t f_Uniq = 0;
  std::atomic<bool> f_LogCommands{false};
  std::atomic<bool> f_LogPtt{false};
  std::atomic<bool> f_LogAudioStreamStartStop{false};
  std::atomic<int32_t> f_ClientsCount{0};

  // ======== Fields: events to the owner ========
  // The values an event hands over are captured in its delivery; these keep
  // what a later event reports again.
  std::atomic<TQEVClientPrivilege> f_Privilege{clpr_USER};
  TQEVClientRec f_sync_OnRxStarted;
  TQEVProtocolStatistic f_OnRxStop_Statistics;
  TQEVProtocolStatistic f_OnTxStop_Statistic;
  bool f_OnBackupModeChanged_BackupMode = false;
  TQEVServiceSound f_LastServiceSoundStarted = csnd_Courtesy;

  // ======== Fields: owner settings handed to the manager thread ========
  std::atomic<TQEVLocalMuteMode> f_LocalMuteMode{flmm_MuteNo};
  std::atomic<bool> f_WorkMode{false};
  std::atomic<bool> f_RadioMode{false};
  std::atomic<bool> f_PasswordRequestedByOwner{false};
  // Audio processing: the owner writes the settings under the lock and bumps
  // the generation; the manager thread takes them at its next pass (and
  // stops the AGC or releases the filter that changed).
  struct TAudioProcSettings {
    TQEVAGCParamsWork CaptAGC, PlayAGC;
    bool CaptHPF_Enabled = false;
    int32_t CaptHPFOrder = 50;
    int32_t CaptHPFFreq = 300;
    float CaptHPFGain = 1.0f;
    bool PlayHPF_Enabled = false;
    int32_t PlayHPFOrder = 50;
    int32_t PlayHPFFreq = 300;
    uint32_t CaptAGCGen = 0, PlayAGCGen = 0, CaptHPFGen = 0, PlayHPFGen = 0;
  };
  mutable std::mutex f_AudioProcLock;  // guards f_AudioProcSettings
  TAudioProcSettings f_AudioProcSettings;
  std::atomic<uint32_t> f_AudioProcGen{0};
  uint32_t f_AudioProcSeenGen = 0;
  TAudioProcSettings f_AudioProcSeen;  // manager thread's copy
  void TakeAudioProcSettings();
  template <class F>
  void ChangeAudioProc(F&& aChange);

  // ======== Fields: connection control ========
  std::atomic<int32_t> f_ReconnectMaxCount{3};
  int32_t f_ReconnectCounter = 0;
  uint32_t f_ClosedProtoSession = 0;  // the last protocol session the manager ended
  uint32_t f_ProtoSessionAsked = 0;   // the number of the last session the manager asked the protocol for
  std::atomic<int32_t> f_Reconnect_Interval{5000};
  bool f_CheckerWaitOK = false;
  bool f_ConnectFlagForDisconnectSound = false;
  std::atomic<TQEVBackupServerMode> f_BackupServerMode{bsm_YES};
  TQEVUseProxyFlag f_MainServerUseProxyFlag = fupf_DEFAULT;
  TQEVUseProxyFlag f_BackupServerUseProxyFlag = fupf_DEFAULT;
  UnicodeString f_ForcedBackupServerAddress;  // under f_TextLock
  std::atomic<int32_t> f_ForcedBackupServerPort{-1};
  UnicodeString f_ForcedBackupServetNetwork;  // under f_TextLock
  std::atomic<TQEVUseProxyFlag> f_ForcedBackupServerUseProxyFlag{fupf_DEFAULT};
  UnicodeString f_ConfigNetworkName;  // under f_TextLock
  std::atomic<TQEVDynamicPasswordMode> f_DynamicPasswordMode{dpm_YES};
  TQEVPasswordCycle f_PasswordCycle = dpc_Static;
  // The answer to each password of this round; 0xFF: not tried.
  std::array<uint8_t, 3> f_Pass_Answers{0xFF, 0xFF, 0xFF};
  UnicodeString f_ManagerAddress;  // under f_TextLock
  std::atomic<int32_t> f_ManagerPort{10025};
  std::atomic<int32_t> f_DynamicPasswordLatency{-1};
  std::atomic<int32_t> f_DynamicPasswordInterval{1000};
  TQEVDynamicPasswordAbortMode f_DynPassAbortMode = dpam_No;
  UnicodeString f_StaticPass_EMail;  // under f_TextLock
  std::atomic<int32_t> f_InvalidStaticPasswordGuardTime{20};
  std::atomic<TTuqTick32> f_InvalidStaticPasswordGuardTicks{20 * 60000};
  UnicodeString f_InvalidStaticPasswordScript;  // under f_TextLock
  UnicodeString f_RxTx_HookScript;              // under f_TextLock
  UnicodeString f_WorkRxTx_HookScript;          // under f_TextLock
  TQEVTxRequestError f_TxRequestError = tre_OK;
  UnicodeString f_FactClientIdU;  // under f_TextLock
  std::unique_ptr<TQEVLoginInfo> f_OnReadDynPass_LoginInfo;
  // Start of the attempt the manager waits for in CONNECTING.
  TTuqTick32 f_ConnectStartTick = 0;
  // Start of the system-manager request; a service that never answers is
  // given up after one connect and one read time-out and a margin.
  TTuqTick32 f_DynPassStartTick = 0;

  // ======== Fields: transmit path ========
  std::atomic<bool> f_CosDisabled{false};
  std::atomic<bool> f_CarrierEmulationMode{false};
  std::atomic<bool> f_CarrierEmulated{false};
  bool f_CarrierSwitchSeen = false;  // manager thread: the switch as last read
  bool f_CarrierPrev = false;
  bool f_CarrierDetected = false;
  std::atomic<bool> f_CarrierDetectedShown{false};  // f_CarrierDetected for the owner
  std::atomic<int32_t> f_CarrierCatchTime{0};
  std::atomic<int32_t> f_CarrierLostTime{0};
  TTuqTick32 f_CarrierCatchTick = 0;
  TTuqTick32 f_CarrierLostTick = 0;
  bool f_CarrierCatchFlag = false;
  bool f_CarrierLostFlag = false;
  TTuqTick32 f_CarrierDroppedTick = 0;
  std::atomic<int32_t> f_SquelchSettlingTicks{1};
  int32_t f_SqlSettlingTime_WorkTicks = 0;
  TTuqTick32 f_SqlSettlingTime_StartTick = 0;
  std::atomic<bool> f_ResetCosDetectorOnTxRejectEnabled{false};
  std::atomic<int32_t> f_ResetCosDetectorOnTxRejectDelay{500};
  bool f_ResetCosDetectorOnTxRejectDelayStarted = false;
  TTuqTick32 f_ResetCosDetectorOnTxRejectDelayTick = 0;
  bool f_TxRequestNotApproved = false;
  std::atomic<TQEVCLIManagerInputMeterMode> f_InputAudioMeterMode{fcmimm_AudioLevel};
  int32_t f_TxControlSoundBlocksCountRemain = 0;
  std::atomic<int32_t> f_CourtesyDelay{0};
  std::atomic<int32_t> f_SkipShortTime{0};
  std::atomic<int32_t> f_SkipShortBlocks{0};
  std::atomic<int32_t> f_TxStartGap{0};   // kept for the owner
  std::atomic<bool> f_DisableAck{false};  // kept for the owner
  // Set by StopAudio in the owner's thread: both AGCs stop working.
  std::atomic<bool> f_AgcStopRequested{false};
  int32_t f_LastLevel = 0;         // the level the next OnCaptMax or OnPlayMax reports
  int32_t f_LastCaptureLevel = 0;  // the last capture level (what a VOX line reads)
  // The feedback sound after an own transmission, waiting for the courtesy delay.
  bool f_CourtesyPending = false;
  TTuqTick32 f_CourtesyStartTick = 0;
  TQEVServiceSound f_CourtesySound = csnd_Courtesy;
  // The protocol reported the end of the sent data while the end-of-transmission
  // sound was still being handed over; it is asked again once that is done.
  bool f_TxDataEndedInTransit = false;

  // ======== Fields: receive and play path ========
  TQEVQueueFlatCmd f_LastQCmd;
  TTuqTick32 f_RxStartTick = 0;
  // Numbers the receptions for the audio engine, which builds each one's lead
  // from its own first message.
  uint32_t f_RxReceptionNo = 0;
  UnicodeString f_Last_ClientIdU;
  std::atomic<bool> f_PttEnabled{true};
  std::atomic<bool> f_PttLineStatus{false};
  std::atomic<bool> f_LightLineStatus{false};
  std::atomic<bool> f_ConnectLineStatus{false};
  // Working audio processing (manager thread); the settings are in f_AudioProcSeen.
  TQEVAGCParamsWork f_Audio_CaptAGC;
  TQEVAGCParamsWork f_Audio_PlayAGC;
  TQEVAGCState f_AGC;
  THPFData f_HPF;
  TQEVCLIHPFWorkingMode f_Audio_HPF_Working = fchwm_None;
  std::atomic<uint32_t> f_CTCSS_WakeTime{0};
  bool f_ReaderEOF = false;
  bool f_Audio_IgnoreEmptyBufferUntilFirstNotEmpty = false;

  // ======== Fields: timed and service sounds ========
  TQEVSoundMode f_Sound_Mode = msm_Normal;
  bool f_Sound_Mode_Ack = false;
  int32_t f_SoundReaderBlocks = 0;
  std::atomic<bool> f_Hour_Enabled{false};
  bool f_Hour_Debug = false;
  UnicodeString f_Hour_Dir;
  std::atomic<int32_t> f_Hour_IntervalMinutes{60};
  std::atomic<int32_t> f_Hour_IntervalSeconds{3600};
  int32_t f_Hour_CurrInterval = -1;
  int32_t f_Hour_GuardTime = 120;
  std::atomic<int32_t> f_Hour_Correction{0};
  TQEVTimeRange f_Hour_TimeRange;
  TDateTime f_Hour_LastFactDateTime = 0;
  // Set by the owner's setters; the manager thread recomputes the index.
  std::atomic<bool> f_Hour_RecomputeRequested{false};
  TQEVInformerWorkParams f_Infrmr;
  TTuqTick32 f_Infrmr_Last = 0;
  TTuqTick32 f_Infrmr_LastSilence = 0;
  int32_t f_Infrmr_LastIdx = -1;
  uint32_t f_Infrmr_LastCRC = 0;
  std::mt19937 f_Infrmr_Random{std::random_device{}()};

  // ======== Fields: DTMF commands ========
  mutable std::mutex f_DtmfLock;  // guards f_DtmfCommands (the owner sets the text)
  TQEVCLIDtmfCommands f_DtmfCommands;
  bool f_Dtmf_Flag = false;
  TTuqTick32 f_Dtmf_Start_Tick = 0;
  AnsiString f_Dtmf_Cmd;
  std::atomic<int32_t> f_DtmfCommandTimeout{15};
  std::atomic<TTuqTick32> f_DtmfCommandTimeoutTicks{15000};
  bool f_DtmfDeffered = false;
  UnicodeString f_DtmfDefferedText;
  TQEVCLIDtmfCommandCode f_DtmfDefferedCmd = fcdc_Reset;
  UnicodeString f_DtmfDefferedServer;
  int32_t f_DtmfDefferedPort = 0;
  UnicodeString f_DtmfDefferedNetwork;
  std::atomic<int32_t> f_DtmfDefferedReconnectInterval{0};
};

}  // namespace qev
