/*
 * Maps command words to commands, names the error-line label of each remote command, and turns the
 * outcome of one command-channel request into an error line and an exit code. FindCommandWord
 * scans QEVCommandWords, where many spellings can lead to one command. RemoteCommandLabel's
 * non-empty labels mark the commands that go over the channel. ReportChannelAnswer takes such a
 * label with the socket error code and the answer of one request. No state is kept between calls:
 * each failing report builds its own charset converter.
 */
#include "console/tuq_qev_command_line.h"

#include <unistd.h>

#include "console/tuq_qev_cli_console.h"
#include "lib/tuq_codepages.h"
#include "lib/tuq_sockapi.h"
#include "lib/tuq_strutils.h"

namespace qev {

// Each entry pairs one accepted spelling with its command, and several spellings often share a
// command: caron, carron, carrieron, oncar, oncarr and oncarrier all give rrc_CARRIER_ON, and qev
// and default give rrc_ANSI. The entry count must match QEVCommandWordCount, because the array is
// sized by that constant and a brace list with more entries does not compile. Adding a spelling
// therefore also means raising the count in the header.
const std::array<TQEVCommandLineCommandDetectRec, QEVCommandWordCount> QEVCommandWords = {{
    {u"checkrate", rrc_CHECKRATE},
    {u"checkratecfg", rrc_CHECKRATECFG},
    {u"checkrateconfig", rrc_CHECKRATECFG},
    {u"checkinput", rrc_CHECKINPUT},
    {u"checkradio", rrc_CHECKINPUT},
    {u"audiolevel", rrc_AUDIOLVL},
    {u"audiolevelgain", rrc_AUDIOLVLGAIN},
    {u"audiospeedcfg", rrc_AUDIOSPEEDCFG},
    {u"audiospeedconfig", rrc_AUDIOSPEEDCFG},
    {u"setauthpass", rrc_SETAUTHPASS},
    {u"setmanager", rrc_SETMANAGER},
    {u"register", rrc_REGISTER},
    {u"dynpass", rrc_DYNPASS},
    {u"radio", rrc_RADIO},
    {u"down", rrc_DOWN},
    {u"audio", rrc_AUDIO},
    {u"audioconfig", rrc_AUDIOCFG},
    {u"public", rrc_PUBLIC},
    {u"private", rrc_PRIVATE},
    {u"caron", rrc_CARRIER_ON},
    {u"carron", rrc_CARRIER_ON},
    {u"carrieron", rrc_CARRIER_ON},
    {u"oncar", rrc_CARRIER_ON},
    {u"oncarr", rrc_CARRIER_ON},
    {u"oncarrier", rrc_CARRIER_ON},
    {u"caroff", rrc_CARRIER_OFF},
    {u"carrieroff", rrc_CARRIER_OFF},
    {u"offcar", rrc_CARRIER_OFF},
    {u"offcarrier", rrc_CARRIER_OFF},
    {u"portamplitude", rrc_PORT_AMPLITUDE},
    {u"portamp", rrc_PORT_AMPLITUDE},
    {u"amplitudeport", rrc_PORT_AMPLITUDE},
    {u"ampport", rrc_PORT_AMPLITUDE},
    {u"inaudio", rrc_INPUT_AUDIO},
    {u"inputaudio", rrc_INPUT_AUDIO},
    {u"outaudio", rrc_OUTPUT_AUDIO},
    {u"outputaudio", rrc_OUTPUT_AUDIO},
    {u"dynpassfilename", rrc_DYNPASSFILENAME},
    {u"dynpasswordfilename", rrc_DYNPASSFILENAME},
    {u"dynamicpassfilename", rrc_DYNPASSFILENAME},
    {u"dynamicpasswordfilename", rrc_DYNPASSFILENAME},
    {u"backupfilename", rrc_BACKUPFILENAME},
    {u"backupserverfilename", rrc_BACKUPFILENAME},
    {u"serverlevel", rrc_SERVERLEVEL},
    {u"charsets", rrc_CHARSETS},
    {u"charset", rrc_CHARSETS},
    {u"ansi", rrc_ANSI},
    {u"qev", rrc_ANSI},
    {u"ansicharset", rrc_ANSI},
    {u"qevcharset", rrc_ANSI},
    {u"default", rrc_ANSI},
    {u"defaultcharset", rrc_ANSI},
    {u"oem", rrc_OEM},
    {u"oemcharset", rrc_OEM},
    {u"console", rrc_OEM},
    {u"consolecharset", rrc_OEM},
    {u"pttenable", rrc_DAEMON_PTT_ON},
    {u"enableptt", rrc_DAEMON_PTT_ON},
    {u"ptton", rrc_DAEMON_PTT_ON},
    {u"onptt", rrc_DAEMON_PTT_ON},
    {u"pttdisable", rrc_DAEMON_PTT_OFF},
    {u"disableptt", rrc_DAEMON_PTT_OFF},
    {u"pttoff", rrc_DAEMON_PTT_OFF},
    {u"offptt", rrc_DAEMON_PTT_OFF},
    {u"pttstatus", rrc_DAEMON_PTT_STATUS},
    {u"statusptt", rrc_DAEMON_PTT_STATUS},
    {u"cosenable", rrc_DAEMON_COS_ON},
    {u"enablecos", rrc_DAEMON_COS_ON},
    {u"coson", rrc_DAEMON_COS_ON},
    {u"oncos", rrc_DAEMON_COS_ON},
    {u"cosdisable", rrc_DAEMON_COS_OFF},
    {u"disablecos", rrc_DAEMON_COS_OFF},
    {u"cosoff", rrc_DAEMON_COS_OFF},
    {u"offcos", rrc_DAEMON_COS_OFF},
    {u"cosstatus", rrc_DAEMON_COS_STATUS},
    {u"statuscos", rrc_DAEMON_COS_STATUS},
    {u"radioenable", rrc_DAEMON_RADIO_ON},
    {u"enableradio", rrc_DAEMON_RADIO_ON},
    {u"radioon", rrc_DAEMON_RADIO_ON},
    {u"onradio", rrc_DAEMON_RADIO_ON},
    {u"radiodisable", rrc_DAEMON_RADIO_OFF},
    {u"disableradio", rrc_DAEMON_RADIO_OFF},
    {u"radiooff", rrc_DAEMON_RADIO_OFF},
    {u"offradio", rrc_DAEMON_RADIO_OFF},
    {u"radiostatus", rrc_DAEMON_RADIO_STATUS},
    {u"statusradio", rrc_DAEMON_RADIO_STATUS},
    {u"buffers", rrc_DAEMON_BUFFERS},
    {u"disconnect", rrc_DAEMON_DISCONNECT_ALL},
    {u"workstart", rrc_DAEMON_WORK_START},
    {u"startwork", rrc_DAEMON_WORK_START},
    {u"workstop", rrc_DAEMON_WORK_STOP},
    {u"stopwork", rrc_DAEMON_WORK_STOP},
    {u"workstatus", rrc_DAEMON_WORK_STATUS},
    {u"statuswork", rrc_DAEMON_WORK_STATUS},
    {u"connenable", rrc_DAEMON_MODE_CONN_ENABLE},
    {u"connectenable", rrc_DAEMON_MODE_CONN_ENABLE},
    {u"enableconn", rrc_DAEMON_MODE_CONN_ENABLE},
    {u"enableconnect", rrc_DAEMON_MODE_CONN_ENABLE},
    {u"conndisable", rrc_DAEMON_MODE_CONN_DISABLE},
    {u"connectdisable", rrc_DAEMON_MODE_CONN_DISABLE},
    {u"disableconn", rrc_DAEMON_MODE_CONN_DISABLE},
    {u"disableconnect", rrc_DAEMON_MODE_CONN_DISABLE},
    {u"connstatus", rrc_DAEMON_MODE_CONN_STATUS},
    {u"connectstatus", rrc_DAEMON_MODE_CONN_STATUS},
    {u"statusconn", rrc_DAEMON_MODE_CONN_STATUS},
    {u"statusconnect", rrc_DAEMON_MODE_CONN_STATUS},
    {u"talkenable", rrc_DAEMON_MODE_TALK_ENABLE},
    {u"enabletalk", rrc_DAEMON_MODE_TALK_ENABLE},
    {u"talkdisable", rrc_DAEMON_MODE_TALK_DISABLE},
    {u"disabletalk", rrc_DAEMON_MODE_TALK_DISABLE},
    {u"talkstatus", rrc_DAEMON_MODE_TALK_STATUS},
    {u"statustalk", rrc_DAEMON_MODE_TALK_STATUS},
    {u"clientmove", rrc_DAEMON_MOVE_CLIENT},
    {u"moveclient", rrc_DAEMON_MOVE_CLIENT},
    {u"move", rrc_DAEMON_MOVE_CLIENT},
    {u"movetemp", rrc_DAEMON_MOVE_CLIENT_TEMP},
    {u"tempmove", rrc_DAEMON_MOVE_CLIENT_TEMP},
    {u"moveclienttemp", rrc_DAEMON_MOVE_CLIENT_TEMP},
    {u"clientmovetemp", rrc_DAEMON_MOVE_CLIENT_TEMP},
    {u"tempmoveclient", rrc_DAEMON_MOVE_CLIENT_TEMP},
    {u"tempclientmove", rrc_DAEMON_MOVE_CLIENT_TEMP},
    {u"rightadd", rrc_DAEMON_RIGHT_ADD},
    {u"addright", rrc_DAEMON_RIGHT_ADD},
    {u"rightdel", rrc_DAEMON_RIGHT_DEL},
    {u"rightdelete", rrc_DAEMON_RIGHT_DEL},
    {u"delright", rrc_DAEMON_RIGHT_DEL},
    {u"deleteright", rrc_DAEMON_RIGHT_DEL},
    {u"rightmark", rrc_DAEMON_RIGHT_MARK},
    {u"markright", rrc_DAEMON_RIGHT_MARK},
    {u"rightunmark", rrc_DAEMON_RIGHT_UNMARK},
    {u"unmarkright", rrc_DAEMON_RIGHT_UNMARK},
    {u"adminadd", rrc_DAEMON_ADMIN_ADD},
    {u"addadmin", rrc_DAEMON_ADMIN_ADD},
    {u"admindel", rrc_DAEMON_ADMIN_DEL},
    {u"admindelete", rrc_DAEMON_ADMIN_DEL},
    {u"deladmin", rrc_DAEMON_ADMIN_DEL},
    {u"deleteadmin", rrc_DAEMON_ADMIN_DEL},
    {u"mute", rrc_DAEMON_MUTE},
    {u"mutetemp", rrc_DAEMON_MUTE_TEMP},
    {u"tempmute", rrc_DAEMON_MUTE_TEMP},
    {u"unmute", rrc_DAEMON_UNMUTE},
    {u"block", rrc_DAEMON_BLOCK},
    {u"blocktemp", rrc_DAEMON_BLOCK_TEMP},
    {u"tempblock", rrc_DAEMON_BLOCK_TEMP},
    {u"unblock", rrc_DAEMON_UNBLOCK},
    {u"noticeset", rrc_DAEMON_NOTICE_SET},
    {u"setnotice", rrc_DAEMON_NOTICE_SET},
    {u"noticeclear", rrc_DAEMON_NOTICE_CLEAR},
    {u"clearnotice", rrc_DAEMON_NOTICE_CLEAR},
    {u"noticeclr", rrc_DAEMON_NOTICE_CLEAR},
    {u"clrnotice", rrc_DAEMON_NOTICE_CLEAR},
    {u"listnet", rrc_DAEMON_LISTALL},
    {u"netlist", rrc_DAEMON_LISTALL},
    {u"list", rrc_DAEMON_LISTALL},
    {u"listall", rrc_DAEMON_LISTALL},
    {u"alllist", rrc_DAEMON_LISTALL},
    {u"dreopenlog", rrc_DAEMON_REOPENLOG},
    {u"dreopenlogfile", rrc_DAEMON_REOPENLOG},
    {u"dstop", rrc_DAEMON_STOP},
    {u"uptime", rrc_DAEMON_UPTIME},
    {u"logtext", rrc_DAEMON_LOGTEXT},
    {u"dpid", rrc_DAEMON_PID},
    {u"rooms", rrc_DAEMON_NETWORKS},
    {u"nets", rrc_DAEMON_NETWORKS},
    {u"networks", rrc_DAEMON_NETWORKS},
    {u"room", rrc_DAEMON_NETWORK},
    {u"net", rrc_DAEMON_NETWORK},
    {u"network", rrc_DAEMON_NETWORK},
    {u"cmdport", rrc_PORT_COMMAND},
    {u"commandport", rrc_PORT_COMMAND},
    {u"portcommand", rrc_PORT_COMMAND},
    {u"portcmd", rrc_PORT_COMMAND},
    {u"getparameter", rrc_PARAM_GET},
    {u"getparam", rrc_PARAM_GET},
    {u"parameterget", rrc_PARAM_GET},
    {u"paramget", rrc_PARAM_GET},
    {u"setparameter", rrc_PARAM_SET},
    {u"parameterset", rrc_PARAM_SET},
    {u"setparameter", rrc_PARAM_SET},
    {u"paramset", rrc_PARAM_SET},
    {u"delparameter", rrc_PARAM_DEL},
    {u"delparam", rrc_PARAM_DEL},
    {u"deleteparameter", rrc_PARAM_DEL},
    {u"deleteparam", rrc_PARAM_DEL},
    {u"parameterdel", rrc_PARAM_DEL},
    {u"paramdel", rrc_PARAM_DEL},
    {u"parameterdelete", rrc_PARAM_DEL},
    {u"paramdelete", rrc_PARAM_DEL},
    {u"parameterclear", rrc_PARAM_CLEAR},
    {u"parameterclr", rrc_PARAM_CLEAR},
    {u"paramclear", rrc_PARAM_CLEAR},
    {u"paramclr", rrc_PARAM_CLEAR},
    {u"clearparameter", rrc_PARAM_CLEAR},
    {u"clrparameter", rrc_PARAM_CLEAR},
    {u"clearparam", rrc_PARAM_CLEAR},
    {u"clrparam", rrc_PARAM_CLEAR},
    {u"run", rrc_RUN},
    {u"nostdout", rrc_RUN},
    {u"debug", rrc_DEBUG},
    {u"help", rrc_HELP},
    {u"serverid", rrc_SERVERID},
    {u"clientid", rrc_SERVERID},
    {u"logfilename", rrc_LOGFILENAME},
}};

// Linear search in table order over every entry, where the first entry whose text equals Word
// decides. The whole word is compared with letter case counting, so "Mute" or "mute " gives
// rrc_UNKNOWN.
TQEVCommandLineCommand FindCommandWord(const UnicodeString& Word) {
  for (const auto& R : QEVCommandWords)
    if (Word == R.T) return R.C;
  // Also the result for an empty word, since no entry is empty.
  return rrc_UNKNOWN;
}

// Returns string literals, so the pointer stays valid for the program's whole run and the caller
// never frees it.
const char* RemoteCommandLabel(TQEVCommandLineCommand Cmd) {
  switch (Cmd) {
    // Whether a command is remote is decided here, not by the rrc_DAEMON_ prefix. rrc_PUBLIC,
    // rrc_PRIVATE and both carrier commands have labels, while rrc_PORT_COMMAND and the rrc_PARAM_
    // commands fall to the default and get none.
    case rrc_PUBLIC:
      return "ERROR: send public message";
    case rrc_PRIVATE:
      return "ERROR: send private message";
    case rrc_CARRIER_ON:
      return "ERROR: carrier on";
    case rrc_CARRIER_OFF:
      return "ERROR: carrier off";
    // The six on/off commands of PTT, COS and radio share one label, so an error line does not say
    // which of them failed. The three status commands below share another in the same way.
    case rrc_DAEMON_PTT_ON:
    case rrc_DAEMON_PTT_OFF:
    case rrc_DAEMON_COS_ON:
    case rrc_DAEMON_COS_OFF:
    case rrc_DAEMON_RADIO_ON:
    case rrc_DAEMON_RADIO_OFF:
      return "ERROR: Radio(PTT,COS) control";
    case rrc_DAEMON_PTT_STATUS:
    case rrc_DAEMON_COS_STATUS:
    case rrc_DAEMON_RADIO_STATUS:
      return "ERROR: Radio(PTT,COS) status";
    case rrc_DAEMON_BUFFERS:
      return "ERROR: buffers";
    case rrc_DAEMON_DISCONNECT_ALL:
      return "ERROR: disconnect";
    case rrc_DAEMON_WORK_START:
      return "ERROR: Work start";
    case rrc_DAEMON_WORK_STOP:
      return "ERROR: Work stop";
    case rrc_DAEMON_WORK_STATUS:
      return "ERROR: Work status";
    case rrc_DAEMON_MODE_CONN_ENABLE:
      return "ERROR: conn enable";
    case rrc_DAEMON_MODE_CONN_DISABLE:
      return "ERROR: conn disable";
    case rrc_DAEMON_MODE_CONN_STATUS:
      return "ERROR: conn status";
    case rrc_DAEMON_MODE_TALK_ENABLE:
      return "ERROR: talk enable";
    case rrc_DAEMON_MODE_TALK_DISABLE:
      return "ERROR: talk disable";
    case rrc_DAEMON_MODE_TALK_STATUS:
      return "ERROR: talk status";
    case rrc_DAEMON_MOVE_CLIENT:
      return "ERROR: move client";
    case rrc_DAEMON_MOVE_CLIENT_TEMP:
      return "ERROR: move temp client";
    case rrc_DAEMON_RIGHT_ADD:
      return "ERROR: right add";
    case rrc_DAEMON_RIGHT_DEL:
      return "ERROR: right delete";
    case rrc_DAEMON_RIGHT_MARK:
      return "ERROR: right mark";
    case rrc_DAEMON_RIGHT_UNMARK:
      return "ERROR: right unmark";
    case rrc_DAEMON_ADMIN_ADD:
      return "ERROR: admin add";
    case rrc_DAEMON_ADMIN_DEL:
      return "ERROR: admin delete";
    case rrc_DAEMON_MUTE:
      return "ERROR: mute";
    case rrc_DAEMON_MUTE_TEMP:
      return "ERROR: mute temp";
    case rrc_DAEMON_UNMUTE:
      return "ERROR: unmute";
    case rrc_DAEMON_BLOCK:
      return "ERROR: block";
    case rrc_DAEMON_BLOCK_TEMP:
      return "ERROR: temporary block";
    case rrc_DAEMON_UNBLOCK:
      return "ERROR: unblock";
    case rrc_DAEMON_NOTICE_SET:
      return "ERROR: set access info notice";
    case rrc_DAEMON_NOTICE_CLEAR:
      return "ERROR: clear access info notice";
    case rrc_DAEMON_LISTALL:
      return "ERROR: list of clients";
    case rrc_DAEMON_REOPENLOG:
      return "ERROR: reopen log";
    case rrc_DAEMON_STOP:
      return "ERROR: stop";
    case rrc_DAEMON_UPTIME:
      return "ERROR: uptime";
    case rrc_DAEMON_LOGTEXT:
      return "ERROR: log text";
    case rrc_DAEMON_PID:
      return "ERROR: dpid";
    case rrc_DAEMON_NETWORKS:
      return "ERROR: networks";
    case rrc_DAEMON_NETWORK:
      return "ERROR: network";
    // Every command not named above ends here, including rrc_UNKNOWN and the local commands such
    // as rrc_CHECKRATE or rrc_HELP. The empty label is what tells a caller the command is not
    // remote.
    default:
      return "";
  }
}

// Exactly one outcome per call, checked in order: socket error, then answer, then success. For
// example, with SocketErrorCode 0, Answer fsca_Busy and Label "ERROR: mute", it prints "ERROR:
// mute: " followed by the text at index 9 of the answer texts, and returns 21.
int ReportChannelAnswer(const char* Label, int SocketErrorCode, TQEVChannelCommandAnswer Answer,
                        const UnicodeString& OutputCharsetName, const TCharsetList* Charsets,
                        const UnicodeString& Context) {
  std::string Text;
  int Code = QEV_EXIT_OK;
  // A socket failure outranks the answer: Answer is not looked at, and the exit code is 16
  // whatever it holds.
  if (SocketErrorCode != 0) {
    Text = SocketErrorToText(SocketErrorCode);
    Code = QEV_EXIT_CHANNEL_UNREACHABLE;
  } else if (Answer != fsca_OK) {
    // The text is looked up by the raw answer value, but the exit code uses the value masked with
    // 127. A raw value past the end of the text table prints "Unknown answer", while its exit code
    // still comes from the masked index; 130, for instance, masks to 2 and gives exit code 3.
    const auto Index = static_cast<size_t>(Answer);
    Text = Index < QEVChannelCommandAnswerTexts.size() ? QEVChannelCommandAnswerTexts[Index] : "Unknown answer";
    Code = ChannelAnswerExitCode(Answer);
  } else {
    // Success prints nothing and returns before any converter is built.
    return QEV_EXIT_OK;
  }
  // The converter is set up only on the two failure paths. Its charset list is set before a
  // charset is chosen by OutputCharsetName, and the result of that choice is not checked, so the
  // line is written either way.
  TAnsiUnicodeConverter Conv;
  Conv.SetCharsetsCodeList(Charsets);
  TryChooseCharset(Conv, OutputCharsetName);
  // Label and Text are widened from narrow strings and joined with ": ", and Context is appended
  // with no separator. A caller wanting a space must start Context with one: Label "ERROR: stop",
  // text T and Context " (x)" give "ERROR: stop: T (x)".
  const UnicodeString Line = WidenAnsiToUnicode(Label) + u": " + WidenAnsiToUnicode(Text) + Context;
  // The whole line is narrowed to the converter's charset before it goes to standard error; the
  // exit code returned is the one chosen above.
  WriteStdErrLine(Conv.UnicodeToAnsi(Line));
  return Code;
}

}  // namespace qev
