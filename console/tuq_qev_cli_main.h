// The console program's body: one run carries out one command.
#pragma once

#include <functional>

#include "console/tuq_qev_cli_console.h"

namespace qev {

// The whole program; returns the process exit code.
int QEVConsoleMain(int argc, char** argv);
// Test seam: called once, right before the program's first piece of
// start-up work (the character-set list), when the command line's secrets
// are wiped already. Empty in the program.
extern std::function<void()> QEVConsoleStartupWorkSeam;

// The commands the body runs itself.
int Cmd_Help(TQEVConsoleContext& Ctx);
int Cmd_CommandPort(TQEVConsoleContext& Ctx);
int Cmd_AmplitudePort(TQEVConsoleContext& Ctx);
int Cmd_DynPassFileName(TQEVConsoleContext& Ctx);
int Cmd_BackupFileName(TQEVConsoleContext& Ctx);
int Cmd_LogFileName(TQEVConsoleContext& Ctx);
// run and debug.
int Cmd_Run(TQEVConsoleContext& Ctx);

}  // namespace qev
