// The protocol thread: the one TCP link of the client to a QEV server. It
// connects, logs in, reads the server's markers, writes requests and sound,
// and reports everything through its events, its result fields and the flat
// receive queue. Commands reach it through its request queue.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/tuq_faststr.h"
#include "lib/tuq_types.h"
#include "lib/tuq_worker_thread.h"
#include "net/tuq_qev_cli_mngr_queue.h"
#include "net/tuq_qev_cli_proto_types.h"
#include "net/tuq_qev_rx_align.h"
#include "net/tuq_qev_sound_writer_t.h"
#include "net/tuq_qev_tags.h"
#include "net/tuq_qev_types.h"

namespace qev {

class TAnsiUnicodeConverter;
class TGSM49Processor;
class TGsmPassExtractor;
class TQEVCLILoopLocker;
class TQEVConnection;
class TQEVConnectionMaker;
class TQEVClientListEditor;
class TQEVClientListJournal;
class TQEVLinkAttr;
class TQEVManager;
class TQEVMessage;
class TQEVMessageQueue;
class TQEVQueueFlat;
class TQEVSortedAnsiStringList;
class TTuqPoolBuffers;
class TTuqPoolFifo;
struct TQEVLinkAttrSnapshot;
struct TQEVClientLineRead;
class TQEVProtocol;

// A text message handed over in a queue record (mqr_Obj1).
class TQEVQueueMessage : public TQEVQueueObject {
 public:
  explicit TQEVQueueMessage(std::unique_ptr<TQEVMessage> aMessage);
  ~TQEVQueueMessage() override;
  std::unique_ptr<TQEVMessage> Message;
};

// Answers to the command channel go through the manager.
class TQEVProtoChannelAnswers {
 public:
  virtual ~TQEVProtoChannelAnswers() = default;
  virtual void MngrQueue_AnswerToChannelWithCodeOnly(int32_t aCode, TQEVCLICommandThread* aThread,
                                                     int32_t aUniq) = 0;
  virtual void MngrQueue_AnswerToChannelWithText(const RawByteString& aText, TQEVCLICommandThread* aThread,
                                                 int32_t aUniq) = 0;
};

// The login handlers: what a server of a given version expects after the
// login answer.
class TQevProtoCustom {
 public:
  explicit TQevProtoCustom(TQEVProtocol* aProcessor) : e_Processor(aProcessor) {}
  virtual ~TQevProtoCustom() = default;
  virtual void LoginPhase1(bool aUTF8, TAnsiUnicodeConverter& aAuth, TTagScanCtlRecord& Ctrl);
  virtual void LoginPhase2();
  void LoginPhase1Common(bool aUTF8, TAnsiUnicodeConverter& aAuth, TTagScanCtlRecord& Ctrl);
  virtual const char* ClassName() const { return "TQevProtoCustom"; }

  TQEVLinkAttr* e_Attr = nullptr;

