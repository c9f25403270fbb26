// Timed and service sounds: service sounds, the hour announcement, the
// informer and external files, and the reader's blocks moved to the audio
// engine or to the server. Runs in the manager thread.
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "lib/tuq_pool_buffers.h"
#include "audio/tuq_qev_paudio.h"
#include "audio/tuq_qev_sound_reader.h"
#include "audio/tuq_qev_sound_tables.h"
#include "engine/tuq_qev_cli_mngr.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_crc32.h"
#include "lib/tuq_fileutils.h"
#include "lib/tuq_strutils.h"
#include "net/tuq_qev_cli_proto.h"

namespace qev {

namespace {

constexpr int32_t kMoveBatch = 64;
constexpr int64_t kMsPerDay = 86400000;
// An hour slot is announced only when the client sees it this soon after its start.
constexpr int64_t kHourSlotWindowMs = 200;
// One sound block.
constexpr int32_t kBlockMs = 40;

int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

UnicodeString TQEVManager::HourName(int32_t aHour, int32_t aMinute, bool aDebug) {
  return IntToFixedDigitsStr(aHour, 2) + u"_" + IntToFixedDigitsStr(aDebug ? 0 : aMinute, 2);
}

UnicodeString TQEVManager::SoundDirectory(const UnicodeString& aDir, const char16_t* aDefault) const {
  const UnicodeString dir = TrimWhiteSpace(aDir);
  return PathAddBackslash(ExpandProgramPath(dir.empty() ? UnicodeString(aDefault) : dir));
}

// ---- service sounds and files

// A service sound started in the reader in the given mode; false when disabled.
bool TQEVManager::StartServiceSound(TQEVSoundMode aMode, TQEVServiceSound aSound) {
  f_ReaderEOF = false;
  f_SoundReaderBlocks = 0;
  f_Sound_Mode_Ack = false;
  if (f_SoundReader->SoundDisabled(aSound)) return false;
  const TQEVSoundMode previous = f_Sound_Mode;
  f_Sound_Mode = aMode;
  try {
    f_SoundReader->ReaderStop();
    if (f_Audio) {
      f_Audio->ClearBuf();
      f_Audio->SetPlayBufferLimitTime(0);
    }
    f_Audio_IgnoreEmptyBufferUntilFirstNotEmpty = true;
    f_SoundReader->ReaderStartServiceSound(aSound, false);
  } catch (...) {
    f_Sound_Mode = previous;
    throw;
  }
  return true;
}

// The registered files started in the given mode when not busy.
void TQEVManager::StartRegisteredFiles(TQEVSoundMode aMode) {
  if (StateFlags() & MGR_SF_BUSY) return;
  if (f_SoundReader->ExtFilesCount() <= 0) return;
  f_ReaderEOF = false;
  f_Sound_Mode = aMode;
  f_Sound_Mode_Ack = false;
  f_SoundReader->StartReadFiles();
}

void TQEVManager::StartLocalSoundPlayback() {
  const bool prevPtt = f_PttLineStatus;
  if (f_Audio && f_Audio->IsCaptOrCaptBack()) {
    PreparePlaybackFilter();
    int32_t t = 0;
    f_Audio->CaptStop(t);
  }
  const bool muted = MutingDecision();
  // A device that does not answer plays nothing: the radio is not keyed for
  // it until it does.
  if (muted || AudioCannotPlay())
    DropPtt();
  else
    RaisePtt();
  DropLight();
  if (f_Audio && !f_Audio->IsPlay()) {
    f_Audio->ClearBuf();
    const int32_t silence = (f_RadioMode && !prevPtt) ? static_cast<int32_t>(f_CTCSS_WakeTime.load()) : 0;
    int32_t t = 0;
    f_Audio->PlayStart(silence, 0, muted, t);
  }
  PttFollowsPlayback();
}

// The reader opened a file: local playback prepared, OnExternalSoundStart.
void TQEVManager::Handle_ReaderFile() {
  if (!f_Sound_Mode_Ack) {
    f_Sound_Mode_Ack = true;
    f_Audio_CaptAGC.agcpw_Working = false;
    f_Audio_PlayAGC.agcpw_Working = false;
    if (f_Sound_Mode != msm_Transit) StartLocalSoundPlayback();
  }
  Deliver(OnExternalSoundStart);
  MoveReaderBlocks();
}

// The reader opened a service sound: to the server or to local playback.
void TQEVManager::Handle_ReaderServiceSound(TQEVServiceSound aSound) {
  f_LastServiceSoundStarted = aSound;
  if (aSound == csnd_ServerBOT || aSound == csnd_ServerEOT) {
    f_Sound_Mode_Ack = false;
    Deliver(OnServiceSoundStarted, aSound);
    MoveReaderBlocks();
    return;
  }
  f_Sound_Mode_Ack = true;
  StartLocalSoundPlayback();
  Deliver(OnServiceSoundStarted, aSound);
}

// The reader has blocks.
void TQEVManager::Handle_ReaderData() {
  MoveReaderBlocks();
}

// The reader reached the end of its sound.
void TQEVManager::Handle_ReaderEof() {
  f_ReaderEOF = true;
  if (f_Sound_Mode_Ack) {
    if (f_Sound_Mode == msm_Transit) {
      Deliver(OnServiceSoundStopped, f_LastServiceSoundStarted);
    } else {
      if (f_CL.System->LogReaderSound)
        Log(u"READER: stopped, read sound: " + IntToUnicodeStr(int64_t{f_SoundReaderBlocks} * kBlockMs) + u" ms");
      f_SoundReaderBlocks = 0;
    }
    return;
  }
  if (f_Sound_Mode == msm_Transit) Deliver(OnServiceSoundStopped, f_LastServiceSoundStarted);
  EndOfPlayback();
}

// The reader's blocks to the audio engine or, for control sounds, to the server.
void TQEVManager::MoveReaderBlocks() {
  std::array<void*, kMoveBatch> raw{};
  std::array<TTuqPoolBlock, kMoveBatch> blocks;
  // Every block taken is owned by a handle at once, so no path loses one.
  auto take = [&]() -> int32_t {
    const int32_t n = f_SoundReader->GetDataArray(raw.data(), kMoveBatch);
    for (int32_t i = 0; i < n; ++i) blocks[i] = f_Pool->AdoptBlock(raw[i]);
    return n;
  };
  if (!f_Sound_Mode_Ack) {
    // A control sound goes to the server, only while an own transmission runs.
    if (!(StateFlags() & MGR_SF_TX_ABORT_TO_CONNECTED)) return;
    for (;;) {
      const int32_t n = take();
      if (n == 0) break;
      int32_t sent = 0;
      if (f_Sound_Mode == msm_Transit) {
        sent = std::min(n, std::max(0, f_TxControlSoundBlocksCountRemain));
        for (int32_t i = 0; i < sent; ++i) f_TxProtoBuf->PushBlock(std::move(blocks[i]));
        if (sent > 0) {
          f_Proto->TxData();
          if (f_CL.System->LogReaderSound) Log(u"READER: sound blocks to server: " + IntToUnicodeStr(sent));
        }
        f_TxControlSoundBlocksCountRemain -= sent;
        if (f_TxControlSoundBlocksCountRemain <= 0) f_Sound_Mode = msm_Normal;
      }
      for (int32_t i = 0; i < n; ++i) blocks[i].Reset();
    }
    return;
  }
  int32_t moved = 0;
  for (;;) {
    const int32_t n = take();
    if (n == 0) break;
    if (f_Audio_HPF_Working == fchwm_Playback)
      for (int32_t i = 0; i < n; ++i) HpfProcessBlock(f_HPF, blocks[i].Samples(), nullptr, 320, false);
    if (f_Audio) {
      for (int32_t i = 0; i < n; ++i) raw[i] = blocks[i].Release();
      f_Audio->PlayPCMArray(raw.data(), n);  // the engine returns them to the pool
    } else {
      for (int32_t i = 0; i < n; ++i) blocks[i].Reset();
    }
    moved += n;
  }
  f_SoundReaderBlocks += moved;
  if (moved > 0 && f_CL.System->LogReaderSound) Log(u"READER: sound blocks to audio: " + IntToUnicodeStr(moved));
}

// The connect sound for the connected server.
void TQEVManager::StartConnectSound() {
  f_SoundReader->ConnectSoundExtraFileName.clear();
  if (f_ConnectSounds) {
    UnicodeString file;
    if (f_ConnectSounds->FindConnectSoundFileName(f_Proto->ServerAddress(), f_Proto->ServerPort(),
                                                  f_Proto->FactNetworkName(), file))
      f_SoundReader->ConnectSoundExtraFileName = file;
  }
  StartServiceSound(msm_Conn, csnd_Connect);
}

// The disconnect sound when the session had been initiated, else background capture.
void TQEVManager::PlayDisconnectSoundOrBackground(bool aSessionInitiated) {
  if (aSessionInitiated && f_SoundReader->SoundEnabled(csnd_Disconnect)) {
    PlayLocalServiceSound(csnd_Disconnect);
    return;
  }
  ReturnToBackgroundCapture();
}

// ---- hour announcements and the informer

int64_t TQEVManager::HourSlotNowMs() const {
  int64_t correction = f_Hour_Correction;
  if (f_RadioMode) {
    const uint32_t wake = f_CTCSS_WakeTime;
    const uint32_t blocks =
        f_Audio ? f_Audio->BlocksFactorPlaySCTime(wake) : (wake + kBlockMs / 2) / kBlockMs * kBlockMs;
    correction -= blocks;
  }
  return std::llround(LocalNow() * MSecsPerDay) - correction;
}

// Hour and informer slots of this pass.
void TQEVManager::HourScheduler() {
  if (StateFlags() & MGR_SF_BUSY) return;
  const bool hours = f_Hour_Enabled;
  const bool informer = f_Infrmr.winf_Enabled;
  const bool silence = f_Infrmr.SilenceEnabled;
  if (!hours && !informer && !silence) return;
  const int64_t t = HourSlotNowMs();
  const int64_t day = FloorDiv(t, kMsPerDay) * kMsPerDay;
  const int64_t ofDay = t - day;
  const int32_t hour = static_cast<int32_t>(ofDay / 3600000);
  const int32_t minute = static_cast<int32_t>(ofDay / 60000 % 60);

  bool blocked = false;
  if (hours && TimeInRange(hour, minute, f_Hour_TimeRange)) {
    const int32_t interval = std::max(1, f_Hour_IntervalMinutes.load());
    const int32_t idx = (hour * 60 + minute) / interval;
    const int64_t slot = day + int64_t{idx} * interval * 60000;
    if (idx != f_Hour_CurrInterval) {
      f_Hour_CurrInterval = idx;
      if (t - slot <= kHourSlotWindowMs) {
        f_Hour_LastFactDateTime = static_cast<double>(t) / MSecsPerDay;
        f_Infrmr_Last = f_Infrmr_LastSilence = f_IterTick;
        const int32_t slotMinutes = idx * interval;
        PlayHourName(HourName(slotMinutes / 60 % 24, slotMinutes % 60, f_Hour_Debug));
        return;
      }
    }
    blocked = t >= slot + (int64_t{f_Hour_IntervalSeconds} - f_Hour_GuardTime) * 1000;
  }

  if ((informer || silence) && TimeInRange(hour, minute, f_Infrmr.winf_TimeRange)) {
    const bool due = (informer && TickDiff(f_Infrmr_Last, f_IterTick) >= f_Infrmr.winf_IntervalTicks) ||
                     (silence && TickDiff(f_Infrmr_LastSilence, f_IterTick) >= f_Infrmr.SilenceIntervalTicks);
    if (due) {
      f_Infrmr_Last = f_Infrmr_LastSilence = f_IterTick;
      if (!blocked) PlayInformer();
    }
  }
}

// The current hour interval index, without playing.
void TQEVManager::ComputeHourInterval() {
  const int64_t t = HourSlotNowMs();
  const int64_t ofDay = t - FloorDiv(t, kMsPerDay) * kMsPerDay;
  const int32_t minutes = static_cast<int32_t>(ofDay / 60000);
  f_Hour_CurrInterval = minutes / std::max(1, f_Hour_IntervalMinutes.load());
}

// The hour file of that name, when the state and sound mode allow.
void TQEVManager::PlayHourName(const UnicodeString& aName) {
  switch (f_Sound_Mode) {
    case msm_Normal:
    case msm_Service:
    case msm_RadioEOT:
    case msm_Annon:
    case msm_AnnonExt:
      break;
    default:
      return;
  }
  if (StateFlags() & MGR_SF_BUSY) return;
  const UnicodeString file = SoundDirectory(f_Hour_Dir, u"hours") + aName + u".wav";
  if (f_Sound_Mode != msm_Normal) {
    f_SoundReader->ReaderStop();
    if (f_Audio) f_Audio->ClearBuf();
  }
  f_SoundReader->RegisterFileToRead(file);
  StartRegisteredFiles(msm_Hour);
}

// The next informer file.
void TQEVManager::PlayInformer() {
  if (f_Sound_Mode != msm_Normal || (StateFlags() & MGR_SF_BUSY)) return;
  const UnicodeString dir = SoundDirectory(f_Infrmr.winf_Directory, u"informer");
  UnicodeString chosen;
  // The listing is sorted, so the sequence does not depend on the file system.
  for (int32_t tries = 0;; ++tries) {
    std::vector<UnicodeString> files;
    ListFilesToStrings(dir, u"*", 0, files);
    if (files.empty()) return;
    const int32_t n = static_cast<int32_t>(files.size());
    if (n == 1) {
      chosen = files[0];
      break;
    }
    int32_t idx;
    if (n > 3 && f_Infrmr.winf_Mode == infm_Random) {
      idx = std::uniform_int_distribution<int32_t>(0, n - 1)(f_Infrmr_Random);
    } else {
      idx = f_Infrmr_LastIdx + 1;
      if (idx < 0 || idx >= n) idx = 0;
      f_Infrmr_LastIdx = idx;
    }
    chosen = files[static_cast<size_t>(idx)];
    const uint32_t crc = Crc32UpdateUnicode(0, chosen);
    // Another file than the last one, unless the directory never offers one.
    if (crc != f_Infrmr_LastCRC || tries >= 4 * n + 8) {
      f_Infrmr_LastCRC = crc;
      break;
    }
  }
  f_SoundReader->RegisterFileToRead(chosen);
  StartRegisteredFiles(msm_Annon);
}

// An external file registered with the reader.
void TQEVManager::Handle_RegisterExternalFile(const UnicodeString& aFileName) {
  f_SoundReader->RegisterFileToRead(aFileName);
}

// The registered external files started.
void TQEVManager::Handle_PlayExternalFiles() {
  StartRegisteredFiles(msm_ExtFile);
}

// The owner's hour request.
void TQEVManager::Handle_Hour(const UnicodeString& aName) {
  PlayHourName(aName);
}

}  // namespace qev
