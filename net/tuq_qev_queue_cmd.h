// The commands that carry received sound and client lists from the protocol
// thread to the manager.
#pragma once

#include <cstdint>

#include "lib/tuq_pool_buffers.h"
#include "net/tuq_qev_cli_proto_types.h"
#include "net/tuq_qev_types.h"

namespace qev {

enum TQEVQueueCommandType : uint8_t {
  QCMD_NONE = 0,  // an empty or neutralised slot
  QCMD_PLAY_START = 1,
  QCMD_PLAY_STOP = 2,
  QCMD_PLAY_DATA = 3,
  QCMD_CLIENTSLIST = 4,
};
static_assert(QCMD_CLIENTSLIST == 4);

// "NONE", "PLAY_START", "PLAY_STOP", "PLAY_DATA", "CLIENT_LIST"; "" for others.
const char* QueueCommandName(TQEVQueueCommandType aType);

struct TQEVQueueFlatCmd_RxData {
  TTuqPoolBlock Data;     // one 640-byte PCM block of the pool
  int64_t ArrivalNs = 0;  // when its message was read (steady clock); 0: not known
};

struct TQEVQueueFlatCmd_Clients {
  TQEVClientsSnapshot Clients;  // shared with the protocol, never copied
};

// Move-only: a PLAY_DATA command owns its pool block.
struct TQEVQueueFlatCmd {
  TQEVQueueCommandType CommandCode = QCMD_NONE;
  TQEVClientRec RxStartedRec;        // PLAY_START: the talker
  TQEVQueueFlatCmd_RxData RxData;    // PLAY_DATA
  TQEVProtocolStatistic RxStopped;   // PLAY_STOP
  TQEVQueueFlatCmd_Clients List;     // CLIENTSLIST
};
using PQEVQueueFlatCmd = TQEVQueueFlatCmd*;

}  // namespace qev
