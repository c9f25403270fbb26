// The console program's vocabulary: the commands, the words that name them,
// the exit codes the program ends with, and how the answers of a running
// client's command channel become exit codes.
#pragma once

#include <array>
#include <cstdint>

#include "engine/tuq_qev_command_common.h"
#include "lib/tuq_types.h"

namespace qev {

class TCharsetList;

enum TQEVCommandLineCommand {
  rrc_UNKNOWN,
  rrc_CHECKRATE,
  rrc_CHECKRATECFG,
  rrc_CHECKINPUT,
  rrc_AUDIOLVL,
  rrc_AUDIOLVLGAIN,
  rrc_AUDIOSPEEDCFG,
  rrc_SETAUTHPASS,
  rrc_SETMANAGER,
  rrc_REGISTER,
  rrc_DYNPASS,
  rrc_RADIO,
  rrc_DOWN,
  rrc_AUDIO,
  rrc_AUDIOCFG,
  rrc_PUBLIC,
  rrc_PRIVATE,
  rrc_CARRIER_ON,
  rrc_CARRIER_OFF,
  rrc_PORT_AMPLITUDE,
  rrc_INPUT_AUDIO,
  rrc_OUTPUT_AUDIO,
  rrc_DYNPASSFILENAME,
  rrc_BACKUPFILENAME,
  rrc_SERVERLEVEL,
  rrc_CHARSETS,
  rrc_ANSI,
  rrc_OEM,
  rrc_DAEMON_PTT_ON,
  rrc_DAEMON_PTT_OFF,
  rrc_DAEMON_PTT_STATUS,
  rrc_DAEMON_COS_ON,
  rrc_DAEMON_COS_OFF,
  rrc_DAEMON_COS_STATUS,
  rrc_DAEMON_RADIO_ON,
  rrc_DAEMON_RADIO_OFF,
  rrc_DAEMON_RADIO_STATUS,
  rrc_DAEMON_BUFFERS,
  rrc_DAEMON_DISCONNECT_ALL,
  rrc_DAEMON_WORK_START,
  rrc_DAEMON_WORK_STOP,
  rrc_DAEMON_WORK_STATUS,
  rrc_DAEMON_MODE_CONN_ENABLE,
  rrc_DAEMON_MODE_CONN_DISABLE,
  rrc_DAEMON_MODE_CONN_STATUS,
  rrc_DAEMON_MODE_TALK_ENABLE,
  rrc_DAEMON_MODE_TALK_DISABLE,
  rrc_DAEMON_MODE_TALK_STATUS,
  rrc_DAEMON_MOVE_CLIENT,
  rrc_DAEMON_MOVE_CLIENT_TEMP,
  rrc_DAEMON_RIGHT_ADD,
  rrc_DAEMON_RIGHT_DEL,
  rrc_DAEMON_RIGHT_MARK,
  rrc_DAEMON_RIGHT_UNMARK,
  rrc_DAEMON_ADMIN_ADD,
  rrc_DAEMON_ADMIN_DEL,
  rrc_DAEMON_MUTE,
  rrc_DAEMON_MUTE_TEMP,
  rrc_DAEMON_UNMUTE,
  rrc_DAEMON_BLOCK,
  rrc_DAEMON_BLOCK_TEMP,
  rrc_DAEMON_UNBLOCK,
  rrc_DAEMON_NOTICE_SET,
  rrc_DAEMON_NOTICE_CLEAR,
  rrc_DAEMON_LISTALL,
  rrc_DAEMON_REOPENLOG,
  rrc_DAEMON_STOP,
  rrc_DAEMON_UPTIME,
  rrc_DAEMON_LOGTEXT,
  rrc_DAEMON_PID,
  rrc_DAEMON_NETWORKS,
  rrc_DAEMON_NETWORK,
  rrc_PORT_COMMAND,
  rrc_PARAM_GET,
  rrc_PARAM_SET,
  rrc_PARAM_DEL,
  rrc_PARAM_CLEAR,
  rrc_RUN,
  rrc_DEBUG,
  rrc_HELP,
  rrc_SERVERID,
  rrc_LOGFILENAME,
};
constexpr int QEVCommandLineCommandCount = 82;
static_assert(rrc_LOGFILENAME + 1 == QEVCommandLineCommandCount, "82 commands");

struct TQEVCommandLineCommandDetectRec {
  const char16_t* T;
  TQEVCommandLineCommand C;
};

constexpr int QEVCommandWordCount = 203;
extern const std::array<TQEVCommandLineCommandDetectRec, QEVCommandWordCount> QEVCommandWords;

// The command of the word, compared exactly (letter case counts);
// rrc_UNKNOWN when no word matches.
TQEVCommandLineCommand FindCommandWord(const UnicodeString& Word);

// ---- Exit codes ----
// Scripts act on these numbers: they never change.
constexpr int QEV_EXIT_OK = 0;
constexpr int QEV_EXIT_USAGE = 1;               // usage error, runner not created, wrong parameters
constexpr int QEV_EXIT_CONFIG = 2;              // configuration missing, unreadable or failing a check
constexpr int QEV_EXIT_EXCEPTION = 3;           // unexpected failure
constexpr int QEV_EXIT_LOG_FILE = 6;            // log directory not writable, log file not openable
constexpr int QEV_EXIT_ENGINE_ENDED = 7;        // the engine ended on its own, or a device (sound, radio line) did not answer
constexpr int QEV_EXIT_MANAGER_NO_ANSWER = 11;  // system-manager request results 11..14
constexpr int QEV_EXIT_MANAGER_UNKNOWN_ANSWER = 12;
constexpr int QEV_EXIT_MANAGER_CALLSIGN_IN_USE = 13;
constexpr int QEV_EXIT_MANAGER_REFUSED = 14;
constexpr int QEV_EXIT_STATIC_PASSWORD_REFUSED = 15;
constexpr int QEV_EXIT_CHANNEL_UNREACHABLE = 16;  // connect, send or receive on the command channel failed
constexpr int QEV_EXIT_LIST_NOT_PRINTED = 17;
constexpr int QEV_EXIT_WRITE_DENIED = 18;  // working directory not writable
constexpr int QEV_EXIT_MANAGER_UNREACHABLE = 19;
constexpr int QEV_EXIT_CHANNEL_CONFIG = 35;  // command-channel settings wrong
static_assert(QEV_EXIT_USAGE == 1 && QEV_EXIT_CONFIG == 2 && QEV_EXIT_EXCEPTION == 3);
static_assert(QEV_EXIT_LOG_FILE == 6 && QEV_EXIT_ENGINE_ENDED == 7);
static_assert(QEV_EXIT_MANAGER_NO_ANSWER == 11 && QEV_EXIT_MANAGER_REFUSED == 14);
static_assert(QEV_EXIT_STATIC_PASSWORD_REFUSED == 15 && QEV_EXIT_CHANNEL_UNREACHABLE == 16);
static_assert(QEV_EXIT_LIST_NOT_PRINTED == 17 && QEV_EXIT_WRITE_DENIED == 18);
static_assert(QEV_EXIT_MANAGER_UNREACHABLE == 19 && QEV_EXIT_CHANNEL_CONFIG == 35);

// The exit code of each command-channel answer, indexed by the answer masked
// with 127; the two entries past the last answer are 0.
constexpr std::array<uint8_t, 24> QEVChannelAnswerExitCodes = {
    0,   // fsca_OK
    24,  // fsca_NoAnswer
    3,   // fsca_Unknown
    25,  // fsca_NoNetwork
    1,   // fsca_InvalidParameter
    20,  // fsca_NotSupported
    27,  // fsca_NoClientOnline
    26,  // fsca_Fake
    18,  // fsca_Denied
    21,  // fsca_Busy
    19,  // fsca_NotConnectedToServer
    28,  // fsca_AnswerTimeout
    18,  // fsca_NotAdmin
    18,  // fsca_NotOwner
    29,  // fsca_NoListMode
    3,   // fsca_OperationError
    30,  // fsca_NoManager
    31,  // fsca_TooManyManagers
    32,  // fsca_WrongText
    33,  // fsca_WrongEmail
    34,  // fsca_NotRegistered
    36,  // fsca_NoSpeaker
    0,  0,
};
static_assert(QEVChannelAnswerExitCodes[fsca_OK] == 0);
static_assert(QEVChannelAnswerExitCodes[fsca_NoAnswer] == 24);
static_assert(QEVChannelAnswerExitCodes[fsca_Unknown] == 3);
static_assert(QEVChannelAnswerExitCodes[fsca_NoNetwork] == 25);
static_assert(QEVChannelAnswerExitCodes[fsca_InvalidParameter] == 1);
static_assert(QEVChannelAnswerExitCodes[fsca_NotSupported] == 20);
static_assert(QEVChannelAnswerExitCodes[fsca_NoClientOnline] == 27);
static_assert(QEVChannelAnswerExitCodes[fsca_Fake] == 26);
static_assert(QEVChannelAnswerExitCodes[fsca_Denied] == 18);
static_assert(QEVChannelAnswerExitCodes[fsca_Busy] == 21);
static_assert(QEVChannelAnswerExitCodes[fsca_NotConnectedToServer] == 19);
static_assert(QEVChannelAnswerExitCodes[fsca_AnswerTimeout] == 28);
static_assert(QEVChannelAnswerExitCodes[fsca_NotAdmin] == 18);
static_assert(QEVChannelAnswerExitCodes[fsca_NotOwner] == 18);
static_assert(QEVChannelAnswerExitCodes[fsca_NoListMode] == 29);
static_assert(QEVChannelAnswerExitCodes[fsca_OperationError] == 3);
static_assert(QEVChannelAnswerExitCodes[fsca_NoManager] == 30);
static_assert(QEVChannelAnswerExitCodes[fsca_TooManyManagers] == 31);
static_assert(QEVChannelAnswerExitCodes[fsca_WrongText] == 32);
static_assert(QEVChannelAnswerExitCodes[fsca_WrongEmail] == 33);
static_assert(QEVChannelAnswerExitCodes[fsca_NotRegistered] == 34);
static_assert(QEVChannelAnswerExitCodes[fsca_NoSpeaker] == 36);

inline int ChannelAnswerExitCode(TQEVChannelCommandAnswer Answer) {
  const size_t Index = static_cast<size_t>(Answer) & 127;
  return Index < QEVChannelAnswerExitCodes.size() ? QEVChannelAnswerExitCodes[Index] : QEV_EXIT_EXCEPTION;
}

// The label that starts every error line of a remote command ("ERROR: mute");
// empty for a command that is not remote.
const char* RemoteCommandLabel(TQEVCommandLineCommand Cmd);

// Reports the outcome of one remote request and gives the exit code: a
// socket error (non-zero code) prints Label + ": " + the socket error's text
// on standard error and gives 16; any other answer than fsca_OK prints
// Label + ": " + the answer's text on standard error and gives the answer's
// exit code; fsca_OK prints nothing and gives 0. A failure's line ends with
// Context when there is one. The text goes through a converter set to
// OutputCharsetName.
int ReportChannelAnswer(const char* Label, int SocketErrorCode, TQEVChannelCommandAnswer Answer,
                        const UnicodeString& OutputCharsetName, const TCharsetList* Charsets,
                        const UnicodeString& Context = UnicodeString());

}  // namespace qev
