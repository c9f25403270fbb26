/*
 * Holds one text message (its lines, at most QEVMessageMaxOriginalBytes raw bytes and its
 * addressing) and turns an outgoing one into a request line. CreateOutgoingMessage trims the
 * receiver id, makes the message private exactly when that id is not empty, and stores the cut
 * text as its one line. BuildMessageRequest cleans the id and the first line again through
 * MessageRequestReceiverId and MessageRequestText, refuses when PrivateMessage and the cleaned id
 * disagree, and then picks the UTF-8 or the code-page request form.
 */
#include "net/tuq_qev_message.h"

#include <algorithm>

#include "lib/tuq_codepages.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_strutils.h"
#include "net/tuq_qev_funcs.h"
#include "net/tuq_qev_cli_proto_req.h"
#include "net/tuq_qev_tags.h"
#include "net/tuq_qev_utils.h"

namespace qev {

const char16_t* const QEVMessageErrNotAssigned = u"not assigned message object";
const char16_t* const QEVMessageErrPrivateWithoutId = u"Private message without recevier id";
const char16_t* const QEVMessageErrPublicWithId = u"Public message with receiver id";

namespace {

// A CR or LF would end the request early and smuggle in another one.
UnicodeString WithoutControlChars(const UnicodeString& Text) {
  UnicodeString out;
  out.reserve(Text.size());
  for (const char16_t ch : Text)
    if (ch == u'\t' || (ch >= 0x20 && ch != 0x7F)) out += ch;
  return out;
}

}  // namespace

void TQEVMessage::Clean() {
  ClientIdToU.clear();
  f_OriginalRaw.clear();
  ClearClientRec(ClientFromRec);
  f_Lines.clear();
}

bool TQEVMessage::AddLine(const UnicodeString& aStr) {
  if (Count() >= QEVMessageMaxLines) return false;
  f_Lines.push_back(aStr);
  return true;
}

void TQEVMessage::AddOriginal(const void* aBuf, int32_t aLen) {
  // The cap covers all appends together: with 150 bytes held and 80 offered, only the first 50 are
  // kept.
  const int32_t room = QEVMessageMaxOriginalBytes - static_cast<int32_t>(f_OriginalRaw.size());
  if (room <= 0 || aLen <= 0 || aBuf == nullptr) return;
  f_OriginalRaw.append(static_cast<const char*>(aBuf), static_cast<size_t>(std::min(room, aLen)));
}

void TQEVMessage::AddOriginal(const RawByteString& add) {
  // The size is clamped before the cast so that a huge string cannot turn into a negative length
  // and be ignored.
  AddOriginal(add.data(), static_cast<int32_t>(std::min<size_t>(add.size(), INT32_MAX)));
}

void TQEVMessage::CheckIndex(int32_t aIndex) const {
  if (aIndex < 0 || aIndex >= Count()) throw EQEVMessageRangeError("Invalid line index");
}

const UnicodeString& TQEVMessage::getLine(int32_t aIndex) const {
  CheckIndex(aIndex);
  return f_Lines[static_cast<size_t>(aIndex)];
}

void TQEVMessage::putLine(int32_t aIndex, const UnicodeString& aLine) {
  CheckIndex(aIndex);
  f_Lines[static_cast<size_t>(aIndex)] = aLine;
}

std::unique_ptr<TQEVMessage> CreateOutgoingMessage(TQEVMessageSource aSource, const UnicodeString& aReceiverId,
                                                   const UnicodeString& aText) {
  auto m = std::make_unique<TQEVMessage>(aSource);
  m->ClientIdToU = TrimWhiteSpace(aReceiverId);
  // Trimming comes first, so an id made only of spaces gives a public message.
  m->PrivateMessage = !m->ClientIdToU.empty();
  const UnicodeString text = TrimWhiteSpace(StripClosingTagsMS(aText));
  // The cut can leave trailing spaces at the new end, so the right trim follows it.
  m->AddLine(TrimWhiteSpaceRight(CutUnicode(text, QEVMessageMaxChars)));
  return m;
}

UnicodeString MessageRequestReceiverId(const UnicodeString& aClientIdU) {
  return TrimWhiteSpace(WithoutControlChars(aClientIdU));
}

UnicodeString MessageRequestText(const TQEVMessage& aMessage) {
  if (aMessage.Count() == 0) return UnicodeString();
  // The first line is cleaned and cut again here because putLine may have replaced it with text
  // that never went through CreateOutgoingMessage.
  const UnicodeString text = TrimWhiteSpaceRight(WithoutControlChars(aMessage.getLine(0)));
  return TrimWhiteSpace(CutUnicode(text, QEVMessageMaxChars));
}

bool BuildMessageRequest(const TQEVMessage* aMessage, bool aUtf8, TAnsiUnicodeConverter& aConverter,
                         RawByteString& rRequest, UnicodeString& rError) {
  rRequest.clear();
  rError.clear();
  if (aMessage == nullptr) {
    rError = QEVMessageErrNotAssigned;
    return false;
  }
  const UnicodeString id = MessageRequestReceiverId(aMessage->ClientIdToU);
  // The checks use the cleaned id, so an id made only of control characters or spaces counts as
  // empty and a private message carrying one is refused.
  if (aMessage->PrivateMessage && id.empty()) {
    rError = QEVMessageErrPrivateWithoutId;
    return false;
  }
  if (!aMessage->PrivateMessage && !id.empty()) {
    rError = QEVMessageErrPublicWithId;
    return false;
  }
  const UnicodeString text = MessageRequestText(*aMessage);
  // The code-page text is built once; the UTF-8 form sends it next to the UTF-8 text.
  const AnsiString textA = RemoveAnsiControlChars(text, aConverter);
  if (aUtf8)
    rRequest = ReqTextMessageUtf8(UnicodeStrToUtf8(id), textA, UnicodeStrToUtf8(text));
  else
    rRequest = ReqTextMessage(RemoveAnsiControlChars(id, aConverter), textA);
  return true;
}

}  // namespace qev
