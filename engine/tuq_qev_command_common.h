// What the local command channel's two sides share: the settings of its
// configuration section, the request line and its argument coding, and the
// answer words.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/tuq_sock_types.h"
#include "lib/tuq_sockapi.h"
#include "lib/tuq_types.h"
#include "net/tuq_qev_cli_types.h"
#include "net/tuq_qev_conn.h"

namespace qev {

class TIniFileUTF8;
class TTCPBlockSocket;


struct TQEVCommandChannelParams {
  bool cfg_SystemSupportsIPv6 = true;
  bool cfg_CmdEnabled = false;
  int32_t cfg_CmdPort = 10022;
  TListenerIPVersions cfg_CmdIPVersion = ipver_46;
  bool cfg_CmdPreferIPV4 = true;
  int32_t cfg_CmdLogLevel = 0;
  int32_t cfg_CmdTimeout1 = 1;
  int32_t cfg_CmdTimeout2 = 2;
  bool cfg_AmpEnabled = false;
  int32_t cfg_AmpPort = 10020;

  bool operator==(const TQEVCommandChannelParams&) const = default;
};
using PQEVCommandChannelParams = TQEVCommandChannelParams*;

// Defaults of the settings plus the bounds of the two time-outs.
struct TQEVCommandChannelDefaults {
  TQEVCommandChannelParams Params;
  int32_t MinTimeout = 1;
  int32_t MaxTimeout = 5;
};

// The console program's defaults; other owners copy and change the ports.
extern const TQEVCommandChannelDefaults QEVCommandChannelDefaults;

// Key names of the section.
extern const char16_t* const cmdkey_CommandEnabled;
extern const char16_t* const cmdkey_CommandPort;
extern const char16_t* const cmdkey_CommandIPVersion;
extern const char16_t* const cmdkey_CommandPreferIPv4;
extern const char16_t* const cmdkey_CommandLogLevel;
extern const char16_t* const cmdkey_CommandTimeout1;
extern const char16_t* const cmdkey_CommandTimeout2;
extern const char16_t* const cmdkey_AmplitudeEnabled;
extern const char16_t* const cmdkey_AmplitudePort;

void ReadCommandChannelParams(TIniFileUTF8& Ini, const UnicodeString& Section,
                              const TQEVCommandChannelDefaults& Defaults, TQEVCommandChannelParams& Params);
void WriteCommandChannelParams(TIniFileUTF8& Ini, const UnicodeString& Section,
                               const TQEVCommandChannelDefaults& Defaults, const TQEVCommandChannelParams& Params);

// ---- answers

// The answers themselves (TQEVChannelCommandAnswer) are declared in
// net/tuq_qev_cli_types.h, where the protocol finds them.

// The word followed by CR LF as the server writes it; empty when there is no word.
extern const std::array<const char*, QEVChannelCommandAnswerCount> QEVChannelCommandAnswerLines;
// The word alone; empty when there is no word.
extern const std::array<const char*, QEVChannelCommandAnswerCount> QEVChannelCommandAnswerWords;
// The text for people.
extern const std::array<const char*, QEVChannelCommandAnswerCount> QEVChannelCommandAnswerTexts;

using TQEVChannelCommandAnswerList = std::vector<RawByteString>;

// The answer named by a word as received (line end already stripped);
// fsca_Unknown for a word that none has, fsca_NoAnswer for an empty one.
TQEVChannelCommandAnswer ChannelAnswerFromWord(const RawByteString& Word);

// A list answer: "+" count CR LF, then each line with CR LF. Texts from
// outside go into the lines shown (OutsideTextShown); a control byte still
// left is shown as \xHH, so that a line cannot split into two.
RawByteString FormatChannelListAnswer(const TQEVChannelCommandAnswerList& Lines);

// The most data lines a list answer may announce (a client list holds at
// most as many entries as 16-bit indexes reach).
constexpr int32_t QEVChannelAnswerMaxLines = 65536;

// The count of a list answer's first line (line end stripped): "+" and
// decimal digits up to QEVChannelAnswerMaxLines. False for anything else, so
// a reader never sizes anything by an unchecked count.
bool ReadChannelListCount(const RawByteString& aFirstLine, int32_t& rCount);

// True when aText is one whole answer as the server writes it: a known
// answer word, or "+" N and exactly N lines, each line ending in CR LF and
// holding no other control byte than TAB.
bool IsWellFormedChannelAnswer(const RawByteString& aText);

// Writes the answer word of aAnswer with its line end to a connection that
// is refused, as far as the socket takes it at once, and ends the sending
// side; the request the peer already sent is read and dropped, so that the
// close that follows does not reset the connection under the word.
void AnswerRefusedPeer(TSocket aSocket, TQEVChannelCommandAnswer aAnswer);
// Answers "-BUSY\r\n", closes the socket and makes it INVALID_SOCKET.
void AnswerBusyAndClose(TSocket& aSocket);

// ---- request line

// "00" + letter + ":" + arguments + CR LF.
RawByteString BuildChannelRequestLine(char Letter, const RawByteString& Arguments);

// Strips the one line end (CR LF or LF) of a received request, if it has
// one, and checks the rest: at least 6 bytes, no byte 0..8 or 10..31. False
// for a line the server must reject.
bool CheckChannelRequestLine(RawByteString& Line);

// One text argument: the UTF-8 bytes of the text without control bytes (TAB
// kept), prefixed by their hex-coded length.
RawByteString EncodeChannelTextArg(const UnicodeString& Text);
RawByteString EncodeChannelTextArgUtf8(const RawByteString& Utf8);

// Strict UTF-8 of one- to three-byte sequences: refuses stray continuation
// bytes, truncated, overlong and surrogate-encoding sequences and every
// four-byte sequence.
bool DecodeChannelUtf8(const char* Buf, int32_t Len, UnicodeString& Out);

struct TCommandParse_Str {
  UnicodeString cpn_Str1UCS2;
  RawByteString cpn_Str1UTF8;
  const char* cpn_str1_ptr = nullptr;
  int32_t cpn_str1_len = 0;
};

struct TCommandParse_StrStr {
  UnicodeString cpne_Str1UCS2, cpne_Str2UCS2;
  RawByteString cpne_Str1UTF8, cpne_Str2UTF8;
  const char* cpne_str1_ptr = nullptr;
  const char* cpne_str2_ptr = nullptr;
  int32_t cpne_str1_len = 0, cpne_str2_len = 0;
};

struct TCommandParse_StrUInt32Str {
  UnicodeString cpntc_Str1UCS2, cpntc_Str2UCS2;
  RawByteString cpntc_Str1UTF8, cpntc_Str2UTF8;
  const char* cpntc_str1_ptr = nullptr;
  const char* cpntc_int32_ptr = nullptr;
  const char* cpntc_str2_ptr = nullptr;
  int32_t cpntc_str1_len = 0, cpntc_int32_len = 0, cpntc_str2_len = 0;
  uint32_t cpntc_int32 = 0;
};

struct TCommandParse_StrStrStrInt32 {
  UnicodeString cpcnn_Str1UCS2, cpcnn_Str2UCS2, cpcnn_Str3UCS2;
  RawByteString cpcnn_Str1UTF8, cpcnn_Str2UTF8, cpcnn_Str3UTF8;
  const char* cpcnn_str1_ptr = nullptr;
  const char* cpcnn_str2_ptr = nullptr;
  const char* cpcnn_str3_ptr = nullptr;
  int32_t cpcnn_str1_len = 0, cpcnn_str2_len = 0, cpcnn_str3_len = 0;
  int32_t cpcnn_int32 = 0;
  // The byte counts as sent, before the blanks around each text were dropped.
  int32_t cpcnn_str1_sent = 0, cpcnn_str2_sent = 0, cpcnn_str3_sent = 0;
};

// Each parser reads its arguments from P (Remaining bytes), advancing both.
// False on a bad length, missing bytes or text that is not strict UTF-8.
bool ParseCommand_Str(const char*& P, int32_t& Remaining, TCommandParse_Str& Out);
bool ParseCommand_StrStr(const char*& P, int32_t& Remaining, TCommandParse_StrStr& Out);
bool ParseCommand_StrUInt32Str(const char*& P, int32_t& Remaining, TCommandParse_StrUInt32Str& Out);
bool ParseCommand_StrStrStrInt32(const char*& P, int32_t& Remaining, TCommandParse_StrStrStrInt32& Out);

// ---- client side

// The most lines a list answer may announce; a larger count is an unknown
// answer, refused before anything is read or allocated for it.
constexpr int32_t QEVChannelMaxListLines = 65536;
// The longest answer line kept.
constexpr int32_t QEVChannelMaxLineLength = 65536;

// Sends one request over one new connection to the loopback name and reads
// its answer. Used by one thread at a time; owns its socket.
class TQEVCommandCommunicator {
 public:
  explicit TQEVCommandCommunicator(const TQEVCommandChannelParams& aSetup);
  ~TQEVCommandCommunicator();
  TQEVCommandCommunicator(const TQEVCommandCommunicator&) = delete;
  TQEVCommandCommunicator& operator=(const TQEVCommandCommunicator&) = delete;

