// States and records of the protocol thread that the engine also reads.
#pragma once

#include <array>
#include <cstdint>

namespace qev {

enum TQEVProtocolState : uint8_t {
  PROTO_STATE_DISCONNECTED = 0,
  PROTO_STATE_DISCONNECTING = 1,
  PROTO_STATE_CONNECTING = 2,
  PROTO_STATE_CONNECTING_IN_PROGRESS = 3,
  PROTO_STATE_HANDSHAKING = 4,
  PROTO_STATE_LOGIN_P1 = 5,
  PROTO_STATE_LOGIN_P2 = 6,
  PROTO_STATE_LOGIN_SEQ = 7,
  PROTO_STATE_RX = 8,
  PROTO_STATE_TX_REQ_WAITS_APPROVE = 9,
  PROTO_STATE_TX = 10,
  PROTO_STATE_IDLE = 11,
};
static_assert(PROTO_STATE_LOGIN_SEQ == 7 && PROTO_STATE_IDLE == 11, "logged in means above LOGIN_SEQ");

inline constexpr std::array<const char*, 12> ProtocolStateNames = {
    "PROTO_STATE_DISCONNECTED", "PROTO_STATE_DISCONNECTING", "PROTO_STATE_CONNECTING",
    "PROTO_STATE_CONNECTING_IN_PROGRESS", "PROTO_STATE_HANDSHAKING", "PROTO_STATE_LOGIN_P1",
    "PROTO_STATE_LOGIN_P2", "PROTO_STATE_LOGIN_SEQ", "PROTO_STATE_RX",
    "PROTO_STATE_TX_REQ_WAITS_APPROVE", "PROTO_STATE_TX", "PROTO_STATE_IDLE"};

// The state's name; "PROTO_STATE_?" for a value outside the table.
const char* ProtocolStateName(uint32_t aState);

inline bool ProtocolStateLoggedIn(TQEVProtocolState aState) { return aState > PROTO_STATE_LOGIN_SEQ; }

enum TQEVProtoTxWaitEndStatus { ptwes_NONE, ptwes_WAITING, ptwes_FIXED };

// One reception or transmission, as the protocol counted it.
struct TQEVProtocolStatistic {
  uint32_t prstat_TotalTicks = 0;  // ms from its start to its end
  uint32_t prstat_SoundTicks = 0;  // GSM blocks x 40 ms
  uint32_t prstat_Loops = 0;       // main-loop passes
  uint32_t prstat_Waits = 0;       // waits of the main loop
};

}  // namespace qev
