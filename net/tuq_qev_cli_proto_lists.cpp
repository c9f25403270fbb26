/*
 * Parses the lines of the ban/mute, admin and access lists into records, each in two forms. The
 * tagged form goes through the tag scanner (TTagLine). The binary form has a two-byte head, a
 * charset flag and then a client type or mark, followed by code and hex-length fields walked by
 * WalkFields. Every parser fills the fields it knows, ignores other codes, and then shortens long
 * texts and drops an overlong id through the Bound* helpers, reporting this in aRead when given.
 * Binary parsers build a local record and move it into aRec only after the whole line has been
 * read, so a thrown EQEVListFormatError leaves the caller's record as it was.
 */
#include "net/tuq_qev_cli_proto_lists.h"

#include <array>
#include <initializer_list>
#include <string>

#include "lib/tuq_convert.h"
#include "net/tuq_qev_funcs.h"
#include "net/tuq_qev_hexlen.h"
#include "net/tuq_qev_tags.h"

namespace qev {

namespace {

// Prefix of every admin-line error and of the access line's client-type error; the ban/mute
// parser's errors and the access line's other errors go without it.
constexpr const char* kBlocksPrefix = "Unknown blocks/mutes list format: ";

// Scans a tagged line once, at construction, into a fixed array limited to QEV_MAX_LIST_LINE_TAGS
// entries; every lookup afterwards reads from Ctl.
struct TTagLine {
  std::array<TTagScanDataRecord, QEV_MAX_LIST_LINE_TAGS> Tags{};
  TTagScanCtlRecord Ctl{};
  TTagLine(const char* aBuf, int32_t aLen) {
    // Ctl refers to this object's own Tags array, so the parsers keep a TTagLine as a local built
    // in place.
    Ctl.tscr_Array = Tags.data();
    Ctl.tscr_MaxElements = QEV_MAX_LIST_LINE_TAGS;
    ScanTags(Ctl, aBuf, aLen);
  }
  const TTagScanDataRecord* Find(const char* aTag) const {
    return FindScannedTag(Ctl, aTag, static_cast<int32_t>(std::char_traits<char>::length(aTag)));
  }
  // The value trimmed of bytes up to 32; false when the tag is absent.
  bool Value(const char* aTag, const char*& aPtr, int32_t& aLen) const {
    const TTagScanDataRecord* t = Find(aTag);
    if (!t) return false;
    aPtr = t->tsdr_ValPtr;
    aLen = t->tsdr_ValLen;
    TrimBufferRange(aPtr, aLen);
    return true;
  }
  UnicodeString Text(const char* aTag, TAnsiUnicodeConverter* aConv) const {
    const char* p = nullptr;
    int32_t len = 0;
    // An absent tag gives an empty text. Tagged values are always decoded through the code page,
    // never as UTF-8.
    if (!Value(aTag, p, len)) return UnicodeString();
    return DecodeServerText(p, len, false, aConv);
  }
  RawByteString Bytes(const char* aTag) const {
    const char* p = nullptr;
    int32_t len = 0;
    // A value that is absent, or empty after trimming, gives empty bytes.
    if (!Value(aTag, p, len) || len <= 0) return RawByteString();
    return RawByteString(p, static_cast<size_t>(len));
  }
  // BC with the type it stands for; a gateway without BC; CM overrides.
  TQEVClientType BandAndType(TAnsiUnicodeConverter* aConv, UnicodeString& aBand, bool aWithCM) const {
    // With no BC tag the type stays gateway, and aBand is left untouched.
    TQEVClientType type = clt_GATEWAY;
    const char* p = nullptr;
    int32_t len = 0;
    if (Value("BC", p, len)) {
      aBand = DecodeServerText(p, len, false, aConv);
      type = ClientTypeFromBandBytes(p, len);
    }
    if (aWithCM && Value("CM", p, len)) {
      int32_t v = 0;
      // CM overrides only when it is a decimal 0..2; for example "1" sets type 1, while "3" or "x"
      // keeps the type taken from BC.
      if (len > 0 && TryBufToInt32A(p, len, v) && v >= 0 && v <= 2) type = static_cast<TQEVClientType>(v);
    }
    return type;
  }
};

// An empty value or a non-number gives 0, for example "" or "abc" gives 0 and "1700" gives 1700.
int64_t DecimalOrZero(const char* aPtr, int32_t aLen) {
  int64_t v = 0;
  if (aLen <= 0 || !TryBufToInt64A(aPtr, aLen, v)) return 0;
  return v;
}

// Walks the hex-length fields after the two leading bytes; false when a
// field cannot be read or overruns the line (aCode then names it).
template <class F>
bool WalkFields(const char* aBuf, int32_t aLen, char& aCode, F&& aField) {
  // Skips the two head bytes, which the callers have already checked. Each field is one code byte
  // followed by its hex-length prefix and data.
  const char* p = aBuf + 2;
  const char* const end = aBuf + aLen;
  while (p < end) {
    aCode = *p++;
    uint32_t len = 0;
    // The length is checked against the bytes left before aField sees the data, so no field reads
    // past the line. For example, with 5 bytes left a length of 8 returns false with aCode set to
    // that field's code.
    if (!DecodeHexLenPrefix(p, end, len) || len > static_cast<uint32_t>(end - p)) return false;
    aField(aCode, p, static_cast<int32_t>(len));
    p += len;
  }
  return true;
}

// The bounds of a member's record, for the entries of the other lists.
void BoundListEntry(std::initializer_list<UnicodeString*> aTexts, bool aIdDropped, const UnicodeString& aName,
                    TQEVClientLineRead* aRead) {
  bool shortened = false;
  // The shortening call comes first in the expression so every text is shortened; written the
  // other way round, the short-circuit would skip the texts after the first one that was too long.
  for (UnicodeString* t : aTexts) shortened = ShortenMemberText(*t) || shortened;
  // Texts are shortened even without aRead; only the report needs it.
  if (!aRead) return;
  if (shortened) aRead->Shortened = true;
  if (aIdDropped) {
    aRead->IdDropped = true;
    aRead->IdDroppedName = aName;
  }
}

void BoundBlockMute(TQEVBlockMuteRec& aRec, TQEVClientLineRead* aRead) {
  // aName is a reference to the callsign, which BoundListEntry shortens before copying it, so the
  // reported name is the shortened one.
  const bool dropped = DropOverlongId(aRec.bmr_ClientID);
  BoundListEntry({&aRec.bmr_ByAdmin, &aRec.bmr_Country, &aRec.bmr_CityCityPart, &aRec.bmr_BandChannel,
                  &aRec.bmr_CallsignOpname},
                 dropped, aRec.bmr_CallsignOpname, aRead);
}

void BoundAdmin(TQEVAdminRec& aRec, TQEVClientLineRead* aRead) {
  const bool dropped = DropOverlongId(aRec.ar_ClientIdU);
  BoundListEntry({&aRec.ar_Country, &aRec.ar_CityCityPart, &aRec.ar_BandChannel, &aRec.ar_CallsignOpname}, dropped,
                 aRec.ar_CallsignOpname, aRead);
}

void BoundRight(TQEVRightRec& aRec, TQEVClientLineRead* aRead) {
  // An access entry has no id bounded here, so it never sets IdDropped.
  BoundListEntry({&aRec.rr_Country, &aRec.rr_CityCityPart, &aRec.rr_BandChannel, &aRec.rr_CallsignOpname}, false,
                 UnicodeString(), aRead);
}

}  // namespace

void ParseTaggedBlockMuteLine(const char* aBuf, int32_t aLen, TAnsiUnicodeConverter* aConv, TQEVBlockMuteRec& aRec,
                              TQEVClientLineRead* aRead) {
  // Reset first, so an empty or tagless line leaves a default record.
  aRec = TQEVBlockMuteRec();
  const TTagLine t(aBuf, aLen);
  if (t.Ctl.tscr_FactElements <= 0) return;
  aRec.bmr_ByAdmin = t.Text("AI", aConv);
  aRec.bmr_Country = t.Text("NN", aConv);
  aRec.bmr_CityCityPart = t.Text("CT", aConv);
  aRec.bmr_ClientType = t.BandAndType(aConv, aRec.bmr_BandChannel, true);
  aRec.bmr_CallsignOpname = t.Text("ON", aConv);
  // The id is kept as raw bytes and is bounded by QEV_MAX_CLIENT_ID_BYTES, not by UTF-16 units.
  aRec.bmr_ClientID = t.Bytes("ID");
  const char* p = nullptr;
  int32_t len = 0;
  // Without RT the release epoch keeps its default value.
  if (t.Value("RT", p, len)) aRec.bmr_ReleaseEpoch = DecimalOrZero(p, len);
  BoundBlockMute(aRec, aRead);
}

void ParseTaggedAdminLine(const char* aBuf, int32_t aLen, TAnsiUnicodeConverter* aConv, TQEVAdminRec& aRec,
                          TQEVClientLineRead* aRead) {
  aRec = TQEVAdminRec();
  const TTagLine t(aBuf, aLen);
  if (t.Ctl.tscr_FactElements <= 0) return;
  aRec.ar_Country = t.Text("NN", aConv);
  aRec.ar_CityCityPart = t.Text("CT", aConv);
  aRec.ar_ClientType = t.BandAndType(aConv, aRec.ar_BandChannel, true);
  aRec.ar_CallsignOpname = t.Text("ON", aConv);
  // Unlike the ban/mute id, the admin id is decoded to text and bounded in UTF-16 units.
  aRec.ar_ClientIdU = t.Text("ID", aConv);
  BoundAdmin(aRec, aRead);
}

void ParseTaggedRightLine(const char* aBuf, int32_t aLen, TAnsiUnicodeConverter* aConv, TQEVRightRec& aRec,
                          TQEVClientLineRead* aRead) {
  aRec = TQEVRightRec();
  const TTagLine t(aBuf, aLen);
  if (t.Ctl.tscr_FactElements <= 0) return;
  const char* p = nullptr;
  int32_t len = 0;
  // The mark stays true unless AI is a non-zero number: an absent AI, "0" or "x" leaves it true,
  // while "5" clears it.
  aRec.rr_Mark = true;
  if (t.Value("AI", p, len)) {
    int64_t v = 0;
    if (len > 0 && TryBufToInt64A(p, len, v) && v != 0) aRec.rr_Mark = false;
  }
  aRec.rr_Country = t.Text("NN", aConv);
  aRec.rr_CityCityPart = t.Text("CT", aConv);
  aRec.rr_ClientType = t.BandAndType(aConv, aRec.rr_BandChannel, false);
  aRec.rr_CallsignOpname = t.Text("ON", aConv);
  aRec.rr_EMailA = t.Bytes("ID");
  BoundRight(aRec, aRead);
}

void ParseBinaryBlockMuteLine(const char* aBuf, int32_t aLen, TAnsiUnicodeConverter* aConv, TQEVBlockMuteRec& aRec,
                              TQEVClientLineRead* aRead) {
  if (aLen < 4) throw EQEVListFormatError("wrong length");
  if (aBuf[0] != '0' && aBuf[0] != '1') throw EQEVListFormatError("wrong charset flag");
  // The head is '0' (code page) or '1' (UTF-8), then the client type as one digit 0..2.
  if (aBuf[1] < '0' || aBuf[1] > '2') throw EQEVListFormatError("wrong client type");
  const bool utf8 = aBuf[0] == '1';
  TQEVBlockMuteRec rec;
  rec.bmr_ClientType = static_cast<TQEVClientType>(aBuf[1] - '0');
  // Field 9 is decoded through the code page and field A as UTF-8. A wins when it is non-empty;
  // for example, 9 "ab" with A absent gives "ab".
  UnicodeString admin9, adminA;
  char code = 0;
  const bool ok = WalkFields(aBuf, aLen, code, [&](char c, const char* p, int32_t n) {
    switch (c) {
      case '2': rec.bmr_CallsignOpname = DecodeServerText(p, n, utf8, aConv); break;
      case '3': rec.bmr_BandChannel = DecodeServerText(p, n, utf8, aConv); break;
      case '5': rec.bmr_Country = DecodeServerText(p, n, utf8, aConv); break;
      case '6': rec.bmr_CityCityPart = DecodeServerText(p, n, utf8, aConv); break;
      // Kept as the raw bytes that came in, like the tagged ID.
      case '8': rec.bmr_ClientID.assign(p, static_cast<size_t>(n)); break;
      case '9': admin9 = DecodeServerText(p, n, false, aConv); break;
      case 'A': adminA = DecodeServerText(p, n, true, aConv); break;
      case 'B': rec.bmr_ReleaseEpoch = DecimalOrZero(p, n); break;
      case 'C': rec.bmr_RegisterEpoch = DecimalOrZero(p, n); break;
      default: break;
    }
  });
  // The message names the code byte of the field that could not be read.
  if (!ok) throw EQEVListFormatError(std::string("Invalid TLV for tag \"") + code + "\"");
  rec.bmr_ByAdmin = adminA.empty() ? admin9 : adminA;
  BoundBlockMute(rec, aRead);
  aRec = std::move(rec);
}

void ParseBinaryAdminLine(const char* aBuf, int32_t aLen, TAnsiUnicodeConverter* aConv, TQEVAdminRec& aRec,
                          TQEVClientLineRead* aRead) {
  if (aLen < 4) throw EQEVListFormatError(std::string(kBlocksPrefix) + "wrong length");
  if (aBuf[0] != '0' && aBuf[0] != '1') throw EQEVListFormatError(std::string(kBlocksPrefix) + "wrong charset flag");
  if (aBuf[1] < '0' || aBuf[1] > '2') throw EQEVListFormatError(std::string(kBlocksPrefix) + "wrong client type");
  const bool utf8 = aBuf[0] == '1';
  TQEVAdminRec rec;
  rec.ar_ClientType = static_cast<TQEVClientType>(aBuf[1] - '0');
  char code = 0;
  const bool ok = WalkFields(aBuf, aLen, code, [&](char c, const char* p, int32_t n) {
    switch (c) {
      case '2': rec.ar_CallsignOpname = DecodeServerText(p, n, utf8, aConv); break;
      case '3': rec.ar_BandChannel = DecodeServerText(p, n, utf8, aConv); break;
      case '5': rec.ar_Country = DecodeServerText(p, n, utf8, aConv); break;
      case '6': rec.ar_CityCityPart = DecodeServerText(p, n, utf8, aConv); break;
      case '8': rec.ar_ClientIdU = DecodeServerText(p, n, utf8, aConv); break;
      case 'C': rec.ar_RegisterEpoch = DecimalOrZero(p, n); break;
      default: break;
    }
  });
  // The admin error quotes the whole line rather than the failing code.
  if (!ok)
    throw EQEVListFormatError(std::string(kBlocksPrefix) + "Invalid TLV: \"" + ServerBytesForMessage(aBuf, aLen) +
                              "\"");
  BoundAdmin(rec, aRead);
  aRec = std::move(rec);
}

void ParseBinaryRightLine(const char* aBuf, int32_t aLen, TAnsiUnicodeConverter* aConv, TQEVRightRec& aRec,
                          TQEVClientLineRead* aRead) {
  // Any line whose second byte is not '0' or '1' is rejected, including a client-type digit such
  // as '2' that the other binary heads accept.
  if (aLen < 2 || (aBuf[0] != '0' && aBuf[0] != '1')) throw EQEVListFormatError("Unknown access list format");
  if (aBuf[1] != '0' && aBuf[1] != '1') throw EQEVListFormatError(std::string(kBlocksPrefix) + "wrong client type");
  const bool utf8 = aBuf[0] == '1';
  TQEVRightRec rec;
  // For access lines the second head byte is the mark: '0' marked, '1' not. The type comes only
  // from band field 3 and stays gateway without it.
  rec.rr_Mark = aBuf[1] == '0';
  rec.rr_ClientType = clt_GATEWAY;
  char code = 0;
  const bool ok = WalkFields(aBuf, aLen, code, [&](char c, const char* p, int32_t n) {
    switch (c) {
      // Field 0 is kept as raw bytes and is not bounded by BoundRight.
      case '0': rec.rr_EMailA.assign(p, static_cast<size_t>(n)); break;
      case '2': rec.rr_CallsignOpname = DecodeServerText(p, n, utf8, aConv); break;
      case '3':
        rec.rr_BandChannel = DecodeServerText(p, n, utf8, aConv);
        rec.rr_ClientType = ClientTypeFromBandBytes(p, n);
        break;
      case '5': rec.rr_Country = DecodeServerText(p, n, utf8, aConv); break;
      case '6': rec.rr_CityCityPart = DecodeServerText(p, n, utf8, aConv); break;
      case 'C': rec.rr_RegisterEpoch = DecimalOrZero(p, n); break;
      default: break;
    }
  });
  if (!ok) throw EQEVListFormatError("Unknown access list format");
  BoundRight(rec, aRead);
  // The record is moved out only after it has been bounded, so aRec never holds an unbounded
  // entry.
  aRec = std::move(rec);
}

}  // namespace qev
