// The console's remote commands: the request a command word sends to a
// running client's command channel, the report of its answer as an exit
// code, and the printing of list answers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/tuq_qev_command_common.h"
#include "lib/tuq_types.h"

namespace qev {

// The program's exit code for an answer of the channel.
int32_t ChannelAnswerExitCode(TQEVChannelCommandAnswer aAnswer);

// How the lines of a list answer are printed.
enum TQEVRemoteListKind {
  rlk_None,     // a short answer
  rlk_Status,   // each line as UTF-8 text
  rlk_Clients,  // each line a client record of the channel's client list
};

struct TQEVRemoteRequest {
  RawByteString Line;
  TQEVRemoteListKind List = rlk_None;
  std::string Label;  // starts every error line of the command
};

// Where the command's text goes: lines for standard output (already in the
// output charset) and lines for standard error.
struct TQEVRemoteOutput {
  std::function<void(const UnicodeString&)> OutLine;
  std::function<void(const std::string&)> ErrLine;
};

// A failed exchange prints Label + ": " + the socket error and gives 16; an
// answer other than OK prints Label + ": " + its text and gives its code.
int32_t ReportChannelAnswer(const std::string& aLabel, int aSocketError, TQEVChannelCommandAnswer aAnswer,
                            const TQEVRemoteOutput& aOut);

// Prints the lines of a list answer; 17 when a client line cannot be read.
int32_t PrintChannelList(TQEVRemoteListKind aKind, const TQEVChannelCommandAnswerList& aList, char16_t aDelimiter,
                         const TQEVRemoteOutput& aOut);

// Sends the request, reports the answer and prints a list; the exit code.
int32_t RunRemoteRequest(const TQEVCommandChannelParams& aSetup, const TQEVRemoteRequest& aRequest,
                         char16_t aDelimiter, const TQEVRemoteOutput& aOut);

}  // namespace qev
