/*
 * Gives the program a Windows Sockets style interface over POSIX sockets. errno values and
 * getaddrinfo failures become WSA codes with fixed English texts, and non-blocking receive and
 * send return 0 when the caller should simply retry. Host, port and address text is parsed,
 * normalised and formatted here. Name lookups go through one replaceable function, and RunLookup
 * can move a lookup into its own thread so that a caller's stop check is polled while the lookup
 * runs. The start-up calls only keep a load count under a lock.
 */
#include "lib/tuq_sockapi.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace qev {

// Zeroes every member of the address union, so family and port read as 0 until one is filled in.
TVarSin::TVarSin() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }

namespace {

// A function-local static is built on first use, so the lock is ready even for calls made during
// static initialisation; it guards g_LoadCount.
std::mutex& InterfaceLock() {
  static std::mutex lock;
  return lock;
}
int g_LoadCount = 0;

struct TErrnoMap {
  int err;
  int code;
};

// The one table from errno to Windows Sockets numbers.
constexpr TErrnoMap kErrnoMap[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    // A send to a peer that has gone: the system reports it as a reset.
    {EPIPE, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {ENOTEMPTY, WSAENOTEMPTY},
    {EUSERS, WSAEUSERS},
    {EDQUOT, WSAEDQUOT},
    {ESTALE, WSAESTALE},
    {EREMOTE, WSAEREMOTE},
};

struct TErrorText {
  int code;
  const char* text;
};

// The one fixed English table of socket error texts.
constexpr TErrorText kErrorTexts[] = {
    {10004, "Interrupted system call"},
    {10009, "Bad file descriptor"},
    {10013, "Permission denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open files"},
    {10035, "Operation would block"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on nonsocket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Protocol wrong type for Socket"},
    {10042, "Protocol not available"},
    {10043, "Protocol not supported"},
    {10044, "Socket not supported"},
    {10045, "Operation not supported on Socket"},
    {10046, "Protocol family not supported"},
    {10047, "Address family not supported"},
    {10048, "Address already in use"},
    {10049, "Can't assign requested address"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Network dropped connection on reset"},
    {10053, "Software caused connection abort"},
    {10054, "Connection reset by peer"},
    {10055, "No Buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Can't send after Socket shutdown"},
    {10059, "Too many references:can't splice"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10062, "Too many levels of symbolic links"},
    {10063, "File name is too long"},
    {10064, "Host is down"},
    {10065, "No route to host"},
    {10066, "Directory is not empty"},
    {10067, "Too many processes"},
    {10068, "Too many users"},
    {10069, "Disk quota exceeded"},
    {10070, "Stale NFS file handle"},
    {10071, "Too many levels of remote in path"},
    {10091, "Network subsystem is unusable"},
    {10092, "Winsock DLL cannot support this application"},
    {10093, "Winsock not initialized"},
    {10101, "Disconnect"},
    {11001, "Host not found"},
    {11002, "Non authoritative - host not found"},
    {11003, "Non recoverable error"},
    {11004, "Valid name, no data record of requested type"},
};

// Codes for errno values outside the table stay recognisable and never
// collide with a Windows Sockets number.
constexpr int kUnmappedErrnoBase = 20000;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Keeps empty parts: "a..b" gives "a", "", "b", a trailing delimiter gives a final empty part, and
// "" gives one empty part.
std::vector<std::string> Split(const std::string& aText, char aDelim) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  while (true) {
    const auto pos = aText.find(aDelim, start);
    if (pos == std::string::npos) {
      parts.push_back(aText.substr(start));
      return parts;
    }
    parts.push_back(aText.substr(start, pos - start));
    start = pos + 1;
  }
}

// Decimal digits only, value capped so long runs of leading zeros never overflow.
bool ParseDecimalUpTo(const std::string& aText, unsigned aMax, unsigned& aValue) {
  if (aText.empty()) return false;
  unsigned value = 0;
  for (char c : aText) {
    if (!IsDigit(c)) return false;
    // Checking after each digit keeps the value at most aMax*10+9, so a long run of leading zeros,
    // such as "0000000255", still parses.
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > aMax) return false;
  }
  aValue = value;
  return true;
}

bool ParseHexUpTo(const std::string& aText, unsigned aMax, unsigned& aValue) {
  if (aText.empty()) return false;
  unsigned value = 0;
  for (char c : aText) {
    const int h = HexValue(c);
    if (h < 0) return false;
    value = value * 16 + static_cast<unsigned>(h);
    if (value > aMax) return false;
  }
  aValue = value;
  return true;
}

// Trims only the space character; tabs and other white space stay and then fail the digit check.
std::string TrimSpaceChars(const std::string& aText) {
  const auto first = aText.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  const auto last = aText.find_last_not_of(' ');
  return aText.substr(first, last - first + 1);
}

// Splits IPv6 text at ':' into the groups before and after one "::". Returns
// false for a misplaced or repeated "::" or an empty group elsewhere.
bool SplitIPv6Groups(const std::string& aText, std::vector<std::string>& aHead, std::vector<std::string>& aTail,
                     bool& aHasGap) {
  aHead.clear();
  aTail.clear();
  aHasGap = false;
  // "::1" gives an empty head and tail ["1"], and "1::" gives head ["1"]. A second "::" anywhere
  // fails, and so does ":::", because the search from gap + 1 finds one again.
  const auto gap = aText.find("::");
  if (gap != std::string::npos) {
    if (aText.find("::", gap + 1) != std::string::npos) return false;
    aHasGap = true;
    const std::string head = aText.substr(0, gap);
    const std::string tail = aText.substr(gap + 2);
    if (!head.empty()) aHead = Split(head, ':');
    if (!tail.empty()) aTail = Split(tail, ':');
  } else {
    aHead = Split(aText, ':');
  }
  // A lone leading or trailing ':' leaves an empty group here, so ":1" and "1:" are refused.
  for (const auto& g : aHead)
    if (g.empty()) return false;
  for (const auto& g : aTail)
    if (g.empty()) return false;
  return true;
}

// Units above 0x7F clear aAscii and are masked to 7 bits; the caller uses the result only while
// aAscii stays true.
std::string ToAscii(const UnicodeString& aText, bool& aAscii) {
  std::string out;
  out.reserve(aText.size());
  aAscii = true;
  for (char16_t c : aText) {
    if (c > 0x7F) aAscii = false;
    out.push_back(static_cast<char>(c & 0x7F));
  }
  return out;
}

UnicodeString FromAscii(const std::string& aText) { return UnicodeString(aText.begin(), aText.end()); }

int NumericAddrToText(const TVarSin& aAddr, std::string& aText) {
  char host[1025];
  // NI_NUMERICHOST asks only for the address text, never a name, so no reverse lookup is made.
  const int rc = getnameinfo(&aAddr.sa, static_cast<socklen_t>(SockAddrSize(aAddr)), host, sizeof(host), nullptr,
                             0, NI_NUMERICHOST);
  if (rc != 0) return AddrInfoErrorToCode(rc, errno);
  aText = host;
  return 0;
}

}  // namespace

int WinsockStartup() { return 0; }

void WinsockCleanup() noexcept {}

// No library is loaded on this platform; the name is ignored and only the count changes.
bool LoadWinsockInterface(const std::string& /*aLibName*/) {
  std::lock_guard<std::mutex> guard(InterfaceLock());
  ++g_LoadCount;
  return true;
}

bool ReleaseWinsockInterface() {
  std::lock_guard<std::mutex> guard(InterfaceLock());
  // The count never goes below zero, so an extra release does nothing.
  if (g_LoadCount > 0) --g_LoadCount;
  return true;
}

int WinsockInterfaceLoadCount() {
  std::lock_guard<std::mutex> guard(InterfaceLock());
  return g_LoadCount;
}

bool UseAddrInfoApi(int /*aFamily*/) { return true; }

// 0 for any other family, which makes the getnameinfo calls below fail for such an address.
int SockAddrSize(const TVarSin& aAddr) {
  switch (aAddr.Family()) {
    case AF_INET:
      return sizeof(sockaddr_in);
    case AF_INET6:
      return sizeof(sockaddr_in6);
    default:
      return 0;
  }
}

int SocketErrnoToCode(int aErrno) {
  if (aErrno == 0) return 0;
  // Tested first because EWOULDBLOCK may differ from EAGAIN; both become WSAEWOULDBLOCK.
  if (aErrno == EWOULDBLOCK) return WSAEWOULDBLOCK;
  for (const auto& m : kErrnoMap)
    if (m.err == aErrno) return m.code;
  // An errno missing from the table, such as 5, is returned as 20005.
  return kUnmappedErrnoBase + aErrno;
}

int AddrInfoErrorToCode(int aEaiCode, int aErrno) {
  switch (aEaiCode) {
    case 0:
      return 0;
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return WSAHOST_NOT_FOUND;
    case EAI_AGAIN:
      return WSATRY_AGAIN;
    case EAI_FAIL:
      return WSANO_RECOVERY;
    case EAI_FAMILY:
      return WSAEAFNOSUPPORT;
    case EAI_SOCKTYPE:
      return WSAESOCKTNOSUPPORT;
    case EAI_SERVICE:
      return WSANO_DATA;
    case EAI_MEMORY:
      return WSAENOBUFS;
    case EAI_BADFLAGS:
      return WSAEINVAL;
    case EAI_SYSTEM:
      // Under EAI_SYSTEM the cause is in errno; with no errno set, the result falls back to
      // WSANO_RECOVERY.
      return aErrno ? SocketErrnoToCode(aErrno) : WSANO_RECOVERY;
    default:
      return WSANO_RECOVERY;
  }
}

// Reads errno as it stands, so it must be called right after the failing call, before anything
// else can change errno.
int SocketLastError() { return SocketErrnoToCode(errno); }

// 0 gives an empty text, and a code missing from the table gives, for example, "Other socket error
// (20005)".
std::string SocketErrorDescription(int aCode) {
  if (aCode == 0) return std::string();
  for (const auto& t : kErrorTexts)
    if (t.code == aCode) return t.text;
  return "Other socket error (" + std::to_string(aCode) + ")";
}

std::string FormatSocketError(int aCode, const std::string& aText) {
  return "Socket error (" + std::to_string(aCode) + "): " + aText;
}

// For 10054 this gives "Socket error (10054): Connection reset by peer".
std::string SocketErrorToText(int aCode) { return FormatSocketError(aCode, SocketErrorDescription(aCode)); }

int SocketRecvNonBlocking(TSocket aSocket, void* aBuffer, int aLength, int& aReceived, int aFlags) {
  ssize_t n;
  // MSG_DONTWAIT keeps each receive from blocking whatever the socket's own mode. A probe that
  // finds data leaves it queued and reports 0 bytes.
  if (aLength <= 0) {
    // A probe: a receive of 0 bytes cannot tell a closed peer from an empty
    // queue, a peek of one byte can.
    char probe;
    n = recv(aSocket, &probe, 1, aFlags | MSG_DONTWAIT | MSG_PEEK);
    if (n > 0) {
      aReceived = 0;
      return 0;
    }
  } else {
    n = recv(aSocket, aBuffer, static_cast<size_t>(aLength), aFlags | MSG_DONTWAIT);
    if (n > 0) {
      aReceived = static_cast<int>(n);
      return 0;
    }
  }
  // A return of 0 bytes means the peer has shut down, which is reported as WSAECONNRESET with
  // nothing received.
  if (n == 0) {
    aReceived = 0;
    return WSAECONNRESET;
  }
  const int code = SocketLastError();
  // Would-block, in-progress and interrupted calls are not errors here: the result is 0 with 0
  // bytes, and the caller tries again later.
  if (code == WSAEWOULDBLOCK || code == WSAEINPROGRESS || code == WSAEINTR) {
    aReceived = 0;
    return 0;
  }
  return code;
}

int SocketSendNonBlocking(TSocket aSocket, const void* aBuffer, int aLength, int& aSent, int aFlags) {
  const ssize_t n =
      send(aSocket, aBuffer, aLength > 0 ? static_cast<size_t>(aLength) : 0, aFlags | MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) {
    aSent = static_cast<int>(n);
    return 0;
  }
  aSent = 0;
  const int code = SocketLastError();
  if (code == WSAEWOULDBLOCK || code == WSAEINTR) return 0;
  return code;
}

int SocketGetPendingError(TSocket aSocket, int& aError) {
  int value = 0;
  socklen_t len = sizeof(value);
  // A failing getsockopt is the function's result, while the socket's pending error, mapped to a
  // WSA code, goes to aError.
  if (getsockopt(aSocket, SOL_SOCKET, SO_ERROR, &value, &len) != 0) return SocketLastError();
  aError = SocketErrnoToCode(value);
  return 0;
}

int SocketCloseReuse(TSocket aSocket) {
  const int one = 1;
  // The option result is not checked; only a failing close is reported.
  setsockopt(aSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (close(aSocket) != 0) return SocketLastError();
  return 0;
}

int SocketCloseAndInvalidate(TSocket& aSocket) {
  if (aSocket == INVALID_SOCKET) return 0;
  const int rc = SocketCloseReuse(aSocket);
  // The handle is invalidated even when close fails, so a second call returns 0 at once.
  aSocket = INVALID_SOCKET;
  return rc;
}

int SocketSetNonBlocking(TSocket aSocket, bool aOn) {
  const int flags = fcntl(aSocket, F_GETFL, 0);
  if (flags < 0) return SocketLastError();
  const int wanted = aOn ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  // F_SETFL is only called when the flag actually changes.
  if (wanted != flags && fcntl(aSocket, F_SETFL, wanted) != 0) return SocketLastError();
  return 0;
}

int SocketGetLocalAddr(TSocket aSocket, TVarSin& aAddr) {
  aAddr = TVarSin();
  // len covers the whole union, so either an IPv4 or an IPv6 address fits.
  socklen_t len = sizeof(aAddr);
  if (getsockname(aSocket, &aAddr.sa, &len) != 0) return SocketLastError();
  return 0;
}

int SocketGetPeerAddr(TSocket aSocket, TVarSin& aAddr) {
  aAddr = TVarSin();
  socklen_t len = sizeof(aAddr);
  if (getpeername(aSocket, &aAddr.sa, &len) != 0) return SocketLastError();
  return 0;
}

std::string LocalHostName() {
  char name[256] = {};
  // gethostname may leave the name unterminated when it is cut short, so the last byte is set to 0
  // explicitly.
  if (gethostname(name, 255) != 0) return std::string();
  name[255] = 0;
  return std::string(name);
}

std::string NormalizeIPv6Any(const std::string& aHost) {
  // Only these two exact spellings of the IPv6 any address are rewritten.
  if (aHost == "::0") return "::";
  if (aHost == "[::0]") return "[::]";
  return aHost;
}

std::string JoinHostPort(const std::string& aHost, const std::string& aPort) {
  // A ':' in the host marks IPv6 text, which gets brackets unless it already has them: "::1" with
  // "80" gives "[::1]:80", "::0" gives "[::]:80", and "host" gives "host:80".
  if (aHost.find(':') != std::string::npos) {
    if (aHost.find('[') != std::string::npos) return NormalizeIPv6Any(aHost) + ":" + aPort;
    std::string r(1, '[');
    r += NormalizeIPv6Any(aHost);
    r += "]:";
    r += aPort;
    return r;
  }
  return aHost + ":" + aPort;
}

UnicodeString JoinHostPort(const UnicodeString& aHost, const UnicodeString& aPort) {
  const UnicodeString colon(u":");
  if (aHost.find(u':') != UnicodeString::npos) {
    UnicodeString host = aHost;
    if (host == u"::0") host = u"::";
    if (host == u"[::0]") host = u"[::]";
    if (aHost.find(u'[') != UnicodeString::npos) return host + colon + aPort;
    return u"[" + host + u"]:" + aPort;
  }
  return aHost + colon + aPort;
}

void StrBldUAddHostPort(TStringBldU& aBuilder, const UnicodeString& aHost, const UnicodeString& aPort) {
  StrBldUAddStr(aBuilder, JoinHostPort(aHost, aPort));
}

bool IsIPv4Text(const std::string& aText) {
  const auto parts = Split(aText, '.');
  if (parts.size() != 4) return false;
  for (const auto& p : parts) {
    unsigned v = 0;
    if (!ParseDecimalUpTo(TrimSpaceChars(p), 255, v)) return false;
  }
  return true;
}

bool IsIPv6Text(const std::string& aText) {
  // "::" is taken at once; the zone after '%' must be a hexadecimal number up to ffff, so a letter
  // zone such as "%eth0" fails.
  if (aText == "::") return true;
  std::string text = aText;
  // A zone suffix on the last group, itself a hexadecimal number.
  const auto pct = text.find('%');
  if (pct != std::string::npos) {
    unsigned zone = 0;
    if (!ParseHexUpTo(text.substr(pct + 1), 0xFFFF, zone)) return false;
    text.resize(pct);
  }
  std::vector<std::string> head, tail;
  bool gap = false;
  if (!SplitIPv6Groups(text, head, tail, gap)) return false;
  const size_t groups = head.size() + tail.size();
  // With "::", at most 7 explicit groups are allowed; without it, 2 to 8. Dotted tails and
  // brackets fail the hex check below.
  if (groups > 8 || (gap && groups > 7) || (!gap && groups < 2)) return false;
  for (const auto* list : {&head, &tail})
    for (const auto& g : *list) {
      unsigned v = 0;
      if (!ParseHexUpTo(g, 0xFFFF, v)) return false;
    }
  return true;
}

std::string IPv4TextToBytes(const std::string& aText) {
  std::string out(4, '\0');
  const auto parts = Split(aText, '.');
  for (size_t i = 0; i < 4 && i < parts.size(); ++i) {
    unsigned v = 0;
    // A part that does not parse leaves its byte 0, so "1.2.x.4" gives the bytes 1, 2, 0, 4.
    if (ParseDecimalUpTo(TrimSpaceChars(parts[i]), 255, v)) out[i] = static_cast<char>(v);
  }
  return out;
}

std::string IPv6TextToBytes(const std::string& aText) {
  std::string zeros(16, '\0');
  std::string text = aText;
  const auto pct = text.find('%');
  if (pct != std::string::npos) text.resize(pct);
  // The zone and the brackets are removed first. Any error gives 16 zero bytes, and each group is
  // stored high byte first.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  std::vector<std::string> head, tail;
  bool gap = false;
  if (!SplitIPv6Groups(text, head, tail, gap)) return zeros;
  if (head.size() + tail.size() > 8) return zeros;
  uint16_t groups[8] = {};
  size_t idx = 0;
  for (const auto& g : head) {
    unsigned v = 0;
    if (!ParseHexUpTo(g, 0xFFFF, v)) return zeros;
    groups[idx++] = static_cast<uint16_t>(v);
  }
  // Tail groups are placed flush against the end, so "2001:db8::1" puts 1 into the last group and
  // leaves the gap zero.
  idx = 8 - tail.size();
  for (const auto& g : tail) {
    unsigned v = 0;
    if (!ParseHexUpTo(g, 0xFFFF, v)) return zeros;
    groups[idx++] = static_cast<uint16_t>(v);
  }
  std::string out(16, '\0');
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<char>(groups[i] >> 8);
    out[2 * i + 1] = static_cast<char>(groups[i] & 0xFF);
  }
  return out;
}

std::string IPv6BytesToText(const std::string& aBytes) {
  uint16_t groups[8] = {};
  bool allZero = true;
  for (int i = 0; i < 8; ++i) {
    // A short input counts as zero-padded; an all-zero address gives "::0" rather than "::".
    const auto hi = static_cast<uint8_t>(2 * i < static_cast<int>(aBytes.size()) ? aBytes[2 * i] : 0);
    const auto lo = static_cast<uint8_t>(2 * i + 1 < static_cast<int>(aBytes.size()) ? aBytes[2 * i + 1] : 0);
    groups[i] = static_cast<uint16_t>((hi << 8) | lo);
    if (groups[i]) allZero = false;
  }
  if (allZero) return "::0";
  return FormatIPv6Words(groups);
}

bool ParseIPv4Text(const std::string& aText, uint8_t (&aBytes)[4]) {
  const auto parts = Split(aText, '.');
  if (parts.size() != 4) return false;
  uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) {
    unsigned v = 0;
    // Unlike IsIPv4Text, nothing is trimmed here, and aBytes is written only on success.
    if (!ParseDecimalUpTo(parts[i], 255, v)) return false;
    bytes[i] = static_cast<uint8_t>(v);
  }
  std::memcpy(aBytes, bytes, 4);
  return true;
}

