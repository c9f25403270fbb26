// The audio engine's modes, and the Audio section of the configuration,
// which the engine takes as it is (the configuration unit in the engine reads
// and writes it; the gain control and filter settings are the manager's).
#pragma once

#include <cstdint>

#include "lib/tuq_types.h"
#include "net/tuq_qev_cli_types.h"

namespace qev {

enum TQEVAudioMode : int32_t { AMODE_STOP, AMODE_CAPT_BACK, AMODE_CAPT, AMODE_PLAY };

// "STOP", "CAPT_BACK", "CAPT", "PLAY".
const char* AudioModeName(TQEVAudioMode aMode);

struct TQEVAGCParamsCfg {
  int32_t agcpcfg_Enabled = -1;  // -1 not set, 0 off, 1 on
  int32_t agcpcfg_Level = -1;
  float agcpcfg_MaxGain = -1.0f;
  int32_t agcpcfg_Mode = -1;
  int32_t agcpcfg_TimeConst = -1;
  float agcpcfg_Threshhold = 0.0f;

  bool operator==(const TQEVAGCParamsCfg&) const = default;
};

struct TQEVAudioParams {
  int32_t aud_ThreadPriority = -1;
  UnicodeString CaptDeviceName;
  int32_t CaptSampleRate = 44100;
  TQEVAudioConvertQuality CaptQuality = acq_SUPER;
  int32_t aud_CaptFactor = 2;
  float aud_CaptGainK = 1.0f;
  int32_t CaptMaxTime = 0;
  int32_t aud_CaptPreCapturedTime = -1;
  bool CaptAfterApproval = false;
  TQEVAGCParamsCfg CaptAGC;
  bool aud_CaptHpfEnabled = false;
  bool aud_CaptHpfEngine = false;
  int32_t aud_CaptHpfFreq = -1;
  int32_t aud_CaptHpfOrder = -1;
  float aud_CaptHpfGain = 1.0f;
  bool aud_CaptDTMFEnabled = false;
  int32_t CaptDTMFSilenceThreshold = 800;
  int32_t CaptDTMFQualityThreshold = 25;
  int32_t CaptDTMFFactor = 1;
  UnicodeString PlayDeviceName;
  int32_t PlaySampleRate = 44100;
  TQEVAudioConvertQuality PlayQuality = acq_SUPER;
  int32_t aud_PlayFactor = 2;
  float aud_PlayGainK = 1.0f;
  TQEVAGCParamsCfg PlayAGC_c;
  bool aud_PlayHpfEnabled = false;
  bool aud_PlayHpfEngine = false;
  int32_t aud_PlayHpfFreq = -1;
  int32_t aud_PlayHpfOrder = -1;
  int32_t aud_OutDelayConst = 1;
  bool aud_OutDelayLatency = true;
  int32_t aud_PlayBufferLimitTime = -1;
  UnicodeString aud_AudioDeadScript;
  int32_t aud_AudioDeadTimeout = 5;
  int32_t aud_AudioDeadInterval = 25;
  UnicodeString aud_AudioNotFoundScript;
  int32_t aud_AudioNotFoundGuardTime = 5000;
  bool aud_GsmPassMode = false;
  bool aud_ReinitAudioEngine = false;

  bool operator==(const TQEVAudioParams&) const = default;
};
using PQEVAudioParams = TQEVAudioParams*;

}  // namespace qev