 protected:
  TQEVProtocol* e_Processor;
};

class TQevProto2012000 : public TQevProtoCustom {
 public:
  using TQevProtoCustom::TQevProtoCustom;
  void LoginPhase1(bool aUTF8, TAnsiUnicodeConverter& aAuth, TTagScanCtlRecord& Ctrl) override;
  void LoginPhase2() override;
  const char* ClassName() const override { return "TQevProto2012000"; }
};

class TQevProto2010002 : public TQevProtoCustom {
 public:
  using TQevProtoCustom::TQevProtoCustom;
  void LoginPhase1(bool aUTF8, TAnsiUnicodeConverter& aAuth, TTagScanCtlRecord& Ctrl) override;
  void LoginPhase2() override;
  const char* ClassName() const override { return "TQevProto2010002"; }
  RawByteString f_ControlValue;
};

// The answer an older server expects for its six-digit control value: five
// digits. Replaceable, so that a deployment can supply its servers' rule.
using TQEVControlValueAnswer = std::function<RawByteString(const RawByteString& aSixDigits)>;
RawByteString DefaultControlValueAnswer(const RawByteString& aSixDigits);
void SetControlValueAnswer(TQEVControlValueAnswer aRule);

// The handler a server version gets.
std::unique_ptr<TQevProtoCustom> CreateLoginHandler(int32_t aServerVersion, int32_t aClientVersion,
                                                    TQEVProtocol* aProcessor);

// The login line with its password and its packed account replaced by "***".
RawByteString MaskLoginLine(const RawByteString& aLine);
UnicodeString MaskLoginLine(const UnicodeString& aLine);

// What the protocol takes from the configuration when it is made; the
// configuration unit fills it from the Message, Server, Audio and System
// sections and the start-up parameters.
struct TQEVProtocolParams {
  bool AutoReplyLoopLockerEnabled = false;  // an automatic reply is set and loop protection is on
  int32_t LoopDetectionTime = 6;            // seconds, for the loop locker
  int32_t LoopProtectionTime = 60;
  bool Zadrot = false;
  bool RxAlignEnabled = false;
  int32_t RxAlignTime = 0;
  TQEVVisibleStatus VisibleStatus = vs_Available;
  bool GsmPassMode = false;
  UnicodeString ConfigDir;  // the base of a relative no-sound list file
};

// Client cache entries.
struct TQEVCLIClientCacheRec {
  bool ccr_IsSet = false;
  TQEVClientRec ccr_Rec;
};
using TQEVCLIClientsCache = std::vector<TQEVCLIClientCacheRec>;
inline constexpr int32_t QEV_CLIENT_CACHE_SIZE = 32;

// A worker (lib/tuq_worker_thread.h): other threads only queue requests,
// push blocks into the transmit FIFO, wake it and read its results; its state,
// its I/O and all events belong to the protocol's thread.
class TQEVProtocol {
 public:
  using TEvNotify = std::function<void()>;
  using TEvText = std::function<void(const UnicodeString& aText)>;
  using TEvTick = std::function<void(TTuqTick32 aTick)>;
  using TEvProxyConnecting = std::function<void(TQEVProxyType aType, const UnicodeString& aAddress, int32_t aPort)>;
  using TEvProxyConnectError = std::function<void(TQEVProxyType aType, const UnicodeString& aText)>;
  using TEvConnecting = std::function<void(const UnicodeString& aAddress, int32_t aPort)>;
  using TEvProtocolError = std::function<void(int32_t aExitCode, const UnicodeString& aText,
                                              const UnicodeString& aDebug)>;
  using TEvAnswerWrong = std::function<void(const UnicodeString& aWrongPassword, const UnicodeString& aMessage)>;
  using TEvHandshaking = std::function<void(int32_t aClientVersion, const UnicodeString& aLoginLine)>;
  using TEvHandshaked = std::function<void(int32_t aLastClientVersion, int32_t aServerVersion,
                                           const UnicodeString& aAnswer)>;
  using TEvPrivilege = std::function<void(TQEVClientPrivilege aPrivilege)>;
  using TEvMarker = std::function<void(uint8_t aMarker)>;
  using TEvInt = std::function<void(int32_t aValue)>;
  using TEvMessage = std::function<void(std::unique_ptr<TQEVMessage> aMessage)>;
  using TEvCacheSet = std::function<void(int32_t aIndex, const TQEVClientRec& aRec, UnicodeString& aBuilder)>;
  using TEvCacheIndex = std::function<void(int32_t aIndex, const TQEVClientRec& aRec)>;
  using TEvClientRec = std::function<void(const TQEVClientRec& aRec)>;
  using TTickFunc = std::function<TTuqTick32()>;

  // No thread yet; Start() runs it, asleep until the first request. The
  // protocol co-owns the pool, the transmit FIFO and the flat queue; the
  // manager, the maker, the link attributes and the recorder must outlive it.
  TQEVProtocol(TQEVProtoChannelAnswers* aQEVManager, std::shared_ptr<TTuqPoolFifo> aTxPtrs,
               std::shared_ptr<TTuqPoolBuffers> aPool, std::shared_ptr<TQEVQueueFlat> aFlat,
               const TQEVProtocolParams& aParams, TQEVConnectionMaker* aConnMaker,
               const UnicodeString& aNoSoundIdListFileName, TQEVLinkAttr* aAttr, TQEVSoundWriterIntf* aWriter);
  ~TQEVProtocol();
  TQEVProtocol(const TQEVProtocol&) = delete;
  TQEVProtocol& operator=(const TQEVProtocol&) = delete;

  // The worker contract. A stop closes the recorder's file and disconnects;
  // the thread ends once the link is down. ForceAbortThread is its name in
  // the shutdown.
  void Start() { f_Worker.Start(); }
  void RequestStop() { f_Worker.RequestStop(); }
  bool Join(uint32_t aTimeoutMs) { return f_Worker.Join(aTimeoutMs); }
  void ForceAbortThread() { RequestStop(); }

