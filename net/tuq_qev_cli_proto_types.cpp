/*
 * Looks up a protocol state's printable name, with a fallback for values outside the table.
 */
#include "net/tuq_qev_cli_proto_types.h"

namespace qev {

const char* ProtocolStateName(uint32_t aState) {
  return aState < ProtocolStateNames.size() ? ProtocolStateNames[aState] : "PROTO_STATE_?";
}

}  // namespace qev
