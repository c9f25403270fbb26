// One text message between clients, in either direction, and the helpers
// that turn an outgoing message into its request line.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "lib/tuq_types.h"
#include "net/tuq_qev_types.h"

namespace qev {

class TAnsiUnicodeConverter;

QEV_DECLARE_EXCEPTION(EQEVMessageRangeError, Exception);

enum TQEVMessageSource {
  fms_In,            // received from the server
  fms_OutChannel,    // from the local command channel
  fms_OutGUI,        // typed by the user
  fms_OutAutoReply,  // the automatic reply
};

// Characters (UTF-16 units) of text an outgoing message carries.
constexpr int32_t QEVMessageMaxChars = 500;
// Bytes of received text kept raw, for the loop check.
constexpr int32_t QEVMessageMaxOriginalBytes = 200;
// Lines a message keeps; further lines are dropped, so a server that
// announces an endless message cannot exhaust memory.
constexpr int32_t QEVMessageMaxLines = 1000;

class TQEVMessage {
 public:
  explicit TQEVMessage(TQEVMessageSource aSource) : f_Source(aSource) {}

  TQEVMessageSource Source() const { return f_Source; }
  const RawByteString& OriginalRaw() const { return f_OriginalRaw; }
  int32_t Count() const { return static_cast<int32_t>(f_Lines.size()); }

  // Empties the receiver id, the raw text, the client record and the lines.
  void Clean();
  // False (nothing kept) once the message holds QEVMessageMaxLines lines.
  bool AddLine(const UnicodeString& aStr);
  // Appends what still fits of the QEVMessageMaxOriginalBytes raw bytes.
  void AddOriginal(const RawByteString& add);
  void AddOriginal(const void* aBuf, int32_t aLen);
  // Both raise EQEVMessageRangeError "Invalid line index" outside 0..Count-1.
  const UnicodeString& getLine(int32_t aIndex) const;
  void putLine(int32_t aIndex, const UnicodeString& aLine);

  UnicodeString ClientIdToU;    // the receiver's id (outgoing)
  TQEVClientRec ClientFromRec;  // the sender (incoming) or the receiver's record
  bool PrivateMessage = false;
  bool AutoReplyEnabled = false;
  bool DoNofFreeAfterSendOut = false;

 private:
  void CheckIndex(int32_t aIndex) const;

  TQEVMessageSource f_Source;
  RawByteString f_OriginalRaw;
  std::vector<UnicodeString> f_Lines;
};

// A new outgoing message: private when the trimmed receiver id is not
// empty; one line of at most QEVMessageMaxChars characters.
std::unique_ptr<TQEVMessage> CreateOutgoingMessage(TQEVMessageSource aSource, const UnicodeString& aReceiverId,
                                                   const UnicodeString& aText);

// The values as they go into a request line: control characters (TAB kept)
// removed, trimmed; the text is the first line cut to QEVMessageMaxChars
// characters without splitting a surrogate pair. The request builder drops
// the closers of the line's tags from them.
UnicodeString MessageRequestReceiverId(const UnicodeString& aClientIdU);
UnicodeString MessageRequestText(const TQEVMessage& aMessage);

// Refusals of BuildMessageRequest.
extern const char16_t* const QEVMessageErrNotAssigned;
extern const char16_t* const QEVMessageErrPrivateWithoutId;
extern const char16_t* const QEVMessageErrPublicWithId;

// Builds the request line of aMessage into rRequest: "TM:"
// with ID and MS tags in the code page, or with aUtf8 (the server's working
// flag 0x08) "TME:" with the id in UTF-8 and the text in the code page and
// in UTF-8, as hex-length strings; CR LF ends both. Only the first line
// goes out. Returns false with rError set and rRequest empty when the
// message must not be sent (a nil message, a private one without receiver,
// a public one with a receiver).
bool BuildMessageRequest(const TQEVMessage* aMessage, bool aUtf8, TAnsiUnicodeConverter& aConverter,
                         RawByteString& rRequest, UnicodeString& rError);

}  // namespace qev
