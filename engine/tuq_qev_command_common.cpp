/*
 * Holds the shared pieces of the text command channel: the answer tables and their lookup, the
 * building and checking of request lines, the framing of list answers, the decoding of
 * length-prefixed UTF-8 arguments, and the ini reader and writer of the channel's settings. An
 * answer is either a single word line such as "+OK\r\n" or a "+N" count line followed by N lines.
 * FormatChannelListAnswer produces the second form, and IsWellFormedChannelAnswer accepts both.
 * The argument parsers walk one buffer through a pointer and a remaining count that each call
 * advances, so they must run in the order the command lists its arguments.
 */
#include "engine/tuq_qev_command_common.h"

#include <sys/socket.h>

#include <charconv>
#include <string_view>

#include "lib/tuq_convert.h"
#include "lib/tuq_inifile_utf8.h"
#include "lib/tuq_sockapi.h"
#include "net/tuq_qev_funcs.h"
#include "net/tuq_qev_hexlen.h"
#include "net/tuq_qev_types.h"

namespace qev {

// One shared set of defaults, built only from the member initialisers of
// TQEVCommandChannelDefaults.
const TQEVCommandChannelDefaults QEVCommandChannelDefaults{};

// Key names shared by the reader and the writer below, so a value is read back under the name it
// was written with.
const char16_t* const cmdkey_CommandEnabled = u"CommandEnabled";
const char16_t* const cmdkey_CommandPort = u"CommandPort";
const char16_t* const cmdkey_CommandIPVersion = u"CommandIPVersion";
const char16_t* const cmdkey_CommandPreferIPv4 = u"CommandPreferIPv4";
const char16_t* const cmdkey_CommandLogLevel = u"CommandLogLevel";
const char16_t* const cmdkey_CommandTimeout1 = u"CommandTimeout1";
const char16_t* const cmdkey_CommandTimeout2 = u"CommandTimeout2";
const char16_t* const cmdkey_AmplitudeEnabled = u"AmplitudeEnabled";
const char16_t* const cmdkey_AmplitudePort = u"AmplitudePort";

// All three tables are indexed by TQEVChannelCommandAnswer in the same order, and each must list
// all QEVChannelCommandAnswerCount entries, because std::array fills missing ones with null
// pointers that the readers dereference. An empty entry here means AnswerRefusedPeer sends nothing
// for that answer.
const std::array<const char*, QEVChannelCommandAnswerCount> QEVChannelCommandAnswerLines{
    "+OK\r\n",
    "",
    "",
    "-NONET\r\n",
    "",
    "-NOSUPPORT\r\n",
    "-NOCLIENT\r\n",
    "-FAKE\r\n",
    "-DENIED\r\n",
    "-BUSY\r\n",
    "-NOTCONNECTED\r\n",
    "",
    "-NOTADMIN\r\n",
    "-NOTOWNER\r\n",
    "-NOLIST\r\n",
    "-ERROR\r\n",
    "-NOMANAGER\r\n",
    "-TOOMANYMANAGERS\r\n",
    "-WRONGTEXT\r\n",
    "-WRONGEMAIL\r\n",
    "-NOTREGISTERED\r\n",
    "-NOSPEAKER\r\n",
};

// The empty entries (indexes 1, 2, 4 and 11) are skipped by ChannelAnswerFromWord, so no received
// word ever maps to them.
const std::array<const char*, QEVChannelCommandAnswerCount> QEVChannelCommandAnswerWords{
    "+OK",
    "",
    "",
    "-NONET",
    "",
    "-NOSUPPORT",
    "-NOCLIENT",
    "-FAKE",
    "-DENIED",
    "-BUSY",
    "-NOTCONNECTED",
    "",
    "-NOTADMIN",
    "-NOTOWNER",
    "-NOLIST",
    "-ERROR",
    "-NOMANAGER",
    "-TOOMANYMANAGERS",
    "-WRONGTEXT",
    "-WRONGEMAIL",
    "-NOTREGISTERED",
    "-NOSPEAKER",
};

const std::array<const char*, QEVChannelCommandAnswerCount> QEVChannelCommandAnswerTexts{
    "OK",
    "No answer",
    "Unknown answer",
    "Wrong network",
    "Wrong parameter(s)",
    "Not supported",
    "No client online",
    "Fake",
    "Operation denied",
    "Busy",
    "Not connected",
    "Answer timed out",
    "Not admin",
    "Not owner",
    "No clients list mode",
    "Operation error",
    "QEV System Manager not found",
    "Found too many QEV System Managers",
    "Wrong command parameters or text",
    "Wrong email",
    "Not registered",
    "No speaker",
};

// A linear search: "-BUSY" yields the answer at index 9. An empty word yields fsca_NoAnswer, and
// any unlisted word, including one still ending in CR LF, yields fsca_Unknown.
TQEVChannelCommandAnswer ChannelAnswerFromWord(const RawByteString& Word) {
  if (Word.empty()) return fsca_NoAnswer;
  for (int i = 0; i < QEVChannelCommandAnswerCount; ++i) {
    const char* w = QEVChannelCommandAnswerWords[static_cast<size_t>(i)];
    if (*w != 0 && Word == w) return static_cast<TQEVChannelCommandAnswer>(i);
  }
  return fsca_Unknown;
}

namespace {

// TAB is the only control byte allowed to stay inside a line.
bool IsLineControlByte(unsigned char c) { return c < 32 && c != 9; }

// Removes rather than escapes, so "a\rb" becomes "ab".
RawByteString DropControlBytes(const RawByteString& s) {
  RawByteString r;
  r.reserve(s.size());
  for (const char c : s)
    if (!IsLineControlByte(static_cast<unsigned char>(c))) r.push_back(c);
  return r;
}

// The last guard of a line: a control byte left in it is shown as outside
// text shows it (\xHH), so that the line cannot split and loses nothing.
RawByteString ControlBytesShown(const RawByteString& s) {
  static const char kHex[] = "0123456789ABCDEF";
  RawByteString r;
  r.reserve(s.size());
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    // Unlike IsLineControlByte, this also escapes TAB, so "a\tb" becomes "a\x09b". Bytes 32 and
    // above, including UTF-8 sequences, pass unchanged.
    if (b >= 32) {
      r.push_back(c);
      continue;
    }
    r += "\\x";
    r.push_back(kHex[b >> 4]);
    r.push_back(kHex[b & 15]);
  }
  return r;
}

}  // namespace