  // ---- requests from other threads ----
  // aSession numbers the session this connect begins (0: the one after the
  // last); the manager numbers its own connects, so it knows a session's
  // number before the protocol has begun it. A numbered connect is never
  // dropped: one that finds the session before it still open ends that
  // session first (see BeginSession).
  void Connect(uint32_t aSession = 0);
  void ProtoQueue_Disconnect();
  void ForceDisconnect();
  void ProtoQueue_TxRequest(bool aResetEncoded);
  void ProtoQueue_TxStop();
  void TxWaitForEndOfTxData();
  void ProtoQueue_ResetTxBuf();
  void TxData() { WakeUp(); }
  void WakeUp();
  void ProtoQueue_RxRequest();
  void ProtoQueue_RxEnable();
  void ProtoQueue_RxDisable();
  void SetVisibleStatus(TQEVVisibleStatus aStatus);
  TQEVVisibleStatus VisibleStatus() const { return f_VisibleStatus.load(); }
  void ProtoQueue_SendUnknownCommand();
  void ProtoQueue_SendEmptyMessage();
  void ProtoQueue_SendMessageFromGUI(std::unique_ptr<TQEVMessage> aMessage);
  void ProtoQueue_GetClientsList(TQEVCLICommandThread* aCommandThread, int32_t aUniq);
  void ProtoQueuePush(TQEVCLIManagerQueueRecordPtr p);
  void ProtoQueue_AdminAdd(const UnicodeString& aClientIdU);
  void ProtoQueue_AdminDelete(const UnicodeString& aClientIdU);
  void ProtoQueue_ClientMute(const UnicodeString& aClientIdU, int32_t aTime);
  void ProtoQueue_ClientUnmute(const UnicodeString& aClientIdU);
  void ProtoQueue_ClientBlock(const UnicodeString& aClientIdU, int32_t aTime);
  void ProtoQueue_ClientUnblock(const UnicodeString& aClientIdU);
  void ProtoQueue_NoticeSet(const UnicodeString& aNewNotice);
  void ProtoQueue_RightsTalkMarkedOnly(bool aEnable);
  void ProtoQueue_RightsConnectMarkedOnly(bool aEnable);
  void ProtoQueue_AccessAddEMail(const UnicodeString& aEMail);
  void ProtoQueue_AccessDeleteEMail(const UnicodeString& aEMail);
  void ProtoQueue_AccessEMailMark(const UnicodeString& aEMailU);
  void ProtoQueue_AccessEMailUnmark(const UnicodeString& aEMailU);
  void ProtoQueue_MoveClient(const UnicodeString& aClientIdUCS2, const UnicodeString& aNetToUCS2, int32_t aTime);

  // Received messages: after OnMessageFromServer, take them until nil; it is
  // raised again only once nil was seen. The queue keeps the newest;
  // TakeDroppedMessages gives the count of those dropped that is to be said
  // now (see TQEVMessageQueue::TakeDroppedToSay).
  std::unique_ptr<TQEVMessage> GetMessage();
  int64_t TakeDroppedMessages();
  // Messages taken so far, and whether any wait.
  uint64_t MessagesTaken();
  bool MessagesWaiting();
  void GetStatistic(TQEVProtocolStatistic& aStat) const;
  void ClearErrors();
  void SetBackupServer(const UnicodeString& aAddress, int32_t aPort);
  // Why the no-sound id list given at construction is not used (empty when
  // it is, or none was given); set before the thread starts, then constant.
  const UnicodeString& NoSoundIdListWarning() const { return f_NoSoundIdListWarning; }
  bool Connected() const { return ProtocolStateLoggedIn(f_State.load()); }
  TQEVProtocolState State() const { return f_State.load(); }
  // The number of the session begun last; read by the events' receivers to tell a past session's reports
  // from the current one's. Any thread.
  uint32_t SessionNumber() const { return f_SessionNumber.load(); }

  // ---- results, read by the manager after the matching event ----
  // The client list published last. Changes are applied as they come and
  // published at most once every kClientsPublishGapMs (a storm of joins and
  // leaves costs one list per gap, not one per change).
  std::shared_ptr<const TQEVClientsArray> ClientsArray() const;
  // What changed between the lists published (any thread).
  const TQEVClientListJournal& ClientListJournal() const { return *f_ClientsJournal; }
  static constexpr TTuqTick32 kClientsPublishGapMs = 100;
  std::shared_ptr<const TQEVNetworksArray> NetworksArray() const;
  std::shared_ptr<const TQEVBlockMuteArray> BlocksArray() const;
  std::shared_ptr<const TQEVBlockMuteArray> MutesArray() const;
  std::shared_ptr<const TQEVAdminsArray> AdminsArray() const;
  std::shared_ptr<const TQEVRightsArray> RightsArray() const;
  std::shared_ptr<const std::vector<int32_t>> ModesArray() const;
  std::shared_ptr<const std::vector<UnicodeString>> NoticesArray() const;
  TQEVClientRec SpeakerInfoRec() const;
  TQEVClientRec MessengerInfoRec() const;

