#include "net/tuq_qev_exception.h"

namespace qev {

namespace {

// A server line widened byte by byte (U+0000..U+00FF), as UTF-8.
std::string QuoteServerLine(const RawByteString& Line) {
  std::string out;
  out.reserve(Line.size() + 2);
  out += '"';
  for (const unsigned char b : Line) {
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  out += '"';
  return out;
}

}  // namespace

void RaiseConnectError(const std::string& Text) { throw EQEVErrorConnectError(Text); }

void RaiseProxyConnectError(TQEVProxyType aProxyType, const std::string& Text) {
  throw EQEVErrorProxyConnectError(aProxyType, Text);
}

void RaiseNotConnected() { throw EQEVErrorNotConnected("Not connected to server"); }
void RaiseNoRights() { throw EQEVErrorNoRights("No rights to perform operation"); }
void RaisePeerDisconnected() { throw EQEVErrorPeerDisconnected("Peer disconnected"); }
void RaisePeerDisconnectedText(const std::string& Text) { throw EQEVErrorPeerDisconnected(Text); }
void RaiseReadTimedout() { throw EQEVErrorReadTimedout("Read timed out"); }
void RaiseWriteTimedout() { throw EQEVErrorWriteTimedout("Write timed out"); }
void RaiseReadError(const std::string& Text) { throw EQEVErrorRead("Read error: " + Text); }
void RaiseWriteError(const std::string& Text) { throw EQEVErrorWrite("Write error: " + Text); }

void RaiseInvalidServerVersion(const RawByteString& ServerLine) {
  throw EQEVErrorInvalidServerVersion("Invalid server version: " + QuoteServerLine(ServerLine));
}

void RaiseInvalidServerResponse(const std::string& Context, const RawByteString& ServerLine) {
  std::string message = "Invalid server response: " + Context;
  if (!ServerLine.empty()) message += ": " + QuoteServerLine(ServerLine);
  throw EQEVErrorInvalidServerResponse(message);
}

void RaiseInvalidDefaultProxy() { throw EQEVErrorInvalidDefaultProxy("Invalid default proxy"); }
void RaiseInvalidProxyType() { throw EQEVErrorInvalidProxyType("Invalid proxy type"); }

void RaiseProtocolAnswerWrong(const std::string& Text, const UnicodeString& WrongPassword,
                              const UnicodeString& AccessInfo) {
  throw EQEVErrorProtocolAnswerWrong(Text, WrongPassword, AccessInfo);
}
void RaiseProtocolAnswerBlocked(const std::string& Text, const UnicodeString& AccessInfo) {
  throw EQEVErrorProtocolAnswerBlocked(Text, AccessInfo);
}
void RaiseProtocolAnswerError(const std::string& Text, const UnicodeString& AccessInfo) {
  throw EQEVErrorProtocolAnswerError(Text, AccessInfo);
}
void RaiseProtocolAnswerDupl(const std::string& Text, const UnicodeString& AccessInfo) {
  throw EQEVErrorProtocolAnswerDupl(Text, AccessInfo);
}

}  // namespace qev