// Two lines "x" and "y" give "+2\r\nx\r\ny\r\n". No limit is put on the count here, but
// ReadChannelListCount refuses counts above QEVChannelAnswerMaxLines.
RawByteString FormatChannelListAnswer(const TQEVChannelCommandAnswerList& Lines) {
  RawByteString r(1, '+');
  r += std::to_string(Lines.size());
  r += "\r\n";
  for (const RawByteString& line : Lines) {
    r += ControlBytesShown(line);
    r += "\r\n";
  }
  return r;
}

// Only '+' followed by decimal digits passes, so "+12" gives 12. "+OK", "+", "+-1" and counts that
// overflow int32 or exceed QEVChannelAnswerMaxLines return false and leave rCount unchanged.
bool ReadChannelListCount(const RawByteString& aFirstLine, int32_t& rCount) {
  if (aFirstLine.size() < 2 || aFirstLine[0] != '+') return false;
  int32_t count = 0;
  const char* first = aFirstLine.data() + 1;
  const char* last = aFirstLine.data() + aFirstLine.size();
  for (const char* p = first; p != last; ++p)
    if (*p < '0' || *p > '9') return false;
  const auto [end, ec] = std::from_chars(first, last, count);
  if (ec != std::errc() || end != last || count > QEVChannelAnswerMaxLines) return false;
  rCount = count;
  return true;
}

