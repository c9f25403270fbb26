// The client side of a running client's local command channel: every remote
// command of the console program as one request and its answer.
#pragma once

#include "console/tuq_qev_cli_console.h"

namespace qev {

// Every remote command (those with a label in RemoteCommandLabel): builds the
// request of Ctx.Command from Ctx's positional words, sends it to the command
// port of Ctx.Cfg.stp_Channel, reports the answer (ReportChannelAnswer) and
// prints a list answer. Returns the exit code. For noticeset the program body
// has already checked the text for forbidden tags.
int Cmd_Remote(TQEVConsoleContext& Ctx);

}  // namespace qev
