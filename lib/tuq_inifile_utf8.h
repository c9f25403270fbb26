// The UTF-8 ini file (with byte-order mark) behind the configuration and the
// settings, accounts and start-up files. The whole file is loaded when the
// object is made; reads and writes work in memory; Save() writes the file
// anew through TFileReplaceTarget (crash-safe, keeping the file's owner, ACL
// and mode; new files are private, 0600). The destructor saves a modified
// file too but swallows a failure: callers that must know call Save() first.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/tuq_faststr.h"
#include "lib/tuq_filereplace.h"
#include "lib/tuq_fileutils.h"
#include "lib/tuq_types.h"

namespace qev {

QEV_DECLARE_EXCEPTION(EIniFileUTF8Exception, Exception);
QEV_DECLARE_EXCEPTION(EIniFileUTF8ExceptionInvalidCharacters, EIniFileUTF8Exception);
QEV_DECLARE_EXCEPTION(EIniFileUTF8ExceptionWrongFormat, EIniFileUTF8Exception);

// Compares without regard to letter case (Latin, Greek and Cyrillic
// letters of the Basic Multilingual Plane); -1, 0 or +1.
int UnicodeCompareText(const UnicodeString& A, const UnicodeString& B);
inline bool UnicodeSameText(const UnicodeString& A, const UnicodeString& B) { return UnicodeCompareText(A, B) == 0; }

// A list of strings, each with an owned object, in insertion order or, when
// Sorted, ordered without regard to letter case. Lookups ignore letter case;
// duplicates are allowed.
template <class TObj>
class TUnicodeStringList {
 public:
  struct Item {
    UnicodeString Str;
    std::unique_ptr<TObj> Obj;
  };

  bool Sorted() const { return f_Sorted; }
  void SetSorted(bool aSorted) {
    f_Sorted = aSorted;
    if (aSorted) {
      std::stable_sort(f_Items.begin(), f_Items.end(),
                       [](const Item& a, const Item& b) { return UnicodeCompareText(a.Str, b.Str) < 0; });
    }
  }
  int32_t Count() const { return static_cast<int32_t>(f_Items.size()); }
  const UnicodeString& Strings(int32_t aIndex) const { return f_Items.at(static_cast<size_t>(aIndex)).Str; }
  TObj* Objects(int32_t aIndex) const { return f_Items.at(static_cast<size_t>(aIndex)).Obj.get(); }
  void SetObject(int32_t aIndex, std::unique_ptr<TObj> aObj) { f_Items.at(static_cast<size_t>(aIndex)).Obj = std::move(aObj); }

  // Returns the index of the new item.
  int32_t AddObject(const UnicodeString& aStr, std::unique_ptr<TObj> aObj = nullptr) {
    size_t pos = f_Items.size();
    if (f_Sorted) {
      pos = static_cast<size_t>(std::upper_bound(f_Items.begin(), f_Items.end(), aStr,
                                                 [](const UnicodeString& s, const Item& it) {
                                                   return UnicodeCompareText(s, it.Str) < 0;
                                                 }) -
                                f_Items.begin());
    }
    f_Items.insert(f_Items.begin() + static_cast<std::ptrdiff_t>(pos), Item{aStr, std::move(aObj)});
    return static_cast<int32_t>(pos);
  }
  int32_t Add(const UnicodeString& aStr) { return AddObject(aStr, nullptr); }