  uint32_t ProtoExtFlagsWork() const { return f_ExtProtoFlagsWork.load(); }
  int32_t ProtoMaxSpeechLimitTime() const { return f_SpeechLimitTime.load(); }
  TQEVClientPrivilege Privilege() const { return f_Privilege.load(); }
  bool ProtoTempMuteBlock() const { return (ProtoExtFlagsWork() & 0x100) != 0; }
  bool ProtoNetChangeInfo() const { return (ProtoExtFlagsWork() & 0x200) != 0; }
  bool ProtoMoveClient() const { return (ProtoExtFlagsWork() & 0x400) != 0; }
  bool ProtoCacheList() const { return (ProtoExtFlagsWork() & 0x800) != 0; }
  int32_t ProtoCacheSize() const;
  UnicodeString FactNetworkName() const;
  UnicodeString VesqaServerInfo() const;
  int32_t FactManagerMode() const { return f_FactManagerMode.load(); }
  int64_t FactServerUptime() const { return f_FactServUptime.load(); }
  UnicodeString FactClientIdU() const;
  UnicodeString NetworkName() const;
  UnicodeString AccessInfo() const;
  UnicodeString ServerIP() const;
  TTuqTick32 TxTicks() const;
  // How many markers the server has sent (from any session): a count that
  // moves tells another thread that the server is heard, on that thread's
  // own clock.
  uint64_t ServerMarkersRead() const { return f_ServerMarkersRead.load(); }
  // How many bytes the server has sent (from any session), within a marker
  // too: a count that moves tells another thread that the server is heard.
  uint64_t ServerBytesRead() const;
  // How many keep-alive markers the server has sent (from any session).
  uint64_t ServerKeepAlivesRead() const { return f_ServerKeepAlivesRead.load(); }
  // The bytes read less those of keep-alive markers: what moves it is the
  // server getting on with its work, within a marker too. A keep-alive byte
  // already read but not yet handled counts for a moment.
  uint64_t ServerProgressRead() const;
  int32_t SilenceStartGap() const { return 0; }
  int32_t ErrorsUnknown() const { return f_Errors_Unknown.load(); }
  int32_t ErrorsBlock() const { return f_Errors_Block.load(); }
  int32_t ErrorsWrong() const { return f_Errors_Wrong.load(); }
  int32_t ErrorsResponse() const { return f_Errors_Response.load(); }
  int32_t ErrorsHandshake() const { return f_Errors_Handshake.load(); }
  int32_t ServerVersion() const { return f_ServerVersion.load(); }
  int32_t LastClientVersion() const { return f_LastClientVersion.load(); }
  bool ModeConnOnlyMarked() const { return f_ModeConnOnlyMarked.load(); }
  bool ModeTalkOnlyMarked() const { return f_ModeTalkOnlyMarked.load(); }
  bool ProtoThreadIsRunning() const { return f_Worker.Running(); }
  bool ProtoThreadIsStopped() const { return f_Worker.Stopped(); }
  const char* HandlerClassName() const;

  // ---- settings (before Connect) ----
  // The server to connect to; while the address is empty the main server of
  // the link attributes' entry is used.
  UnicodeString ServerAddress() const;
  void SetServerAddress(const UnicodeString& aValue);
  int32_t ServerPort() const;
  void SetServerPort(int32_t aValue);
  TQEVUseProxyFlag ServerProxyUseFlag() const;
  void SetServerProxyUseFlag(TQEVUseProxyFlag aValue);
  void SetNetworkNameToConnect(const UnicodeString& aValue);
  void SetProtocolName(const UnicodeString& aValue);
  int32_t ClientVersion() const { return f_ClientVersion.load(); }
  void SetClientVersion(int32_t aValue) { f_ClientVersion = aValue; }
  std::atomic<bool> LogCache{false};  // the manager may switch it at any time
  bool Zadrot() const { return f_Zadrot; }

  // Seams for tests, safe from any thread at any time: the tick source (an
  // empty one restores the system tick), and a read time-out that replaces
  // the connection maker's activity time-out from the next connect on.
  void SetTickSourceForTests(TTickFunc aTicks);
  void SetReadTimeoutForTests(TTuqTick32 aTicks) { f_ReadTimeoutOverride = aTicks; }

