/*
 * Sends one command line to a running client's command channel and turns the outcome into the
 * program's exit code. RunRemoteRequest picks the short or the list exchange by the request's list
 * kind. ReportChannelAnswer then maps a socket error or a non-OK answer to an error line and a
 * code. PrintChannelList runs only after a zero code. Either output callback may be empty; each is
 * checked before use.
 */
#include "console/tuq_qev_cli_remote.h"

#include <array>

#include "lib/tuq_convert.h"
#include "lib/tuq_sockapi.h"
#include "net/tuq_qev_cli_proto_clients.h"
#include "net/tuq_qev_utils.h"

namespace qev {

namespace {

constexpr int32_t kExitChannelUnreachable = 16;
constexpr int32_t kExitListNotPrinted = 17;

// Indexed by the answer masked with 127; the entries past the answers are 0.
constexpr std::array<uint8_t, 24> kAnswerExitCodes = {0,  24, 3,  25, 1,  20, 27, 26, 18, 21, 19, 28,
                                                      18, 18, 29, 3,  30, 31, 32, 33, 34, 36, 0,  0};
// The table's positions are tied to these enum values, so a renumbered answer stops the build
// instead of shifting the codes.
static_assert(fsca_NoSpeaker == 21 && fsca_AnswerTimeout == 11, "exit codes are indexed by these values");

}  // namespace

int32_t ChannelAnswerExitCode(TQEVChannelCommandAnswer aAnswer) {
  // Bits above 127 are dropped: answer 139 reads entry 11 (fsca_AnswerTimeout), giving 28; index
  // 24 or more gives 0.
  const size_t i = static_cast<size_t>(aAnswer) & 127;
  return i < kAnswerExitCodes.size() ? kAnswerExitCodes[i] : 0;
}

int32_t ReportChannelAnswer(const std::string& aLabel, int aSocketError, TQEVChannelCommandAnswer aAnswer,
                            const TQEVRemoteOutput& aOut) {
  if (aSocketError != 0) {
    if (aOut.ErrLine) aOut.ErrLine(aLabel + ": " + SocketErrorToText(aSocketError));
    return kExitChannelUnreachable;
  }
  if (aAnswer == fsca_OK) return 0;
  if (aOut.ErrLine) aOut.ErrLine(aLabel + ": " + QEVChannelCommandAnswerTexts[static_cast<size_t>(aAnswer)]);
  return ChannelAnswerExitCode(aAnswer);
}

int32_t PrintChannelList(TQEVRemoteListKind aKind, const TQEVChannelCommandAnswerList& aList, char16_t aDelimiter,
                         const TQEVRemoteOutput& aOut) {
  if (aKind == rlk_Status) {
    for (const RawByteString& l : aList)
      if (aOut.OutLine) aOut.OutLine(Utf8StrToUnicodeStr(l));
    return 0;
  }
  if (aKind != rlk_Clients) return 0;
  // Client lines are parsed one by one, so lines printed before a bad one stay printed when 17 is
  // returned.
  try {
    for (const RawByteString& l : aList) {
      TQEVClientRec rec;
      ParseBinaryClientLine(l.data(), static_cast<int32_t>(l.size()), nullptr, rec);
      UnicodeString line;
      AppendClientRecFields(line, rec, aDelimiter, "VMLOCBDNI");
      if (aOut.OutLine) aOut.OutLine(line);
    }
  } catch (const std::exception& e) {
    if (aOut.ErrLine) aOut.ErrLine(std::string("ERROR: list: ") + e.what());
    return kExitListNotPrinted;
  }
  return 0;
}

int32_t RunRemoteRequest(const TQEVCommandChannelParams& aSetup, const TQEVRemoteRequest& aRequest,
                         char16_t aDelimiter, const TQEVRemoteOutput& aOut) {
  TQEVChannelCommandAnswer answer = fsca_NoAnswer;
  TQEVChannelCommandAnswerList list;
  const int err = aRequest.List == rlk_None ? ChannelSendCommand(aSetup, aRequest.Line, answer)
                                            : ChannelSendCommandList(aSetup, aRequest.Line, answer, list);
  const int32_t code = ReportChannelAnswer(aRequest.Label, err, answer, aOut);
  // A list is printed only when the exchange worked and the answer was OK.
  if (code != 0 || aRequest.List == rlk_None) return code;
  return PrintChannelList(aRequest.List, list, aDelimiter, aOut);
}

}  // namespace qev
