/*
 * Maps each command code to a fixed name; any value outside the enum falls past the switch to the
 * empty string.
 */
#include "net/tuq_qev_queue_cmd.h"

namespace qev {

const char* QueueCommandName(TQEVQueueCommandType aType) {
  switch (aType) {
    case QCMD_NONE: return "NONE";
    case QCMD_PLAY_START: return "PLAY_START";
    case QCMD_PLAY_STOP: return "PLAY_STOP";
    case QCMD_PLAY_DATA: return "PLAY_DATA";
    case QCMD_CLIENTSLIST: return "CLIENT_LIST";
  }
  return "";
}

}  // namespace qev
