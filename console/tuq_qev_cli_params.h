// The parameter commands: read, set, clear or delete one key of the
// configuration file, and the static-password and system-manager shortcuts.
#pragma once

#include "console/tuq_qev_cli_console.h"

namespace qev {

// Each prints its own output and error lines and returns the exit code. They
// work on Ctx.CfgFileName; the configuration is not read for them.
int Cmd_ParamGet(TQEVConsoleContext& Ctx);     // getparameter section key
int Cmd_ParamSet(TQEVConsoleContext& Ctx);     // setparameter section key value
int Cmd_ParamClear(TQEVConsoleContext& Ctx);   // clearparameter section key
int Cmd_ParamDelete(TQEVConsoleContext& Ctx);  // deleteparameter section key
int Cmd_SetAuthPass(TQEVConsoleContext& Ctx);  // setauthpass password
int Cmd_SetManager(TQEVConsoleContext& Ctx);   // setmanager address port

}  // namespace qev
