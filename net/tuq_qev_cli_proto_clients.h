// Parsers of the client-list lines a server sends: the status byte, the
// tagged line of the plain list, the binary line of the compact lists and
// the change lines applied to a held list.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "lib/tuq_types.h"
#include "net/tuq_qev_client_changes.h"
#include "net/tuq_qev_types.h"

namespace qev {

class TAnsiUnicodeConverter;

// Malformed list data from the server.
QEV_DECLARE_EXCEPTION(EQEVListFormatError, Exception);

// Largest count a list's count line may announce; a client index is 16 bits.
inline constexpr int32_t QEV_MAX_LIST_LINES = 65535;
// Most tagged fields looked at in one list line.
inline constexpr int32_t QEV_MAX_LIST_LINE_TAGS = 30;
// Longest text of a member kept from a client line, in UTF-16 units: a
// member's name never makes the list unbounded.
inline constexpr size_t QEV_MAX_CLIENT_TEXT = 256;
// Longest member id kept, in UTF-16 units. An id is sent back to the server
// (messages, administrative requests), so it is kept whole or not at all: a
// member with a longer id is kept without one and so is offered for nothing
// that names it. A part of an id could name another member.
inline constexpr size_t QEV_MAX_CLIENT_ID = 256;
// The same bound for an id kept as the bytes it came in (the ban and mute
// lists): the longest UTF-8 form of QEV_MAX_CLIENT_ID units.
inline constexpr size_t QEV_MAX_CLIENT_ID_BYTES = 3 * QEV_MAX_CLIENT_ID;

// What became of one list line: read with a limit (Cut: the line was longer
// and lost its end), whether a text of the entry was shortened (or lost with
// the line's end), and whether its id was too long to keep.
struct TQEVClientLineRead {
  bool Cut = false;
  bool Shortened = false;
  UnicodeString ShortenedId;  // the member's id when Shortened
  bool IdDropped = false;
  UnicodeString IdDroppedName;  // the entry's (shortened) callsign and name when IdDropped
};

// Shortens one text of a member to QEV_MAX_CLIENT_TEXT units, never
// splitting a pair; true when it was longer.
bool ShortenMemberText(UnicodeString& aText);
// Shortens every text of the record but the id (ShortenMemberText); true
// when one was longer.
bool ShortenClientTexts(TQEVClientRec& aRec);
// Empties an id longer than QEV_MAX_CLIENT_ID units (QEV_MAX_CLIENT_ID_BYTES
// bytes); true when it did.
bool DropOverlongId(UnicodeString& aId);
bool DropOverlongId(RawByteString& aId);
// Both bounds of a member's record, said in aRead when given.
void BoundClientRec(TQEVClientRec& aRec, TQEVClientLineRead* aRead);

// Applies a status byte to the record; false (record unchanged) when the
// status or the client type is out of range.
bool ApplyClientStatusByte(uint8_t aByte, TQEVClientRec& aRec);
// Two hex digits, either case; false when they are not hex or invalid.
bool ApplyClientStatusHex(const char* aTwoDigits, TQEVClientRec& aRec);
// The byte that describes a record (the inverse of the above).
uint8_t ClientStatusByte(const TQEVClientRec& aRec);

// Text of a server field: UTF-8, the converter's code page, or byte by byte
// when there is no converter.
UnicodeString DecodeServerText(const char* aBuf, int32_t aLen, bool aUtf8, TAnsiUnicodeConverter* aConv);
// The same after trimming bytes up to 32 at both ends.
UnicodeString DecodeServerTextTrimmed(const char* aBuf, int32_t aLen, bool aUtf8, TAnsiUnicodeConverter* aConv);

// A count line: blanks before the number and a sign allowed; false when it
// is not a number or lies outside 0..aMax.
bool ParseCountLine(const char* aBuf, int32_t aLen, int32_t aMax, int32_t& aCount);

// "<S>..</S><M>..</M>..." (texts through the code page); fields beyond 30
// are ignored; a line without fields gives an empty record. Long texts are
// shortened and a long id dropped (BoundClientRec), said in aRead when given.
void ParseTaggedClientLine(const char* aBuf, int32_t aLen, TAnsiUnicodeConverter* aConv, TQEVClientRec& aRec,
                           TQEVClientLineRead* aRead = nullptr);

// The status byte as two hex digits followed by hex-length fields. Raises
// EQEVListFormatError "Data is too short", "Invalid status", "Invalid TLV"
// or "Invalid format client line". Long texts are shortened and a long id
// dropped; a line that was cut (aRead->Cut) keeps the fields it still
// holds, the last one as far as it goes.
void ParseBinaryClientLine(const char* aBuf, int32_t aLen, TAnsiUnicodeConverter* aConv, TQEVClientRec& aRec,
                           TQEVClientLineRead* aRead = nullptr);

// One change line: four hex digits of the index, the command ("+", "-",
// "=", "*") and its data. Raises "Unknown client list format: " + reason +
// ": " + the line; the list is unchanged then. The list is changed in
// place: hand in a list no other thread reads. aRead as for the binary line.
void ApplyClientListChange(TQEVClientsArray& aClients, const char* aBuf, int32_t aLen,
                           TAnsiUnicodeConverter* aConv, TQEVClientLineRead* aRead = nullptr);

// The change lines of the change markers, applied to a list that other
// threads may hold: a line only moves references to entries (an entry of
// the held list is copied before it changes), kept in chunks so that a line
// moves at most one chunk's references, and the changed list is built only
// when asked for, so a line costs no copy of the list. The changes since
// the last TakeOps are noted for the readers that follow them.
// One thread uses an editor.
class TQEVClientListEditor {
 public:
  // Keeps a reference to aBase, which is never changed.
  explicit TQEVClientListEditor(std::shared_ptr<const TQEVClientsArray> aBase);
  TQEVClientListEditor(const TQEVClientListEditor&) = delete;
  TQEVClientListEditor& operator=(const TQEVClientListEditor&) = delete;

