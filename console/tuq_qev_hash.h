// The server identifier of an e-mail address.
#pragma once

#include "console/tuq_qev_cli_console.h"

namespace qev {

// serverid e-mail: prints the identifier as one line on standard output.
int Cmd_ServerId(TQEVConsoleContext& Ctx);

}  // namespace qev
