#include "console/tuq_qev_cli_params.h"

namespace qev {

int Cmd_ParamGet(TQEVConsoleContext& Ctx) {
  return CommandNotBuiltYet(Ctx);
}
int Cmd_ParamSet(TQEVConsoleContext& Ctx) {
  return CommandNotBuiltYet(Ctx);
}
int Cmd_ParamClear(TQEVConsoleContext& Ctx) {
  return CommandNotBuiltYet(Ctx);
}
int Cmd_ParamDelete(TQEVConsoleContext& Ctx) {
  return CommandNotBuiltYet(Ctx);
}
int Cmd_SetAuthPass(TQEVConsoleContext& Ctx) {
  return CommandNotBuiltYet(Ctx);
}
int Cmd_SetManager(TQEVConsoleContext& Ctx) {
  return CommandNotBuiltYet(Ctx);
}

}  // namespace qev