bool IsWellFormedChannelAnswer(const RawByteString& aText) {
  size_t pos = 0;
  // The next line without its CR LF; false when the text holds no further
  // complete line or the line holds a control byte.
  auto nextLine = [&](RawByteString& rLine) {
    const size_t end = aText.find("\r\n", pos);
    if (end == RawByteString::npos) return false;
    rLine.assign(aText, pos, end - pos);
    pos = end + 2;
    for (const char c : rLine)
      if (IsLineControlByte(static_cast<unsigned char>(c))) return false;
    return true;
  };
  RawByteString line;
  if (!nextLine(line)) return false;
  int32_t count = 0;
  // A first line that is not a count must be a known answer word that also ends the text. So
  // "+OK\r\n" passes, while "+OK\r\nx" and "-FOO\r\n" fail.
  if (!ReadChannelListCount(line, count)) {
    const TQEVChannelCommandAnswer a = ChannelAnswerFromWord(line);
    return a != fsca_Unknown && a != fsca_NoAnswer && pos == aText.size();
  }
  // Exactly count complete lines must follow, with nothing after them; "+1\r\na\r\nb\r\n" fails on
  // the extra line.
  for (int32_t i = 0; i < count; ++i)
    if (!nextLine(line)) return false;
  return pos == aText.size();
}

// Sends the answer line without blocking, then shuts down the sending side so the peer sees the
// end of data.
void AnswerRefusedPeer(TSocket aSocket, TQEVChannelCommandAnswer aAnswer) {
  if (aSocket == INVALID_SOCKET) return;
  const std::string_view word = QEVChannelCommandAnswerLines[static_cast<size_t>(aAnswer)];
  // Best effort: the peer may already be gone; the socket is closed anyway.
  int sent = 0;
  if (!word.empty()) SocketSendNonBlocking(aSocket, word.data(), static_cast<int>(word.size()), sent, 0);
  ::shutdown(aSocket, SHUT_WR);
  // Drains at most 16 reads of 512 bytes, stopping at the first read that fails or returns
  // nothing. Input left unread at close can make TCP reset the connection and drop the answer.
  char drop[512];
  for (int i = 0; i < 16; ++i) {
    int got = 0;
    if (SocketRecvNonBlocking(aSocket, drop, static_cast<int>(sizeof(drop)), got, 0) != 0 || got == 0) break;
  }
}

// Takes the socket by reference so the caller's own handle goes to SocketCloseAndInvalidate. An
// already invalid socket gets nothing sent.
void AnswerBusyAndClose(TSocket& aSocket) {
  if (aSocket == INVALID_SOCKET) return;
  AnswerRefusedPeer(aSocket, fsca_Busy);
  SocketCloseAndInvalidate(aSocket);
}

// Letter 'S' with arguments "ab" gives "00S:ab\r\n". Arguments is appended unchanged, so a CR or
// LF inside it would split the request.
RawByteString BuildChannelRequestLine(char Letter, const RawByteString& Arguments) {
  RawByteString r = "00";
  r.push_back(Letter);
  r.push_back(':');
  r += Arguments;
  r += "\r\n";
  return r;
}

bool CheckChannelRequestLine(RawByteString& Line) {
  // One line end only: a CR before it stays, and is refused below as a
  // control byte.
  if (!Line.empty() && Line.back() == '\n') {
    Line.pop_back();
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
  }
  // Six bytes is the shortest line kept: "00S:ab\r\n" strips to exactly six. Line stays trimmed in
  // place even when the check fails.
  if (Line.size() < 6) return false;
  for (const char c : Line)
    if (IsLineControlByte(static_cast<unsigned char>(c))) return false;
  return true;
}

// Dropping control bytes other than TAB before framing means the argument cannot carry a line
// break.
RawByteString EncodeChannelTextArgUtf8(const RawByteString& Utf8) {
  return EncodeHexLenString(DropControlBytes(Utf8));
}

