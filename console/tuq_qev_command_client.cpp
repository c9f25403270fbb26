/*
 * Sends one console command to a running client over its local command channel and reports the
 * answer. BuildRemoteRequest turns the parsed command and its words into a channel line and
 * records whether the answer is a plain reply, a status list or a client list. Cmd_Remote warns
 * when text was cut, sends the line, and reports the answer with the extra context from
 * AnswerContext. For list requests it then prints the returned lines through PrintChannelList.
 * PrintChannelList writes only through the callbacks it is given.
 */
#include "console/tuq_qev_command_client.h"

#include "console/tuq_qev_command_line.h"
#include "lib/tuq_bytenames.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_sockapi.h"
#include "lib/tuq_strutils.h"
#include "net/tuq_qev_cli_proto_clients.h"
#include "net/tuq_qev_utils.h"

namespace qev {

namespace {

// Upper bound on the characters sent for a message or log text; longer text is cut, and Cmd_Remote
// warns with both counts.
constexpr size_t kMaxSentTextChars = 500;

// The radio actions of the channel: on, off and the status requests.
constexpr int32_t kRadioPttOn = 0x41, kRadioPttOff = 0x81, kRadioPttStatus = 1;
// Each on or off action is its status number plus 0x40 or 0x80: COS has status 2, so on is 0x42
// and off is 0x82.
constexpr int32_t kRadioCosOn = 0x42, kRadioCosOff = 0x82, kRadioCosStatus = 2;
constexpr int32_t kRadioOn = 0x43, kRadioOff = 0x83, kRadioStatus = 3;

// What an answer alone does not tell the user: where the channel was looked
// for when it could not be reached (and whose it was when another user's
// program held it: aServerRefusal), why a carrier request was refused, and
// what to do about a private message to an id the running client does not list.
UnicodeString AnswerContext(const TQEVConsoleContext& aCtx, int aSocketError, TQEVChannelCommandAnswer aAnswer,
                            const std::string& aServerRefusal) {
  // A socket error takes precedence over the answer. The text names the port from the
  // configuration and, for a refused connection, asks whether a client runs with this
  // configuration.
  if (aSocketError != 0) {
    UnicodeString s = u" (command channel localhost:" + IntToUnicodeStr(aCtx.Cfg.stp_Channel.cfg_CmdPort);
    if (aSocketError == WSAECONNREFUSED) s += u"; is a client running with this configuration?";
    if (!aServerRefusal.empty()) s += u": " + Utf8StrToUnicodeStr(aServerRefusal);
    return s + u")";
  }
  if (aAnswer == fsca_NotSupported && (aCtx.Command == rrc_CARRIER_ON || aCtx.Command == rrc_CARRIER_OFF))
    return u" (no radio line of the running client reads the carrier: that takes a line of type CTRL, e.g. "
           u"[Radio] COS=CTRL:CTRL)";
  // Word 2 of a private command is the target id, shown guarded as outside text.
  if (aAnswer == fsca_NoClientOnline && aCtx.Command == rrc_PRIVATE)
    return u": no client with id " + OutsideTextShown(aCtx.Word(2)) +
           u" is in the running client's list, so nothing was sent; \"Ovicon list\" shows the ids of the "
           u"clients online";
  return UnicodeString();
}

}  // namespace

bool BuildRemoteRequest(TQEVCommandLineCommand aCmd, const std::function<const UnicodeString&(int32_t)>& aWord,
                        int64_t aSeconds, TQEVRemoteRequest& aRequest) {
  // An empty string for the fields these lines leave unset, passed to the line builders.
  const UnicodeString none;
  TQEVRemoteRequest& r = aRequest;
  // Reset first, so fields a case does not set, such as the list kind or the text counts, keep
  // their defaults instead of values from an earlier use.
  r = TQEVRemoteRequest();
  // control and status return whatever the line builder returns, so a builder that refuses an
  // action makes the whole call false. Only status marks the answer as a status list.
  const auto control = [&r](int32_t aAction) { return ChannelLineRadioControl(aAction, r.Line); };
  const auto status = [&r](int32_t aAction) {
    r.List = rlk_Status;
    return ChannelLineRadioStatus(aAction, r.Line);
  };
  const auto listOf = [&r](RawByteString aLine, TQEVRemoteListKind aKind) {
    r.Line = std::move(aLine);
    r.List = aKind;
    return true;
  };
  const auto shortOf = [&r](RawByteString aLine) {
    r.Line = std::move(aLine);
    return true;
  };
  // The text as sent; how much of it was cut is noted for the user.
  const auto text = [&r](const UnicodeString& aWord) {
    UnicodeString sent = ChannelCleanText(aWord, kMaxSentTextChars);
    // TextChars counts the cleaned text without a limit, so characters removed by cleaning are not
    // counted as cut. A 620-character text gives 620 against 500 sent, which triggers the warning.
    r.TextChars = ChannelCleanText(aWord, aWord.size()).size();
    r.TextCharsSent = sent.size();
    return sent;
  };
  // The timed forms (move for a time, mute or block for a time) take their target one word later
  // than the untimed ones, and aSeconds carries the time.
  switch (aCmd) {
    case rrc_PUBLIC:
      return shortOf(ChannelLineMessage(none, none, text(aWord(2))));
    case rrc_PRIVATE:
      return shortOf(ChannelLineMessage(none, aWord(2), text(aWord(3))));
    case rrc_DAEMON_LOGTEXT:
      return shortOf(ChannelLineLogText(text(aWord(2))));
    case rrc_CARRIER_ON:
      return shortOf(ChannelLineCarrier(true));
    case rrc_CARRIER_OFF:
      return shortOf(ChannelLineCarrier(false));
    case rrc_DAEMON_PTT_ON:
      return control(kRadioPttOn);
    case rrc_DAEMON_PTT_OFF:
      return control(kRadioPttOff);
    case rrc_DAEMON_PTT_STATUS:
      return status(kRadioPttStatus);
    case rrc_DAEMON_COS_ON:
      return control(kRadioCosOn);
    case rrc_DAEMON_COS_OFF:
      return control(kRadioCosOff);
    case rrc_DAEMON_COS_STATUS:
      return status(kRadioCosStatus);
    case rrc_DAEMON_RADIO_ON:
      return control(kRadioOn);
    case rrc_DAEMON_RADIO_OFF:
      return control(kRadioOff);
    case rrc_DAEMON_RADIO_STATUS:
      return status(kRadioStatus);
    case rrc_DAEMON_BUFFERS:
      return listOf(ChannelLineBuffers(), rlk_Status);
    case rrc_DAEMON_DISCONNECT_ALL:
      return shortOf(ChannelLineDisconnect());
    case rrc_DAEMON_WORK_START:
      return shortOf(ChannelLineWork(true));
    case rrc_DAEMON_WORK_STOP:
      return shortOf(ChannelLineWork(false));
    case rrc_DAEMON_WORK_STATUS:
      return listOf(ChannelLineWorkStatus(), rlk_Status);
    case rrc_DAEMON_MODE_CONN_ENABLE:
      return shortOf(ChannelLineModeConn(none, '1'));
    case rrc_DAEMON_MODE_CONN_DISABLE:
      return shortOf(ChannelLineModeConn(none, '0'));
    case rrc_DAEMON_MODE_CONN_STATUS:
      return listOf(ChannelLineModeConn(none, '?'), rlk_Status);
    case rrc_DAEMON_MODE_TALK_ENABLE:
      return shortOf(ChannelLineModeTalk(none, '1'));
    case rrc_DAEMON_MODE_TALK_DISABLE:
      return shortOf(ChannelLineModeTalk(none, '0'));
    case rrc_DAEMON_MODE_TALK_STATUS:
      return listOf(ChannelLineModeTalk(none, '?'), rlk_Status);
    case rrc_DAEMON_MOVE_CLIENT:
      return shortOf(ChannelLineMove(aWord(2), none, aWord(3), 0));
    case rrc_DAEMON_MOVE_CLIENT_TEMP:
      return shortOf(ChannelLineMove(aWord(3), none, aWord(4), aSeconds));
    case rrc_DAEMON_RIGHT_ADD:
      return shortOf(ChannelLineRightAddDel(none, aWord(2), true));
    case rrc_DAEMON_RIGHT_DEL:
      return shortOf(ChannelLineRightAddDel(none, aWord(2), false));
    case rrc_DAEMON_RIGHT_MARK:
      return shortOf(ChannelLineRightMark(none, aWord(2), true));
    case rrc_DAEMON_RIGHT_UNMARK:
      return shortOf(ChannelLineRightMark(none, aWord(2), false));
    case rrc_DAEMON_ADMIN_ADD:
      return shortOf(ChannelLineAdmin(none, aWord(2), true));
    case rrc_DAEMON_ADMIN_DEL:
      return shortOf(ChannelLineAdmin(none, aWord(2), false));
    case rrc_DAEMON_MUTE:
      return shortOf(ChannelLineMute(none, 0, aWord(2), true));
    case rrc_DAEMON_MUTE_TEMP:
      return shortOf(ChannelLineMute(none, aSeconds, aWord(3), true));
    case rrc_DAEMON_UNMUTE:
      return shortOf(ChannelLineMute(none, 0, aWord(2), false));
    case rrc_DAEMON_BLOCK:
      return shortOf(ChannelLineBlock(none, 0, aWord(2), true));
    case rrc_DAEMON_BLOCK_TEMP:
      return shortOf(ChannelLineBlock(none, aSeconds, aWord(3), true));
    case rrc_DAEMON_UNBLOCK:
      return shortOf(ChannelLineBlock(none, 0, aWord(2), false));
    case rrc_DAEMON_NOTICE_SET:
      // Closing tags are stripped and trailing white space is trimmed before sending. The notice
      // does not pass through text, so no length limit or cut count applies.
      return shortOf(ChannelLineNoticeSet(TrimWhiteSpaceRight(StripClosingTagsMT(aWord(2)))));
    case rrc_DAEMON_NOTICE_CLEAR:
      return shortOf(ChannelLineNoticeClear());
    case rrc_DAEMON_LISTALL:
      return listOf(ChannelLineList(), rlk_Clients);
    case rrc_DAEMON_REOPENLOG:
      return shortOf(ChannelLineReopenLog());
    case rrc_DAEMON_STOP:
      return shortOf(ChannelLineStop());
    case rrc_DAEMON_UPTIME:
      return listOf(ChannelLineUptime(), rlk_Status);
    case rrc_DAEMON_PID:
      return listOf(ChannelLinePid(), rlk_Status);
    case rrc_DAEMON_NETWORKS:
      return listOf(ChannelLineNetworks(), rlk_Status);
    case rrc_DAEMON_NETWORK:
      return listOf(ChannelLineNetwork(), rlk_Status);
    default:
      // Commands with no channel line land here, and Cmd_Remote reports them as a usage error.
      return false;
  }
}

int32_t PrintChannelList(TQEVRemoteListKind aKind, const TQEVChannelCommandAnswerList& aList, char16_t aDelimiter,
                         const TQEVRemoteOutput& aOut) {
  // The running client shows the texts of its answers as outside text is
  // shown (OutsideTextShown); what is left is guarded, and a byte that is
  // not UTF-8 shows as itself (\xHH).
  if (aKind == rlk_Status) {
    // Status lines are not parsed, so only the client list can return the not-printed code.
    for (const RawByteString& l : aList)
      if (aOut.OutLine) aOut.OutLine(LineControlsShown(BytesToUnicodeEscaped(l)));
    return 0;
  }
  if (aKind != rlk_Clients) return 0;
  // A std::exception from parsing or formatting stops the loop at that line. Lines already printed
  // stay printed, and the caller gets QEV_EXIT_LIST_NOT_PRINTED.
  try {
    for (const RawByteString& l : aList) {
      TQEVClientRec rec;
      ParseBinaryClientLine(l.data(), static_cast<int32_t>(l.size()), nullptr, rec);
      UnicodeString line;
      // The delimiter the user chose stays itself.
      AppendClientRecFields(line, ClientRecTextsThrough(rec, LineControlsShown), aDelimiter, "VMLOCBDNI");
      if (aOut.OutLine) aOut.OutLine(line);
    }
  } catch (const std::exception& e) {
    if (aOut.ErrLine) aOut.ErrLine(std::string("ERROR: list: ") + e.what());
    return QEV_EXIT_LIST_NOT_PRINTED;
  }
  return 0;
}

int Cmd_Remote(TQEVConsoleContext& Ctx) {
  TQEVRemoteRequest request;
  const auto word = [&Ctx](int32_t N) -> const UnicodeString& { return Ctx.Word(N); };
  // A command that BuildRemoteRequest does not know ends as a usage error before anything is sent.
  if (!BuildRemoteRequest(Ctx.Command, word, Ctx.Options.cclo_TimeInterval, request)) return QEV_EXIT_USAGE;
  if (request.TextCharsSent < request.TextChars) {
    std::string what = RemoteCommandLabel(Ctx.Command);
    // The label may begin with "ERROR: " for the answer report; the warning drops that prefix so
    // it does not read as an error.
    if (what.rfind("ERROR: ", 0) == 0) what.erase(0, 7);
    WriteStdErrLine("WARNING: " + what + ": the text has " + std::to_string(request.TextChars) +
                    " characters; only its first " + std::to_string(request.TextCharsSent) + " are sent");
  }
  TQEVChannelCommandAnswer answer = fsca_NoAnswer;
  TQEVChannelCommandAnswerList list;
  std::string refusal;
  // Plain commands wait for a single answer, while list kinds also collect the answer's lines into
  // list. refusal receives the server's text for AnswerContext.
  const int err = request.List == rlk_None
                      ? ChannelSendCommand(Ctx.Cfg.stp_Channel, request.Line, answer, &refusal)
                      : ChannelSendCommandList(Ctx.Cfg.stp_Channel, request.Line, answer, list, &refusal);
  const int code = ReportChannelAnswer(RemoteCommandLabel(Ctx.Command), err, answer, Ctx.OutputCharsetName,
                                       Ctx.Charsets, AnswerContext(Ctx, err, answer, refusal));
  // A failed send or a refused answer returns its code here, so no list is printed after an error.
  if (code != 0 || request.List == rlk_None) return code;
  TQEVRemoteOutput out;
  out.OutLine = [&Ctx](const UnicodeString& aLine) {
    Ctx.Out->WriteLine(Ctx.ToOutput(aLine));
    // Each line is flushed so that a long list appears as it is written.
    Ctx.Out->Flush();
  };
  out.ErrLine = [](const std::string& aLine) { WriteStdErrLine(aLine); };
  // A delimiter given as an option takes precedence over the one configured for the client list in
  // the log.
  const char16_t delimiter =
      Ctx.Options.cclo_Set_ListDelimiter ? Ctx.Options.cclo_ListDelimiter : Ctx.Cfg.System.sys_LogClientListDelimiter;
  return PrintChannelList(request.List, list, delimiter, out);
}

}  // namespace qev
