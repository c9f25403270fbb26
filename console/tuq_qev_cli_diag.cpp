#include "console/tuq_qev_cli_diag.h"

#include "console/tuq_qev_cli_run.h"

namespace qev {

namespace {
int NotBuiltYet(TQEVConsoleContext& Ctx) {
  return CommandNotBuiltYet(Ctx);
}
}  // namespace

int Cmd_Audio(TQEVConsoleContext& Ctx) {
  return NotBuiltYet(Ctx);
}
int Cmd_InputAudio(TQEVConsoleContext& Ctx) {
  return NotBuiltYet(Ctx);
}
int Cmd_OutputAudio(TQEVConsoleContext& Ctx) {
  return NotBuiltYet(Ctx);
}
int Cmd_AudioConfig(TQEVConsoleContext& Ctx) {
  return NotBuiltYet(Ctx);
}
int Cmd_Radio(TQEVConsoleContext& Ctx) {
  return NotBuiltYet(Ctx);
}
int Cmd_CheckRate(TQEVConsoleContext& Ctx) {
  return NotBuiltYet(Ctx);
}
int Cmd_CheckRateCfg(TQEVConsoleContext& Ctx) {
  return NotBuiltYet(Ctx);
}
int Cmd_AudioSpeedCfg(TQEVConsoleContext& Ctx) {
  return NotBuiltYet(Ctx);
}
int Cmd_AudioLevel(TQEVConsoleContext& Ctx) {
  return NotBuiltYet(Ctx);
}
int Cmd_AudioLevelGain(TQEVConsoleContext& Ctx) {
  return NotBuiltYet(Ctx);
}
int Cmd_ServerLevel(TQEVConsoleContext& Ctx) {
  return NotBuiltYet(Ctx);
}
int Cmd_CheckInput(TQEVConsoleContext& Ctx) {
  return NotBuiltYet(Ctx);
}
int Cmd_Down(TQEVConsoleContext& Ctx) {
  return NotBuiltYet(Ctx);
}
int Cmd_Register(TQEVConsoleContext& Ctx) {
  return NotBuiltYet(Ctx);
}
int Cmd_DynPass(TQEVConsoleContext& Ctx) {
  return NotBuiltYet(Ctx);
}
int Cmd_Charsets(TQEVConsoleContext& Ctx) {
  return NotBuiltYet(Ctx);
}

}  // namespace qev
