// The client side of a running client's local command channel: every remote
// command of the console program as one request and its answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "console/tuq_qev_cli_console.h"
#include "engine/tuq_qev_command_common.h"
#include "lib/tuq_types.h"

namespace qev {

// How the lines of a list answer are printed.
enum TQEVRemoteListKind {
  rlk_None,     // a short answer
  rlk_Status,   // each line as UTF-8 text
  rlk_Clients,  // each line a client record of the channel's client list
};

struct TQEVRemoteRequest {
  RawByteString Line;
  TQEVRemoteListKind List = rlk_None;
  // A text cut to the channel's limit: the characters it had (after
  // cleaning) and those sent; equal when nothing was cut.
  size_t TextChars = 0;
  size_t TextCharsSent = 0;
};

// The request of a remote command from its positional words (Word(1) is the
// command word) and the time of the temporary ones; false for a command
// that is not remote.
bool BuildRemoteRequest(TQEVCommandLineCommand aCmd, const std::function<const UnicodeString&(int32_t)>& aWord,
                        int64_t aSeconds, TQEVRemoteRequest& aRequest);

// Where list lines go: a line for standard output, and an error line.
struct TQEVRemoteOutput {
  std::function<void(const UnicodeString&)> OutLine;
  std::function<void(const std::string&)> ErrLine;
};

// Prints the lines of a list answer, each line one line of output with the
// controls its texts hold shown as escapes; 17 when a client line cannot be
// read.
int32_t PrintChannelList(TQEVRemoteListKind aKind, const TQEVChannelCommandAnswerList& aList, char16_t aDelimiter,
                         const TQEVRemoteOutput& aOut);

// Every remote command (those with a label in RemoteCommandLabel): builds the
// request of Ctx.Command from Ctx's positional words, sends it to the command
// port of Ctx.Cfg.stp_Channel, reports the answer (ReportChannelAnswer) and
// prints a list answer. Returns the exit code. For noticeset the program body
// has already checked the text for forbidden tags.
int Cmd_Remote(TQEVConsoleContext& Ctx);

}  // namespace qev
