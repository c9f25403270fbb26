// The client's configuration: the record of every section, its defaults, and
// the readers and writers of each section of the UTF-8 ini file. The
// sections a lower layer takes whole are declared in that layer (Internet in
// net/tuq_qev_conn_mk.h, Audio in audio/tuq_qev_paudio_t.h, Sounds in
// audio/tuq_qev_sound_reader.h); for the other workers below the engine this
// unit fills the small records of values they take.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "audio/tuq_qev_agc.h"
#include "audio/tuq_qev_audio_norm.h"
#include "audio/tuq_qev_paudio_t.h"
#include "audio/tuq_qev_sound_reader.h"
#include "engine/tuq_qev_command_common.h"
#include "lib/tuq_types.h"
#include "net/tuq_qev_cli_types.h"
#include "net/tuq_qev_conn_mk.h"
#include "net/tuq_qev_sound_writer_t.h"
#include "net/tuq_qev_types.h"

namespace qev {

class TIniFileUTF8;
class TCharsetList;
struct TQEVProtocolParams;
struct TQEVSoundWriterParams;

// Section names.
extern const char16_t* const cfgsec_Auth;
extern const char16_t* const cfgsec_Audio;
extern const char16_t* const cfgsec_Internet;
extern const char16_t* const cfgsec_Manager;
extern const char16_t* const cfgsec_Server;
extern const char16_t* const cfgsec_Radio;
extern const char16_t* const cfgsec_Message;
extern const char16_t* const cfgsec_System;
extern const char16_t* const cfgsec_Hours;
extern const char16_t* const cfgsec_Informer;
extern const char16_t* const cfgsec_Recorder;
extern const char16_t* const cfgsec_Sounds;
extern const char16_t* const cfgsec_Command;

// Reader flags: skip the check of a charset name.
constexpr uint32_t SETUP_SKIP_AUTH_CHARSET = 1;
constexpr uint32_t SETUP_SKIP_SYSTEM_CHARSET = 2;
constexpr uint32_t SETUP_SKIP_PROXY_CHARSET = 4;

// One line per setting that a reader had to replace.
using TSetupWarningsArray = std::vector<UnicodeString>;

// The default system-manager host.
extern const char16_t* const QEVDefaultManagerAddress;
constexpr int32_t QEVDefaultManagerPort = 10025;

struct TSection_Manager {
  UnicodeString mng_ManagerAddress = QEVDefaultManagerAddress;
  int32_t mng_ManagerPort = QEVDefaultManagerPort;
  TQEVDynamicPasswordMode DynPassMode = dpm_YES;
  uint32_t DynPassInterval = 1000;
  int32_t DynPassLatency = -1;

  bool operator==(const TSection_Manager&) const = default;
};

struct TQEVServerParametersConn {
  uint32_t ReconnectCount = 3;
  uint32_t ReconnectInterval = 5000;
  int32_t PretendAsVersion = 2014004;
  TQEVVisibleStatus VisibleStatus = vs_Available;
  TQEVBackupServerMode BackupServerMode = bsm_YES;
  TQEVUseProxyFlag MainServerUseProxyFlag = fupf_DEFAULT;
  TQEVUseProxyFlag BackupServerUseProxyFlag = fupf_DEFAULT;
  UnicodeString ForcedBackupServerAddress;
  UnicodeString ForcedBackupServerNetwork;
  int32_t ForcedBackupServerPort = -1;
  TQEVUseProxyFlag ForcedBackupServerProxyUseFlag = fupf_DEFAULT;
  TQEVProtoListFormat ser_ProtoListFormat = fplf_DIFF;
  bool ser_ProtoSoundAck = true;
  bool ser_ProtoUnicode = true;
  bool ser_ProtoShortFrames = false;
  bool ser_ProtoMessagesFromServer = true;
  bool ser_ProtoSpeakerInfo = false;
  bool ser_ProtoTempMuteBlock = false;
  bool ser_ProtoNetChangeInfo = false;
  bool ser_ProtoMoveClient = false;
  int32_t ser_CheckServerInterval = -1;
  UnicodeString ser_InvalidStaticPasswordScript;
  int32_t ser_InvalidStaticPasswordGuardTime = 20;
  bool ser_Zadrot = false;
  int32_t ser_SessionMaxTime = 0;

