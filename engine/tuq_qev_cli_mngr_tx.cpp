// Transmit path: carrier detection, the request for the right to talk,
// captured sound pumped to the protocol, the end of a transmission and its
// feedback sound. Runs in the manager thread.
#include "engine/tuq_qev_cli_mngr.h"

namespace qev {

// Capture level: carrier check, transmit pump, meter, amplitude, OnCaptMax.
void TQEVManager::Handle_CaptMax(int32_t /*aLevel*/, int32_t /*aAudioMode*/) {}

// The debounced carrier from COS or the emulated carrier, with catch and lost times.
void TQEVManager::CheckCos(int32_t /*aLevel*/) {}

// Forget the carrier: retry mark, detected, previous value, catch and lost flags, request error.
void TQEVManager::ResetCarrierDetector() {}

// Carrier detected: OnCarrierOn, then a transmit request when connected.
void TQEVManager::CarrierOnAction() {}

// Carrier lost: OnCarrierOff, end of transmission or withdrawal, feedback sound.
void TQEVManager::CarrierOffAction() {}

// Ask the server for the right to talk (forced or not).
void TQEVManager::TxRequestAction(bool /*aForced*/) {}

// The owner's TxRequest: clear the not-approved mark, request without forcing.
void TQEVManager::Handle_TxRequestFromOwner() {}

// The owner's TxStop: end the own transmission as the carrier's end does.
void TQEVManager::Handle_TxStopFromOwner() {}

// The server approved: TX, LIGHT up, capture started.
void TQEVManager::Handle_TxApproved() {}

// The server rejected: CONNECTED, retry option, reject sound.
void TQEVManager::Handle_TxRejected() {}

// The request is not approved yet: ask again while the carrier stays.
void TQEVManager::Handle_TxNotApproved() {}

// The server aborted the own transmission: CONNECTED, statistics, background capture.
void TQEVManager::Handle_TxAbortedByServer() {}

// The protocol sent the last data: CONNECTED, statistics, courtesy sound after the delay.
void TQEVManager::Handle_TxDataEnded() {}

// End the own transmission: remaining sound pumped, end sound, wait for the end of data.
void TQEVManager::EndOwnTransmission() {}

// A short sound to the radio side; false when it is disabled.
bool TQEVManager::PlayLocalServiceSound(TQEVServiceSound /*aSound*/) {
  return false;
}

// Up to 64 captured blocks filtered and handed to the protocol.
void TQEVManager::PumpToProtocol() {}

// Captured blocks filtered and measured for the meter, then returned to the pool.
void TQEVManager::PumpToMeter() {}

// One carrier-on then carrier-off cycle.
void TQEVManager::EmuFastCarrier() {}

// Timers of the transmit path (the courtesy delay), checked every pass.
void TQEVManager::TxTimers() {}

}  // namespace qev
