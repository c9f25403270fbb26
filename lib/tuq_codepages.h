// Code pages: the list of the system's charsets with their names, the system
// ANSI/OEM code pages, UTF-8 conversions and TAnsiUnicodeConverter, which
// converts between UTF-16 and one named 8-bit code page.
//
// Conversions go through iconv. A character that the target cannot hold
// becomes '?' and the conversion goes on; nothing here raises while converting.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/tuq_types.h"

namespace qev {

// "No code page": the charset list's empty first item and an unnamed converter.
inline constexpr uint32_t NoCodePage = 0xFFFFFFFFu;
inline constexpr uint32_t CodePageUtf8 = 65001;
// The number the list gives the locale's own character set when the table
// has no code page for it (e.g. ARMSCII-8); iconv converts it by its name.
inline constexpr uint32_t LocaleCharsetCodePage = 0xFFFFFFFEu;

// One code page of the system.
struct TLangInfo {
  uint32_t li_CodePage = 0;
  uint32_t li_FamilyCodePage = 0;
  UnicodeString li_Description;
  UnicodeString li_Charset;  // upper-case ASCII, e.g. "WINDOWS-1251"
  UnicodeString li_FixedWidthFont;
  UnicodeString li_ProportionalFont;
  uint8_t li_GDICharset = 0;
};
using TLangInfoArray = std::vector<TLangInfo>;

// Charset names with their code pages; looked up without regard to ASCII case.
// The first item is the empty name with NoCodePage.
class TCharsetList {
 public:
  struct TItem {
    UnicodeString Name;
    uint32_t CodePage;
  };

  void Add(const UnicodeString& Name, uint32_t CodePage) { f_Items.push_back({Name, CodePage}); }
  int Count() const { return static_cast<int>(f_Items.size()); }
  const TItem& operator[](int Index) const { return f_Items[static_cast<size_t>(Index)]; }
  // Index of the first item with that name, -1 when none.
  int IndexOf(const UnicodeString& Name) const;

