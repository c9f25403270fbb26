// Enumerations of the client engine that the network layer, the audio side
// and both programs also use.
#pragma once

namespace qev {

enum TQEVSoundMode {
  msm_Normal,
  msm_Service,
  msm_RadioBOT,
  msm_RadioEOT,
  msm_Hour,
  msm_HourExt,
  msm_Annon,
  msm_AnnonExt,
  msm_ExtFile,
  msm_Conn,
  msm_ConnExt,
  msm_Transit
};

enum TQEVRadioIfcType { rit_UNKNOWN, rit_COM, rit_VOX, rit_FILE, rit_CTRL };

enum TQEVWireInvertedMode { wim_NORMAL, wim_INVERTED };

enum TQEVServiceSound {
  csnd_Courtesy,
  csnd_CourtesyEmptyNet,
  csnd_RadioEOT,
  csnd_NoConnection,
  csnd_Reject,
  csnd_Connect,
  csnd_Error,
  csnd_RadioBOT,
  csnd_ServerBOT,
  csnd_ServerEOT,
  csnd_Disconnect
};
constexpr int QEVServiceSoundCount = 11;
static_assert(csnd_Disconnect + 1 == QEVServiceSoundCount);

enum TQEVIfcSignalType { ist_PTT, ist_COS, ist_LIGHT, ist_CONNECT, ist_STATIC };

enum TQEVDynamicPasswordMode { dpm_NO, dpm_SOFT, dpm_YES };

enum TQEVAudioConvertQuality { acq_NO, acq_LOW, acq_MEDIUM, acq_HIGH, acq_SUPER };
static_assert(acq_SUPER == 4, "written as a number 0..4 in settings");

enum TQEVCLIInformerMode { infm_Sequence, infm_Random };

enum TQEVClientListShowMode { clsm_NONE, clsm_NUMBER, clsm_FULL, clsm_ID };

enum TQEVBackupServerMode { bsm_YES, bsm_NO, bsm_FORCED };

enum TQEVBackupMode { bm_MAIN, bm_BACKUP, bm_FORCED };

// Which server of an entry a check report is about.
enum TQEVCheckedServerType { fcst_MAIN, fcst_BACKUP };

// The answers of the local command channel (the words and texts are in
// engine/tuq_qev_command_common); the protocol gives some of them itself.
enum TQEVChannelCommandAnswer {
  fsca_OK,
  fsca_NoAnswer,
  fsca_Unknown,
  fsca_NoNetwork,
  fsca_InvalidParameter,
  fsca_NotSupported,
  fsca_NoClientOnline,
  fsca_Fake,
  fsca_Denied,
  fsca_Busy,
  fsca_NotConnectedToServer,
  fsca_AnswerTimeout,
  fsca_NotAdmin,
  fsca_NotOwner,
  fsca_NoListMode,
  fsca_OperationError,
  fsca_NoManager,
  fsca_TooManyManagers,
  fsca_WrongText,
  fsca_WrongEmail,
  fsca_NotRegistered,
  fsca_NoSpeaker,
};
constexpr int QEVChannelCommandAnswerCount = 22;
static_assert(fsca_NoSpeaker + 1 == QEVChannelCommandAnswerCount, "22 answers");

inline constexpr const char16_t* QEV_KEY_LogReopenLog = u"LogReopenLog";
inline constexpr const char* QEV_STOP_COMMAND_LINE = "STOP COMMAND";
inline constexpr const char16_t* QEV_TEXT_ABORTING = u"Aborting ...";

}  // namespace qev