  // First item equal to aStr without regard to case; -1 when none.
  int32_t IndexOf(const UnicodeString& aStr) const {
    int32_t index = -1;
    return Find(aStr, index) ? index : -1;
  }
  // Found: true with the first equal item's index. Not found: false with
  // the index where aStr would be inserted (the end when not sorted).
  bool Find(const UnicodeString& aStr, int32_t& aIndex) const {
    if (f_Sorted) {
      const auto it = std::lower_bound(f_Items.begin(), f_Items.end(), aStr, [](const Item& i, const UnicodeString& s) {
        return UnicodeCompareText(i.Str, s) < 0;
      });
      aIndex = static_cast<int32_t>(it - f_Items.begin());
      return it != f_Items.end() && UnicodeCompareText(it->Str, aStr) == 0;
    }
    for (size_t i = 0; i < f_Items.size(); ++i) {
      if (UnicodeCompareText(f_Items[i].Str, aStr) == 0) {
        aIndex = static_cast<int32_t>(i);
        return true;
      }
    }
    aIndex = Count();
    return false;
  }
  void Delete(int32_t aIndex) { f_Items.erase(f_Items.begin() + aIndex); }
  void Clear() { f_Items.clear(); }

 private:
  std::vector<Item> f_Items;
  bool f_Sorted = false;
};

// "TRUE" or "FALSE".
UnicodeString BoolToTrueFalseText(bool Value);

class TIniFileUTF8 {
 public:
  // Loads the file. A missing file is an empty ini unless aCheckFileExists,
  // which makes it the open error of the file layer. A ".$old" twin left by
  // an interrupted save is recovered first.
  explicit TIniFileUTF8(const UnicodeString& aIniFileName, bool aCheckFileExists = false);
  // Loads the file open as aFile (empty when it is not there); its name is
  // the file's real one, for messages. It is never saved by name: its
  // content goes back through aFile (TakeContent).
  explicit TIniFileUTF8(const TFileReplaceTarget& aFile);
  // An empty ini bound to no file: it is never saved by itself, its content
  // is taken with TakeContent.
  TIniFileUTF8();
  TIniFileUTF8(const TIniFileUTF8&) = delete;
  TIniFileUTF8& operator=(const TIniFileUTF8&) = delete;
  ~TIniFileUTF8();

  // Writes the file when modified; raises on failure, leaving the file with
  // its previous content and the object modified. A file that was loaded is
  // written in its own form (with or without the byte-order mark, CR LF or
  // LF line ends, as its first line was); a new one with the mark and CR LF.
  void Save();
  // What Save() would write; from then on the object counts as saved, the
  // caller putting the content in place (one or several files at once).
  std::string TakeContent();

  bool WriteEmptySections = false;

  bool Modified() const { return f_Modified; }
  bool Exists() const { return f_Exists; }
  const UnicodeString& FileName() const { return f_IniFileName; }
  // Observer of the file operations of loading and saving (not owned).
  void SetEventer(TFileEventer* aEventer) { f_Eventer = aEventer; }
  // Told the section and key of every read, whether the key is there or
  // not: which keys a reader reads (called in the reading thread).
  std::function<void(const UnicodeString& aSectionName, const UnicodeString& aParamName)> OnRead;

  std::vector<UnicodeString> SectionNames() const;
  std::vector<UnicodeString> KeyNames(const UnicodeString& aSectionName) const;

  bool SectionExists(const UnicodeString& aSectionName) const;
  bool DeleteSection(const UnicodeString& aSectionName);
  bool DeleteParameter(const UnicodeString& aSectionName, const UnicodeString& aParamName);

  // Names and values that the file format cannot carry (control characters
  // other than TAB, '=' or leading/trailing blanks in a key, ']' or outer
  // blanks in a section name, empty names) raise EIniFileUTF8Exception.
  void WriteString(const UnicodeString& aSectionName, const UnicodeString& aParamName,
                   const UnicodeString& aParamValue);
  void WriteInteger(const UnicodeString& aSectionName, const UnicodeString& aParamName, int32_t aValue);
  void WriteInt64(const UnicodeString& aSectionName, const UnicodeString& aParamName, int64_t aValue);
  void WriteLogicalYN(const UnicodeString& aSectionName, const UnicodeString& aParamName, bool aValue);
  void WriteBool(const UnicodeString& aSectionName, const UnicodeString& aParamName, bool aValue);
  void WriteSingle(const UnicodeString& aSectionName, const UnicodeString& aParamName, float aValue,
                   char16_t aDecimalSeparator = u'.');