  bool operator==(const TQEVServerParametersConn&) const = default;
};

struct TQEVServerParametersWork {
  UnicodeString spw_ServerAddress;
  UnicodeString spw_ServerNetwork;
  UnicodeString spw_RxTxHookScript;
  int32_t spw_ServerPort = -1;
  int32_t TxStartGap = 0;
  bool RxAlignEnabled = false;
  int32_t RxAlignTime = 600;
  bool spw_ConnectOnStart = true;

  bool operator==(const TQEVServerParametersWork&) const = default;
};

struct TQEVServerParameters {
  TQEVServerParametersConn Conn;
  TQEVServerParametersWork Work;

  bool operator==(const TQEVServerParameters&) const = default;
};

// ---- audio and radio

struct TQEVCfgSection_Radio {
  UnicodeString PTTCfg, COSCfg, rad_LightCfg, rad_ConnectCfg, rad_StaticCfg;
  uint32_t rad_CTCSSWakeTime = 0;
  uint32_t rad_CarrierCatchTime = 0;
  uint32_t rad_CarrierLostTime = 0;
  int32_t rad_ResetCosDetectorOnTxRejectDelay = 500;
  int32_t rad_CourtesyDelay = -1;
  int32_t rad_SquelchSettlingTime = 1;
  bool rad_PTTEnabled = true;
  bool rad_CosEnabled = true;
  bool rad_ResetCosDetectorOnTxRejectEnabled = false;
  UnicodeString rad_DtmfCommands;
  int32_t rad_DtmfCommandTimeout = 15;
  int32_t rad_DtmfCommandReconnectInterval = 2000;
  int32_t rad_SkipShortTime = 0;
  UnicodeString rad_IdNoSoundListFileName;

  bool operator==(const TQEVCfgSection_Radio&) const = default;
};

// Normalisers the engine applies when it uses the audio settings (the thread
// priority, factor, play limit and DTMF ones are shared with the audio engine).
int32_t NormalizeAgcLevel(int32_t v);
float NormalizeAgcMaxGain(float v);
int32_t NormalizeAgcMode(int32_t v);
int32_t NormalizeAgcTimeConst(int32_t v);
float NormalizeAgcThreshold(float v);
int32_t NormalizeHpfOrder(int32_t v);
int32_t NormalizeHpfFreq(int32_t v);
float NormalizeHpfGain(float v);

// The engine's form of the AGC settings: every value normalised.
struct TQEVAGCParamsWork {
  bool agcpw_Working = false;
  bool agcpw_Enabled = false;
  TQEVAGCParams agcpw_AGCParams;
};
TQEVAGCParamsWork AgcWorkParamsFromCfg(const TQEVAGCParamsCfg& Cfg, bool EngineAllowsAgc);

// ---- system, message, sounds, hours, informer, recorder

struct TQEVSystemParameters {
  UnicodeString StartDir, ExeDir, ConfigDir, sys_TempDir, SystemCharsetName, sys_WriteDir, LogFile, PidFile;
  UnicodeString sys_DynamicPasswordFileName = u"dynpass1.dat";
  UnicodeString sys_BackupServersFileName = u"backupserver1.dat";
  bool LogKeepAlive = false;
  bool sys_LogSilentBlocks = false;
  bool sys_LogSkippedBlocks = false;
  bool LogRxWaitsPlayStop = false;
  bool LogGotEmptyBuffer = false;
  bool sys_LogServiceSound = true;
  bool LogExternalSound = true;
  TQEVClientListShowMode sys_LogClientListMode = clsm_NUMBER;
  char16_t sys_LogClientListDelimiter = u';';
  bool LogCarrier = true;
  bool LogTiming = false;
  bool LogRx = true;
  char16_t LogRxDelimiter = u';';
  bool LogRxLong = true;
  bool LogTx = true;
  bool LogRxSkipTime = false;
  bool LogTxSentFullFrame = false;
  bool LogTxStartedWaitDataEnded = false;
  bool LogTxDataEnded = false;
  bool LogBackupServerMode = true;
  bool LogCheckMainServer = true;
  bool sys_LogRecorder = true;
  bool LogDtmfTones = true;
  bool LogDtmfCommands = true;
  bool LogAudioErrors = true;
  bool AudioFilesConvert = true;
  bool sys_LogPtt = false;
  bool LogReaderSound = false;
  bool LogPlayedSound = false;
  bool sys_LogExec = true;
  bool sys_LogReopenLog = true;
  TQEVReopenLogSignal sys_ReopenLogSignal = rls_SIGUSR1;
  UnicodeString sys_GuardTimeFileName = u"guardtime.dat";
  bool sys_LogCache = false;
  bool sys_LogListener = true;
  bool sys_LogChannelCommands = false;
  bool sys_LogReconnectPause = true;
  bool sys_LogReinitAudioEngine = false;
  bool sys_LogAudioStreamStartStop = false;

