/*
 * Turns each client failure into a throw of its own exception class, so callers tell failures
 * apart by catching a class rather than by parsing text. Each Raise function builds a fixed or
 * prefixed UTF-8 message and throws, and none of them returns. The UnicodeString overloads convert
 * their text to UTF-8 and pass it to the std::string overload, so each message is worded in one
 * place. Server lines never go into a message raw: QuoteServerLine converts them first.
 */
#include "net/tuq_qev_exception.h"

#include "lib/tuq_convert.h"
#include "lib/tuq_strutils.h"

namespace qev {

namespace {

// A server line widened byte by byte (U+0000..U+00FF), as UTF-8.
std::string QuoteServerLine(const RawByteString& Line) {
  // Each byte becomes the code point of the same number, so any byte sequence, valid UTF-8 or not,
  // yields a well-formed UTF-8 message. For example, byte 0xE9 becomes U+00E9 and is written as
  // the two bytes C3 A9, and the whole line is wrapped in double quotes.
  return '"' + UnicodeStrToUtf8(WidenRawToUnicode(Line)) + '"';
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
// Read and write errors keep the caller's text after a fixed prefix, so Text "reset" gives "Read
// error: reset".
void RaiseReadError(const std::string& Text) { throw EQEVErrorRead("Read error: " + Text); }
void RaiseWriteError(const std::string& Text) { throw EQEVErrorWrite("Write error: " + Text); }

void RaiseInvalidServerVersion(const RawByteString& ServerLine) {
  throw EQEVErrorInvalidServerVersion("Invalid server version: " + QuoteServerLine(ServerLine));
}

void RaiseInvalidServerResponse(const std::string& Context, const RawByteString& ServerLine) {
  std::string message = "Invalid server response: " + Context;
  // The quoted line is added only when it is non-empty, so an empty ServerLine gives just "Invalid
  // server response: <Context>", with no trailing colon and no empty quotes.
  if (!ServerLine.empty()) message += ": " + QuoteServerLine(ServerLine);
  throw EQEVErrorInvalidServerResponse(message);
}

void RaiseInvalidDefaultProxy() { throw EQEVErrorInvalidDefaultProxy("Invalid default proxy"); }
void RaiseInvalidProxyType() { throw EQEVErrorInvalidProxyType("Invalid proxy type"); }

// The answer exceptions carry the access info, and for a wrong answer also the rejected password,
// as fields beside the message, for the catcher to read.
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

// The UTF-16 overloads only convert and delegate; any change to the wording belongs in the
// std::string overloads above.
void RaiseConnectError(const UnicodeString& Text) { RaiseConnectError(UnicodeStrToUtf8(Text)); }
void RaiseProxyConnectError(TQEVProxyType aProxyType, const UnicodeString& Text) {
  RaiseProxyConnectError(aProxyType, UnicodeStrToUtf8(Text));
}
void RaisePeerDisconnectedText(const UnicodeString& Text) { RaisePeerDisconnectedText(UnicodeStrToUtf8(Text)); }
void RaiseReadError(const UnicodeString& Text) { RaiseReadError(UnicodeStrToUtf8(Text)); }
void RaiseWriteError(const UnicodeString& Text) { RaiseWriteError(UnicodeStrToUtf8(Text)); }
void RaiseInvalidServerResponse(const UnicodeString& Context, const RawByteString& ServerLine) {
  RaiseInvalidServerResponse(UnicodeStrToUtf8(Context), ServerLine);
}
void RaiseProtocolAnswerWrong(const UnicodeString& Text, const UnicodeString& WrongPassword,
                              const UnicodeString& AccessInfo) {
  RaiseProtocolAnswerWrong(UnicodeStrToUtf8(Text), WrongPassword, AccessInfo);
}
void RaiseProtocolAnswerBlocked(const UnicodeString& Text, const UnicodeString& AccessInfo) {
  RaiseProtocolAnswerBlocked(UnicodeStrToUtf8(Text), AccessInfo);
}
void RaiseProtocolAnswerError(const UnicodeString& Text, const UnicodeString& AccessInfo) {
  RaiseProtocolAnswerError(UnicodeStrToUtf8(Text), AccessInfo);
}
void RaiseProtocolAnswerDupl(const UnicodeString& Text, const UnicodeString& AccessInfo) {
  RaiseProtocolAnswerDupl(UnicodeStrToUtf8(Text), AccessInfo);
}

}  // namespace qev