  UnicodeString ReadStringOriginal(const UnicodeString& aSectionName, const UnicodeString& aParamName,
                                   const UnicodeString& aDefaultValue) const;
  UnicodeString ReadString(const UnicodeString& aSectionName, const UnicodeString& aParamName,
                           const UnicodeString& aDefaultValue) const;
  // A value that names a file or a directory: only the blanks of the
  // "key = value" layout (spaces and tabs) are dropped around it; any other
  // character (a no-break space, U+3000, U+0085) is the name's own. The
  // default when missing or empty.
  UnicodeString ReadNameString(const UnicodeString& aSectionName, const UnicodeString& aParamName,
                               const UnicodeString& aDefaultValue) const;
  UnicodeString ReadStringTrimLeft(const UnicodeString& aSectionName, const UnicodeString& aParamName,
                                   const UnicodeString& aDefaultValue) const;
  UnicodeString ReadStringDef2(const UnicodeString& aSectionName, const UnicodeString& aParamName,
                               const UnicodeString& aDefaultNotExist, const UnicodeString& aDefaultEmpty) const;
  int32_t ReadInteger(const UnicodeString& aSectionName, const UnicodeString& aParamName,
                      int32_t aDefaultValue) const;
  int32_t ReadIntegerDef3(const UnicodeString& aSectionName, const UnicodeString& aParamName,
                          int32_t aDefaultIfNotExist, int32_t aDefaultIfEmpty, int32_t aDefaultIfInvalid) const;
  int64_t ReadInt64(const UnicodeString& aSectionName, const UnicodeString& aParamName,
                    int64_t aDefaultValue) const;
  bool ReadLogical(const UnicodeString& aSectionName, const UnicodeString& aParamName, bool aDefaultValue) const;
  int32_t ReadLogicalInt(const UnicodeString& aSectionName, const UnicodeString& aParamName,
                         int32_t aDefaultValue) const;
  int32_t ReadLogicalInt2(const UnicodeString& aSectionName, const UnicodeString& aParamName,
                          int32_t aDefaultValueNotExist, int32_t aDefaultEmptyOrInvalid) const;
  bool ReadBool(const UnicodeString& aSectionName, const UnicodeString& aParamName, bool aDefaultValue) const;
  float ReadSingle(const UnicodeString& aSectionName, const UnicodeString& aParamName, float aDefaultValue,
                   char16_t aDecimalSeparator = u'.') const;

  // The fixed twin names of earlier builds' saves in the file's directory:
  // "." + name + ".$new" / ".$old". A save now stages "." + name + ".$new." +
  // a part of its own.
  UnicodeString NewTwinName() const;
  UnicodeString OldTwinName() const;

 private:
  using TKeyList = TUnicodeStringList<UnicodeString>;
  using TSectionList = TUnicodeStringList<TKeyList>;

  void Load();
  void LoadFrom(TTextFile& aFile);
  void ParseLine(const char* aLine, int32_t aLen, int32_t aLineNo, TKeyList*& aCurrent);
  const UnicodeString* FindValue(const UnicodeString& aSectionName, const UnicodeString& aParamName) const;
  void WriteContent(std::string& aOut) const;

  bool f_Modified = false;
  bool f_Exists = false;
  UnicodeString f_IniFileName;
  TSectionList f_Sections;
  bool f_CheckFileExists = false;
  bool f_SavedByCaller = false;  // bound to no name (in memory, or loaded through a descriptor)
  // The form the loaded file had, which a rewrite keeps (a file made new
  // gets the byte-order mark and CR LF line ends).
  bool f_WriteBom = true;
  bool f_WriteCrLf = true;
  FastStringA f_Fast;
  TFileEventer* f_Eventer = nullptr;
};

}  // namespace qev