  bool operator==(const TQEVSystemParameters&) const = default;
};

struct TSection_Message {
  UnicodeString msg_AutoReply;
  UnicodeString msg_HookScript;
  bool msg_LoopProtection = true;
  bool msg_LoopProtectionTime_OnlySeconds = false;
  int32_t msg_LoopProtectionTime = 60;
  int32_t msg_LoopDetectionTime = 6;
  int32_t msg_LoopDetectionCount = 3;

  bool operator==(const TSection_Message&) const = default;
};

// Times of day as hour x 100 + minute.
struct TQEVTimeRange {
  bool rng_Enabled = false;
  int32_t rng_Min = 0;
  int32_t rng_Max = 0;

  bool operator==(const TQEVTimeRange&) const = default;
};

struct TQEVHoursParameters {
  UnicodeString HoursDir, hrs_IntervalStr = u"60", hrs_ExtScript, ExtHoursDir, ExtTempDir;
  int32_t Correction = 0;
  // -1 not set (key missing or unreadable: left as it is in the file), -2 present but empty.
  int32_t GuardTime = -1;
  int32_t ExtKeepEnabled = -1;
  int32_t ExtKeepTime = -1;
  bool Debug = false;
  bool ExtEnabled = false;
  bool hrs_Enabled = false;
  TQEVTimeRange hrs_TimeRange;

  bool operator==(const TQEVHoursParameters&) const = default;
};

struct TQEVInformerCfgParams {
  int32_t InformerEnabled = -1;
  int32_t InformerInterval = -1;
  UnicodeString Directory = u"informer";
  TQEVCLIInformerMode inf_Mode = infm_Sequence;
  int32_t SilenceEnabled = -1;
  int32_t SilenceInterval = -1;
  int32_t SilenceTime = -1;
  int32_t ExtEnabled = -1;
  UnicodeString ExtScript, ExtDir = u"informer", ExtTempDir;
  TQEVTimeRange inf_TimeRange;

  bool operator==(const TQEVInformerCfgParams&) const = default;
};

struct TQEVInformerWorkParams {
  bool winf_Enabled = false;
  uint32_t winf_IntervalTicks = 900000;
  UnicodeString winf_Directory;
  TQEVCLIInformerMode winf_Mode = infm_Sequence;
  bool SilenceEnabled = false;
  uint32_t SilenceIntervalTicks = 300000;
  uint32_t SilenceTime = 2000;
  bool ExtEnabled = false;
  UnicodeString ExtScript, ExtDir, ExtTempDir;
  TQEVTimeRange winf_TimeRange;
};

struct TQEVWriterCfgParams {
  bool wrc_Enabled = false;
  UnicodeString wrc_Directory = u"recorder";
  TQEVRecorderDirection wrc_Direction = frd_BOTH;
  TQEVWriterFileNameFormat wrc_FileNameFormat = fwff_LONG;
  TQEVWriterSubdirMode wrc_SubdirMode = fwsm_YYYY_MM_DD;
  UnicodeString wrc_RecorderScript;
  int32_t wrc_MaxRecordTime = 3600;

