// Exceptions with which client operations report failure. Messages are
// UTF-8; callers tell failures apart by class.
#pragma once

#include <string>

#include "lib/tuq_types.h"
#include "net/tuq_qev_types.h"

namespace qev {

// EQEVError is the common base. Connection failures derive from EQEVErrorConnection and protocol
// failures from EQEVErrorQEVProtocol, so catching either base takes a whole family.
QEV_DECLARE_EXCEPTION(EQEVError, Exception);
QEV_DECLARE_EXCEPTION(EQEVErrorConnection, EQEVError);
QEV_DECLARE_EXCEPTION(EQEVErrorQEVProtocol, EQEVError);

// A proxy failure records which proxy type was in use, in a public field the constructor sets.
class EQEVErrorConnectionProxy : public EQEVErrorConnection {
 public:
  EQEVErrorConnectionProxy(TQEVProxyType aProxyType, const std::string& message)
      : EQEVErrorConnection(message), ProxyType(aProxyType) {}
  // Each hand-written class overrides className with its own name, so a caught exception reports
  // its exact class and not the name of its base.
  const char* className() const noexcept override { return "EQEVErrorConnectionProxy"; }
  TQEVProxyType ProxyType;
};

QEV_DECLARE_EXCEPTION(EQEVErrorConnectError, EQEVErrorConnection);

// Derives from the proxy class, so a catch of EQEVErrorConnectionProxy or of EQEVErrorConnection
// also takes it.
class EQEVErrorProxyConnectError : public EQEVErrorConnectionProxy {
 public:
  EQEVErrorProxyConnectError(TQEVProxyType aProxyType, const std::string& aErrorText)
      : EQEVErrorConnectionProxy(aProxyType, aErrorText) {}
  const char* className() const noexcept override { return "EQEVErrorProxyConnectError"; }
};

// Timeouts, read and write errors, not-connected and peer-disconnect all sit under
// EQEVErrorConnection.
QEV_DECLARE_EXCEPTION(EQEVErrorReadTimedout, EQEVErrorConnection);
QEV_DECLARE_EXCEPTION(EQEVErrorWriteTimedout, EQEVErrorConnection);
QEV_DECLARE_EXCEPTION(EQEVErrorNotConnected, EQEVErrorConnection);
QEV_DECLARE_EXCEPTION(EQEVErrorRead, EQEVErrorConnection);
QEV_DECLARE_EXCEPTION(EQEVErrorWrite, EQEVErrorConnection);
QEV_DECLARE_EXCEPTION(EQEVErrorPeerDisconnected, EQEVErrorConnection);
// A bad server version or response is a protocol error, not a connection error, so a catch of
// EQEVErrorConnection lets it pass.
QEV_DECLARE_EXCEPTION(EQEVErrorInvalidServerVersion, EQEVErrorQEVProtocol);
QEV_DECLARE_EXCEPTION(EQEVErrorInvalidServerResponse, EQEVErrorQEVProtocol);
// These two derive from EQEVError directly, outside both families, so neither family's catch takes
// a bad proxy setting.
QEV_DECLARE_EXCEPTION(EQEVErrorInvalidDefaultProxy, EQEVError);
QEV_DECLARE_EXCEPTION(EQEVErrorInvalidProxyType, EQEVError);

// A refused login: the server's answer and what it said about the access.
class EQEVErrorProtocolAnswerWrong : public EQEVErrorQEVProtocol {
 public:
  // Only this answer class keeps the rejected password; the three made by the macro below keep
  // only the access info.
  EQEVErrorProtocolAnswerWrong(const std::string& message, const UnicodeString& aWrongPassword,
                               const UnicodeString& aAccessInfo)
      : EQEVErrorQEVProtocol(message), WrongPassword(aWrongPassword), QEVAccessInfo(aAccessInfo) {}
  const char* className() const noexcept override { return "EQEVErrorProtocolAnswerWrong"; }
  UnicodeString WrongPassword;
  UnicodeString QEVAccessInfo;
};

// The macro gives each answer class a constructor taking a message and access info, a public
// QEVAccessInfo field, and a className that #Name turns into the class's own name as a string
// literal. It is undefined right after its three uses, so it goes no further than this header.
#define QEV_DECLARE_ANSWER_EXCEPTION(Name)                                              \
  class Name : public EQEVErrorQEVProtocol {                                            \
   public:                                                                              \
    Name(const std::string& message, const UnicodeString& aAccessInfo)                  \
        : EQEVErrorQEVProtocol(message), QEVAccessInfo(aAccessInfo) {}                  \
    const char* className() const noexcept override { return #Name; }                  \
    UnicodeString QEVAccessInfo;                                                        \
  }

QEV_DECLARE_ANSWER_EXCEPTION(EQEVErrorProtocolAnswerBlocked);
QEV_DECLARE_ANSWER_EXCEPTION(EQEVErrorProtocolAnswerError);
QEV_DECLARE_ANSWER_EXCEPTION(EQEVErrorProtocolAnswerDupl);

#undef QEV_DECLARE_ANSWER_EXCEPTION

// EQEVErrorNoRights also derives directly from EQEVError, outside the connection and protocol
// families.
QEV_DECLARE_EXCEPTION(EQEVErrorNoRights, EQEVError);

// Every Raise function is [[noreturn]] and always throws, so code after a call is unreachable and
// a caller's path through it needs no return value.
[[noreturn]] void RaiseConnectError(const std::string& Text);
[[noreturn]] void RaiseProxyConnectError(TQEVProxyType aProxyType, const std::string& Text);
[[noreturn]] void RaiseNotConnected();
[[noreturn]] void RaiseNoRights();
[[noreturn]] void RaisePeerDisconnected();
[[noreturn]] void RaisePeerDisconnectedText(const std::string& Text);
[[noreturn]] void RaiseReadTimedout();
[[noreturn]] void RaiseWriteTimedout();
[[noreturn]] void RaiseReadError(const std::string& Text);
[[noreturn]] void RaiseWriteError(const std::string& Text);
// The server's line is quoted byte by byte (each byte the character of the same number).
[[noreturn]] void RaiseInvalidServerVersion(const RawByteString& ServerLine);
// Context says what was being read; ServerLine is appended, quoted, only when it is non-empty.
[[noreturn]] void RaiseInvalidServerResponse(const std::string& Context, const RawByteString& ServerLine);
[[noreturn]] void RaiseInvalidDefaultProxy();
[[noreturn]] void RaiseInvalidProxyType();
// The answer raisers forward their extra values unchanged into the matching exception's fields.
[[noreturn]] void RaiseProtocolAnswerWrong(const std::string& Text, const UnicodeString& WrongPassword,
                                           const UnicodeString& AccessInfo);
[[noreturn]] void RaiseProtocolAnswerBlocked(const std::string& Text, const UnicodeString& AccessInfo);
[[noreturn]] void RaiseProtocolAnswerError(const std::string& Text, const UnicodeString& AccessInfo);
[[noreturn]] void RaiseProtocolAnswerDupl(const std::string& Text, const UnicodeString& AccessInfo);

// The same with texts of the client (UTF-16).
[[noreturn]] void RaiseConnectError(const UnicodeString& Text);
// Each UTF-16 overload converts its text to UTF-8 and then throws exactly what the std::string
// overload of the same name throws.
[[noreturn]] void RaiseProxyConnectError(TQEVProxyType aProxyType, const UnicodeString& Text);
[[noreturn]] void RaisePeerDisconnectedText(const UnicodeString& Text);
[[noreturn]] void RaiseReadError(const UnicodeString& Text);
[[noreturn]] void RaiseWriteError(const UnicodeString& Text);
[[noreturn]] void RaiseInvalidServerResponse(const UnicodeString& Context, const RawByteString& ServerLine);
[[noreturn]] void RaiseProtocolAnswerWrong(const UnicodeString& Text, const UnicodeString& WrongPassword,
                                           const UnicodeString& AccessInfo);
[[noreturn]] void RaiseProtocolAnswerBlocked(const UnicodeString& Text, const UnicodeString& AccessInfo);
[[noreturn]] void RaiseProtocolAnswerError(const UnicodeString& Text, const UnicodeString& AccessInfo);
[[noreturn]] void RaiseProtocolAnswerDupl(const UnicodeString& Text, const UnicodeString& AccessInfo);

}  // namespace qev
