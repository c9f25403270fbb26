#include "console/tuq_qev_hash.h"

namespace qev {

int Cmd_ServerId(TQEVConsoleContext& Ctx) {
  return CommandNotBuiltYet(Ctx);
}

}  // namespace qev
