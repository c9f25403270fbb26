// Timed and service sounds: service sounds, the hour announcement, the
// informer and external files, and the reader's blocks moved to the audio
// engine or to the server. Runs in the manager thread.
#include "engine/tuq_qev_cli_mngr.h"
#include "lib/tuq_convert.h"

namespace qev {

UnicodeString TQEVManager::HourName(int32_t aHour, int32_t aMinute, bool aDebug) {
  return IntToFixedDigitsStr(aHour, 2) + u"_" + IntToFixedDigitsStr(aDebug ? 0 : aMinute, 2);
}

// A service sound started in the reader in the given mode; false when disabled.
bool TQEVManager::StartServiceSound(TQEVSoundMode /*aMode*/, TQEVServiceSound /*aSound*/) {
  return false;
}

// The registered files started in the given mode when not busy.
void TQEVManager::StartRegisteredFiles(TQEVSoundMode /*aMode*/) {}

// The reader opened a file: local playback prepared, OnExternalSoundStart.
void TQEVManager::Handle_ReaderFile() {}

// The reader opened a service sound: to the server or to local playback.
void TQEVManager::Handle_ReaderServiceSound(TQEVServiceSound /*aSound*/) {}

// The reader has blocks.
void TQEVManager::Handle_ReaderData() {}

// The reader reached the end of its sound.
void TQEVManager::Handle_ReaderEof() {}

// The reader's blocks to the audio engine or, for control sounds, to the server.
void TQEVManager::MoveReaderBlocks() {}

// The connect sound for the connected server.
void TQEVManager::StartConnectSound() {}

// The disconnect sound when the session had been initiated, else background capture.
void TQEVManager::PlayDisconnectSoundOrBackground(bool /*aSessionInitiated*/) {}

// Hour and informer slots of this pass.
void TQEVManager::HourScheduler() {}

// The current hour interval index, without playing.
void TQEVManager::ComputeHourInterval() {}

// The hour file of that name, when the state and sound mode allow.
void TQEVManager::PlayHourName(const UnicodeString& /*aName*/) {}

// The next informer file.
void TQEVManager::PlayInformer() {}

// An external file registered with the reader.
void TQEVManager::Handle_RegisterExternalFile(const UnicodeString& /*aFileName*/) {}

// The registered external files started.
void TQEVManager::Handle_PlayExternalFiles() {}

// The owner's hour request.
void TQEVManager::Handle_Hour(const UnicodeString& /*aName*/) {}

}  // namespace qev
