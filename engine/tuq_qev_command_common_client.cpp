// The client side of the command channel: the exchange of one request and
// its answer, and the request lines.
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "engine/tuq_qev_command_common.h"
#include "lib/tuq_blocksock.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_listen_thread.h"
#include "lib/tuq_strutils.h"
#include "net/tuq_qev_conn_sock.h"
#include "net/tuq_qev_hexlen.h"

namespace qev {

namespace {

// How long the exchange waits to connect and for the first line of the
// answer: another user's connect flood can keep the listener's queue full
// and long for seconds, and the client serves the owner once it has taken
// the connection. The further lines of a list follow within the read
// time-out.
constexpr TTuqTick32 kChannelConnectTimeoutMs = 15000;
// Besides the first answer line, this is the default of f_AnswerWaitTicks, so it also bounds how
// long CheckServer waits for a process of this user to take the connection.
constexpr TTuqTick32 kChannelAnswerWaitMs = 15000;
// The base for a list answer's further lines: SendCommandAndGetAnswerList adds
// kChannelMsPerListLine per announced line to it.
constexpr TTuqTick32 kChannelReadTimeoutMs = 2000;
constexpr TTuqTick32 kChannelWriteTimeoutMs = 2000;
// A connect that gets no answer in this time is made again with a new one:
// the system drops a connect while the listener's queue is full and would
// try it again only after one, two, four seconds, while a flood that fills
// the queue tries again at once.
constexpr TTuqTick32 kChannelConnectAttemptMs = 100;
// Example: with the 2000 ms read time-out and "+50", all 50 lines must arrive within 2000 + 50 *
// 10 = 2500 ms from the "+50".
constexpr int32_t kChannelMsPerListLine = 10;
// These caps count UTF-16 units, as Cut does, not bytes of the UTF-8 sent.
constexpr size_t kMaxTextChars = 500;
constexpr size_t kMaxMessageNetworkChars = 32;
constexpr size_t kMaxMessageClientChars = 128;

// A listener fixed to one IP version decides the choice; only with both versions (ipver_46) does
// the configured preference apply.
bool PreferIPv4For(const TQEVCommandChannelParams& aSetup) {
  switch (aSetup.cfg_CmdIPVersion) {
    case ipver_4:
      return true;
    case ipver_6:
      return false;
    case ipver_46:
      break;
  }
  return aSetup.cfg_CmdPreferIPV4;
}

// Drops every byte 0..32 at both ends, so the CR LF a read leaves and surrounding spaces go; an
// all-blank line becomes empty.
RawByteString TrimBlanks(const RawByteString& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return s.substr(b, e - b);
}

// "+N" with N a decimal count in range; false otherwise.
bool ParseListCount(const RawByteString& aLine, int32_t& aCount) {
  // A lone "+" has no digits and is rejected here.
  if (aLine.size() < 2 || aLine[0] != '+') return false;
  const char* b = aLine.data() + 1;
  const char* e = aLine.data() + aLine.size();
  // Every byte after "+" must be a digit, so signs, blanks and a leading "0x" are refused before
  // from_chars is asked.
  for (const char* p = b; p < e; ++p)
    if (*p < '0' || *p > '9') return false;
  uint32_t n = 0;
  // A count too large for uint32_t fails in from_chars, and one above the cap fails the check
  // after it: "+3" gives 3, "+65537" is false.
  const auto res = std::from_chars(b, e, n);
  if (res.ec != std::errc() || res.ptr != e || n > static_cast<uint32_t>(QEVChannelMaxListLines)) return false;
  aCount = static_cast<int32_t>(n);
  return true;
}

// Shorthand for one text argument.
RawByteString T(const UnicodeString& aText) { return EncodeChannelTextArg(aText); }

RawByteString Flag(bool aOn) { return aOn ? "1" : "0"; }

// Zero or a negative time sends the same empty argument as an empty text; otherwise the decimal
// digits go as a text, so 90 becomes the text "90".
RawByteString TimeArg(int64_t aSeconds) {
  if (aSeconds <= 0) return T(UnicodeString());
  return EncodeChannelTextArgUtf8(std::to_string(aSeconds));
}

// Two uppercase hex digits of the low 8 bits: 3 gives "03", 0x81 gives "81".
RawByteString HexByte(int32_t aValue) {
  static const char kDigits[] = "0123456789ABCDEF";
  RawByteString r;
  r.push_back(kDigits[(aValue >> 4) & 15]);
  r.push_back(kDigits[aValue & 15]);
  return r;
}

// Example: with a cap of 4, where unit 3 is a high surrogate, only 3 units are kept, so its low
// half is not left without it.
UnicodeString Cut(const UnicodeString& aText, size_t aMaxChars) {
  if (aText.size() <= aMaxChars) return aText;
  size_t n = aMaxChars;
  // A high surrogate at the cut would leave half a character.
  if (n > 0 && aText[n - 1] >= 0xD800 && aText[n - 1] <= 0xDBFF) --n;
  return aText.substr(0, n);
}

}  // namespace

// The socket object is made once here and reused by every connect attempt; the port and IP version
// are copied, so later changes to aSetup have no effect.
TQEVCommandCommunicator::TQEVCommandCommunicator(const TQEVCommandChannelParams& aSetup)
    : f_AnswerWaitTicks(kChannelAnswerWaitMs),
      f_Port(aSetup.cfg_CmdPort),
      f_Syna(std::make_unique<TTCPBlockSocket>()),
      f_PreferIPv4(PreferIPv4For(aSetup)),
      f_ListenerIPVersion(aSetup.cfg_CmdIPVersion) {
  // The proxy time-out is set too, although no proxy is used.
  f_cp.ServerConnectTimeoutTicks = kChannelConnectTimeoutMs;
  f_cp.ProxyConnectTimeoutTicks = kChannelConnectTimeoutMs;
  f_cp.ReadTimeoutTicks = kChannelReadTimeoutMs;
  f_cp.WriteTimeoutTicks = kChannelWriteTimeoutMs;
  f_cp.ProxyType = QEV_PROXY_TYPE_NONE;
  f_cp.PreferIPv4 = f_PreferIPv4;
}

TQEVCommandCommunicator::~TQEVCommandCommunicator() { Close(); }

void TQEVCommandCommunicator::Close() {
  if (f_Syna) f_Syna->CloseSocket();
}

// Each attempt closes the previous socket and gets at most 100 ms, or whatever remains of the
// connect time-out if less, but never under 1 ms. Example: at 14950 ms elapsed, the last attempt
// gets 50 ms.
int TQEVCommandCommunicator::Connect() {
  const TTuqTick32 start = GetTickCount32();
  for (;;) {
    Close();
    // ConnectionParams() hands out f_cp for change, so the proxy type is forced back to none
    // before each attempt.
    f_cp.ProxyType = QEV_PROXY_TYPE_NONE;
    TQEVConnSNPS::ApplyConnectionParamsToSocket(*f_Syna, f_cp);
    const int64_t left = static_cast<int64_t>(f_cp.ServerConnectTimeoutTicks) - TickDiff(start, GetTickCount32());
    f_Syna->FConnectionTimeout = static_cast<int32_t>(std::clamp<int64_t>(left, 1, kChannelConnectAttemptMs));
    f_Syna->FRaiseExcept = false;
    f_Syna->FInterPacketTimeout = false;
    f_Syna->FMaxLineLength = QEVChannelMaxLineLength;
    f_Syna->FNonblockSendTimeout = static_cast<int32_t>(f_cp.WriteTimeoutTicks);
    f_Syna->Reuse(true);
    f_Syna->SetTcpNoDelay(true);
    f_Syna->SetSendTimeout(static_cast<int>(f_cp.WriteTimeoutTicks));
    // The host is the name "localhost"; f_PreferIPv4, applied through f_cp, chooses between its
    // addresses.
    f_Syna->Connect("localhost", std::to_string(f_Port));
    const int err = f_Syna->LastError();
    // Only a connect that went unanswered is made again; a refusal (nobody
    // listens) or any other failure is the answer.
    if (err != WSAETIMEDOUT || TickDiff(start, GetTickCount32()) >= f_cp.ServerConnectTimeoutTicks) return err;
  }
}

// Polls who owns the listener's side of this connection. The pause grows 1, 2, 4, 8, 16 ms and
// then stays at 20. A queued connection of this user's listener keeps the loop waiting until it is
// taken, closed or out of time.
int TQEVCommandCommunicator::CheckServer() {
  f_ServerRefusal.clear();
  // Fills the local and remote addresses that LocalSin and RemoteSin read next.
  f_Syna->GetSins();
  const TVarSin local = f_Syna->LocalSin(), remote = f_Syna->RemoteSin();
  const uint32_t self = static_cast<uint32_t>(::geteuid());
  TLoopbackPeerOwnerFinder finder;
  const TTuqTick32 start = GetTickCount32();
  for (uint32_t pause = 1;; pause = std::min<uint32_t>(pause * 2, 20)) {
    uint32_t uid = 0;
    bool queued = false;
    const TLoopbackPeerOwner owner = finder.FindServer(f_Syna->Socket(), local, remote, uid, queued);
    // The peer ended the connection before anyone was found to own it.
    if (owner == lpo_Closed) return WSAECONNRESET;
    if (owner == lpo_Owned && uid != self) {
      f_ServerRefusal = "port " + std::to_string(f_Port) + " of " + f_Syna->GetRemoteSinIP() + " is held by " +
                        (queued ? "a listener" : "a process") + " of user " + UserNameText(uid) +
                        ", not by a client of this user: nothing was sent to it";
      return WSAEACCES;
    }
    // Ours, or not told yet: a process of this user takes it within the
    // answer's time (a listener serves its owner while it refuses a flood).
    if (owner == lpo_Owned && !queued) return 0;
    if (TickDiff(start, GetTickCount32()) >= f_AnswerWaitTicks) return WSAETIMEDOUT;
    SleepMs(pause);
  }
}

// LineBuffer holds bytes received without a line end; only an empty buffer lets a reset or a
// time-out count as no answer.
bool TQEVCommandCommunicator::IsNoAnswer(int aError) const {
  // A peer that closed or stayed silent before it sent anything gave no
  // answer; that is not a failure of the channel. A line it began but never
  // ended is no answer either: that is a read failure.
  return (aError == WSAECONNRESET || aError == WSAETIMEDOUT) && f_Syna->LineBuffer().empty();
}

// A negative time is read as 0; a line longer than QEVChannelMaxLineLength is limited by the
// socket's FMaxLineLength set in Connect.
int TQEVCommandCommunicator::ReadLine(int32_t aTimeoutMs, RawByteString& aLine) {
  aLine = f_Syna->RecvString(aTimeoutMs < 0 ? 0 : aTimeoutMs);
  return f_Syna->LastError();
}

// Each step runs only if the one before gave 0: connect, check the owner, send, read one line. A
// failed check sends nothing.
int TQEVCommandCommunicator::SendCommandAndGetAnswer(const RawByteString& aCommandText,
                                                     TQEVChannelCommandAnswer& aAnswer) {
  aAnswer = fsca_NoAnswer;
  int err = Connect();
  if (err == 0) err = CheckServer();
  if (err == 0) {
    f_Syna->SendString(aCommandText);
    err = f_Syna->LastError();
  }
  if (err == 0) {
    RawByteString line;
    err = ReadLine(static_cast<int32_t>(f_AnswerWaitTicks), line);
    // With no answer, the line is empty, and so aAnswer stays fsca_NoAnswer.
    if (IsNoAnswer(err)) err = 0;
    if (err == 0) {
      line = TrimBlanks(line);
      // Any line starting with "+" counts as fsca_OK; its count is not read here.
      if (line.empty())
        aAnswer = fsca_NoAnswer;
      else if (line[0] == '+')
        aAnswer = fsca_OK;
      else
        aAnswer = ChannelAnswerFromWord(line);
    }
  }
  // Reached on every path, so the socket never outlives one exchange.
  Close();
  return err;
}

int TQEVCommandCommunicator::SendCommandAndGetAnswerList(const RawByteString& aCommandText,
                                                         TQEVChannelCommandAnswer& aAnswer,
                                                         TQEVChannelCommandAnswerList& aList) {
  aAnswer = fsca_NoAnswer;
  aList.clear();
  int err = Connect();
  if (err == 0) err = CheckServer();
  // The answer's time runs from the request, as in the short form: the
  // connect has a time limit of its own.
  const TTuqTick32 start = GetTickCount32();
  if (err == 0) {
    f_Syna->SendString(aCommandText);
    err = f_Syna->LastError();
  }
  RawByteString line;
  if (err == 0) {
    const int64_t left = static_cast<int64_t>(f_AnswerWaitTicks) - TickDiff(start, GetTickCount32());
    err = ReadLine(static_cast<int32_t>(left > 0 ? left : 0), line);
    if (IsNoAnswer(err)) err = 0;
  }
  if (err == 0) {
    line = TrimBlanks(line);
    int32_t count = 0;
    if (line.empty()) {
      aAnswer = fsca_NoAnswer;
    } else if (line[0] == '-') {
      aAnswer = ChannelAnswerFromWord(line);
    } else if (!ParseListCount(line, count)) {
      aAnswer = fsca_Unknown;
    } else {
      const TTuqTick32 from = GetTickCount32();
      const int64_t limit = static_cast<int64_t>(f_cp.ReadTimeoutTicks) + int64_t{count} * kChannelMsPerListLine;
      aAnswer = fsca_OK;
      for (int32_t i = 0; i < count; ++i) {
        // Past the limit the read still takes a line that is already there
        // (a pause of this process is no silence of the client's).
        const int64_t left = limit - TickDiff(from, GetTickCount32());
        err = ReadLine(static_cast<int32_t>(std::max<int64_t>(left, 0)), line);
        // A list that stops arriving returns error 0 with fsca_AnswerTimeout, and no partial list
        // is handed out.
        if (err == WSAETIMEDOUT) {
          aAnswer = fsca_AnswerTimeout;
          aList.clear();
          err = 0;
          break;
        }
        // Any other read error empties the list and returns that error, while aAnswer keeps the
        // fsca_OK already set.
        if (err != 0) {
          aList.clear();
          break;
        }
        aList.push_back(line);
      }
    }
  }
  Close();
  return err;
}

// A new communicator per call gives each request its own connection; the refusal text is copied
// before it is destroyed.
int ChannelSendCommand(const TQEVCommandChannelParams& aSetup, const RawByteString& aCommandText,
                       TQEVChannelCommandAnswer& aAnswer, std::string* rServerRefusal) {
  TQEVCommandCommunicator c(aSetup);
  const int err = c.SendCommandAndGetAnswer(aCommandText, aAnswer);
  if (rServerRefusal) *rServerRefusal = c.ServerRefusal();
  return err;
}

int ChannelSendCommandList(const TQEVCommandChannelParams& aSetup, const RawByteString& aCommandText,
                           TQEVChannelCommandAnswer& aAnswer, TQEVChannelCommandAnswerList& aList,
                           std::string* rServerRefusal) {
  TQEVCommandCommunicator c(aSetup);
  const int err = c.SendCommandAndGetAnswerList(aCommandText, aAnswer, aList);
  if (rServerRefusal) *rServerRefusal = c.ServerRefusal();
  return err;
}

// An address that cannot be parsed, no listener found, or a listener of this user all give an
// empty result.
std::string LoopbackPortHolderOfOtherUser(const std::string& aIP, int aPort) {
  TVarSin at;
  if (SockAddrFromText(at, aIP, std::to_string(aPort), AF_UNSPEC, IPPROTO_TCP, SOCK_STREAM, true) != 0)
    return std::string();
  TLoopbackPeerOwnerFinder finder;
  uint32_t uid = 0;
  if (finder.FindListener(at, uid) != lpo_Owned || uid == static_cast<uint32_t>(::geteuid())) return std::string();
  return UserNameText(uid);
}

// Trims first, then drops control characters other than TAB, and cuts last, so the cap counts only
// the units kept.
UnicodeString ChannelCleanText(const UnicodeString& aText, size_t aMaxChars) {
  UnicodeString r;
  r.reserve(aText.size());
  for (const char16_t c : TrimWhiteSpace(aText))
    if (c >= 32 || c == u'\t') r.push_back(c);
  return Cut(r, aMaxChars);
}

// The text is cut to 500 UTF-16 units before it is encoded, so the argument stays bounded.
RawByteString ChannelLineLogText(const UnicodeString& aText) {
  return BuildChannelRequestLine('W', T(Cut(aText, kMaxTextChars)));
}

RawByteString ChannelLineDisconnect(const UnicodeString& aNetwork, const UnicodeString& aClient) {
  return BuildChannelRequestLine('T', T(aNetwork) + T(aClient));
}

RawByteString ChannelLineMute(const UnicodeString& aNetwork, int64_t aSeconds, const UnicodeString& aClient,
                              bool aMute) {
  // Unmuting always sends an empty time, whatever aSeconds is; the flag goes last, after the
  // client.
  return BuildChannelRequestLine('D', T(aNetwork) + (aMute ? TimeArg(aSeconds) : T(u"")) + T(aClient) + Flag(aMute));
}

RawByteString ChannelLineBlock(const UnicodeString& aNetwork, int64_t aSeconds, const UnicodeString& aClient,
                               bool aBlock) {
  return BuildChannelRequestLine('E',
                                 T(aNetwork) + (aBlock ? TimeArg(aSeconds) : T(u"")) + T(aClient) + Flag(aBlock));
}

RawByteString ChannelLineAdmin(const UnicodeString& aNetwork, const UnicodeString& aClient, bool aAdd) {
  return BuildChannelRequestLine('F', T(aNetwork) + T(aClient) + Flag(aAdd));
}

RawByteString ChannelLineRightAddDel(const UnicodeString& aNetwork, const UnicodeString& aEMail, bool aAdd) {
  return BuildChannelRequestLine('G', T(aNetwork) + T(aEMail) + Flag(aAdd));
}

RawByteString ChannelLineRightMark(const UnicodeString& aNetwork, const UnicodeString& aEMail, bool aMark) {
  return BuildChannelRequestLine('H', T(aNetwork) + T(aEMail) + Flag(aMark));
}

// The mode goes as one raw byte after the network; it is not checked against '1', '0' or '?'.
RawByteString ChannelLineModeConn(const UnicodeString& aNetwork, char aMode) {
  return BuildChannelRequestLine('K', T(aNetwork) + RawByteString(1, aMode));
}

RawByteString ChannelLineModeTalk(const UnicodeString& aNetwork, char aMode) {
  return BuildChannelRequestLine('L', T(aNetwork) + RawByteString(1, aMode));
}

RawByteString ChannelLineMove(const UnicodeString& aClient, const UnicodeString& aNetworkFrom,
                              const UnicodeString& aNetworkTo, int64_t aSeconds) {
  // Negative times become 0, and times above the 32-bit range become 0xFFFFFFFF, before
  // HexLenPrefix codes the value.
  const uint32_t seconds = aSeconds <= 0 ? 0 : aSeconds > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(aSeconds);
  return BuildChannelRequestLine('S', T(aClient) + T(aNetworkFrom) + T(aNetworkTo) + HexLenPrefix(seconds));
}

RawByteString ChannelLineNoticeSet(const UnicodeString& aText, const UnicodeString& aNetwork) {
  // Without a network, a literal "00" takes its place and the text goes uncut and untrimmed. With
  // one, the text is trimmed, cut to 500 units, and trimmed again, since the cut can end on a
  // blank.
  if (aNetwork.empty()) return BuildChannelRequestLine('I', "00" + T(aText));
  return BuildChannelRequestLine('I', T(aNetwork) + T(TrimWhiteSpace(Cut(TrimWhiteSpace(aText), kMaxTextChars))));
}

RawByteString ChannelLineNoticeClear(const UnicodeString& aNetwork) {
  return BuildChannelRequestLine('J', T(aNetwork));
}

// Lines without arguments carry "00" as their arguments.
RawByteString ChannelLinePid() { return BuildChannelRequestLine('X', "00"); }
RawByteString ChannelLineUptime() { return BuildChannelRequestLine('R', "00"); }
RawByteString ChannelLineList() { return BuildChannelRequestLine('C', "00"); }
RawByteString ChannelLineReopenLog() { return BuildChannelRequestLine('M', "00"); }
RawByteString ChannelLineStop() { return BuildChannelRequestLine('B', "00"); }
RawByteString ChannelLineBuffers() { return BuildChannelRequestLine('n', "00"); }
RawByteString ChannelLineNetwork() { return BuildChannelRequestLine('f', "00"); }
RawByteString ChannelLineNetworks() { return BuildChannelRequestLine('g', "00"); }

// Example: action 2 goes as "02" under 'e'.
bool ChannelLineRadioStatus(int32_t aAction, RawByteString& aLine) {
  if (aAction < 1 || aAction > 3) return false;
  aLine = BuildChannelRequestLine('e', HexByte(aAction));
  return true;
}

// Shares letter 'e' with the status line; the ranges do not overlap, so 0x41 ("41") cannot be
// taken for a status action.
bool ChannelLineRadioControl(int32_t aAction, RawByteString& aLine) {
  if (!((aAction >= 0x41 && aAction <= 0x43) || (aAction >= 0x81 && aAction <= 0x83))) return false;
  aLine = BuildChannelRequestLine('e', HexByte(aAction));
  return true;
}

// Start "01", stop "00" and status "02" share letter 'h'.
RawByteString ChannelLineWork(bool aStart) { return BuildChannelRequestLine('h', aStart ? "01" : "00"); }
RawByteString ChannelLineWorkStatus() { return BuildChannelRequestLine('h', "02"); }

// Network, client and text are capped at 32, 128 and 500 UTF-16 units before encoding.
RawByteString ChannelLineMessage(const UnicodeString& aNetwork, const UnicodeString& aToClient,
                                 const UnicodeString& aText) {
  return BuildChannelRequestLine('U', T(Cut(aNetwork, kMaxMessageNetworkChars)) +
                                          T(Cut(aToClient, kMaxMessageClientChars)) + T(Cut(aText, kMaxTextChars)));
}

// On "01" and off "00", like the work line.
RawByteString ChannelLineCarrier(bool aOn) { return BuildChannelRequestLine('a', aOn ? "01" : "00"); }

}  // namespace qev
