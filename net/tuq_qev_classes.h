// A sorted set of byte-string keys with attached objects, used as a fast
// set of identifiers, and the reader that fills one from a text file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/tuq_faststr.h"
#include "lib/tuq_types.h"

namespace qev {

QEV_DECLARE_EXCEPTION(ETuqObjectException, Exception);
QEV_DECLARE_EXCEPTION(ETuqObjectDuplicateString, ETuqObjectException);

// Objects are shared references: the list never decides their lifetime,
// FreeObjects only drops its own references.
using TQEVObjectRef = std::shared_ptr<void>;

struct TQEVSortedAnsiStringItem {
  RawByteString f_String;
  TQEVObjectRef f_Object;
};

// Keys compare as 32-bit words (bytes after the last whole word of the
// shorter key are not looked at), so every key is padded to a multiple of 4
// bytes with PadAnsiTo4/PadBufTo4 before it is used here.
class TQEVSortedAnsiStringList {
 public:
  explicit TQEVSortedAnsiStringList(bool aTextCompare);

  int32_t Count() const { return f_Count; }
  int32_t Capacity() const { return f_Capacity; }
  bool TextCompare() const { return f_TextCompare; }
  void SetCapacity(int32_t aCapacity);

  // Index receives the position of the equal key or where it would go.
  bool Find(const RawByteString& S, int32_t& Index) const;
  int32_t FindExact(const RawByteString& S) const;
  TQEVObjectRef FindObjectObj(const RawByteString& S) const;

  void InsertItem(int32_t Index, const RawByteString& S, TQEVObjectRef AObject);
  int32_t AddObject(const RawByteString& S, TQEVObjectRef AObject = nullptr);
  // -(position + 1) when S is present already (nothing changes).
  int32_t AddObjectIfNotExist(const RawByteString& S, TQEVObjectRef AObject = nullptr);
  void Delete(int32_t Index);
  void Clear();

  const RawByteString& Get(int32_t Index) const;
  const TQEVObjectRef& GetObject(int32_t Index) const;
  void PutObject(int32_t Index, TQEVObjectRef AObject);
  int32_t IndexOfObject(const void* AObject) const;
  void FreeObjects();
  std::unique_ptr<TQEVSortedAnsiStringList> Copy() const;

 private:
  int Compare(const RawByteString& A, const RawByteString& B) const;
  void CheckIndex(int32_t Index) const;
  void Grow();

  std::vector<TQEVSortedAnsiStringItem> f_List;
  int32_t f_Count = 0;
  int32_t f_Capacity = 0;
  bool f_TextCompare;
};

RawByteString PadAnsiTo4(const RawByteString& S);
RawByteString PadBufTo4(const void* Buf, int32_t Len);

// Fills List with the distinct lines of a text file: comments (";", "#")
// and blank lines are skipped, reading stops at a line with control bytes;
// a missing file leaves the list empty; one that cannot be opened (the read
// rule's refusal, what is not a regular file) raises the file exceptions.
void LoadSortedStringListFile(const UnicodeString& FileName, FastStringA& Line, TQEVSortedAnsiStringList& List);

}  // namespace qev