  // ---- events (assigned before Start(); run in the protocol thread) ----
  TEvText OnError;
  TEvProxyConnecting OnProxyConnecting;
  TEvNotify OnProxyConnected;
  TEvProxyConnectError OnProxyConnectError;
  TEvConnecting OnConnecting;
  TEvNotify OnConnected;
  TEvText ProtoOnConnectError;
  TEvProtocolError OnProtocolError;
  TEvAnswerWrong OnProtocolAnswerWrong;
  TEvText OnProtocolAnswerBlock;
  TEvText OnProtocolAnswerError;
  TEvText OnProtocolAnswerDupl;
  TEvNotify OnPeerDisconnected;
  TEvNotify OnDisconnecting;
  TEvNotify OnDisconnected;
  TEvHandshaking OnHandshaking;
  TEvHandshaked OnHandshaked;
  TEvNotify OnLoggingIn1;
  TEvPrivilege OnLoggedIn1;
  TEvNotify OnLogin2;
  TEvNotify OnLogged2;
  TEvNotify OnLogin3;
  TEvNotify OnLogged3;
  TEvNotify OnProtocolInitiated;
  TEvNotify OnNetChanged;
  TEvMarker OnUnknownMarker;
  TEvNotify OnClientsArray;
  TEvTick OnBlocksArray, OnMutesArray, OnAdminsArray, OnRightsArray, OnModesArray, OnNoticesArray, OnNetworksArray;
  TEvNotify OnKeepalive;
  TEvNotify OnRxStart, OnRxData, OnRxStop;
  TEvInt OnRxSkipTime;
  TEvNotify OnTxApproved, OnTxRejected, OnTxNotApproved, OnTxAbortedByServer, OnTxDataWritten, OnTxSentFullFrame,
      OnTxDataEnded;
  TEvNotify OnMessageFromServer;
  TEvNotify OnServerTimeout;
  TEvNotify OnBufferPoolUnderflow;
  TEvMessage OnChannelMessageBack;
  TEvCacheSet OnCacheSet;
  TEvCacheIndex OnCacheSpeaker, OnCacheMessenger;
  TEvClientRec OnSpeakerInfo, OnMessengerInfo;
  TEvText OnWarning;

 private:
  friend class TQevProtoCustom;
  friend class TQevProto2010002;
  friend struct TQEVProtocolTestPeer;

  class TArrays;

  // Thread and states (tuq_qev_cli_proto.cpp).
  TTuqTick32 Now() const;
  void LookAtClock();
  void Execute();
  void StopSteps();
  bool StateStep();
  bool WaitByState();
  void LoopLockerHousekeeping();
  void ResetLink();
  bool StepDisconnecting();
  bool DoDisconnect();
  void BeginSession(uint32_t aSession);
  void ProtocolError(const UnicodeString& aText, const UnicodeString& aDebug);
  void ReportConnectError(const UnicodeString& aText);
  bool StepLoggedIn();
  // A marker's data must come at this rate on average once a read time-out
  // has passed since the marker began; a marker trickled slower holds the
  // link no longer than a silent server does.
  static constexpr uint64_t kMarkerLeastBytesPerSecond = 256;
  // Raises the read time-out when the marker's data is behind that rate.
  void CheckMarkerPace();
  void WriteRequest(const RawByteString& aData, bool aCountAsAnswer = true);
  void ReadLine();
  void ReadExact(void* aBuf, int32_t aLen);
  int32_t ReadCountLine(const char* aError);
  // One line of a client list into f_Fast: longer than other lines may be,
  // and one past even that limit is cut, never refused (aRead says which).
  void ReadClientLine(TQEVClientLineRead& aRead);
  // Data that arrived is the server's activity, within a marker too.
  void NoteServerData();
  // Ms since the server was last heard, as of the pass tick.
  TTuqTick32 ServerSilence() const;
  // Says once a connection that a member's texts came shortened, and that
  // a member's id was too long to keep.
  void NoteClientLineRead(const TQEVClientLineRead& aRead);
  // The same for an entry of the ban, mute, administrator and access lists.
  void NoteListLineRead(const TQEVClientLineRead& aRead);
  // Says once a connection that an id too long to keep was dropped.
  void NoteIdDropped(const UnicodeString& aName);
  bool Utf8Texts() const { return (f_ExtProtoFlagsWork.load() & QEV_EXT_UTF8) != 0; }
  TQEVProtoListFormat ListFormat() const {
    return static_cast<TQEVProtoListFormat>(f_ExtProtoFlagsWork.load() & QEV_EXT_LIST_FORMAT_MASK);
  }
  RawByteString EncodeText(const UnicodeString& aText, bool aUtf8);
  // Local text in the account's code page; with the byte-for-character
  // charset a character above U+00FF becomes '?', never its low byte.
  RawByteString CodePageText(const UnicodeString& aText);
  void Warning(const UnicodeString& aText) {
    if (OnWarning) OnWarning(aText);
  }

