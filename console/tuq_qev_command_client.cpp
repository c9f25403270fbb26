#include "console/tuq_qev_command_client.h"

namespace qev {

int Cmd_Remote(TQEVConsoleContext& Ctx) {
  return CommandNotBuiltYet(Ctx);
}

}  // namespace qev
