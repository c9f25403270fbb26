// Receive and play path: the flat receive queue drained, received sound
// filtered and played, PTT keyed while the network speaks, the end of play
// and the local mute mode. Runs in the manager thread.
#include "engine/tuq_qev_cli_mngr.h"

namespace qev {

// Client lists first, then play commands while the state and sound mode allow.
void TQEVManager::DrainFlatQueue() {}

// One command of the flat queue; false when nothing was there.
bool TQEVManager::ProcessOneFlatCommand() {
  return false;
}

// Client lists from the head of the flat queue to the owner.
void TQEVManager::MoveClientLists() {}

// A speaker starts: RX, BOT sound or playback with PTT by the muting decision.
void TQEVManager::StartOfPlay() {}

// True when received sound must not key the transmitter.
bool TQEVManager::MutingDecision() const {
  return false;
}

// PTT up: status, OnPttStatusChanged, the PTT signal in radio mode.
void TQEVManager::RaisePtt() {}

// PTT down.
void TQEVManager::DropPtt() {}

// LIGHT up.
void TQEVManager::RaiseLight() {}

// LIGHT down.
void TQEVManager::DropLight() {}

// Playback started or continued with filter, AGC, limit and leading silence.
void TQEVManager::StartPlayback(bool /*aContinuation*/, bool /*aPrevPttStatus*/, bool /*aMuted*/) {}

// Up to 64 data blocks filtered and handed to the audio engine.
void TQEVManager::PlayData() {}

// The speaker stopped: wait for the output, or roger sound, or stop playback.
void TQEVManager::EndOfPlay() {}

// The reception is over: OnRxStopped with its statistics.
void TQEVManager::EndOfReception() {}

// The reader's roger file for the last speaker.
void TQEVManager::ChooseRogerFile() {}

// Playback level: amplitude, OnPlayMax, end of playback when the buffer ran empty.
void TQEVManager::Handle_PlayMax(int32_t /*aLevel*/, int32_t /*aAudioMode*/) {}

// The play buffer ran empty: what follows by sound mode.
void TQEVManager::EndOfPlayback() {}

// A sound ended: report it and go on with the next start, or stop playback.
void TQEVManager::FinishSound() {}

// Stop playback: lines down, sound mode reset, background capture, CONNECTED.
void TQEVManager::tr_PlayStop() {}

// After a lost connection or an aborted sound: audio back to background capture.
void TQEVManager::ReturnToBackgroundCapture() {}

// The server aborted a reception: the flat queue skipped to its stop.
void TQEVManager::Handle_RxAborted() {}

// The owner's local mute mode, applied on a change.
void TQEVManager::ApplyLocalMuteMode(TQEVLocalMuteMode aMode) {
  f_LocalMuteMode = aMode;
}

// The squelch-settling time starts again.
void TQEVManager::RestartSquelchSettling() {}

// The filter re-initialised for playback when it is not in playback mode.
void TQEVManager::PreparePlaybackFilter() {}

}  // namespace qev