  // Connect and login (tuq_qev_cli_proto_login.cpp).
  void BindConnectionEvents();
  bool StepConnecting();
  bool StepConnectingInProgress();
  void ConnectStepFailed(const std::exception& e);
  void ConnectFailedWithSocketError();
  void EnterHandshaking();
  void ReportServerLegUp();
  bool WaitCut() const;
  bool StepHandshake();
  void ParseLoginAnswer(const RawByteString& aLine);
  UnicodeString TagTextScanned(const char* aTag, bool aUtf8);
  bool StepLoginPhase1();
  bool StepLoginPhase2();

  // Markers (tuq_qev_cli_proto_markers.cpp).
  void HandleMarker();
  void MarkerKeepAlive();
  void MarkerOwnIndex();
  void MarkerClientsForm0();
  void MarkerClientsCount();
  void MarkerClientsForm3();
  void MarkerClientsChanges();
  // A list of its own in place of the one held, published when due.
  void PublishClients(std::shared_ptr<const TQEVClientsArray> aList);
  // The list as it stands (changes applied, maybe not yet published).
  TQEVClientListEditor& ClientsWork();
  // The list changed: published when due; the editor's leftovers freed.
  void ClientsChanged();
  // Publishes the changed list once the gap since the last has passed (aNow: at once).
  void PublishClientsIfDue(bool aNow = false);
  // How long the thread may wait before a change is due to be published.
  TTuqTick32 ClientsPublishWait() const;
  void MarkerNetworks();
  void MarkerAdminsTagged();
  void MarkerAdminsBinary();
  void MarkerRightsTagged();
  void MarkerRightsBinary();
  void MarkerBlocksMutes(bool aMutes, bool aBinary);
  void MarkerModes();
  void MarkerNotices(bool aUtf8);
  void MarkerMessage(bool aUtf8);
  void MarkerInfo(bool aMessenger);
  void MarkerNetChange();
  void MarkerCacheSet();
  void MarkerCacheIndex(bool aMessenger);
  // Reads a count line, then that many list lines, each parsed into a new entry.
  template <class TArray>
  std::shared_ptr<const TArray> ReadListLines(
      const char* aCountError,
      void (*aParse)(const char*, int32_t, TAnsiUnicodeConverter*, typename TArray::value_type&,
                     TQEVClientLineRead*));
  // Reads a count line ("aWhat" names the list when it is bad), then that
  // many text lines.
  std::vector<UnicodeString> ReadTextLines(const char* aWhat, bool aUtf8);
  // A count line, then that many client lines.
  std::shared_ptr<const TQEVClientsArray> ReadClientLines(
      void (*aParse)(const char*, int32_t, TAnsiUnicodeConverter*, TQEVClientRec&, TQEVClientLineRead*));
  int32_t ReadCacheIndexLine(const char*& aRest, int32_t& aRestLen, TQEVClientLineRead& aRead);
  // The speaker's or messenger's record, for this thread and for the readers.
  void SetInfoRec(bool aMessenger, const TQEVClientRec& aRec);
  // The record numbered for the cache events.
  TQEVClientRec CountedForLog(TQEVClientRec aRec);

  // Requests (tuq_qev_cli_proto_queue.cpp).
  void Queue(TQEVCLIManagerQueueRecordPtr aRec);
  void QueueCode(TQEVCLIManagerQueueCommand aCmd);
  void CheckAdmin(uint32_t aRight) const;
  bool RequestsWaiting() { return !f_HeldRequests.empty() || f_ProtoQueue->Count() > 0; }
  void DispatchRequests();
  void DispatchOne(TQEVCLIManagerQueueRecord& r);
  // Run while a marker's data is awaited (before each wait of its reads
  // and after each of its lines): the owner's requests that only write are
  // served, a disconnect cuts the read, and the own sound due is sent.
  // Returns the longest the read may wait now.
  TTuqTick32 ServeInsideMarker();
  // One batch of the requests inside a marker; true when more wait.
  bool DispatchInsideMarker();
  void SendReceiveRequest();
  void SendVisibleStatus();
  void SendMessage(const TQEVMessage* aMessage);
  RawByteString AdminRequestLine(const TQEVCLIManagerQueueRecord& r);
  void RequestAdmin(TQEVCLIManagerQueueRecord& r);
  void RequestChannel(TQEVCLIManagerQueueRecord& r);
  void AnswerChannel(TQEVCLIManagerQueueRecord& r, int32_t aCode);
  bool LinkUsable();
  RawByteString ChannelClientsListText();