 private:
  std::vector<TItem> f_Items;
};

// An entry of the account editor's charset box; Info is nullptr for the empty first item.
struct TCodePageDisplayItem {
  UnicodeString Text;
  const TLangInfo* Info;
};

// Appends the built-in charsets that iconv can convert here, then an entry
// "CP" + number for the system OEM code page when none has it, and likewise
// for the ANSI code page when it differs from the OEM one; last, the locale's
// own character set under its name when the table lacks it and iconv knows it.
void GetCodePageList(TLangInfoArray& Array);
std::unique_ptr<TCharsetList> CodePageListToStrings(const TLangInfoArray& Array);
std::unique_ptr<TCharsetList> CreateCharsetsCodeList();
// "" first, then li_Charset (+ ": " + li_Description when there is one) per entry.
void CodePageListToDisplayStrings(const TLangInfoArray& Array, std::vector<TCodePageDisplayItem>& Strings);
// Index of the entry whose charset, or display text, equals Text in ASCII upper case; -1 when none or Text is empty.
int FindCodePageByDisplayText(const TLangInfoArray& Array, const UnicodeString& Text);
int FindCodePageIndex(const TLangInfoArray& Array, uint32_t CodePage);

// The name iconv knows a code page by ("CP" + number for those not in the table).
std::string IconvNameOfCodePage(uint32_t CodePage);

// ---- The system's ANSI and OEM code pages ----
// They follow the language of the locale (LC_ALL, then LC_CTYPE, then LANG),
// with the usual pairs of the Windows world; "C", "POSIX" and unknown
// languages get 1252/437.
struct TSystemCodePages {
  uint32_t Ansi;
  uint32_t Oem;
};
TSystemCodePages CodePagesOfLocale(const std::string& LocaleName);
// The first of LC_ALL, LC_CTYPE and LANG that is set and not empty.
std::string LocaleNameFromEnvironment();

uint32_t SystemAnsiCodePage();
uint32_t SystemOemCodePage();
// The upper-cased charset names of those code pages; empty when the list has none.
AnsiString SystemAnsiCharsetName();
AnsiString SystemOemCharsetName();
// The console's own charset: the character set of the locale (LC_ALL,
// LC_CTYPE, LANG, as nl_langinfo(CODESET) tells it) under its name in the
// charset table, e.g. "UTF-8", "KOI8-R", "ISO-8859-1", "US-ASCII" for "C";
// one the table lacks under its own name when iconv knows it ("ARMSCII-8"),
// else "US-ASCII", which prints '?' for what it cannot show.
AnsiString ConsoleCharsetName();
// Replaces the code pages taken from the locale (and so the names); for tests.
void SetSystemCodePagesForTests(uint32_t Ansi, uint32_t Oem);
// Takes them from the locale again.
void ResetSystemCodePages();

// ---- Plain conversions ----
// Through the system ANSI code page.
UnicodeString AnsiStrToUnicodeStr(const AnsiString& S);
AnsiString UnicodeStrToAnsiStr(const UnicodeString& S);
// UTF-8; ill-formed bytes become U+FFFD, lone surrogates are encoded as U+FFFD.
UnicodeString Utf8BufToUnicode(const void* Buf, int Len);
std::string UnicodeToUtf8(const UnicodeString& S);

// ---- The converter ----
QEV_DECLARE_EXCEPTION(EAnsiUnicodeConverterError, Exception);
QEV_DECLARE_EXCEPTION(EAnsiUnicodeConverterInvalidCharsetName, EAnsiUnicodeConverterError);
QEV_DECLARE_EXCEPTION(EAnsiUnicodeConverterEmptyCharsetList, EAnsiUnicodeConverterError);

class TIconvPair;

// Converts between UTF-16 and the code page of a charset name of its list, or
// byte for unit with the name "BIN", or through the system ANSI code page when
// no name is chosen. One object holds its own iconv handles: use it from one
// thread at a time. A copy takes over the choice, not the handles.
class TAnsiUnicodeConverter {
 public:
  TAnsiUnicodeConverter();
  TAnsiUnicodeConverter(const TAnsiUnicodeConverter& Other);
  TAnsiUnicodeConverter& operator=(const TAnsiUnicodeConverter& Other);
  ~TAnsiUnicodeConverter();

  const TCharsetList* CharsetsCodeList() const { return e_CharsetsCodeList; }
  // Keeps List (not owned); a chosen name other than "BIN" is looked up again in it.
  void SetCharsetsCodeList(const TCharsetList* List);

  const UnicodeString& CharsetName() const { return f_CharsetNameU; }
  const AnsiString& CharsetNameA() const { return f_CharsetNameA; }
  // Trimmed and upper-cased; "BIN" or a name of the list. Raises on an empty or
  // unknown name or a missing list, leaving no name chosen.
  void SetCharsetName(const UnicodeString& Value);
  void SetCharsetName(const AnsiString& Value);

  uint32_t CodePage() const { return f_CodePage; }
  bool IsBin() const { return f_Bin; }

  UnicodeString AnsiToUnicode(const AnsiString& aAnsiString);
  UnicodeString AnsiBufToUnicode(const void* aBuf, int aLen);
  AnsiString UnicodeToAnsi(const UnicodeString& aUnicodeString);
  // As UnicodeToAnsi, but a character the code page cannot hold comes out
  // as its escape (\uHHHH, or \UHHHHHHHH beyond U+FFFF, as outside text
  // shows it) rather than '?', so that two texts never print alike. For
  // what a console prints.
  AnsiString UnicodeToAnsiShown(const UnicodeString& aUnicodeString);
  // Frees the iconv handles; the next conversion opens them again.
  void Close();

  // Raises as SetCharsetName would for Name with List.
  static void ValidateCharsetName(const UnicodeString& Name, const TCharsetList* List);

 private:
  TIconvPair& Handles();

  const TCharsetList* e_CharsetsCodeList = nullptr;
  uint32_t f_CodePage = NoCodePage;
  bool f_Bin = false;
  AnsiString f_CharsetNameA;
  UnicodeString f_CharsetNameU;
  std::unique_ptr<TIconvPair> f_Iconv;
};

}  // namespace qev