  // Time-outs and the address preference of the exchange; tests shorten them.
  TQEVConnectionParams& ConnectionParams() { return f_cp; }
  // How long the first line of the answer may take after the request.
  TTuqTick32& AnswerWaitTicks() { return f_AnswerWaitTicks; }

  // Both return the socket error code (0 = none) and set aAnswer. A connect
  // that goes unanswered is made again with a new one until the connect
  // time-out; a refused one ends the exchange at once. A peer that closes
  // or stays silent before it sends anything is fsca_NoAnswer; an answer
  // line without its line end is a read failure.
  int SendCommandAndGetAnswer(const RawByteString& aCommandText, TQEVChannelCommandAnswer& aAnswer);
  // A "+N" answer followed by N lines, read within the read time-out plus
  // 10 ms per line from the "+N"; fsca_AnswerTimeout and no lines when they
  // do not arrive.
  int SendCommandAndGetAnswerList(const RawByteString& aCommandText, TQEVChannelCommandAnswer& aAnswer,
                                  TQEVChannelCommandAnswerList& aList);

  // Both speak only to a client of this user: when another user's process
  // or listener serves the port, nothing is sent and they return
  // WSAEACCES; this then says whose it is and where, else it is empty.
  const std::string& ServerRefusal() const { return f_ServerRefusal; }

