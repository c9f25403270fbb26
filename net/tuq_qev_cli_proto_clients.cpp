/*
 * Reads client-list lines from a server in two forms: a tagged form parsed from scanned tags, and
 * a binary form of two hex status digits followed by fields that each have a code and a hex-length
 * prefix. Both forms fill a TQEVClientRec and then bound its texts and id. Change lines (insert,
 * erase, replace, status) run through one template, either straight on a caller's array or through
 * TQEVClientListEditor. The editor keeps a shared base list, a chunked order of pointers, copies
 * of changed records and a log of operations, and TakeResult turns these into a new shared list.
 * ChannelClientLine writes a record back in the binary form.
 */
#include "net/tuq_qev_cli_proto_clients.h"

#include <algorithm>
#include <array>

#include "lib/tuq_bytenames.h"
#include "lib/tuq_codepages.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_strutils.h"
#include "net/tuq_qev_funcs.h"
#include "net/tuq_qev_hexlen.h"
#include "net/tuq_qev_tags.h"
#include "net/tuq_qev_utils.h"

namespace qev {

namespace {

// Gives -1 for any non-hex character, which ApplyClientStatusHex treats as a bad status.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The tag's length comes from char_traits, so aTag must be a NUL-terminated literal.
const TTagScanDataRecord* FindTag(const TTagScanCtlRecord& aCtl, const char* aTag) {
  return FindScannedTag(aCtl, aTag, static_cast<int32_t>(std::char_traits<char>::length(aTag)));
}

// A missing tag gives an empty string. Tag values are never read as UTF-8: they go through the
// converter, or are widened when it is null.
UnicodeString TagText(const TTagScanDataRecord* aTag, TAnsiUnicodeConverter* aConv) {
  if (!aTag) return UnicodeString();
  return DecodeServerTextTrimmed(aTag->tsdr_ValPtr, aTag->tsdr_ValLen, false, aConv);
}

// The message holds the reason and the whole line, widened byte by byte and then encoded as UTF-8,
// so any line can be shown.
[[noreturn]] void RaiseListChange(const char* aReason, const char* aBuf, int32_t aLen) {
  throw EQEVListFormatError(std::string("Unknown client list format: ") + aReason + ": " +
                            ServerBytesForMessage(aBuf, aLen));
}

// Texts come from the server: shown as outside text is, so that a line end
// inside one cannot split the channel's answer and nothing is dropped.
void AppendChannelField(RawByteString& aOut, char aCode, const UnicodeString& aText) {
  // Each field is its code character followed by the UTF-8 text in hex-length form.
  aOut += aCode;
  aOut += EncodeHexLenString(UnicodeStrToUtf8(OutsideTextShown(aText)));
}

}  // namespace

std::string ServerBytesForMessage(const char* aBuf, int32_t aLen) {
  return UnicodeStrToUtf8(WidenBufferToUnicode(aBuf, aLen));
}

// Bits 0-1 are the status, bits 4-5 the type, bit 3 muted, bit 2 listen-only and bit 7 Unicode;
// bit 6 is ignored. Example: 0x9A gives status 2, type 1, muted, not listen-only, Unicode. A
// status or type of 3 returns false before any field of aRec is set.
bool ApplyClientStatusByte(uint8_t aByte, TQEVClientRec& aRec) {
  const uint32_t status = aByte & 3u;
  const uint32_t type = (aByte & 0x30u) >> 4;
  if (status >= 3 || type >= 3) return false;
  aRec.cr_Status = static_cast<TQEVVisibleStatus>(status);
  aRec.cr_ClientType = static_cast<TQEVClientType>(type);
  aRec.cr_Muted = (aByte & 0x08u) != 0;
  aRec.cr_ListenOnly = (aByte & 0x04u) != 0;
  aRec.cr_Unicode = aByte >= 128;
  return true;
}

// Reads exactly two characters, high digit first; "9A" gives 9*16+10 = 154. The caller must supply
// both.
bool ApplyClientStatusHex(const char* aTwoDigits, TQEVClientRec& aRec) {
  const int hi = HexDigit(aTwoDigits[0]);
  const int lo = HexDigit(aTwoDigits[1]);
  if (hi < 0 || lo < 0) return false;
  return ApplyClientStatusByte(static_cast<uint8_t>(hi * 16 + lo), aRec);
}

// This is the inverse of ApplyClientStatusByte, but bit 7 is always set, because ChannelClientLine
// writes its texts as UTF-8. Example: muted, status 1, type 2 gives 0x80|0x08|0x01|0x20 = 0xA9.
uint8_t ClientStatusByte(const TQEVClientRec& aRec) {
  uint32_t b = 0x80;
  if (aRec.cr_Muted) b |= 0x08;
  if (aRec.cr_ListenOnly) b |= 0x04;
  b |= static_cast<uint32_t>(aRec.cr_Status) & 3u;
  b |= (static_cast<uint32_t>(aRec.cr_ClientType) & 3u) << 4;
  return static_cast<uint8_t>(b);
}

// A length of zero or less gives an empty string. Otherwise the text is read as UTF-8, then
// through the converter, then by plain widening, in that order.
UnicodeString DecodeServerText(const char* aBuf, int32_t aLen, bool aUtf8, TAnsiUnicodeConverter* aConv) {
  if (aLen <= 0) return UnicodeString();
  if (aUtf8) return Utf8BufToUnicodeStr(aBuf, aLen);
  if (aConv) return aConv->AnsiBufToUnicode(aBuf, aLen);
  return WidenBufferToUnicode(aBuf, aLen);
}

// Trimming moves the local copies of aBuf and aLen, so a value made only of blanks decodes as
// empty.
UnicodeString DecodeServerTextTrimmed(const char* aBuf, int32_t aLen, bool aUtf8, TAnsiUnicodeConverter* aConv) {
  if (!aBuf || aLen <= 0) return UnicodeString();
  TrimBufferRange(aBuf, aLen);
  return DecodeServerText(aBuf, aLen, aUtf8, aConv);
}

// Keeps at most QEV_MAX_CLIENT_TEXT code units and returns whether anything was cut. The result
// can be one unit shorter when the limit falls just after a high surrogate.
bool ShortenMemberText(UnicodeString& aText) {
  if (aText.size() <= QEV_MAX_CLIENT_TEXT) return false;
  size_t keep = QEV_MAX_CLIENT_TEXT;
  // A pair's first half without its second is no character.
  if (aText[keep - 1] >= 0xD800 && aText[keep - 1] <= 0xDBFF) --keep;
  aText.resize(keep);
  aText.shrink_to_fit();
  return true;
}

// ShortenMemberText comes first in the ||, so every text is bounded even after an earlier one was
// shortened.
bool ShortenClientTexts(TQEVClientRec& aRec) {
  bool shortened = false;
  for (UnicodeString* t : {&aRec.cr_CallsignOpname, &aRec.cr_Country, &aRec.cr_CityCityPart, &aRec.cr_BandChannel,
                           &aRec.cr_Description})
    shortened = ShortenMemberText(*t) || shortened;
  return shortened;
}

// An overlong id is emptied rather than cut. Swapping with an empty string also frees its storage.
bool DropOverlongId(UnicodeString& aId) {
  if (aId.size() <= QEV_MAX_CLIENT_ID) return false;
  UnicodeString().swap(aId);
  return true;
}

bool DropOverlongId(RawByteString& aId) {
  if (aId.size() <= QEV_MAX_CLIENT_ID_BYTES) return false;
  RawByteString().swap(aId);
  return true;
}

// A cut line counts as shortened even when no text passed the limit. The texts and the id are
// bounded even without aRead. ShortenedId is read after the drop, so it is empty when the id was
// dropped too.
void BoundClientRec(TQEVClientRec& aRec, TQEVClientLineRead* aRead) {
  const bool shortened = ShortenClientTexts(aRec) || (aRead && aRead->Cut);
  const bool dropped = DropOverlongId(aRec.cr_ClientIdU);
  if (!aRead) return;
  if (shortened) {
    aRead->Shortened = true;
    aRead->ShortenedId = aRec.cr_ClientIdU;
  }
  if (dropped) {
    aRead->IdDropped = true;
    aRead->IdDroppedName = aRec.cr_CallsignOpname;
  }
}

// The value is trimmed, then must be a whole int32 in [0, aMax]; on failure aCount is left
// untouched. Example: " 12 " with aMax 10 fails.
bool ParseCountLine(const char* aBuf, int32_t aLen, int32_t aMax, int32_t& aCount) {
  const char* p = aBuf;
  int32_t len = aLen;
  TrimBufferRange(p, len);
  int32_t v = 0;
  if (len <= 0 || !TryBufToInt32A(p, len, v)) return false;
  if (v < 0 || v > aMax) return false;
  aCount = v;
  return true;
}

namespace {

// A cut line ends inside its last element, which has no closer: that
// element runs to the end of the line, less the start of its closer when
// the cut fell inside that, so the member keeps what the line holds of that
// text, as a cut line of the binary form does. An id is never kept in part.
void KeepOpenTag(TTagScanCtlRecord& aCtl, const char* aBuf, int32_t aLen) {
  // The next element is looked for just after the last scanned one: its value end, plus the tag
  // length and 3 bytes for "</" and ">". This assumes the closer follows the value directly.
  if (aCtl.tscr_FactElements >= aCtl.tscr_MaxElements) return;
  const char* p = aBuf;
  if (aCtl.tscr_FactElements > 0) {
    const TTagScanDataRecord& last = aCtl.tscr_Array[aCtl.tscr_FactElements - 1];
    p = last.tsdr_ValPtr + last.tsdr_ValLen + last.tsdr_TagLen + 3;
  }
  const char* const end = aBuf + aLen;
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  // At least "<", one name character and ">" must remain, and a closer ("</") here means no
  // element is open.
  if (end - p < 3 || p[0] != '<' || p[1] == '/') return;
  const char* tag = p + 1;
  const char* q = tag;
  while (q < end && *q != '>') {
    if (*q == ' ' || *q == '\t') return;
    ++q;
  }
  if (q == end || q == tag) return;
  const std::string_view name(tag, static_cast<size_t>(q - tag));
  if (name == "ID") return;
  const std::string closer = "</" + std::string(name) + ">";
  std::string_view value(q + 1, static_cast<size_t>(end - (q + 1)));
  // The longest partial closer is tried first. Example: for DS and a value "abc</D", n=4 compares
  // "c</D" with "</DS" and fails, then n=3 matches "</D", leaving "abc".
  for (size_t n = std::min(value.size(), closer.size() - 1); n > 0; --n) {
    if (value.substr(value.size() - n) == std::string_view(closer).substr(0, n)) {
      value.remove_suffix(n);
      break;
    }
  }
  // Fields of the new record that are not set here keep the zero values the caller's array was
  // built with.
  TTagScanDataRecord& e = aCtl.tscr_Array[aCtl.tscr_FactElements++];
  e.tsdr_TagPtr = tag;
  e.tsdr_TagLen = static_cast<int32_t>(name.size());
  e.tsdr_ValPtr = value.data();
  e.tsdr_ValLen = static_cast<int32_t>(value.size());
}

// The bytes of a text the cut ended in, without a last UTF-8 character it
// holds only the start of.
int32_t WholeUtf8Length(const char* aBuf, int32_t aLen) {
  // Walks back over at most three continuation bytes to find the lead byte; if every byte walked
  // is a continuation, all of aLen is kept. Example: 41 E2 82 has lead E2, which needs 3 bytes but
  // only 2 remain, so 1 is returned.
  int32_t lead = aLen;
  while (lead > 0 && aLen - lead < 3 && (static_cast<uint8_t>(aBuf[lead - 1]) & 0xC0) == 0x80) --lead;
  if (lead == 0) return aLen;
  const auto b = static_cast<uint8_t>(aBuf[lead - 1]);
  const int32_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  return aLen - (lead - 1) < need ? lead - 1 : aLen;
}

}  // namespace

// The record is cleared first, so tags that are absent leave defaults. An open last element is
// kept only when the scan fails and the line is marked cut.
void ParseTaggedClientLine(const char* aBuf, int32_t aLen, TAnsiUnicodeConverter* aConv, TQEVClientRec& aRec,
                           TQEVClientLineRead* aRead) {
  ClearClientRec(aRec);
  std::array<TTagScanDataRecord, QEV_MAX_LIST_LINE_TAGS> tags{};
  TTagScanCtlRecord ctl{};
  ctl.tscr_Array = tags.data();
  ctl.tscr_MaxElements = QEV_MAX_LIST_LINE_TAGS;
  if (ScanTags(ctl, aBuf, aLen) < 0 && aRead && aRead->Cut) KeepOpenTag(ctl, aBuf, aLen);

  // Only 0, 1, 2, 5 and 6 are known. Any other first character, including an empty value, gives
  // absent and listen-only.
  if (const TTagScanDataRecord* s = FindTag(ctl, "S")) {
    const char* p = s->tsdr_ValPtr;
    int32_t len = s->tsdr_ValLen;
    TrimBufferRange(p, len);
    const char c = len > 0 ? p[0] : '\0';
    switch (c) {
      case '0': aRec.cr_Status = vs_Available; break;
      case '1': aRec.cr_Status = vs_NotAvailable; break;
      case '2': aRec.cr_Status = vs_Absent; break;
      case '5': aRec.cr_Status = vs_Available; aRec.cr_ListenOnly = true; break;
      case '6': aRec.cr_Status = vs_NotAvailable; aRec.cr_ListenOnly = true; break;
      default: aRec.cr_Status = vs_Absent; aRec.cr_ListenOnly = true; break;
    }
  }
  if (const TTagScanDataRecord* m = FindTag(ctl, "M")) {
    const char* p = m->tsdr_ValPtr;
    int32_t len = m->tsdr_ValLen;
    TrimBufferRange(p, len);
    // Muted when the value is not empty and does not start with '0'.
    aRec.cr_Muted = len > 0 && p[0] != '0';
  }
  aRec.cr_Country = TagText(FindTag(ctl, "NN"), aConv);
  aRec.cr_CityCityPart = TagText(FindTag(ctl, "CT"), aConv);
  if (const TTagScanDataRecord* bc = FindTag(ctl, "BC")) {
    const char* p = bc->tsdr_ValPtr;
    int32_t len = bc->tsdr_ValLen;
    TrimBufferRange(p, len);
    aRec.cr_BandChannel = DecodeServerText(p, len, false, aConv);
    // The type is guessed from the band bytes only when they are not empty. CL is read after BC,
    // so a valid CL value overrides the guess.
    if (len > 0) aRec.cr_ClientType = ClientTypeFromBandBytes(p, len);
  }
  if (const TTagScanDataRecord* cl = FindTag(ctl, "CL")) {
    const char* p = cl->tsdr_ValPtr;
    int32_t len = cl->tsdr_ValLen;
    TrimBufferRange(p, len);
    // Only a single digit from 0 to 2 is accepted; anything else keeps the type BC gave, or the
    // default.
    if (len == 1 && p[0] >= '0' && p[0] <= '2') aRec.cr_ClientType = static_cast<TQEVClientType>(p[0] - '0');
  }
  aRec.cr_CallsignOpname = TagText(FindTag(ctl, "ON"), aConv);
  aRec.cr_ClientIdU = TagText(FindTag(ctl, "ID"), aConv);
  aRec.cr_Description = TagText(FindTag(ctl, "DS"), aConv);
  BoundClientRec(aRec, aRead);
}

// The record is built in a local, so aRec is untouched when this throws. Only aRec's cache counter
// carries over; every other field starts fresh.
void ParseBinaryClientLine(const char* aBuf, int32_t aLen, TAnsiUnicodeConverter* aConv, TQEVClientRec& aRec,
                           TQEVClientLineRead* aRead) {
  const bool cut = aRead && aRead->Cut;
  if (aLen < 2) throw EQEVListFormatError("Data is too short");
  TQEVClientRec rec;
  rec.cr_CacheCounter = aRec.cr_CacheCounter;
  if (!ApplyClientStatusHex(aBuf, rec)) throw EQEVListFormatError("Invalid status");
  const char* p = aBuf + 2;
  const char* const end = aBuf + aLen;
  while (p < end) {
    const char code = *p++;
    uint32_t len = 0;
    // On a cut line, a broken length prefix ends the parse and keeps the fields read so far.
    if (!DecodeHexLenPrefix(p, end, len)) {
      if (cut) break;
      throw EQEVListFormatError("Invalid TLV");
    }
    int32_t n = static_cast<int32_t>(len);
    // A length running past the line's end is allowed only on a cut line, and only for the field
    // it ends in.
    const bool last = len > static_cast<uint32_t>(end - p);
    if (last) {
      if (!cut) throw EQEVListFormatError("Invalid format client line");
      // The field the cut ends in: an id is never kept in part, a text
      // without a character the cut split.
      if (code == '8') break;
      n = static_cast<int32_t>(end - p);
      // Only Unicode records are trimmed to whole UTF-8 characters; in the ANSI form, each byte is
      // one character.
      if (rec.cr_Unicode) n = WholeUtf8Length(p, n);
    }
    switch (code) {
      case '2': rec.cr_CallsignOpname = DecodeServerText(p, n, rec.cr_Unicode, aConv); break;
      case '3': rec.cr_BandChannel = DecodeServerText(p, n, rec.cr_Unicode, aConv); break;
      case '4': rec.cr_Description = DecodeServerText(p, n, rec.cr_Unicode, aConv); break;
      case '5': rec.cr_Country = DecodeServerText(p, n, rec.cr_Unicode, aConv); break;
      case '6': rec.cr_CityCityPart = DecodeServerText(p, n, rec.cr_Unicode, aConv); break;
      case '8': rec.cr_ClientIdU = DecodeServerText(p, n, rec.cr_Unicode, aConv); break;
      // Unknown codes are skipped by their length.
      default: break;
    }
    if (last) break;
    p += n;
  }
  BoundClientRec(rec, aRead);
  // The record replaces aRec only after it has been bounded.
  aRec = std::move(rec);
}

namespace {

// The rules of one change line, over a list that can insert, erase, replace
// and hand out an entry to change.
template <class TList>
void ApplyChange(TList& aClients, const char* aBuf, int32_t aLen, TAnsiUnicodeConverter* aConv,
                 TQEVClientLineRead* aRead) {
  // A line is four hex digits of index, a command character, and then data. Example: "0003+..."
  // inserts before entry 3.
  if (aLen < 5) RaiseListChange("Wrong length", aBuf, aLen);
  uint32_t index = 0;
  bool indexOk = false;
  try {
    // HexBytesToUInt32 may throw; that is turned into the same list format error as a false
    // return.
    indexOk = HexBytesToUInt32(aBuf, 4, index);
  } catch (const Exception&) {
    indexOk = false;
  }
  if (!indexOk) RaiseListChange("Wrong index", aBuf, aLen);
  const size_t size = aClients.size();
  const char cmd = aBuf[4];
  const char* data = aBuf + 5;
  const int32_t dataLen = aLen - 5;
  switch (cmd) {
    case '+': {
      // A full list (16-bit indexes) takes no more entries.
      if (index > size || size >= static_cast<size_t>(QEV_MAX_LIST_LINES)) RaiseListChange("Wrong index", aBuf, aLen);
      TQEVClientRec rec;
      try {
        ParseBinaryClientLine(data, dataLen, aConv, rec, aRead);
      } catch (const EQEVListFormatError& e) {
        RaiseListChange(e.what(), aBuf, aLen);
      }
      aClients.Insert(index, std::move(rec));
      break;
    }
    case '-': {
      int32_t count = 0;
      const char* p = data;
      int32_t len = dataLen;
      TrimBufferRange(p, len);
      // The count is decimal. A count of 0 returns before the index is checked, so it never fails
      // on the index.
      if (len <= 0 || !TryBufToInt32A(p, len, count) || count < 0) RaiseListChange("Wrong delete count", aBuf, aLen);
      if (count == 0) break;
      if (index >= size) RaiseListChange("Wrong index", aBuf, aLen);
      // The sum is taken in 64 bits so a large count cannot wrap. Example: size 5, index 3, count
      // 3 gives 6 > 5 and is rejected.
      if (static_cast<uint64_t>(index) + static_cast<uint64_t>(count) > size)
        RaiseListChange("Wrong delete count", aBuf, aLen);
      aClients.Erase(index, static_cast<uint32_t>(count));
      break;
    }
    case '=': {
      if (index >= size) RaiseListChange("Wrong index", aBuf, aLen);
      TQEVClientRec rec;
      try {
        ParseBinaryClientLine(data, dataLen, aConv, rec, aRead);
      } catch (const EQEVListFormatError& e) {
        RaiseListChange(e.what(), aBuf, aLen);
      }
      aClients.Replace(index, std::move(rec));
      break;
    }
    case '*': {
      // The two status digits follow the command directly, so 4+1+2 = 7 bytes are needed. A bad
      // pair leaves the entry's fields as they were.
      if (aLen < 7) RaiseListChange("Wrong length", aBuf, aLen);
      if (index >= size) RaiseListChange("Wrong index", aBuf, aLen);
      ApplyClientStatusHex(data, aClients.Entry(index));
      break;
    }
    default:
      RaiseListChange("Wrong command", aBuf, aLen);
  }
}

// The caller's own list, changed in place.
struct TArrayChanges {
  // Holds a reference to the caller's array, so changes land in it directly.
  TQEVClientsArray& f_List;
  size_t size() const { return f_List.size(); }
  void Insert(size_t aIndex, TQEVClientRec&& aRec) {
    f_List.insert(f_List.begin() + static_cast<ptrdiff_t>(aIndex), std::move(aRec));
  }
  void Erase(size_t aIndex, uint32_t aCount) {
    f_List.erase(f_List.begin() + static_cast<ptrdiff_t>(aIndex),
                 f_List.begin() + static_cast<ptrdiff_t>(aIndex + aCount));
  }
  void Replace(size_t aIndex, TQEVClientRec&& aRec) { f_List[aIndex] = std::move(aRec); }
  TQEVClientRec& Entry(size_t aIndex) { return f_List[aIndex]; }
};

}  // namespace

void ApplyClientListChange(TQEVClientsArray& aClients, const char* aBuf, int32_t aLen, TAnsiUnicodeConverter* aConv,
                           TQEVClientLineRead* aRead) {
  // Each check runs before the array is touched, so a rejected line leaves it unchanged.
  TArrayChanges list{aClients};
  ApplyChange(list, aBuf, aLen, aConv, aRead);
}

// ---- the editor's chunked references

void TQEVClientListEditor::TOrder::Locate(size_t aIndex, size_t& aChunk, size_t& aOffset) const {
  // A linear walk over the chunk sizes. Example: with sizes 3 and 4, index 5 is chunk 1, offset 2,
  // and index 7 is chunk 1, offset 4 (the end).
  size_t left = aIndex;
  for (size_t c = 0; c < f_Chunks.size(); ++c) {
    if (left < f_Chunks[c].size()) {
      aChunk = c;
      aOffset = left;
      return;
    }
    left -= f_Chunks[c].size();
  }
  // The end: behind the last entry of the last chunk.
  aChunk = f_Chunks.empty() ? 0 : f_Chunks.size() - 1;
  aOffset = f_Chunks.empty() ? 0 : f_Chunks.back().size();
}

// Returns a reference into the chunk, so Replace and Entry can point the slot at another record.
// aIndex must be below the size.
const TQEVClientRec*& TQEVClientListEditor::TOrder::At(size_t aIndex) {
  size_t c = 0, o = 0;
  Locate(aIndex, c, o);
  return f_Chunks[c][o];
}

const TQEVClientRec* TQEVClientListEditor::TOrder::At(size_t aIndex) const {
  size_t c = 0, o = 0;
  Locate(aIndex, c, o);
  return f_Chunks[c][o];
}

void TQEVClientListEditor::TOrder::Insert(size_t aIndex, const TQEVClientRec* aRec) {
  // An empty order gets one empty chunk, so Locate has a chunk to point into.
  if (f_Chunks.empty()) f_Chunks.emplace_back();
  size_t c = 0, o = 0;
  Locate(aIndex, c, o);
  auto& chunk = f_Chunks[c];
  chunk.insert(chunk.begin() + static_cast<ptrdiff_t>(o), aRec);
  ++f_Size;
  // The first kChunk pointers stay, and the remaining kChunk+1 go to a new chunk placed right
  // after.
  if (chunk.size() <= 2 * kChunk) return;
  // A full chunk is split in two halves.
  std::vector<const TQEVClientRec*> back(chunk.begin() + static_cast<ptrdiff_t>(kChunk), chunk.end());
  chunk.resize(kChunk);
  f_Chunks.insert(f_Chunks.begin() + static_cast<ptrdiff_t>(c + 1), std::move(back));
}

// The range may span chunks; each pass removes what lies in one chunk and drops that chunk if it
// becomes empty. aIndex+aCount must not exceed the size, which ApplyChange checks.
void TQEVClientListEditor::TOrder::Erase(size_t aIndex, size_t aCount) {
  while (aCount > 0) {
    size_t c = 0, o = 0;
    Locate(aIndex, c, o);
    auto& chunk = f_Chunks[c];
    const size_t n = std::min(aCount, chunk.size() - o);
    chunk.erase(chunk.begin() + static_cast<ptrdiff_t>(o), chunk.begin() + static_cast<ptrdiff_t>(o + n));
    if (chunk.empty()) f_Chunks.erase(f_Chunks.begin() + static_cast<ptrdiff_t>(c));
    f_Size -= n;
    aCount -= n;
  }
}

// Chunks of at most kChunk pointers into aList, so aList must outlive the order.
void TQEVClientListEditor::TOrder::Assign(const TQEVClientsArray& aList) {
  f_Chunks.clear();
  f_Size = aList.size();
  for (size_t i = 0; i < aList.size(); i += kChunk) {
    std::vector<const TQEVClientRec*> chunk;
    const size_t n = std::min(kChunk, aList.size() - i);
    chunk.reserve(n);
    for (size_t k = 0; k < n; ++k) chunk.push_back(&aList[i + k]);
    f_Chunks.push_back(std::move(chunk));
  }
}

// ---- the editor

TQEVClientListEditor::TQEVClientListEditor(std::shared_ptr<const TQEVClientsArray> aBase) : f_Base(std::move(aBase)) {
  // f_Base is never null after this, so InBase and Assign can dereference it.
  if (!f_Base) f_Base = std::make_shared<const TQEVClientsArray>();
  f_Order.Assign(*f_Base);
}

bool TQEVClientListEditor::InBase(const TQEVClientRec* aRec) const {
  // A range check on addresses tells records of the shared base from the editor's own copies.
  return !f_Base->empty() && aRec >= f_Base->data() && aRec < f_Base->data() + f_Base->size();
}

void TQEVClientListEditor::Note(TQEVClientListOp::TKind aKind, size_t aIndex, size_t aCount) {
  // Once in whole mode, nothing more is logged until TakeOps resets it.
  if (f_OpsWhole) return;
  AppendClientListOp(f_Ops, {aKind, static_cast<uint32_t>(aIndex), static_cast<uint32_t>(aCount)});
  // Past this many a reader takes the whole list anyway.
  if (f_Ops.size() > kMaxOps) {
    f_OpsWhole = true;
    f_Ops.clear();
    f_Ops.shrink_to_fit();
  }
}

void TQEVClientListEditor::Insert(size_t aIndex, TQEVClientRec&& aRec) {
  // The order keeps the address of f_Own's last element, so f_Own must not move its elements as it
  // grows.
  f_Own.push_back(std::move(aRec));
  f_Order.Insert(aIndex, &f_Own.back());
  Note(TQEVClientListOp::Insert, aIndex, 1);
}

void TQEVClientListEditor::Erase(size_t aIndex, uint32_t aCount) {
  // Only the pointers go; own copies stay in f_Own until TakeResult or Replace clears it.
  f_Order.Erase(aIndex, aCount);
  Note(TQEVClientListOp::Erase, aIndex, aCount);
}

void TQEVClientListEditor::Replace(size_t aIndex, TQEVClientRec&& aRec) {
  f_Own.push_back(std::move(aRec));
  // The slot is pointed at the new record; the base record itself is never written.
  f_Order.At(aIndex) = &f_Own.back();
  Note(TQEVClientListOp::Change, aIndex, 1);
}

TQEVClientRec& TQEVClientListEditor::Entry(size_t aIndex) {
  const TQEVClientRec*& ref = f_Order.At(aIndex);
  // An entry of the shared list is copied before it changes.
  if (InBase(ref)) {
    f_Own.push_back(*ref);
    ref = &f_Own.back();
  }
  // Logged as a change before the caller alters the entry through the returned reference.
  Note(TQEVClientListOp::Change, aIndex, 1);
  return const_cast<TQEVClientRec&>(*ref);  // one of f_Own's, which are not const
}

void TQEVClientListEditor::Apply(const char* aBuf, int32_t aLen, TAnsiUnicodeConverter* aConv,
                                 TQEVClientLineRead* aRead) {
  // The editor passes itself as the list. f_Changed is set only when ApplyChange returns, because
  // a rejected line throws first.
  ApplyChange(*this, aBuf, aLen, aConv, aRead);
  f_Changed = true;
}

std::shared_ptr<const TQEVClientsArray> TQEVClientListEditor::TakeResult() {
  // Unchanged, the same shared base is returned. Otherwise, base records are copied in order and
  // own copies are moved, since f_Own is cleared right after.
  if (!f_Changed) return f_Base;
  auto list = std::make_shared<TQEVClientsArray>();
  list->reserve(f_Order.size());
  f_Order.ForEach([&](const TQEVClientRec* r) {
    if (InBase(r))
      list->push_back(*r);
    else
      list->push_back(std::move(const_cast<TQEVClientRec&>(*r)));
  });
  f_Base = list;
  f_Own.clear();
  // The order is rebuilt over the new base; the logged operations stay for TakeOps.
  f_Order.Assign(*f_Base);
  f_Changed = false;
  return f_Base;
}

void TQEVClientListEditor::Replace(std::shared_ptr<const TQEVClientsArray> aList) {
  // A null list becomes an empty one. Whole mode tells a reader to reload everything, since no log
  // can describe the swap.
  f_Base = aList ? std::move(aList) : std::make_shared<const TQEVClientsArray>();
  f_Own.clear();
  f_Order.Assign(*f_Base);
  f_Changed = false;
  f_OpsWhole = true;
  f_Ops.clear();
}

TQEVClientListOps TQEVClientListEditor::TakeOps(bool& aWhole) {
  // Hands out the log and clears it; when aWhole is true, the log is empty and the reader must
  // take the whole list.
  aWhole = f_OpsWhole;
  f_OpsWhole = false;
  TQEVClientListOps ops;
  ops.swap(f_Ops);
  return ops;
}

RawByteString ChannelClientLine(const TQEVClientRec& aRec) {
  // Two hex digits of the status byte, then six fields in the order 5, 6, 3, 2, 8, 4. Empty texts
  // are still written with their length.
  RawByteString out = BytesToHexA(std::string(1, static_cast<char>(ClientStatusByte(aRec))));
  AppendChannelField(out, '5', aRec.cr_Country);
  AppendChannelField(out, '6', aRec.cr_CityCityPart);
  AppendChannelField(out, '3', aRec.cr_BandChannel);
  AppendChannelField(out, '2', aRec.cr_CallsignOpname);
  AppendChannelField(out, '8', aRec.cr_ClientIdU);
  AppendChannelField(out, '4', aRec.cr_Description);
  return out;
}

}  // namespace qev