RawByteString EncodeChannelTextArg(const UnicodeString& Text) { return EncodeChannelTextArgUtf8(UnicodeStrToUtf8(Text)); }

// Accepts only one- to three-byte UTF-8, so the result is BMP UTF-16 with no surrogates; C3 A9
// decodes to U+00E9. An empty or negative Len gives an empty Out and true. On false, Out keeps the
// characters decoded before the bad byte.
bool DecodeChannelUtf8(const char* Buf, int32_t Len, UnicodeString& Out) {
  Out.clear();
  if (Len <= 0) return true;
  const auto* p = reinterpret_cast<const unsigned char*>(Buf);
  const auto* const end = p + Len;
  Out.reserve(static_cast<size_t>(Len));
  while (p < end) {
    const unsigned c = *p;
    if (c < 0x80) {
      Out.push_back(static_cast<char16_t>(c));
      ++p;
    } else if (c >= 0xC2 && c <= 0xDF) {  // C0/C1 only start overlong forms
      if (end - p < 2 || (p[1] & 0xC0) != 0x80) return false;
      Out.push_back(static_cast<char16_t>(((c & 0x1F) << 6) | (p[1] & 0x3F)));
      p += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (end - p < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return false;
      const unsigned u = ((c & 0x0F) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
      // E0 80 80 would give 0, a value that fits in one byte.
      if (u < 0x800) return false;                    // overlong
      if (u >= 0xD800 && u <= 0xDFFF) return false;   // an encoded surrogate
      Out.push_back(static_cast<char16_t>(u));
      p += 3;
    } else {
      return false;  // continuation byte, overlong lead, or a four-byte sequence
    }
  }
  return true;
}

namespace {

// Everything at or below space counts as blank, so NUL and other control bytes are trimmed too.
bool IsBlankByte(char c) { return static_cast<unsigned char>(c) <= 32; }

// Reads one length-prefixed text argument.
bool ParseTextArg(const char*& P, int32_t& Remaining, UnicodeString& Ucs2, RawByteString& Utf8, const char*& Ptr,
                  int32_t& Len, int32_t* Sent = nullptr) {
  // Consumes the prefix and all n declared bytes, then trims blanks from both ends. Ptr and Len
  // point into the caller's buffer, and Sent receives the untrimmed n; " hi " with n of 4 gives
  // Sent 4 and Len 2. A false return may come after P and Remaining have already moved.
  uint32_t n = 0;
  if (!ReadHexLenPrefix(P, Remaining, n)) return false;
  if (n > static_cast<uint32_t>(Remaining)) return false;
  if (Sent) *Sent = static_cast<int32_t>(n);
  const char* b = P;
  const char* e = P + n;
  P += n;
  Remaining -= static_cast<int32_t>(n);
  while (b < e && IsBlankByte(*b)) ++b;
  while (e > b && IsBlankByte(e[-1])) --e;
  Ptr = b;
  Len = static_cast<int32_t>(e - b);
  if (Len == 0) {
    Ucs2.clear();
    Utf8.clear();
    return true;
  }
  if (!DecodeChannelUtf8(b, Len, Ucs2)) return false;
  Utf8.assign(b, e);
  return true;
}

}  // namespace

bool ParseCommand_Str(const char*& P, int32_t& Remaining, TCommandParse_Str& Out) {
  return ParseTextArg(P, Remaining, Out.cpn_Str1UCS2, Out.cpn_Str1UTF8, Out.cpn_str1_ptr, Out.cpn_str1_len);
}

bool ParseCommand_StrStr(const char*& P, int32_t& Remaining, TCommandParse_StrStr& Out) {
  return ParseTextArg(P, Remaining, Out.cpne_Str1UCS2, Out.cpne_Str1UTF8, Out.cpne_str1_ptr, Out.cpne_str1_len) &&
         ParseTextArg(P, Remaining, Out.cpne_Str2UCS2, Out.cpne_Str2UTF8, Out.cpne_str2_ptr, Out.cpne_str2_len);
}

bool ParseCommand_StrUInt32Str(const char*& P, int32_t& Remaining, TCommandParse_StrUInt32Str& Out) {
  if (!ParseTextArg(P, Remaining, Out.cpntc_Str1UCS2, Out.cpntc_Str1UTF8, Out.cpntc_str1_ptr, Out.cpntc_str1_len))
    return false;
  UnicodeString numU;
  RawByteString numA;
  if (!ParseTextArg(P, Remaining, numU, numA, Out.cpntc_int32_ptr, Out.cpntc_int32_len)) return false;
  Out.cpntc_int32 = 0;
  // After trimming, the middle argument must be plain decimal: empty gives 0 and " 42 " gives 42,
  // while "-1", "0x10" and "4294967296" fail.
  if (!numA.empty()) {
    for (const char c : numA)
      if (c < '0' || c > '9') return false;
    uint32_t v = 0;
    const auto res = std::from_chars(numA.data(), numA.data() + numA.size(), v);
    if (res.ec != std::errc() || res.ptr != numA.data() + numA.size()) return false;
    Out.cpntc_int32 = v;
  }
  return ParseTextArg(P, Remaining, Out.cpntc_Str2UCS2, Out.cpntc_Str2UTF8, Out.cpntc_str2_ptr, Out.cpntc_str2_len);
}

bool ParseCommand_StrStrStrInt32(const char*& P, int32_t& Remaining, TCommandParse_StrStrStrInt32& Out) {
  if (!ParseTextArg(P, Remaining, Out.cpcnn_Str1UCS2, Out.cpcnn_Str1UTF8, Out.cpcnn_str1_ptr, Out.cpcnn_str1_len,
                    &Out.cpcnn_str1_sent) ||
      !ParseTextArg(P, Remaining, Out.cpcnn_Str2UCS2, Out.cpcnn_Str2UTF8, Out.cpcnn_str2_ptr, Out.cpcnn_str2_len,
                    &Out.cpcnn_str2_sent) ||
      !ParseTextArg(P, Remaining, Out.cpcnn_Str3UCS2, Out.cpcnn_Str3UTF8, Out.cpcnn_str3_ptr, Out.cpcnn_str3_len,
                    &Out.cpcnn_str3_sent))
    return false;
  Out.cpcnn_int32 = 0;
  // The trailing number is optional. With fewer than two bytes left it stays 0, and a single
  // leftover byte is ignored.
  if (Remaining >= 2) {
    uint32_t v = 0;
    if (!ReadHexVarNumberCmd(P, Remaining, v)) return false;
    Out.cpcnn_int32 = static_cast<int32_t>(v);
  }
  return true;
}

}  // namespace qev

namespace qev {

void ReadCommandChannelParams(TIniFileUTF8& Ini, const UnicodeString& Section,
                              const TQEVCommandChannelDefaults& Defaults, TQEVCommandChannelParams& Params) {
  const TQEVCommandChannelParams& d = Defaults.Params;
  // Probed from the running system on each read, not taken from the file.
  Params.cfg_SystemSupportsIPv6 = SystemSupportsIPv6();
  Params.cfg_CmdEnabled = Ini.ReadLogical(Section, cmdkey_CommandEnabled, d.cfg_CmdEnabled);
  Params.cfg_CmdPort = IniReadPort(Ini, Section, cmdkey_CommandPort, d.cfg_CmdPort);
  TListenerIPVersions ipv = d.cfg_CmdIPVersion;
  // ipv is reset after a refused text, so nothing IpVersionFromText left in it survives and an
  // unrecognised text keeps the default.
  if (!IpVersionFromText(Ini.ReadString(Section, cmdkey_CommandIPVersion, u""), ipv)) ipv = d.cfg_CmdIPVersion;
  Params.cfg_CmdIPVersion = ipv;
  Params.cfg_CmdPreferIPV4 = Ini.ReadLogical(Section, cmdkey_CommandPreferIPv4, d.cfg_CmdPreferIPV4);
  const int32_t level = Ini.ReadInteger(Section, cmdkey_CommandLogLevel, d.cfg_CmdLogLevel);
  // A negative log level falls back to the default instead of being clamped.
  Params.cfg_CmdLogLevel = level < 0 ? d.cfg_CmdLogLevel : level;
  // A negative value means the default. Other values are clamped into [MinTimeout, MaxTimeout], so
  // anything below MinTimeout becomes MinTimeout.
  auto timeout = [&](const char16_t* key, int32_t def) {
    const int32_t v = Ini.ReadInteger(Section, key, def);
    if (v < 0) return def;
    if (v < Defaults.MinTimeout) return Defaults.MinTimeout;
    if (v > Defaults.MaxTimeout) return Defaults.MaxTimeout;
    return v;
  };
  Params.cfg_CmdTimeout1 = timeout(cmdkey_CommandTimeout1, d.cfg_CmdTimeout1);
  Params.cfg_CmdTimeout2 = timeout(cmdkey_CommandTimeout2, d.cfg_CmdTimeout2);
  Params.cfg_AmpEnabled = Ini.ReadLogical(Section, cmdkey_AmplitudeEnabled, d.cfg_AmpEnabled);
  Params.cfg_AmpPort = IniReadPort(Ini, Section, cmdkey_AmplitudePort, d.cfg_AmpPort);
}

// Writes only values that differ from Defaults.Params. A value equal to its default writes nothing
// and deletes no key, so a key already in the file keeps its old text.
void WriteCommandChannelParams(TIniFileUTF8& Ini, const UnicodeString& Section,
                               const TQEVCommandChannelDefaults& Defaults, const TQEVCommandChannelParams& Params) {
  const TQEVCommandChannelParams& d = Defaults.Params;
  if (Params.cfg_CmdEnabled != d.cfg_CmdEnabled) Ini.WriteLogicalYN(Section, cmdkey_CommandEnabled, Params.cfg_CmdEnabled);
  if (Params.cfg_CmdPort != d.cfg_CmdPort) Ini.WriteInteger(Section, cmdkey_CommandPort, Params.cfg_CmdPort);
  if (Params.cfg_CmdIPVersion != d.cfg_CmdIPVersion)
    Ini.WriteString(Section, cmdkey_CommandIPVersion, UnicodeString(IpVersionNames[Params.cfg_CmdIPVersion]));
  if (Params.cfg_CmdPreferIPV4 != d.cfg_CmdPreferIPV4)
    Ini.WriteLogicalYN(Section, cmdkey_CommandPreferIPv4, Params.cfg_CmdPreferIPV4);
  if (Params.cfg_CmdLogLevel != d.cfg_CmdLogLevel) Ini.WriteInteger(Section, cmdkey_CommandLogLevel, Params.cfg_CmdLogLevel);
  if (Params.cfg_CmdTimeout1 != d.cfg_CmdTimeout1) Ini.WriteInteger(Section, cmdkey_CommandTimeout1, Params.cfg_CmdTimeout1);
  if (Params.cfg_CmdTimeout2 != d.cfg_CmdTimeout2) Ini.WriteInteger(Section, cmdkey_CommandTimeout2, Params.cfg_CmdTimeout2);
  if (Params.cfg_AmpEnabled != d.cfg_AmpEnabled) Ini.WriteLogicalYN(Section, cmdkey_AmplitudeEnabled, Params.cfg_AmpEnabled);
  if (Params.cfg_AmpPort != d.cfg_AmpPort) Ini.WriteInteger(Section, cmdkey_AmplitudePort, Params.cfg_AmpPort);
}

}  // namespace qev