 private:
  int Connect();
  // 0 once a process of this user has taken our connection (judged as the
  // listener judges its peers: by the owner of the socket at its other
  // end, or while it waits in a queue, of the listener); WSAEACCES with
  // ServerRefusal when another user's does; the socket's error when it ends
  // or nobody takes it in the answer's time.
  int CheckServer();
  // 0 with the line; the socket's error otherwise.
  int ReadLine(int32_t aTimeoutMs, RawByteString& aLine);
  // The read ended (aError) with nothing at all from the peer.
  bool IsNoAnswer(int aError) const;
  void Close();

  TQEVConnectionParams f_cp;
  TTuqTick32 f_AnswerWaitTicks;
  int32_t f_Port;
  std::unique_ptr<TTCPBlockSocket> f_Syna;
  bool f_PreferIPv4;
  TListenerIPVersions f_ListenerIPVersion;
  std::string f_ServerRefusal;
};

// One request over a new communicator; rServerRefusal, when given, gets its
// ServerRefusal.
int ChannelSendCommand(const TQEVCommandChannelParams& aSetup, const RawByteString& aCommandText,
                       TQEVChannelCommandAnswer& aAnswer, std::string* rServerRefusal = nullptr);
int ChannelSendCommandList(const TQEVCommandChannelParams& aSetup, const RawByteString& aCommandText,
                           TQEVChannelCommandAnswer& aAnswer, TQEVChannelCommandAnswerList& aList,
                           std::string* rServerRefusal = nullptr);

// The user, other than this one, whose listener takes connections to the
// address aIP ("127.0.0.1", "::1") on aPort now, as its name ("nobody",
// "with id N"); empty when no listener of another user does.
std::string LoopbackPortHolderOfOtherUser(const std::string& aIP, int aPort);

// A text for a message or a log line: trimmed, without control characters
// other than TAB, at most aMaxChars UTF-16 units (a pair is never split).
UnicodeString ChannelCleanText(const UnicodeString& aText, size_t aMaxChars);

// Request lines. Network arguments are texts; the console leaves them empty.
RawByteString ChannelLineLogText(const UnicodeString& aText);
RawByteString ChannelLineDisconnect(const UnicodeString& aNetwork = UnicodeString(),
                                    const UnicodeString& aClient = UnicodeString());
// Mute and block: a time of 0 sends an empty time argument.
RawByteString ChannelLineMute(const UnicodeString& aNetwork, int64_t aSeconds, const UnicodeString& aClient,
                              bool aMute);
RawByteString ChannelLineBlock(const UnicodeString& aNetwork, int64_t aSeconds, const UnicodeString& aClient,
                               bool aBlock);
RawByteString ChannelLineAdmin(const UnicodeString& aNetwork, const UnicodeString& aClient, bool aAdd);
RawByteString ChannelLineRightAddDel(const UnicodeString& aNetwork, const UnicodeString& aEMail, bool aAdd);
RawByteString ChannelLineRightMark(const UnicodeString& aNetwork, const UnicodeString& aEMail, bool aMark);
// aMode: '1' enable, '0' disable, '?' status.
RawByteString ChannelLineModeConn(const UnicodeString& aNetwork, char aMode);
RawByteString ChannelLineModeTalk(const UnicodeString& aNetwork, char aMode);
// A negative time is sent as 0 (no limit).
RawByteString ChannelLineMove(const UnicodeString& aClient, const UnicodeString& aNetworkFrom,
                              const UnicodeString& aNetworkTo, int64_t aSeconds);
RawByteString ChannelLineNoticeSet(const UnicodeString& aText, const UnicodeString& aNetwork = UnicodeString());
RawByteString ChannelLineNoticeClear(const UnicodeString& aNetwork = UnicodeString());
RawByteString ChannelLinePid();
RawByteString ChannelLineUptime();
RawByteString ChannelLineList();
RawByteString ChannelLineReopenLog();
RawByteString ChannelLineStop();
RawByteString ChannelLineBuffers();
RawByteString ChannelLineNetwork();
RawByteString ChannelLineNetworks();
// Status actions 1 (PTT), 2 (COS), 3 (radio); false without a line otherwise.
bool ChannelLineRadioStatus(int32_t aAction, RawByteString& aLine);
// Control actions 0x41..0x43 (on) and 0x81..0x83 (off); false otherwise.
bool ChannelLineRadioControl(int32_t aAction, RawByteString& aLine);
RawByteString ChannelLineWork(bool aStart);
RawByteString ChannelLineWorkStatus();
// A public message when aToClient is empty.
RawByteString ChannelLineMessage(const UnicodeString& aNetwork, const UnicodeString& aToClient,
                                 const UnicodeString& aText);
RawByteString ChannelLineCarrier(bool aOn);

}  // namespace qev