  // One change line, with the rules and errors of ApplyClientListChange.
  void Apply(const char* aBuf, int32_t aLen, TAnsiUnicodeConverter* aConv, TQEVClientLineRead* aRead = nullptr);
  // The list with every line applied so far (the base itself when no line
  // was); further lines apply to it.
  std::shared_ptr<const TQEVClientsArray> TakeResult();
  // A list of its own in place of the one edited (the notes say "whole").
  void Replace(std::shared_ptr<const TQEVClientsArray> aList);
  // The changes noted since the last call; aWhole when they are not known
  // (a list of its own, or more than kMaxOps of them).
  TQEVClientListOps TakeOps(bool& aWhole);
  // Entries made by lines that the list no longer holds (or holds as copies
  // of the base): a TakeResult frees them.
  size_t Garbage() const { return f_Own.size(); }

  static constexpr size_t kMaxOps = 4096;

  // The list operations the change rules use.
  size_t size() const { return f_Order.size(); }
  void Insert(size_t aIndex, TQEVClientRec&& aRec);
  void Erase(size_t aIndex, uint32_t aCount);
  void Replace(size_t aIndex, TQEVClientRec&& aRec);
  TQEVClientRec& Entry(size_t aIndex);
  // The entry as it stands.
  const TQEVClientRec& At(size_t aIndex) const { return *f_Order.At(aIndex); }
  // Calls aFn with each entry in order until it returns true; that entry, or nullptr.
  template <class F>
  const TQEVClientRec* FindIf(F&& aFn) const {
    return f_Order.FindIf(aFn);
  }

 private:
  // References in chunks of at most 2 x kChunk.
  class TOrder {
   public:
    static constexpr size_t kChunk = 512;
    size_t size() const { return f_Size; }
    const TQEVClientRec*& At(size_t aIndex);
    const TQEVClientRec* At(size_t aIndex) const;
    void Insert(size_t aIndex, const TQEVClientRec* aRec);
    void Erase(size_t aIndex, size_t aCount);
    void Assign(const TQEVClientsArray& aList);
    template <class F>
    const TQEVClientRec* FindIf(F& aFn) const {
      for (const auto& c : f_Chunks)
        for (const TQEVClientRec* r : c)
          if (aFn(*r)) return r;
      return nullptr;
    }
    template <class F>
    void ForEach(F&& aFn) const {
      for (const auto& c : f_Chunks)
        for (const TQEVClientRec* r : c) aFn(r);
    }

   private:
    // The chunk that holds aIndex and the place in it (the last chunk's end for size()).
    void Locate(size_t aIndex, size_t& aChunk, size_t& aOffset) const;
    std::vector<std::vector<const TQEVClientRec*>> f_Chunks;
    size_t f_Size = 0;
  };

  bool InBase(const TQEVClientRec* aRec) const;
  void Note(TQEVClientListOp::TKind aKind, size_t aIndex, size_t aCount);

  std::shared_ptr<const TQEVClientsArray> f_Base;
  std::deque<TQEVClientRec> f_Own;  // entries the lines made; their places never move
  TOrder f_Order;                   // the list as it stands, into f_Base or f_Own
  bool f_Changed = false;
  TQEVClientListOps f_Ops;
  bool f_OpsWhole = false;
};

// One line of the client list handed to the command channel, without CR LF:
// the status byte as two upper-case hex digits, then country, city, band,
// callsign, id and description as code, hex length and UTF-8 text, each
// text shown as outside text is (OutsideTextShown).
RawByteString ChannelClientLine(const TQEVClientRec& aRec);

// The server's bytes as text for a message (each byte the character of the same number).
std::string ServerBytesForMessage(const char* aBuf, int32_t aLen);

}  // namespace qev
