// The socket interface of the whole system: POSIX sockets behind the Windows
// Sockets error numbers the rest of the system speaks, the raw non-blocking
// primitives, address text and name resolution.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lib/tuq_stringbld.h"
#include "lib/tuq_types.h"

namespace qev {

using TSocket = int;
constexpr TSocket INVALID_SOCKET = -1;  // "all bits set"
constexpr int SOCKET_ERROR = -1;

// Windows Sockets error numbers used by the system.
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEPFNOSUPPORT = 10046;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETOOMANYREFS = 10059;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAELOOP = 10062;
constexpr int WSAENAMETOOLONG = 10063;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSAENOTEMPTY = 10066;
constexpr int WSAEPROCLIM = 10067;
constexpr int WSAEUSERS = 10068;
constexpr int WSAEDQUOT = 10069;
constexpr int WSAESTALE = 10070;
constexpr int WSAEREMOTE = 10071;
constexpr int WSASYSNOTREADY = 10091;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSAEDISCON = 10101;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;

// Address families as the socket layer passes them around.
constexpr int AF_FAMILY_ANY = AF_UNSPEC;
constexpr int AF_FAMILY_IP4 = AF_INET;
constexpr int AF_FAMILY_IP6 = AF_INET6;

// One socket address of either family.
struct TVarSin {
  union {
    sockaddr sa;
    sockaddr_in sin;
    sockaddr_in6 sin6;
  };
  TVarSin();
  int Family() const { return sa.sa_family; }
};
static_assert(sizeof(sockaddr_in6) == 28, "an IPv6 socket address is 28 bytes");

// The exception of the blocking socket layer.
class EBlockSocketError : public Exception {
 public:
  EBlockSocketError(int aErrorCode, const std::string& aMessage, const std::string& aErrorMessage)
      : Exception(aMessage), FErrorCode(aErrorCode), FErrorMessage(aErrorMessage) {}
  const char* className() const noexcept override { return "EBlockSocketError"; }
  int FErrorCode;
  std::string FErrorMessage;
};

// Start-up and binding. On Linux the socket functions are always there; the
// calls keep the reference count the callers rely on.
int WinsockStartup();
void WinsockCleanup() noexcept;
bool LoadWinsockInterface(const std::string& aLibName);
bool ReleaseWinsockInterface();
int WinsockInterfaceLoadCount();
bool UseAddrInfoApi(int aFamily);
int SockAddrSize(const TVarSin& aAddr);

// Error numbers: errno and getaddrinfo codes to Windows Sockets numbers.
int SocketErrnoToCode(int aErrno);
int AddrInfoErrorToCode(int aEaiCode, int aErrno);
// Windows Sockets number of the calling thread's last socket failure (errno).
int SocketLastError();
// The fixed English text of a code; empty for 0.
std::string SocketErrorDescription(int aCode);
std::string FormatSocketError(int aCode, const std::string& aText);
std::string SocketErrorToText(int aCode);

// Raw primitives; each returns 0 or a Windows Sockets number and never raises.
int SocketRecvNonBlocking(TSocket aSocket, void* aBuffer, int aLength, int& aReceived, int aFlags);
int SocketSendNonBlocking(TSocket aSocket, const void* aBuffer, int aLength, int& aSent, int aFlags);
int SocketGetPendingError(TSocket aSocket, int& aError);
int SocketCloseReuse(TSocket aSocket);
int SocketCloseAndInvalidate(TSocket& aSocket);
int SocketSetNonBlocking(TSocket aSocket, bool aOn);
int SocketGetLocalAddr(TSocket aSocket, TVarSin& aAddr);
int SocketGetPeerAddr(TSocket aSocket, TVarSin& aAddr);
std::string LocalHostName();

// Host and port text.
std::string NormalizeIPv6Any(const std::string& aHost);
std::string JoinHostPort(const std::string& aHost, const std::string& aPort);
UnicodeString JoinHostPort(const UnicodeString& aHost, const UnicodeString& aPort);
void StrBldUAddHostPort(TStringBldU& aBuilder, const UnicodeString& aHost, const UnicodeString& aPort);

// Address text.
bool IsIPv4Text(const std::string& aText);
bool IsIPv6Text(const std::string& aText);
std::string IPv4TextToBytes(const std::string& aText);
std::string IPv6TextToBytes(const std::string& aText);
std::string IPv6BytesToText(const std::string& aBytes);
bool ParseIPv4Text(const std::string& aText, uint8_t (&aBytes)[4]);
bool ParseIPv6Text(const std::string& aText, uint16_t (&aGroups)[8]);
std::string FormatIPv4Bytes(const uint8_t (&aBytes)[4]);
std::string FormatIPv6Words(const uint16_t (&aGroups)[8]);
void NormalizeIPText(const std::string& aText, bool aKeepMapped, int& aKind, std::string& aResult);
void NormalizeIPText(const UnicodeString& aText, bool aKeepMapped, int& aKind, UnicodeString& aResult);
std::string SockAddrToRawIP(const TVarSin& aAddr, bool aKeepMapped);

// Resolution.
// The hints of one lookup, as getaddrinfo takes them.
struct TAddrLookupHints {
  int Family = 0;
  int SockType = 0;
  int Protocol = 0;
  int Flags = 0;
};
// One name lookup: every address of aHost (empty: no host, as for the any
// and loopback addresses) and aService (empty: none) into aResult; returns
// 0 or a Windows Sockets number.
using TAddrLookup = std::function<int(const std::string& aHost, const std::string& aService,
                                      const TAddrLookupHints& aHints, std::vector<TVarSin>& aResult)>;
// The system's lookup.
int SystemAddrLookup(const std::string& aHost, const std::string& aService, const TAddrLookupHints& aHints,
                     std::vector<TVarSin>& aResult);
// Tests: the lookup every resolution uses from now on (empty: the system's
// again). Any thread.
void SetAddrLookupForTests(TAddrLookup aLookup);
// Polled by the thread that waits for a lookup of a host name: true gives
// the lookup up (the result is then 10053). A lookup that is given up goes
// on in a thread of its own that owns everything it touches, and ends
// there; so no stop waits for the resolver.
using TLookupStop = std::function<bool()>;

int SockAddrFromText(TVarSin& aAddr, const std::string& aIP, const std::string& aPort, int aFamily,
                     int aProtocol, int aType, bool aPreferIP4, const TLookupStop& aStop = {});
std::string SockAddrToIPText(const TVarSin& aAddr);
int SockAddrGetPort(const TVarSin& aAddr);
// Adds every numeric address of the name; returns 0 or the resolver's error
// (the list is left without an entry then).
int ResolveNameToIPList(const std::string& aName, int aFamily, int aProtocol, int aType,
                        std::vector<std::string>& aList, const TLookupStop& aStop = {});
uint16_t ResolvePortNumber(const std::string& aPort, int aFamily, int aProtocol, int aType);
std::string ResolveIPToHostName(const std::string& aIP, int aFamily, int aProtocol, int aType);

std::string Base64EncodeWithAlphabet(const std::string& aData, const std::string& aAlphabet);
std::string Base64Encode(const std::string& aData);

}  // namespace qev
