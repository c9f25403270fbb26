/*
 * Builds each request line a client writes as raw bytes, most of them ending in CR LF. Every
 * caller-supplied value is cleaned by CleanRequestValue before it is written. A value inside a tag
 * goes through BuildTagA and is cleaned against that same tag. A value in hex-length form loses
 * only its control bytes. Mute and block requests share one helper that writes an "IP" tag and,
 * for a positive time only, a "TI" tag.
 */
#include "net/tuq_qev_cli_proto_req.h"

#include <string>

#include "net/tuq_qev_hexlen.h"
#include "net/tuq_qev_tags.h"

namespace qev {

namespace {

constexpr const char* kCRLF = "\r\n";

// Any status other than these two goes out as '0'. ReqReceive adds the status line only for these
// two.
char StatusDigit(TQEVVisibleStatus aStatus) {
  switch (aStatus) {
    case vs_NotAvailable: return '1';
    case vs_Absent: return '2';
    default: return '0';
  }
}

// Compares n bytes, folding only ASCII a to z to upper case, so bytes from 0x80 up must match
// exactly. Both pointers need at least n readable bytes.
bool SameAsciiNoCase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// The value is cleaned against the tag it goes into, so "a</ID>b" given to Tag("ID", ...) is
// written as the cleaned "ab".
RawByteString Tag(const char* aTag, const RawByteString& aValue) {
  return BuildTagA(aTag, CleanRequestValue(aValue, aTag));
}

// Cleaned with no tag, so only control bytes are removed and no closer is looked for.
RawByteString HexString(const RawByteString& aValue) { return EncodeHexLenString(CleanRequestValue(aValue)); }

// A time of 0 or less leaves out the "TI" tag. The unmute and unblock callers always pass 0.
RawByteString Timed(const char* aHead, const RawByteString& aClientId, int32_t aTime) {
  RawByteString out = aHead + Tag("IP", aClientId);
  if (aTime > 0) out += Tag("TI", std::to_string(aTime));
  return out + kCRLF;
}

}  // namespace

RawByteString CleanRequestValue(const RawByteString& aValue, const char* aTag) {
  RawByteString s;
  s.reserve(aValue.size());
  for (const char c : aValue) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes below 0x20 other than TAB, and DEL, are dropped. Bytes from 0x80 up are kept, so
    // multi-byte UTF-8 passes unchanged.
    if ((b < 0x20 && b != 0x09) || b == 0x7F) continue;
    s += c;
  }
  // With a null or empty tag only the control-byte pass applies.
  if (!aTag || !*aTag) return s;
  const RawByteString closer = std::string("</") + aTag + ">";
  // Each pass searches again from the start after an erase, so a closer formed by joining the text
  // around a removed one is caught too. With tag "ID", "</I</ID>D>" first loses its inner "</ID>",
  // which leaves "</ID>", and the next pass removes that, giving "".
  for (;;) {
    size_t found = RawByteString::npos;
    for (size_t i = 0; i + closer.size() <= s.size(); ++i)
      if (SameAsciiNoCase(s.data() + i, closer.data(), closer.size())) {
        found = i;
        break;
      }
    if (found == RawByteString::npos) break;
    s.erase(found, closer.size());
  }
  return s;
}

RawByteString ReqKeepAlive() { return "P\r\n"; }
RawByteString ReqTransmit() { return "TX0\r\n"; }

RawByteString ReqVisibleStatus(TQEVVisibleStatus aStatus) {
  return std::string("ST:") + StatusDigit(aStatus) + kCRLF;
}

RawByteString ReqReceive(TQEVVisibleStatus aStatus) {
  // For these two statuses the status line is put before RX0 in the same string, so the server
  // reads it first.
  if (aStatus == vs_NotAvailable || aStatus == vs_Absent) return ReqVisibleStatus(aStatus) + "RX0\r\n";
  return "RX0\r\n";
}

RawByteString ReqUnknownCommand() { return "U" + std::string(49, 'N'); }

RawByteString ReqEmptyMessage() {
  // The fixed receiver is written as it stands, without Tag, so it is not cleaned.
  return std::string("TM:<ID>") + QEV_EMPTY_MESSAGE_RECEIVER + "</ID><MS></MS>" + kCRLF;
}

RawByteString ReqTextMessage(const RawByteString& aReceiverId, const RawByteString& aText) {
  return "TM:" + Tag("ID", aReceiverId) + Tag("MS", aText) + kCRLF;
}

RawByteString ReqTextMessageUtf8(const RawByteString& aReceiverIdUtf8, const RawByteString& aTextCodePage,
                                 const RawByteString& aTextUtf8) {
  // Three hex-length fields follow one another with no separator between them.
  return "TME:" + HexString(aReceiverIdUtf8) + HexString(aTextCodePage) + HexString(aTextUtf8) + kCRLF;
}

RawByteString ReqAdminAddDel(bool aAdd, const RawByteString& aClientId) {
  return (aAdd ? "AA:" : "DA:") + Tag("IP", aClientId) + kCRLF;
}

RawByteString ReqMuteUnmute(bool aMute, const RawByteString& aClientId, int32_t aTime) {
  // An unmute never carries a time, whatever aTime holds.
  return aMute ? Timed("MC:", aClientId, aTime) : Timed("UM:", aClientId, 0);
}

RawByteString ReqBlockUnblock(bool aBlock, const RawByteString& aClientId, int32_t aTime) {
  return aBlock ? Timed("BC:", aClientId, aTime) : Timed("UC:", aClientId, 0);
}

RawByteString ReqNotice(const RawByteString& aTextCodePage) { return "AI:" + Tag("SMS", aTextCodePage) + kCRLF; }

RawByteString ReqNoticeUtf8(const RawByteString& aTextCodePage, const RawByteString& aTextUtf8) {
  return "AIU:" + HexString(aTextCodePage) + HexString(aTextUtf8) + kCRLF;
}

RawByteString ReqTalkMarkedOnly(bool aEnable) { return aEnable ? "TXR:1\r\n" : "TXR:0\r\n"; }
RawByteString ReqConnectMarkedOnly(bool aEnable) { return aEnable ? "ENA:1\r\n" : "ENA:0\r\n"; }

RawByteString ReqAccessEMailAddDel(bool aAdd, const RawByteString& aEMailCodePage, const RawByteString& aEMailUtf8,
                                   bool aWithUtf8) {
  // The code-page address is always written. aEMailUtf8 is used only with aWithUtf8 and is
  // otherwise ignored.
  RawByteString out = (aAdd ? "AT:" : "DT:") + Tag("EA", aEMailCodePage);
  if (aWithUtf8) out += Tag("EAU", aEMailUtf8);
  return out + kCRLF;
}

RawByteString ReqAccessEMailMarkUnmark(bool aMark, const RawByteString& aEMailCodePage,
                                       const RawByteString& aEMailUtf8, bool aWithUtf8) {
  RawByteString out = (aMark ? "ETX:" : "RTX:") + Tag("EA", aEMailCodePage);
  if (aWithUtf8) out += Tag("EAU", aEMailUtf8);
  return out + kCRLF;
}

RawByteString ReqMoveClient(const RawByteString& aClientId, const RawByteString& aNetwork, int32_t aTime) {
  // A time of 0 or less is written as the prefix for 0. The time is given to HexLenPrefix as a
  // number, not as a string.
  return "MVU:" + HexString(aClientId) + HexString(aNetwork) +
         HexLenPrefix(aTime > 0 ? static_cast<uint32_t>(aTime) : 0u) + kCRLF;
}

}  // namespace qev
