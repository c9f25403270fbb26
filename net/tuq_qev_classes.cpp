/*
 * Keeps strings in a vector sorted by the word order from tuq_wordcompare, each paired with an
 * object reference, with f_Count live items in front of spare slots up to f_Capacity. Find gives
 * either a match or the insertion point, InsertItem shifts the tail up to open a slot, and Delete
 * shifts it back and empties the freed slot. Strings from a file are padded with zero bytes to
 * whole words, so the comparison covers every byte. The loader fills a list from a text file and
 * skips blank lines, comment lines and duplicates.
 */
#include "net/tuq_qev_classes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/tuq_convert.h"
#include "lib/tuq_fileutils.h"
#include "lib/tuq_wordcompare.h"

namespace qev {

namespace {
constexpr int32_t kMinCapacity = 8;
}

TQEVSortedAnsiStringList::TQEVSortedAnsiStringList(bool aTextCompare) : f_TextCompare(aTextCompare) {
  SetCapacity(64);
}

void TQEVSortedAnsiStringList::SetCapacity(int32_t aCapacity) {
  // Capacity never drops below the count or 8; for example SetCapacity(0) with 20 items gives 20,
  // and with none gives 8.
  int32_t cap = std::max({aCapacity, f_Count, kMinCapacity});
  if (cap == f_Capacity) return;
  f_List.resize(static_cast<size_t>(cap));
  f_Capacity = cap;
}

// Grows by a quarter plus 4, so 64 becomes 84.
void TQEVSortedAnsiStringList::Grow() { SetCapacity(f_Capacity + f_Capacity / 4 + 4); }

int TQEVSortedAnsiStringList::Compare(const RawByteString& A, const RawByteString& B) const {
  // Text mode compares words as unsigned; otherwise the same words are compared as signed int32.
  return f_TextCompare ? CompareAnsiWordsUnsigned(A, B) : CompareAnsiWordsSigned(A, B);
}

void TQEVSortedAnsiStringList::CheckIndex(int32_t Index) const {
  if (Index < 0 || Index >= f_Count) throw ETuqObjectException("List index out of bounds");
}

bool TQEVSortedAnsiStringList::Find(const RawByteString& S, int32_t& Index) const {
  int32_t low = 0;
  int32_t high = f_Count - 1;
  bool found = false;
  // Example with [a, c] and S = b: mid 0 is below, so low becomes 1; mid 1 is above, so high
  // becomes 0; the loop ends with Index 1, the insertion point.
  while (low <= high) {
    const int32_t mid = (low + high) / 2;
    const int c = Compare(f_List[static_cast<size_t>(mid)].f_String, S);
    if (c < 0) {
      low = mid + 1;
    } else {
      high = mid - 1;
      if (c == 0) {
        found = true;
        // Setting low to mid while high is mid minus one ends the loop with Index on the matching
        // item.
        low = mid;
      }
    }
  }
  Index = low;
  return found;
}

int32_t TQEVSortedAnsiStringList::FindExact(const RawByteString& S) const {
  int32_t low = 0;
  int32_t high = f_Count - 1;
  while (low <= high) {
    const int32_t mid = (low + high) / 2;
    const int c = Compare(f_List[static_cast<size_t>(mid)].f_String, S);
    if (c == 0) return mid;
    if (c < 0) {
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  return -1;
}

TQEVObjectRef TQEVSortedAnsiStringList::FindObjectObj(const RawByteString& S) const {
  const int32_t i = FindExact(S);
  return i < 0 ? nullptr : f_List[static_cast<size_t>(i)].f_Object;
}

void TQEVSortedAnsiStringList::InsertItem(int32_t Index, const RawByteString& S, TQEVObjectRef AObject) {
  if (Index < 0 || Index > f_Count) throw ETuqObjectException("List index out of bounds");
  // Growing first ensures a slot exists at f_Count for the tail to move into.
  if (f_Count == f_Capacity) Grow();
  // Moves items Index through f_Count-1 up by one, starting from the end so nothing is overwritten
  // before it is moved.
  std::move_backward(f_List.begin() + Index, f_List.begin() + f_Count, f_List.begin() + f_Count + 1);
  f_List[static_cast<size_t>(Index)] = TQEVSortedAnsiStringItem{S, std::move(AObject)};
  ++f_Count;
}

int32_t TQEVSortedAnsiStringList::AddObject(const RawByteString& S, TQEVObjectRef AObject) {
  int32_t index = 0;
  // Duplicates raise here; AddObjectIfNotExist below reports them by return value instead.
  if (Find(S, index)) throw ETuqObjectDuplicateString("Duplicate string");
  InsertItem(index, S, std::move(AObject));
  return index;
}

int32_t TQEVSortedAnsiStringList::AddObjectIfNotExist(const RawByteString& S, TQEVObjectRef AObject) {
  int32_t index = 0;
  // An existing string returns -(index + 1), so index 0 gives -1 and any negative result means it
  // was already present.
  if (Find(S, index)) return -(index + 1);
  InsertItem(index, S, std::move(AObject));
  return index;
}

void TQEVSortedAnsiStringList::Delete(int32_t Index) {
  CheckIndex(Index);
  std::move(f_List.begin() + Index + 1, f_List.begin() + f_Count, f_List.begin() + Index);
  --f_Count;
  // The freed last slot is reset, so nothing stays referenced past f_Count.
  f_List[static_cast<size_t>(f_Count)] = TQEVSortedAnsiStringItem{};
}

void TQEVSortedAnsiStringList::Clear() {
  if (f_Count == 0) return;
  for (int32_t i = 0; i < f_Count; ++i) f_List[static_cast<size_t>(i)] = TQEVSortedAnsiStringItem{};
  f_Count = 0;
  // With a count of zero this shrinks storage to the minimum of 8.
  SetCapacity(kMinCapacity);
}

const RawByteString& TQEVSortedAnsiStringList::Get(int32_t Index) const {
  CheckIndex(Index);
  return f_List[static_cast<size_t>(Index)].f_String;
}

const TQEVObjectRef& TQEVSortedAnsiStringList::GetObject(int32_t Index) const {
  CheckIndex(Index);
  return f_List[static_cast<size_t>(Index)].f_Object;
}

void TQEVSortedAnsiStringList::PutObject(int32_t Index, TQEVObjectRef AObject) {
  CheckIndex(Index);
  f_List[static_cast<size_t>(Index)].f_Object = std::move(AObject);
}

int32_t TQEVSortedAnsiStringList::IndexOfObject(const void* AObject) const {
  // Searches from the end by pointer identity, so with repeated objects the highest index is
  // returned.
  for (int32_t i = f_Count - 1; i >= 0; --i)
    if (f_List[static_cast<size_t>(i)].f_Object.get() == AObject) return i;
  return -1;
}

void TQEVSortedAnsiStringList::FreeObjects() {
  for (int32_t i = f_Count - 1; i >= 0; --i) f_List[static_cast<size_t>(i)].f_Object.reset();
}

std::unique_ptr<TQEVSortedAnsiStringList> TQEVSortedAnsiStringList::Copy() const {
  auto copy = std::make_unique<TQEVSortedAnsiStringList>(f_TextCompare);
  // The constructor's capacity of 64 is replaced by the source's vector, count and capacity.
  copy->f_List = f_List;
  copy->f_Count = f_Count;
  copy->f_Capacity = f_Capacity;
  return copy;
}

RawByteString PadAnsiTo4(const RawByteString& S) {
  const size_t rest = S.size() % 4;
  if (rest == 0) return S;
  RawByteString out = S;
  // Example: 5 bytes leave a rest of 1, so 3 zero bytes are added for 8; an empty string stays
  // empty.
  out.append(4 - rest, '\0');
  return out;
}

RawByteString PadBufTo4(const void* Buf, int32_t Len) {
  if (Len < 1) return RawByteString();
  return PadAnsiTo4(RawByteString(static_cast<const char*>(Buf), static_cast<size_t>(Len)));
}

void LoadSortedStringListFile(const UnicodeString& FileName, FastStringA& Line, TQEVSortedAnsiStringList& List) {
  List.Clear();
  TTextFile file;
  // Only a missing file reads as an empty list; a refusal of the read rule
  // or what cannot be opened raises.
  const int rc = OpenTextFileRawCP(file, FileName, 16384);
  if (rc == ENOENT) return;
  CheckFileOpenError(rc, FileName);
  try {
    bool first = true;
    // A failed read stops loading and keeps the lines read so far without raising.
    while (!file.Eof()) {
      if (FastStrReadLn(file, Line) != 0) break;
      const char* p = Line.c_str();
      int32_t len = Line.size();
      // A CR left at the end (a lone CR before the end of the file) ends
      // the line; it is not a control byte of the content.
      while (len > 0 && p[len - 1] == '\r') --len;
      // A line with control bytes ends the whole load, not just that line.
      if (HasControlChars(p, len)) break;
      if (first) {
        first = false;
        // A three-byte prefix is dropped from the first line only.
        if (len >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) {
          p += 3;
          len -= 3;
        }
      }
      TrimBufferRange(p, len);
      if (len == 0 || *p == ';' || *p == '#') continue;
      // Stores the padded form, so lookups must pad their keys with PadAnsiTo4 or PadBufTo4 to
      // match; duplicate lines are dropped silently.
      List.AddObjectIfNotExist(PadBufTo4(p, len));
    }
  } catch (...) {
    // Leaves the list empty instead of half-filled when an exception escapes.
    List.Clear();
    throw;
  }
}

}  // namespace qev