  bool operator==(const TQEVWriterCfgParams&) const = default;
};

// Whether received sound may key the local transmitter.
enum TQEVLocalMuteMode { flmm_MuteNo, flmm_MuteServer, flmm_MuteAll };
static_assert(flmm_MuteAll == 2, "stored as a number 0..2 in the start-up parameters");

struct TQEVStartupParameters {
  TQEVVisibleStatus fsp_VisibleStatus = vs_Available;
  TQEVLocalMuteMode fsp_LocalMuteMode = flmm_MuteNo;
};
using PQEVStartupParameters = TQEVStartupParameters*;

struct TQEVSetupData {
  TQEVAccount Auth;
  TQEVAudioParams Audio;
  TQEVCfgSection_Radio Radio;
  TQEVInternetParameters Internet;
  TSection_Manager Manager;
  TQEVServerParameters Server;
  TSection_Message Msg;
  TQEVSystemParameters System;
  TQEVSoundParameters Sounds;
  TQEVHoursParameters Hours;
  TQEVInformerCfgParams Informer;
  TQEVWriterCfgParams stp_Recorder;
  TQEVCommandChannelParams stp_Channel;

  bool operator==(const TQEVSetupData&) const = default;
};

// What the owner hands the engine: pointers into its configuration record.
struct TQEVConfigLinker {
  TQEVAudioParams* Audio = nullptr;
  TQEVInternetParameters* Inet = nullptr;
  TQEVServerParameters* Server = nullptr;
  TQEVSystemParameters* System = nullptr;
  TQEVSoundParameters* Sounds = nullptr;
  TQEVHoursParameters* Hours = nullptr;
  TQEVInformerCfgParams* Informer = nullptr;
  TSection_Message* cln_Message = nullptr;
  TQEVWriterCfgParams* cln_Recorder = nullptr;
  TQEVCommandChannelParams* cln_Channel = nullptr;
  TSection_Manager* Manager = nullptr;
  PQEVStartupParameters Startup = nullptr;
};

// A linker pointing into Setup (and to Startup, which the caller keeps).
TQEVConfigLinker MakeConfigLinker(TQEVSetupData& Setup, TQEVStartupParameters* Startup);

// Sets every section to its defaults, with the account's charset set to the
// system's ANSI charset and its client type to DefaultClientType.
void InitSetupData(TQEVSetupData& Setup, TQEVClientType DefaultClientType = clt_PC);

// ---- readers and writers

// A text value as the writers put it into a file: without the control
// characters (TAB excepted) that the format cannot hold. Read back, it is
// this text trimmed of white space.
UnicodeString IniValueText(const UnicodeString& Value);

void ReadAccountSection(TIniFileUTF8& Ini, const UnicodeString& Section, TQEVAccount& Acc, uint32_t Flags,
                        const TCharsetList* Charsets, TSetupWarningsArray& Warnings,
                        TQEVClientType DefaultClientType);
void WriteAccountSection(TIniFileUTF8& Ini, const UnicodeString& Section, const TQEVAccount& Acc);
void ReadSetupAuth(TIniFileUTF8& Ini, TQEVAccount& Acc, uint32_t Flags, const TCharsetList* Charsets,
                   TSetupWarningsArray& Warnings, TQEVClientType DefaultClientType);
void WriteSetupAuth(TIniFileUTF8& Ini, const TQEVAccount& Acc);

void ReadSetupInternet(TIniFileUTF8& Ini, TQEVInternetParameters& P, uint32_t Flags,
                       const TCharsetList* Charsets, TSetupWarningsArray& Warnings);
void WriteSetupInternet(TIniFileUTF8& Ini, const TQEVInternetParameters& P);
void ReadSetupManager(TIniFileUTF8& Ini, TSection_Manager& P);
void WriteSetupManager(TIniFileUTF8& Ini, const TSection_Manager& P);
// Reads the connection part; the work part too when ReadWorkPart is set (the
// windowed program takes those from its server list).
void ReadSetupServer(TIniFileUTF8& Ini, TQEVServerParameters& P, bool ReadWorkPart = true);
void WriteSetupServer(TIniFileUTF8& Ini, const TQEVServerParameters& P);
TQEVVisibleStatus StrToVisibleStatus(const UnicodeString& Text);

void ReadSetupAudio(TIniFileUTF8& Ini, TQEVAudioParams& P);
void WriteSetupAudio(TIniFileUTF8& Ini, const TQEVAudioParams& P);
void ReadSetupRadio(TIniFileUTF8& Ini, TQEVCfgSection_Radio& P);
void WriteSetupRadio(TIniFileUTF8& Ini, const TQEVCfgSection_Radio& P);
void CopyCfgSectionRadio(const TQEVCfgSection_Radio& Src, TQEVCfgSection_Radio& Dst);

QEV_DECLARE_EXCEPTION(ESetupException, Exception);

// Raises the charset check's error for an unknown System charset unless the
// check is skipped.
void ReadSetupSystem(TIniFileUTF8& Ini, TQEVSystemParameters& P, const UnicodeString& StartDir,
                     const UnicodeString& ExeDir, const UnicodeString& ConfigDir, uint32_t Flags,
                     const TCharsetList* Charsets);
void WriteSetupSystem(TIniFileUTF8& Ini, const TQEVSystemParameters& P);
void ReadSetupMessage(TIniFileUTF8& Ini, TSection_Message& P);
void WriteSetupMessage(TIniFileUTF8& Ini, const TSection_Message& P);
void ReadSetupSounds(TIniFileUTF8& Ini, TQEVSoundParameters& P);
void WriteSetupSounds(TIniFileUTF8& Ini, const TQEVSoundParameters& P);
void ReadSetupHours(TIniFileUTF8& Ini, TQEVHoursParameters& P);
void WriteSetupHours(TIniFileUTF8& Ini, const TQEVHoursParameters& P);
void InitInformerCfgParams(TQEVInformerCfgParams& P);
void ReadSetupInformer(TIniFileUTF8& Ini, TQEVInformerCfgParams& P);
void WriteSetupInformer(TIniFileUTF8& Ini, const TQEVInformerCfgParams& P);
TQEVInformerWorkParams InformerWorkParamsFromCfg(const TQEVInformerCfgParams& P);
void InitWriterCfgParams(TQEVWriterCfgParams& P);
void ReadSetupRecorder(TIniFileUTF8& Ini, TQEVWriterCfgParams& P);
void WriteSetupRecorder(TIniFileUTF8& Ini, const TQEVWriterCfgParams& P);

// The informer's "keep the file's text" marker for its script and directories.
extern const char16_t* const QEVInformerDefaultMarker;

void ReadTimeRange(const UnicodeString& Text, TQEVTimeRange& Range);
bool ParseTimeRange(const UnicodeString& Text, TQEVTimeRange& Range);
void WriteTimeRange(TIniFileUTF8& Ini, const UnicodeString& Section, const UnicodeString& Key,
                    const TQEVTimeRange& Range);
UnicodeString TimeRangeToText(const TQEVTimeRange& Range);
void CopyTimeRange(const TQEVTimeRange& Src, TQEVTimeRange& Dst);
bool TimeInRange(int Hour, int Minute, const TQEVTimeRange& Range);

// ---- the values the workers below the engine take

// Null sections leave the record's defaults.
TQEVProtocolParams ProtocolParamsFromCfg(const TQEVConfigLinker& Cfg);
TQEVSoundWriterParams SoundWriterParamsFromCfg(const TQEVWriterCfgParams& Recorder, const TQEVSystemParameters& System);
TQEVSoundReaderSystem SoundReaderSystemFromCfg(const TQEVSystemParameters& System);
// The main-server checker's interval: the Server section's, 0 without one.
int32_t CheckServerIntervalFromCfg(const TQEVConfigLinker& Cfg);

UnicodeString ResolveWriteDir(const TQEVSystemParameters& P);
UnicodeString ResolveTempDir(const TQEVSystemParameters& P);
UnicodeString ResolveWriteDirFile(const TQEVSystemParameters& P, const UnicodeString& Name);

}  // namespace qev