  // Sound (tuq_qev_cli_proto_sound.cpp).
  void TxRequest(bool aReset);
  void TxRefuse();
  void TxPrepare();
  void SendingClock();
  // The wait to the sending clock's next block boundary.
  TTuqTick32 SendingClockWait() const;
  bool TakeTxBlocks();
  void WriteTxSlot(bool aFull);
  void DropTxBuffers();
  // Gives the blocks taken for encoding back to the pool.
  void ReturnEncodeBuffers();
  void ResetStatistic(TTuqTick32 aStart);
  void ReportTxDataEnded();
  void TxStopOwn();
  void TxEndByServer();
  void MarkerSound(bool aShort);
  void RxStart(int32_t aIndex);
  void RxStop();
  // Says the receptions dropped so far, once a second at most.
  void SayRxDropped();
  void DecodePacket(const uint8_t* aGsm, int32_t aBlocks);
  TQEVClientRec SpeakerRecord(int32_t aIndex);
  bool SpeakerListed(const UnicodeString& aId);
  void CloseWriter();
  bool WriterRecordsOwn() const;
  bool WriterRecordsServer() const;

  // Links (not owned).
  TQEVProtoChannelAnswers* e_QEVManager;
  TQEVSoundWriterIntf* e_Writer;
  TQEVLinkAttr* e_Attr;
  TQEVConnectionMaker* e_ConnMaker;
  // Co-owned; the pool first, so that the queues return their blocks to it.
  std::shared_ptr<TTuqPoolBuffers> e_Pool;
  std::shared_ptr<TTuqPoolFifo> e_TxPtrs;
  std::shared_ptr<TQEVQueueFlat> e_Flat;

  // Owned.
  std::unique_ptr<TQEVConnection> f_Comm;
  std::unique_ptr<TQEVCLIManagerQueue> f_ProtoQueue;
  // Requests taken inside a marker that wait for its end (a connect, a
  // disconnect and every one after them, in order); dispatched first.
  std::deque<TQEVCLIManagerQueueRecordPtr> f_HeldRequests;
  std::unique_ptr<TQEVMessageQueue> f_MessageRxQueue;
  std::unique_ptr<TQEVMessageQueue> f_MessageTxQueue;
  std::unique_ptr<TAnsiUnicodeConverter> f_Auth;
  std::unique_ptr<TQEVCLILoopLocker> f_Locker;
  std::unique_ptr<TQEVSortedAnsiStringList> f_NoSoundIdList;
  UnicodeString f_NoSoundIdListWarning;
  std::unique_ptr<TGSM49Processor> f_GSM;    // own sound, encoded
  // Received sound, decoded; a processor keeps one stream's state, so it
  // starts again from rest with each reception.
  std::unique_ptr<TGSM49Processor> f_GSMRx;
  std::unique_ptr<TGsmPassExtractor> f_GsmPassExtractor;
  std::unique_ptr<TQevProtoCustom> f_Handler;
  std::unique_ptr<TArrays> f_Arrays;
  // The list as the changes leave it; created from the published one when
  // first needed.
  std::unique_ptr<TQEVClientListEditor> f_ClientsWork;
  // A count list (marker 0x82) not built yet: its count, else -1.
  int32_t f_ClientsCountPending = -1;
  bool f_ClientsDirty = false;
  bool f_ClientsPublishedOnce = false;
  TTuqTick32 f_ClientsPublishedTick = 0;
  std::shared_ptr<TQEVClientListJournal> f_ClientsJournal;

  std::array<TTagScanDataRecord, 64> f_Tags{};
  TTagScanCtlRecord f_Ctrl{};
  RawByteString f_ScannedLine;  // the bytes f_Tags point into
  FastStringA f_Fast;
  FastStringA f_Fast2;
  UnicodeString BuilderU;

  mutable std::mutex f_InfoLock;  // guards the texts below
  UnicodeString f_ServerAddress;
  int32_t f_ServerPort = 0;
  TQEVUseProxyFlag f_ServerProxyUseFlag = fupf_DEFAULT;
  UnicodeString f_NetworkNameToConnect;
  UnicodeString f_Handler_ProtocolName;
  UnicodeString f_AccessInfo;
  UnicodeString f_FactClientIDFromServerU;
  UnicodeString f_FactNetworkName;
  UnicodeString f_VesqaServerInfo;
  UnicodeString f_ServerIPText;
  RawByteString f_ServerHandshakeResponse;
  RawByteString f_VersionLine;

  std::atomic<int32_t> f_ClientVersion{2014004};
  std::atomic<TQEVVisibleStatus> f_VisibleStatus{vs_Available};
  std::atomic<TQEVProtocolState> f_State{PROTO_STATE_DISCONNECTED};
  std::atomic<uint32_t> f_SessionNumber{0};
  uint8_t f_Marker = 0;
  bool f_InMarker = false;             // a marker and its data are being read
  bool f_ServingInsideMarker = false;  // ServeInsideMarker runs (never nested)
  TPeerWatch f_MarkerWatch;            // the time watched since the marker began
  uint64_t f_MarkerBytes0 = 0;         // bytes received when it began
  std::atomic<bool> f_MarkedToDisconnect{false};
  std::atomic<bool> f_ForcedAbortThread{false};
  bool f_ConnectError = false;