bool ParseIPv6Text(const std::string& aText, uint16_t (&aGroups)[8]) {
  std::vector<std::string> head, tail;
  bool gap = false;
  if (aText.empty() || !SplitIPv6Groups(aText, head, tail, gap)) return false;
  // A dotted tail: only as ::ffff:a.b.c.d with nothing but zero groups before.
  std::vector<std::string>& last = tail.empty() ? head : tail;
  const bool lastInTail = !tail.empty();
  uint8_t v4[4] = {};
  bool mapped = false;
  if (!last.empty() && last.back().find('.') != std::string::npos) {
    if (!ParseIPv4Text(last.back(), v4)) return false;
    if (!gap || !lastInTail || last.size() < 2) return false;
    unsigned ffff = 0;
    if (!ParseHexUpTo(last[last.size() - 2], 0xFFFF, ffff) || ffff != 0xFFFF) return false;
    // The "::" stands before the ffff group because both sit in the tail.
    last.pop_back();
    last.pop_back();
    mapped = true;
  }
  std::vector<unsigned> h, t;
  for (const auto& g : head) {
    unsigned v = 0;
    if (!ParseHexUpTo(g, 0xFFFF, v)) return false;
    h.push_back(v);
  }
  for (const auto& g : tail) {
    unsigned v = 0;
    if (!ParseHexUpTo(g, 0xFFFF, v)) return false;
    t.push_back(v);
  }
  uint16_t groups[8] = {};
  if (mapped) {
    for (unsigned v : h)
      if (v != 0) return false;
    for (unsigned v : t)
      if (v != 0) return false;
    // Explicit zero groups plus at least one filled group plus ffff and two
    // groups of the dotted tail must fit into eight.
    if (h.size() + t.size() + 1 + 3 > 8) return false;
    groups[5] = 0xFFFF;
    groups[6] = static_cast<uint16_t>((v4[0] << 8) | v4[1]);
    groups[7] = static_cast<uint16_t>((v4[2] << 8) | v4[3]);
  } else if (gap) {
    if (h.size() + t.size() > 7) return false;
    for (size_t i = 0; i < h.size(); ++i) groups[i] = static_cast<uint16_t>(h[i]);
    for (size_t i = 0; i < t.size(); ++i) groups[8 - t.size() + i] = static_cast<uint16_t>(t[i]);
  } else {
    // Without "::", exactly eight groups are needed; with it, at most seven, so the gap always
    // stands for at least one zero group.
    if (h.size() != 8) return false;
    for (size_t i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(h[i]);
  }
  std::memcpy(aGroups, groups, sizeof(groups));
  return true;
}

std::string FormatIPv4Bytes(const uint8_t (&aBytes)[4]) {
  return std::to_string(aBytes[0]) + "." + std::to_string(aBytes[1]) + "." + std::to_string(aBytes[2]) + "." +
         std::to_string(aBytes[3]);
}

std::string FormatIPv6Words(const uint16_t (&aGroups)[8]) {
  // Finds the longest run of at least two zero groups; because of the strict '>', the first of two
  // equal runs wins.
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (aGroups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && aGroups[j] == 0) ++j;
    if (j - i >= 2 && j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    // The run is written as "::", and the next group then sees a ':' at the end and adds none:
    // {2001,db8,0,0,0,0,0,1} gives "2001:db8::1", and all zeros give "::".
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    const uint16_t g = aGroups[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int nib = (g >> shift) & 0xF;
      // Leading zero digits are dropped, but the last digit is always written, so a single zero
      // group shows as "0".
      if (nib || started || shift == 0) {
        out += kHex[nib];
        started = true;
      }
    }
  }
  return out;
}

void NormalizeIPText(const std::string& aText, bool aKeepMapped, int& aKind, std::string& aResult) {
  aKind = 0;
  if (aText.empty()) {
    aResult.clear();
    return;
  }
  uint8_t v4[4];
  if (ParseIPv4Text(aText, v4)) {
    aKind = 4;
    aResult = FormatIPv4Bytes(v4);
    return;
  }
  uint16_t g[8];
  if (ParseIPv6Text(aText, g)) {
    const bool isMapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF;
    if (isMapped && !aKeepMapped) {
      const uint8_t tail[4] = {static_cast<uint8_t>(g[6] >> 8), static_cast<uint8_t>(g[6] & 0xFF),
                               static_cast<uint8_t>(g[7] >> 8), static_cast<uint8_t>(g[7] & 0xFF)};
      aKind = 4;
      aResult = FormatIPv4Bytes(tail);
      return;
    }
    aKind = 6;
    aResult = FormatIPv6Words(g);
    return;
  }
  // Text that is no address comes back unchanged, with kind 0.
  aResult = aText;
}

void NormalizeIPText(const UnicodeString& aText, bool aKeepMapped, int& aKind, UnicodeString& aResult) {
  bool ascii = true;
  const std::string narrow = ToAscii(aText, ascii);
  if (!ascii) {
    aKind = 0;
    aResult = aText;
    return;
  }
  std::string result;
  NormalizeIPText(narrow, aKeepMapped, aKind, result);
  // When the text is no address, the original text is returned rather than the narrowed copy.
  aResult = aKind == 0 ? aText : FromAscii(result);
}

std::string SockAddrToRawIP(const TVarSin& aAddr, bool aKeepMapped) {
  if (aAddr.Family() == AF_INET) return std::string(reinterpret_cast<const char*>(&aAddr.sin.sin_addr), 4);
  if (aAddr.Family() == AF_INET6) {
    const auto* b = reinterpret_cast<const char*>(&aAddr.sin6.sin6_addr);
    // The bytes stay in network order; a mapped IPv6 address gives its last 4 bytes, and any other
    // family gives an empty string.
    if (!aKeepMapped && IN6_IS_ADDR_V4MAPPED(&aAddr.sin6.sin6_addr)) return std::string(b + 12, 4);
    return std::string(b, 16);
  }
  return std::string();
}

namespace {

std::mutex& LookupSeamLock() {
  static std::mutex lock;
  return lock;
}
TAddrLookup& LookupSeam() {
  static TAddrLookup seam;
  return seam;
}

TAddrLookup CurrentLookup() {
  std::lock_guard<std::mutex> g(LookupSeamLock());
  // Copied under the lock, so a concurrent SetAddrLookupForTests cannot change the function while
  // it is being called; an empty seam means the system lookup.
  if (LookupSeam()) return LookupSeam();
  return SystemAddrLookup;
}

// How often a waiting thread looks at its stop while a lookup runs.
constexpr auto kLookupStopPoll = std::chrono::milliseconds(10);

// What a lookup in its own thread shares with the thread that waits for it.
struct TLookupSlot {
  std::mutex Lock;
  std::condition_variable Done;
  // Finished is set under Lock together with Result and Addresses, so a waiter that sees it also
  // sees both values.
  bool Finished = false;
  int Result = WSAHOST_NOT_FOUND;
  std::vector<TVarSin> Addresses;
};

int RunLookup(const std::string& aHost, const std::string& aService, const TAddrLookupHints& aHints,
              std::vector<TVarSin>& aResult, const TLookupStop& aStop) {
  const TAddrLookup lookup = CurrentLookup();
  // Only a host name can keep the resolver busy; an address or no host
  // is answered at once.
  if (!aStop || aHost.empty() || IsIPv4Text(aHost) || IsIPv6Text(aHost)) return lookup(aHost, aService, aHints, aResult);
  if (aStop()) return WSAECONNABORTED;
  // The slot is shared, so it outlives a waiter that returns on a stop; the detached thread then
  // finishes alone and its result is dropped.
  auto slot = std::make_shared<TLookupSlot>();
  try {
    // Owns copies of everything it uses, so the waiter may leave it behind.
    std::thread([slot, lookup, aHost, aService, aHints] {
      std::vector<TVarSin> found;
      int rc = WSAHOST_NOT_FOUND;
      try {
        rc = lookup(aHost, aService, aHints, found);
      } catch (...) {
        found.clear();
      }
      {
        std::lock_guard<std::mutex> g(slot->Lock);
        slot->Result = rc;
        slot->Addresses = std::move(found);
        slot->Finished = true;
      }
      slot->Done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the lookup runs here.
    return lookup(aHost, aService, aHints, aResult);
  }
  std::unique_lock<std::mutex> l(slot->Lock);
  while (!slot->Finished) {
    if (aStop()) return WSAECONNABORTED;
    // The timed wait wakes every kLookupStopPoll to call aStop; the loop also absorbs spurious
    // wake-ups.
    slot->Done.wait_for(l, kLookupStopPoll);
  }
  aResult = std::move(slot->Addresses);
  return slot->Result;
}

}  // namespace

int SystemAddrLookup(const std::string& aHost, const std::string& aService, const TAddrLookupHints& aHints,
                     std::vector<TVarSin>& aResult) {
  addrinfo hints{};
  hints.ai_family = aHints.Family;
  hints.ai_socktype = aHints.SockType;
  hints.ai_protocol = aHints.Protocol;
  hints.ai_flags = aHints.Flags;
  addrinfo* list = nullptr;
  // An empty host or service is passed as null; getaddrinfo needs at least one of the two.
  const int rc = getaddrinfo(aHost.empty() ? nullptr : aHost.c_str(), aService.empty() ? nullptr : aService.c_str(),
                             &hints, &list);
  if (rc != 0) return AddrInfoErrorToCode(rc, errno);
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    // Entries longer than TVarSin are skipped. Found addresses are added after whatever aResult
    // already holds.
    if (!ai->ai_addr || ai->ai_addrlen > sizeof(TVarSin)) continue;
    TVarSin sin;
    std::memcpy(static_cast<void*>(&sin), ai->ai_addr, ai->ai_addrlen);
    aResult.push_back(sin);
  }
  freeaddrinfo(list);
  return aResult.empty() ? WSAHOST_NOT_FOUND : 0;
}

void SetAddrLookupForTests(TAddrLookup aLookup) {
  std::lock_guard<std::mutex> g(LookupSeamLock());
  LookupSeam() = std::move(aLookup);
}

int SockAddrFromText(TVarSin& aAddr, const std::string& aIP, const std::string& aPort, int aFamily, int aProtocol,
                     int aType, bool aPreferIP4, const TLookupStop& aStop) {
  aAddr = TVarSin();
  // -1 ends the loop, so a given family is tried alone, while AF_UNSPEC tries the preferred family
  // first and then the other one.
  int families[2] = {aFamily, -1};
  if (aFamily == AF_UNSPEC) {
    families[0] = aPreferIP4 ? AF_INET : AF_INET6;
    families[1] = aPreferIP4 ? AF_INET6 : AF_INET;
  }
  int result = WSAHOST_NOT_FOUND;
  for (int family : families) {
    if (family < 0) break;
    TAddrLookupHints hints;
    hints.Family = family;
    std::string host = aIP;
    std::string service = aPort;
    if (aType != SOCK_RAW) {
      hints.SockType = aType;
      hints.Protocol = aProtocol;
      if (aIP == "0.0.0.0" || aIP == "::0" || aIP == "::") {
        host.clear();
        hints.Flags = AI_PASSIVE;
      } else if (aIP == "127.0.0.1" || aIP == "::1") {
        host.clear();
      }
      if (service.empty()) service.assign(1, '0');
    } else {
      service.clear();
    }
    // For a raw socket the service is dropped; "0" stands in only when the host is empty too.
    if (host.empty() && service.empty()) service.assign(1, '0');
    std::vector<TVarSin> found;
    result = RunLookup(host, service, hints, found, aStop);
    // Only the first address found is used.
    if (result == 0) aAddr = found.front();
    // A lookup given up for a stop is not tried again with the other family.
    if (result == 0 || result == WSAECONNABORTED) break;
  }
  return result;
}

std::string SockAddrToIPText(const TVarSin& aAddr) {
  std::string text;
  if (NumericAddrToText(aAddr, text) != 0) return std::string();
  return text;
}

int SockAddrGetPort(const TVarSin& aAddr) {
  if (aAddr.Family() == AF_INET) return ntohs(aAddr.sin.sin_port);
  if (aAddr.Family() == AF_INET6) return ntohs(aAddr.sin6.sin6_port);
  return 0;
}

int ResolveNameToIPList(const std::string& aName, int aFamily, int aProtocol, int aType,
                        std::vector<std::string>& aList, const TLookupStop& aStop) {
  TAddrLookupHints hints;
  hints.Family = aFamily;
  hints.SockType = aType == SOCK_RAW ? 0 : aType;
  hints.Protocol = aType == SOCK_RAW ? 0 : aProtocol;
  std::vector<TVarSin> found;
  // For SOCK_RAW the type and protocol hints are 0, so every entry is returned.
  const int rc = RunLookup(aName, std::string(), hints, found, aStop);
  if (rc != 0) return rc;
  int result = WSAHOST_NOT_FOUND;
  for (const TVarSin& sin : found) {
    std::string text;
    if (NumericAddrToText(sin, text) != 0) continue;
    bool seen = false;
    // Texts already in aList, including ones there before this call, are not added again. An
    // address that cannot be turned into text is skipped, and when none remain the result is
    // WSAHOST_NOT_FOUND.
    for (const auto& s : aList) seen = seen || s == text;
    if (!seen) aList.push_back(text);
    result = 0;
  }
  return result;
}

uint16_t ResolvePortNumber(const std::string& aPort, int aFamily, int aProtocol, int aType) {
  unsigned v = 0;
  // Numeric text up to 65535 is used directly; "65536" and names such as "http" go to getaddrinfo
  // as a service, and any failure gives 0.
  if (ParseDecimalUpTo(aPort, 65535, v)) return static_cast<uint16_t>(v);
  if (aPort.empty()) return 0;
  addrinfo hints{};
  hints.ai_family = aFamily;
  hints.ai_socktype = aType == SOCK_RAW ? 0 : aType;
  hints.ai_protocol = aType == SOCK_RAW ? 0 : aProtocol;
  addrinfo* list = nullptr;
  if (getaddrinfo(nullptr, aPort.c_str(), &hints, &list) != 0 || !list) return 0;
  TVarSin sin;
  // An oversized entry leaves sin as the zeroed TVarSin, so the port read is 0.
  if (list->ai_addrlen <= sizeof(sin)) std::memcpy(static_cast<void*>(&sin), list->ai_addr, list->ai_addrlen);
  freeaddrinfo(list);
  return static_cast<uint16_t>(SockAddrGetPort(sin));
}

std::string ResolveIPToHostName(const std::string& aIP, int aFamily, int aProtocol, int aType) {
  TVarSin sin;
  if (SockAddrFromText(sin, aIP, "0", aFamily, aProtocol, aType, true) != 0) return aIP;
  char host[1025];
  // NI_NAMEREQD makes getnameinfo fail when no name is found, instead of returning the numeric
  // text, so the caller gets aIP back.
  if (getnameinfo(&sin.sa, static_cast<socklen_t>(SockAddrSize(sin)), host, sizeof(host), nullptr, 0,
                  NI_NAMEREQD) != 0)
    return aIP;
  return host;
}

std::string Base64EncodeWithAlphabet(const std::string& aData, const std::string& aAlphabet) {
  // The alphabet needs 65 characters: 64 digits plus a padding character at index 64. With fewer,
  // the result is empty.
  if (aAlphabet.size() < 65) return std::string();
  std::string out;
  out.reserve((aData.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(aData[k])); };
  // Each 3 bytes give 4 digits of 6 bits: "Man" gives "TWFu". The output is (n + 2) / 3 * 4
  // characters long.
  for (; i + 3 <= aData.size(); i += 3) {
    const uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += aAlphabet[(v >> 18) & 63];
    out += aAlphabet[(v >> 12) & 63];
    out += aAlphabet[(v >> 6) & 63];
    out += aAlphabet[v & 63];
  }
  const size_t rest = aData.size() - i;
  if (rest == 1) {
    const uint32_t v = byte(i) << 16;
    out += aAlphabet[(v >> 18) & 63];
    out += aAlphabet[(v >> 12) & 63];
    out += aAlphabet[64];
    out += aAlphabet[64];
  } else if (rest == 2) {
    const uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += aAlphabet[(v >> 18) & 63];
    out += aAlphabet[(v >> 12) & 63];
    out += aAlphabet[(v >> 6) & 63];
    out += aAlphabet[64];
  }
  return out;
}

std::string Base64Encode(const std::string& aData) {
  // The standard alphabet, with '=' as the padding character.
  return Base64EncodeWithAlphabet(aData, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=");
}

}  // namespace qev