  std::atomic<TTuqTick32> f_LastLoopTick{0};  // read by TxTicks from other threads
  TTuqTick32 f_Last_ServerActivity = 0;
  std::atomic<uint64_t> f_ServerMarkersRead{0};
  std::atomic<uint64_t> f_ServerKeepAlivesRead{0};
  uint64_t f_ServerBytesSeen = 0;
  bool f_ShortenedMemberSaid = false;
  bool f_ShortenedListSaid = false;
  bool f_DroppedIdSaid = false;
  TTuqTick32 f_Last_P_Answer = 0;
  TTuqTick32 f_Last_TxRequest = 0;
  TTuqTick32 f_LastTxTick = 0;
  TTuqTick32 f_LastLockerCheckTick = 0;
  std::atomic<TTuqTick32> f_TxApprovedTick{0};
  std::atomic<TTuqTick32> f_ReadTimeoutOverride{0};
  mutable std::mutex f_TickLock;  // guards f_Ticks
  TTickFunc f_Ticks;
  std::atomic<bool> f_HasTicks{false};

  std::atomic<int32_t> f_LastClientVersion{0};
  std::atomic<int32_t> f_ServerVersion{0};
  std::atomic<uint32_t> f_ExtProtoFlagsWork{0};
  std::atomic<int32_t> f_SpeechLimitTime{0};
  std::atomic<TQEVClientPrivilege> f_Privilege{clpr_USER};
  std::atomic<int32_t> f_FactManagerMode{-1};
  std::atomic<int64_t> f_FactServUptime{-1};

  TQEVCLIClientsCache f_Cache;
  int32_t f_CacheLastSpeakerIdx = -1;
  int32_t f_CacheLastMessengerIdx = -1;
  uint32_t f_CacheLogCounter = 0;
  TQEVClientRec f_SpeakerInfoRec;
  TQEVClientRec f_MessengerInfoRec;
  bool f_SpeakerInfoIsSet = false;
  bool f_MessengerInfoIsSet = false;
  std::atomic<bool> f_ModeConnOnlyMarked{false};
  std::atomic<bool> f_ModeTalkOnlyMarked{false};
  bool f_MovingFromNetToNet = false;

  std::atomic<int32_t> f_Errors_Unknown{0}, f_Errors_Block{0}, f_Errors_Wrong{0}, f_Errors_Response{0},
      f_Errors_Handshake{0};

  // Receive and transmit.
  UnicodeString f_RxActiveClientIdU;
  bool f_RxActiveBlackListed = false;
  // The current reception did not fit into the receive queue: its sound and
  // its end are not queued either.
  bool f_RxNotQueued = false;
  // Receptions dropped (refused whole or stale), said with their count by
  // SayRxDropped at most once a second.
  int64_t f_RxDroppedUnsaid = 0;
  TTuqTick32 f_RxDroppedSaidAt = 0;
  std::atomic<bool> f_RxEffEnabled{false};
  bool f_RxAlignEnabled = false;
  int32_t f_RxAlignTime = 0;
  TTuqTick32 f_CurFrameTick = 0;
  int64_t f_CurFrameArrivalNs = 0;  // when the packet being decoded was read (steady clock)
  TQEVRxAlignState f_RxAlign;  // the sound time and the blocks to skip
  std::array<uint8_t, 327> f_GSMDataRx{};
  std::array<uint8_t, 330> f_GSMDataTx{};
  std::vector<void*> f_EncBufs;
  int32_t f_EncBlocksToEncode = 0;
  int32_t f_EncBlocksEncoded = 0;
  int32_t f_EncodedGSMFrames = 0;
  bool f_WaitTxFirstFrameLock = false;
  std::atomic<TQEVProtoTxWaitEndStatus> f_TxWaitsEndStatus{ptwes_NONE};
  std::atomic<TTuqTick32> f_StatStartTick{0}, f_StatEndTick{0};
  std::atomic<uint32_t> f_StatBlocks{0}, f_Stat_Loops{0}, f_Stat_Waits{0};
  bool f_GsmPassMode = false;

  // Configuration copies.
  bool f_AutoReplyLoopLockerEnabled = false;
  bool f_Zadrot = false;

  TTuqWorkerThread f_Worker;  // last: joined before the rest goes
};

}  // namespace qev
