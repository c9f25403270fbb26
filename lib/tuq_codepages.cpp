/*
 * Maps code pages to charset names through the kCharsets table and converts text between code
 * pages and UTF-16 with iconv. Which table entries are offered is probed once against this
 * system's iconv. BuildCodePageList turns them, plus the system ANSI and OEM pages and any locale
 * charset the table lacks, into the list that the charset lookups and display helpers read. The
 * system pages are derived from the locale name in the environment and cached in g_System under
 * g_SystemMutex on first use. TAnsiUnicodeConverter resolves a charset name to a code page and
 * converts through a lazily opened TIconvPair; each thread's plain conversions use a converter of
 * their own.
 */
#include "lib/tuq_codepages.h"

#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include "lib/tuq_bytenames.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_drawnchars.h"
#include "lib/tuq_strutils.h"

namespace qev {

namespace {

// The charsets the system offers. Names are the web charset names users know
// from their accounts; the iconv name is how glibc spells the same table,
// which for the Windows and DOS pages is its "CP" family (e.g. "SHIFT_JIS" is
// Windows 932, which glibc has as "CP932").
struct TCharsetEntry {
  uint32_t codePage;
  uint32_t familyCodePage;
  const char* charset;
  const char* description;
  const char* iconvName;
  uint8_t gdiCharset;
};

// Table order is the order of the built list. Two entries may share an iconv name (ISO-8859-8 and
// ISO-8859-8-I), and then they convert alike.
constexpr TCharsetEntry kCharsets[] = {
    {874, 874, "WINDOWS-874", "Thai (Windows)", "CP874", 222},
    {1250, 1250, "WINDOWS-1250", "Central European (Windows)", "CP1250", 238},
    {1251, 1251, "WINDOWS-1251", "Cyrillic (Windows)", "CP1251", 204},
    {1252, 1252, "WINDOWS-1252", "Western European (Windows)", "CP1252", 0},
    {1253, 1253, "WINDOWS-1253", "Greek (Windows)", "CP1253", 161},
    {1254, 1254, "WINDOWS-1254", "Turkish (Windows)", "CP1254", 162},
    {1255, 1255, "WINDOWS-1255", "Hebrew (Windows)", "CP1255", 177},
    {1256, 1256, "WINDOWS-1256", "Arabic (Windows)", "CP1256", 178},
    {1257, 1257, "WINDOWS-1257", "Baltic (Windows)", "CP1257", 186},
    {1258, 1258, "WINDOWS-1258", "Vietnamese (Windows)", "CP1258", 163},
    {737, 1253, "IBM737", "Greek (DOS)", "CP737", 161},
    {775, 1257, "IBM775", "Baltic (DOS)", "CP775", 186},
    {850, 1252, "IBM850", "Western European (DOS)", "CP850", 0},
    {852, 1250, "IBM852", "Central European (DOS)", "CP852", 238},
    {855, 1251, "IBM855", "Cyrillic (DOS, IBM855)", "CP855", 204},
    {857, 1254, "IBM857", "Turkish (DOS)", "CP857", 162},
    {862, 1255, "DOS-862", "Hebrew (DOS)", "CP862", 177},
    {866, 1251, "CP866", "Cyrillic (DOS)", "CP866", 204},
    {20866, 1251, "KOI8-R", "Cyrillic (KOI8-R)", "KOI8-R", 204},
    {21866, 1251, "KOI8-U", "Cyrillic (KOI8-U)", "KOI8-U", 204},
    {10007, 1251, "X-MAC-CYRILLIC", "Cyrillic (Mac)", "MAC-CYRILLIC", 204},
    {10000, 1252, "MACINTOSH", "Western European (Mac)", "MACINTOSH", 0},
    {20127, 1252, "US-ASCII", "US-ASCII", "ASCII", 0},
    {28591, 1252, "ISO-8859-1", "Western European (ISO)", "ISO-8859-1", 0},
    {28592, 1250, "ISO-8859-2", "Central European (ISO)", "ISO-8859-2", 238},
    {28593, 1254, "ISO-8859-3", "Latin 3 (ISO)", "ISO-8859-3", 162},
    {28594, 1257, "ISO-8859-4", "Baltic (ISO)", "ISO-8859-4", 186},
    {28595, 1251, "ISO-8859-5", "Cyrillic (ISO)", "ISO-8859-5", 204},
    {28596, 1256, "ISO-8859-6", "Arabic (ISO)", "ISO-8859-6", 178},
    {28597, 1253, "ISO-8859-7", "Greek (ISO)", "ISO-8859-7", 161},
    {28598, 1255, "ISO-8859-8", "Hebrew (ISO-Visual)", "ISO-8859-8", 177},
    {38598, 1255, "ISO-8859-8-I", "Hebrew (ISO-Logical)", "ISO-8859-8", 177},
    {28599, 1254, "ISO-8859-9", "Turkish (ISO)", "ISO-8859-9", 162},
    {28603, 1257, "ISO-8859-13", "Estonian (ISO)", "ISO-8859-13", 186},
    {28605, 1252, "ISO-8859-15", "Latin 9 (ISO)", "ISO-8859-15", 0},
    {932, 932, "SHIFT_JIS", "Japanese (Shift-JIS)", "CP932", 128},
    {51932, 932, "EUC-JP", "Japanese (EUC)", "EUC-JP", 128},
    {50220, 932, "ISO-2022-JP", "Japanese (JIS)", "ISO-2022-JP", 128},
    {936, 936, "GB2312", "Chinese Simplified (GB2312)", "CP936", 134},
    {54936, 936, "GB18030", "Chinese Simplified (GB18030)", "GB18030", 134},
    {949, 949, "KS_C_5601-1987", "Korean", "CP949", 129},
    {51949, 949, "EUC-KR", "Korean (EUC)", "EUC-KR", 129},
    {950, 950, "BIG5", "Chinese Traditional (Big5)", "CP950", 136},
    {65000, 1200, "UTF-7", "Unicode (UTF-7)", "UTF-7", 0},
    {CodePageUtf8, 1200, "UTF-8", "Unicode (UTF-8)", "UTF-8", 0},
};

// Returns the first entry with that code page, or null for a page the table lacks.
const TCharsetEntry* FindEntry(uint32_t codePage) {
  for (const auto& e : kCharsets)
    if (e.codePage == codePage) return &e;
  return nullptr;
}

// Native-endian UTF-16, so iconv's output bytes can be copied straight into char16_t units and
// char16_t input can be handed to iconv as bytes.
const char* Utf16Name() {
  return std::endian::native == std::endian::big ? "UTF-16BE" : "UTF-16LE";
}

// iconv_open returns (iconv_t)-1 when it cannot open a conversion.
const iconv_t kNoHandle = reinterpret_cast<iconv_t>(-1);

// A charset counts as usable only when iconv opens both directions, to UTF-16 and from it.
bool IconvCanConvert(const char* name) {
  for (const bool toUnicode : {true, false}) {
    const iconv_t cd = toUnicode ? iconv_open(Utf16Name(), name) : iconv_open(name, Utf16Name());
    if (cd == kNoHandle) return false;
    iconv_close(cd);
  }
  return true;
}

// Which entries of the table this system's iconv can convert; probed once.
const std::vector<bool>& UsableEntries() {
  // A static local is initialised once even with several threads; the flags run parallel to
  // kCharsets, index for index.
  static const std::vector<bool> usable = [] {
    std::vector<bool> v;
    for (const auto& e : kCharsets) v.push_back(IconvCanConvert(e.iconvName));
    return v;
  }();
  return usable;
}

UnicodeString Widen(const char* s) {
  return WidenAnsiToUnicode(AnsiString(s));
}

UnicodeString CpName(uint32_t codePage) {
  return Widen(("CP" + std::to_string(codePage)).c_str());
}

// aLocaleCharset: the locale's character set when the table lacks it, else empty.
void BuildCodePageList(TLangInfoArray& Array, uint32_t ansi, uint32_t oem, const AnsiString& aLocaleCharset) {
  // Only entries this iconv converts get into the list, in table order.
  const auto& usable = UsableEntries();
  for (size_t i = 0; i < std::size(kCharsets); ++i) {
    if (!usable[i]) continue;
    const auto& e = kCharsets[i];
    TLangInfo info;
    info.li_CodePage = e.codePage;
    info.li_FamilyCodePage = e.familyCodePage;
    info.li_Description = Widen(e.description);
    info.li_Charset = Widen(e.charset);
    info.li_GDICharset = e.gdiCharset;
    Array.push_back(std::move(info));
  }
  // OEM before ANSI, each added as a bare "CP<n>" only when the list lacks it. The default pair
  // 1252/437 adds "CP437", and when both pages are equal and missing only one entry is added.
  // These entries are not probed against iconv.
  for (const uint32_t cp : {oem, ansi}) {
    if (FindCodePageIndex(Array, cp) >= 0) continue;
    TLangInfo info;
    info.li_CodePage = cp;
    info.li_Charset = CpName(cp);
    Array.push_back(std::move(info));
  }
  // The locale's own charset goes last, under LocaleCharsetCodePage, so it can be picked like any
  // table page.
  if (!aLocaleCharset.empty()) {
    TLangInfo info;
    info.li_CodePage = LocaleCharsetCodePage;
    info.li_Charset = WidenAnsiToUnicode(aLocaleCharset);
    Array.push_back(std::move(info));
  }
}

// ---- System code pages ----

struct TSystemState {
  TSystemCodePages pages;
  AnsiString ansiName;
  AnsiString oemName;
  // The locale's character set as iconv names it when the table lacks it
  // (empty otherwise).
  AnsiString localeCharset;
};

// The console's charset for the locale's codeset: its name in the table, or
// the codeset itself as rLocaleCharset when only iconv knows it; defined below.
AnsiString ConsoleCharsetOfCodeset(const std::string& aCodeset, AnsiString& rLocaleCharset);
std::string LocaleCodeset();

std::mutex g_SystemMutex;
std::optional<TSystemState> g_System;

AnsiString CharsetNameOf(const TLangInfoArray& list, uint32_t codePage) {
  const int i = FindCodePageIndex(list, codePage);
  // Returns the upper-cased charset name, or empty when the page is not in the list.
  return i < 0 ? AnsiString() : NarrowUnicodeToAnsi(AsciiUpperCaseUnicode(list[static_cast<size_t>(i)].li_Charset));
}

TSystemState MakeSystemState(TSystemCodePages pages) {
  TSystemState state;
  state.pages = pages;
  // Called only for its out parameter, which fills localeCharset; the returned name is not kept.
  ConsoleCharsetOfCodeset(LocaleCodeset(), state.localeCharset);
  TLangInfoArray list;
  BuildCodePageList(list, pages.Ansi, pages.Oem, state.localeCharset);
  // BuildCodePageList always adds the ANSI and OEM pages, so both names are found here.
  state.ansiName = CharsetNameOf(list, pages.Ansi);
  state.oemName = CharsetNameOf(list, pages.Oem);
  return state;
}

// Calls Read with the state, taken from the locale on first use.
template <typename TRead>
auto ReadSystemState(TRead Read) {
  // Both MakeSystemState and Read run under g_SystemMutex, which is not recursive, so neither may
  // reach ReadSystemState again.
  std::lock_guard lock(g_SystemMutex);
  if (!g_System) g_System = MakeSystemState(CodePagesOfLocale(LocaleNameFromEnvironment()));
  return Read(*g_System);
}

struct TLanguagePages {
  const char* language;
  uint32_t ansi;
  uint32_t oem;
};

// Language codes with their ANSI and OEM pages; a language not listed falls back to 1252 and 437
// in CodePagesOfLocale.
constexpr TLanguagePages kLanguagePages[] = {
    {"ru", 1251, 866}, {"uk", 1251, 866}, {"be", 1251, 866},  {"bg", 1251, 866}, {"sr", 1251, 866}, {"mk", 1251, 866},
    {"pl", 1250, 852}, {"cs", 1250, 852}, {"sk", 1250, 852},  {"hu", 1250, 852}, {"ro", 1250, 852}, {"hr", 1250, 852},
    {"sl", 1250, 852}, {"el", 1253, 737}, {"tr", 1254, 857},  {"he", 1255, 862}, {"ar", 1256, 720}, {"lt", 1257, 775},
    {"lv", 1257, 775}, {"et", 1257, 775}, {"vi", 1258, 1258}, {"th", 874, 874},  {"ja", 932, 932},  {"ko", 949, 949},
};

}  // namespace

// ---- iconv handles of one converter ----

class TIconvPair {
 public:
  // Only the name is looked up here; the handles open on first use in Handle.
  explicit TIconvPair(uint32_t codePage) : f_CodePage(codePage), f_Name(IconvNameOfCodePage(codePage)) {}
  ~TIconvPair() {
    if (f_ToUnicode != kNoHandle) iconv_close(f_ToUnicode);
    if (f_FromUnicode != kNoHandle) iconv_close(f_FromUnicode);
  }
  // Copying is deleted because both copies would close the same iconv handles.
  TIconvPair(const TIconvPair&) = delete;
  TIconvPair& operator=(const TIconvPair&) = delete;

  uint32_t CodePage() const { return f_CodePage; }
  UnicodeString ToUnicode(const char* p, size_t len);
  // aShown: a character the code page cannot hold comes out as its escape
  // (CodePointEscape) rather than '?'.
  AnsiString FromUnicode(const char16_t* p, size_t len, bool aShown = false);

 private:
  // Output grows as iconv asks for room.
  struct TOut {
    std::string bytes;
    size_t used = 0;
    void Room(size_t n) {
      // Grows to at least twice the size, so repeated small Puts stay cheap.
      if (bytes.size() - used < n) bytes.resize(std::max(bytes.size() * 2, used + n));
    }
    void Grow() { bytes.resize(bytes.size() * 2 + 64); }
    void Put(const void* p, size_t n) {
      Room(n);
      std::memcpy(bytes.data() + used, p, n);
      used += n;
    }
  };
  // One iconv call writing into Out; returns 0 or the errno of the failure.
  static int Step(iconv_t cd, char** in, size_t* inLeft, TOut& out) {
    // Keeps at least 32 free bytes, so iconv can always write one whole character or shift
    // sequence.
    out.Room(32);
    char* o = out.bytes.data() + out.used;
    size_t oLeft = out.bytes.size() - out.used;
    const size_t r = iconv(cd, in, inLeft, &o, &oLeft);
    // The used count comes from iconv's output pointer, so what a failing call already wrote is
    // kept.
    out.used = static_cast<size_t>(o - out.bytes.data());
    return r == static_cast<size_t>(-1) ? errno : 0;
  }
  // Writes the shift sequence that returns a stateful encoding to its initial state.
  static void Finish(iconv_t cd, TOut& out) {
    while (Step(cd, nullptr, nullptr, out) == E2BIG) out.Grow();
  }
  iconv_t Handle(bool toUnicode);

  uint32_t f_CodePage;
  std::string f_Name;
  iconv_t f_ToUnicode = kNoHandle;
  iconv_t f_FromUnicode = kNoHandle;
};

iconv_t TIconvPair::Handle(bool toUnicode) {
  iconv_t& cd = toUnicode ? f_ToUnicode : f_FromUnicode;
  if (cd == kNoHandle) {
    // A code page this iconv does not know converts as ASCII: every other character becomes '?'.
    for (const char* name : {f_Name.c_str(), "ASCII"}) {
      cd = toUnicode ? iconv_open(Utf16Name(), name) : iconv_open(name, Utf16Name());
      if (cd != kNoHandle) break;
    }
  } else {
    // A reused handle is reset to its initial shift state, so no state is left over from the last
    // text.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  return cd;
}

UnicodeString TIconvPair::ToUnicode(const char* p, size_t len) {
  if (len == 0) return UnicodeString();
  // UTF-8 bypasses iconv; the length is capped at INT32_MAX for the int32_t parameter.
  if (f_CodePage == CodePageUtf8) return Utf8BufToUnicodeStr(p, static_cast<int32_t>(std::min<size_t>(len, INT32_MAX)));
  const iconv_t cd = Handle(true);
  if (cd == kNoHandle) return UnicodeString();
  TOut out;
  // Starts with room for two output bytes per input byte plus slack; E2BIG grows it.
  out.bytes.resize(len * 2 + 32);
  char* in = const_cast<char*>(p);
  size_t inLeft = len;
  const char16_t replacement = u'?';
  while (inLeft > 0) {
    const int err = Step(cd, &in, &inLeft, out);
    if (err == 0) continue;
    if (err == E2BIG) {
      out.Grow();
      continue;
    }
    // A byte iconv rejects becomes one '?' and is skipped, so three bytes with a bad middle byte
    // give "A?B". A truncated character at the end, or any other error, gives one '?' and stops.
    out.Put(&replacement, sizeof replacement);
    if (err != EILSEQ) break;  // EINVAL: the text ends inside a character
    ++in;
    --inLeft;
  }
  Finish(cd, out);
  // Two output bytes make one UTF-16 unit.
  UnicodeString result(out.used / 2, u'\0');
  std::memcpy(result.data(), out.bytes.data(), result.size() * 2);
  return result;
}

AnsiString TIconvPair::FromUnicode(const char16_t* p, size_t len, bool aShown) {
  if (len == 0) return AnsiString();
  if (f_CodePage == CodePageUtf8) return UnicodeStrToUtf8(UnicodeString(p, len));
  const iconv_t cd = Handle(false);
  if (cd == kNoHandle) return AnsiString();
  TOut out;
  out.bytes.resize(len + 32);
  char* const start = reinterpret_cast<char*>(const_cast<char16_t*>(p));
  char* in = start;
  // iconv counts input in bytes: two per UTF-16 unit.
  size_t inLeft = len * 2;
  while (inLeft > 0) {
    const int err = Step(cd, &in, &inLeft, out);
    if (err == 0) continue;
    if (err == E2BIG) {
      out.Grow();
      continue;
    }
    // One replacement per character: a surrogate pair is skipped whole.
    const size_t unit = static_cast<size_t>(in - start) / 2;
    const bool pair =
        unit + 1 < len && p[unit] >= 0xD800 && p[unit] <= 0xDBFF && p[unit + 1] >= 0xDC00 && p[unit + 1] <= 0xDFFF;
    // The replacement goes through iconv too, so that a stateful encoding stays consistent.
    UnicodeString q(1, u'?');
    // A pair is escaped as one code point: U+D83D followed by U+DE00 gives 0x10000 + (0x3D << 10)
    // + 0x200 = 0x1F600, written as \U0001F600.
    if (aShown && unit < len)
      q = CodePointEscape(pair ? 0x10000 + ((char32_t{p[unit]} - 0xD800) << 10) + (p[unit + 1] - 0xDC00)
                               : char32_t{p[unit]});
    char* qIn = reinterpret_cast<char*>(q.data());
    size_t qLeft = q.size() * sizeof(char16_t);
    int qErr;
    while ((qErr = Step(cd, &qIn, &qLeft, out)) == E2BIG) out.Grow();
    // When even the replacement cannot be converted, a raw '?' byte goes out.
    if (qErr != 0) out.Put("?", 1);
    if (err != EILSEQ) break;  // EINVAL: a high surrogate ends the text
    // Skips four bytes for a pair and two for a single unit, never more than remain.
    const size_t skip = std::min(inLeft, static_cast<size_t>(pair ? 4 : 2));
    in += skip;
    inLeft -= skip;
  }
  Finish(cd, out);
  out.bytes.resize(out.used);
  return std::move(out.bytes);
}

// ---- The charset list ----

int TCharsetList::IndexOf(const UnicodeString& Name) const {
  // Names compare ignoring ASCII case.
  const UnicodeString upper = AsciiUpperCaseUnicode(Name);
  for (size_t i = 0; i < f_Items.size(); ++i)
    if (AsciiUpperCaseUnicode(f_Items[i].Name) == upper) return static_cast<int>(i);
  // Plain "ASCII" is the neutral charset of the server check's probe account;
  // it names the US-ASCII table.
  if (upper == u"ASCII") return IndexOf(u"US-ASCII");
  return -1;
}

void GetCodePageList(TLangInfoArray& Array) {
  // Copies the state out so the list is built after the lock is released.
  const TSystemState state = ReadSystemState([](const TSystemState& st) { return st; });
  BuildCodePageList(Array, state.pages.Ansi, state.pages.Oem, state.localeCharset);
}

std::unique_ptr<TCharsetList> CodePageListToStrings(const TLangInfoArray& Array) {
  auto list = std::make_unique<TCharsetList>();
  // Index 0 holds an empty name with NoCodePage, so each entry of Array sits one place later.
  list->Add(UnicodeString(), NoCodePage);
  for (const auto& info : Array) list->Add(info.li_Charset, info.li_CodePage);
  return list;
}

std::unique_ptr<TCharsetList> CreateCharsetsCodeList() {
  TLangInfoArray array;
  GetCodePageList(array);
  return CodePageListToStrings(array);
}

void CodePageListToDisplayStrings(const TLangInfoArray& Array, std::vector<TCodePageDisplayItem>& Strings) {
  Strings.clear();
  // Item 0 is blank with no entry; each other item points into Array, so it is valid only while
  // Array lives and is not resized.
  Strings.push_back({UnicodeString(), nullptr});
  for (const auto& info : Array) {
    UnicodeString text = info.li_Charset;
    if (!info.li_Description.empty()) text += u": " + info.li_Description;
    Strings.push_back({std::move(text), &info});
  }
}

// Accepts the charset alone or the "charset: description" text that CodePageListToDisplayStrings
// builds, ignoring ASCII case. It returns an index into Array, not into the display list. Empty
// text finds nothing.
int FindCodePageByDisplayText(const TLangInfoArray& Array, const UnicodeString& Text) {
  if (Text.empty()) return -1;
  const UnicodeString upper = AsciiUpperCaseUnicode(Text);
  for (size_t i = 0; i < Array.size(); ++i) {
    const auto& info = Array[i];
    if (AsciiUpperCaseUnicode(info.li_Charset) == upper ||
        AsciiUpperCaseUnicode(info.li_Charset + u": " + info.li_Description) == upper)
      return static_cast<int>(i);
  }
  return -1;
}

int FindCodePageIndex(const TLangInfoArray& Array, uint32_t CodePage) {
  for (size_t i = 0; i < Array.size(); ++i)
    if (Array[i].li_CodePage == CodePage) return static_cast<int>(i);
  return -1;
}

std::string IconvNameOfCodePage(uint32_t CodePage) {
  // The locale charset resolves only while the system state holds one; otherwise it falls through
  // to the table and then to "CP<n>". This takes g_SystemMutex, so it must not run inside a
  // ReadSystemState callback.
  if (CodePage == LocaleCharsetCodePage) {
    const AnsiString name = ReadSystemState([](const TSystemState& st) { return st.localeCharset; });
    if (!name.empty()) return name;
  }
  const TCharsetEntry* e = FindEntry(CodePage);
  // A page the table lacks is tried under the "CP" spelling, so 437 gives "CP437".
  return e ? std::string(e->iconvName) : "CP" + std::to_string(CodePage);
}

// ---- System code pages ----

TSystemCodePages CodePagesOfLocale(const std::string& LocaleName) {
  // language[_territory][.codeset][@modifier]
  const std::string name = LocaleName.substr(0, LocaleName.find_first_of(".@"));
  // With "zh_TW.UTF-8", name is "zh_TW", the language "zh" and the territory "TW", which give
  // 950/950.
  const size_t sep = name.find_first_of("_-");
  std::string language = name.substr(0, sep);
  std::string territory = sep == std::string::npos ? std::string() : name.substr(sep + 1);
  // Language lower-cased, territory upper-cased, ASCII only, so "ZH_tw" matches as well.
  for (char& c : language) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  for (char& c : territory) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  if (language == "zh") {
    if (territory == "TW" || territory == "HK" || territory == "MO") return {950, 950};
    return {936, 936};
  }
  for (const auto& l : kLanguagePages)
    if (language == l.language) return {l.ansi, l.oem};
  // Every other language, "C" or an empty name gives 1252 and 437.
  return {1252, 437};
}

std::string LocaleNameFromEnvironment() {
  // LC_ALL first, then LC_CTYPE, then LANG, as POSIX ranks them for character handling; unset or
  // empty variables are skipped.
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = getenv(var);
    if (value && *value) return value;
  }
  return std::string();
}

uint32_t SystemAnsiCodePage() {
  return ReadSystemState([](const TSystemState& st) { return st.pages.Ansi; });
}
uint32_t SystemOemCodePage() {
  return ReadSystemState([](const TSystemState& st) { return st.pages.Oem; });
}
AnsiString SystemAnsiCharsetName() {
  return ReadSystemState([](const TSystemState& st) { return st.ansiName; });
}
AnsiString SystemOemCharsetName() {
  return ReadSystemState([](const TSystemState& st) { return st.oemName; });
}

namespace {

// The codeset the locale of the environment uses; from the locale's name when
// the locale is not installed.
std::string LocaleCodeset() {
  // newlocale with "" takes the locale from the environment and gives null when it is not
  // installed.
  if (const locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0))) {
    const std::string codeset = nl_langinfo_l(CODESET, loc);
    freelocale(loc);
    return codeset;
  }
  const std::string name = LocaleNameFromEnvironment();
  const size_t dot = name.find('.');
  if (dot == std::string::npos) return std::string();
  const size_t at = name.find('@', dot);
  // "ru_RU.KOI8-R@x" gives "KOI8-R"; a name without a dot gives an empty codeset.
  return name.substr(dot + 1, at == std::string::npos ? std::string::npos : at - dot - 1);
}

// Upper case without '-' and '_': "utf8", "UTF-8" and "Utf_8" are one name.
std::string CharsetKey(std::string_view aName) {
  std::string key;
  for (const char c : aName) {
    if (c == '-' || c == '_') continue;
    key.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  }
  return key;
}

AnsiString ConsoleCharsetOfCodeset(const std::string& aCodeset, AnsiString& rLocaleCharset) {
  // glibc's names that the table spells otherwise.
  static constexpr struct {
    const char* codeset;
    uint32_t codePage;
  } kAliases[] = {{"ANSIX3.41968", 20127}, {"ASCII", 20127}, {"TIS620", 874}, {"GBK", 936}, {"SJIS", 932}};
  rLocaleCharset.clear();
  const std::string key = CharsetKey(aCodeset);
  uint32_t codePage = NoCodePage;
  // Aliases turn glibc spellings into a code page, so a codeset of "ANSI_X3.4-1968" keys to
  // "ANSIX3.41968" and then finds US-ASCII.
  for (const auto& a : kAliases)
    if (key == a.codeset) codePage = a.codePage;
  const auto& usable = UsableEntries();
  for (size_t i = 0; i < std::size(kCharsets); ++i) {
    const auto& e = kCharsets[i];
    if (!usable[i]) continue;
    // Matches by alias page or by key against the charset or iconv name; a codeset of "utf8"
    // returns "UTF-8" and leaves rLocaleCharset empty. The first usable entry wins, so
    // "ISO-8859-8" gives the table's ISO-8859-8 rather than ISO-8859-8-I.
    if (e.codePage == codePage || (!key.empty() && (key == CharsetKey(e.charset) || key == CharsetKey(e.iconvName))))
      return AnsiString(e.charset);
  }
  // No other table's page: its letters would be other letters, or control
  // bytes, on this terminal. What neither the table nor iconv knows is shown
  // as US-ASCII, with '?' for the rest.
  const bool plainName = !aCodeset.empty() && aCodeset.size() <= 64 &&
                         std::all_of(aCodeset.begin(), aCodeset.end(), [](char c) {
                           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                  c == '-' || c == '_' || c == '.' || c == ':';
                         });
  // Only short names made of letters, digits and -_.: are handed to iconv and stored as the locale
  // charset, upper-cased.
  if (plainName && IconvCanConvert(aCodeset.c_str())) {
    rLocaleCharset = NarrowUnicodeToAnsi(AsciiUpperCaseUnicode(WidenAnsiToUnicode(aCodeset)));
    return rLocaleCharset;
  }
  return AnsiString("US-ASCII");
}

}  // namespace

AnsiString ConsoleCharsetName() {
  AnsiString localeCharset;
  // Reads the locale afresh on each call; the cached system state is not used.
  return ConsoleCharsetOfCodeset(LocaleCodeset(), localeCharset);
}

void SetSystemCodePagesForTests(uint32_t Ansi, uint32_t Oem) {
  // The state is built before the lock is taken, because MakeSystemState does not need it.
  TSystemState state = MakeSystemState({Ansi, Oem});
  std::lock_guard lock(g_SystemMutex);
  g_System = std::move(state);
}

void ResetSystemCodePages() {
  std::lock_guard lock(g_SystemMutex);
  // The next read rebuilds the state from the environment.
  g_System.reset();
}

// ---- Plain conversions ----

namespace {
// One converter per thread, so that no iconv handle is shared.
TAnsiUnicodeConverter& ThreadSystemConverter() {
  // A default converter has NoCodePage, so it converts through the system ANSI page, and each
  // thread owns its handles.
  thread_local TAnsiUnicodeConverter converter;
  return converter;
}
}  // namespace

UnicodeString AnsiStrToUnicodeStr(const AnsiString& S) {
  return ThreadSystemConverter().AnsiToUnicode(S);
}

AnsiString UnicodeStrToAnsiStr(const UnicodeString& S) {
  return ThreadSystemConverter().UnicodeToAnsi(S);
}

UnicodeString Utf8BufToUnicode(const void* Buf, int Len) {
  if (Len < 1 || !Buf) return UnicodeString();
  return Utf8BufToUnicodeStr(Buf, Len);
}

std::string UnicodeToUtf8(const UnicodeString& S) {
  return S.empty() ? std::string() : UnicodeStrToUtf8(S);
}

// ---- TAnsiUnicodeConverter ----

TAnsiUnicodeConverter::TAnsiUnicodeConverter() = default;

// The iconv handles are not copied; the copy opens its own on first use, so no two converters
// share one.
TAnsiUnicodeConverter::TAnsiUnicodeConverter(const TAnsiUnicodeConverter& Other)
    : e_CharsetsCodeList(Other.e_CharsetsCodeList),
      f_CodePage(Other.f_CodePage),
      f_Bin(Other.f_Bin),
      f_CharsetNameA(Other.f_CharsetNameA),
      f_CharsetNameU(Other.f_CharsetNameU) {}

TAnsiUnicodeConverter& TAnsiUnicodeConverter::operator=(const TAnsiUnicodeConverter& Other) {
  if (this != &Other) {
    e_CharsetsCodeList = Other.e_CharsetsCodeList;
    f_CodePage = Other.f_CodePage;
    f_Bin = Other.f_Bin;
    f_CharsetNameA = Other.f_CharsetNameA;
    f_CharsetNameU = Other.f_CharsetNameU;
  }
  return *this;
}

TAnsiUnicodeConverter::~TAnsiUnicodeConverter() = default;

namespace {
[[noreturn]] void RaiseInvalidName(const UnicodeString& name) {
  throw EAnsiUnicodeConverterInvalidCharsetName("Invalid or unknown charset name: " + UnicodeStrToUtf8(name));
}
[[noreturn]] void RaiseEmptyList() {
  throw EAnsiUnicodeConverterEmptyCharsetList("Empty charset list");
}
}  // namespace

void TAnsiUnicodeConverter::SetCharsetsCodeList(const TCharsetList* List) {
  if (!List || List->Count() == 0) RaiseEmptyList();
  // The current name is looked up again in the new list; when it is missing this throws and the
  // old list stays.
  if (!f_Bin && !f_CharsetNameU.empty()) {
    const int i = List->IndexOf(f_CharsetNameU);
    if (i < 0) RaiseInvalidName(f_CharsetNameU);
    f_CodePage = (*List)[i].CodePage;
  }
  // Keeps the pointer, not a copy, so the list must outlive its use here.
  e_CharsetsCodeList = List;
}

void TAnsiUnicodeConverter::SetCharsetName(const UnicodeString& Value) {
  // Everything is cleared first, so after a throw the converter has no charset and converts
  // through the system ANSI page.
  f_CharsetNameA.clear();
  f_CharsetNameU.clear();
  f_CodePage = NoCodePage;
  f_Bin = false;
  const UnicodeString name = AsciiUpperCaseUnicode(TrimWhiteSpace(Value));
  // "BIN", in any case and with spaces trimmed, needs no charset list.
  if (name == u"BIN") {
    f_Bin = true;
    f_CharsetNameU = name;
    f_CharsetNameA = "BIN";
    return;
  }
  if (name.empty()) RaiseInvalidName(Value);
  if (!e_CharsetsCodeList || e_CharsetsCodeList->Count() == 0) RaiseEmptyList();
  const int i = e_CharsetsCodeList->IndexOf(name);
  if (i < 0) RaiseInvalidName(Value);
  f_CodePage = (*e_CharsetsCodeList)[i].CodePage;
  f_CharsetNameU = name;
  f_CharsetNameA = NarrowUnicodeToAnsi(name);
}

void TAnsiUnicodeConverter::SetCharsetName(const AnsiString& Value) {
  SetCharsetName(WidenAnsiToUnicode(Value));
}

TIconvPair& TAnsiUnicodeConverter::Handles() {
  const uint32_t codePage = f_CodePage != NoCodePage ? f_CodePage : SystemAnsiCodePage();
  // The handles are reopened whenever the wanted page changes, for example after SetCharsetName or
  // a change of the system pages.
  if (!f_Iconv || f_Iconv->CodePage() != codePage) f_Iconv = std::make_unique<TIconvPair>(codePage);
  return *f_Iconv;
}

UnicodeString TAnsiUnicodeConverter::AnsiToUnicode(const AnsiString& aAnsiString) {
  return AnsiBufToUnicode(aAnsiString.data(), static_cast<int>(std::min<size_t>(aAnsiString.size(), INT32_MAX)));
}

UnicodeString TAnsiUnicodeConverter::AnsiBufToUnicode(const void* aBuf, int aLen) {
  if (!aBuf || aLen < 1) return UnicodeString();
  // BIN widens each byte to one unit and back, without iconv.
  if (f_Bin) return WidenBufferToUnicode(aBuf, aLen);
  return Handles().ToUnicode(static_cast<const char*>(aBuf), static_cast<size_t>(aLen));
}

AnsiString TAnsiUnicodeConverter::UnicodeToAnsi(const UnicodeString& aUnicodeString) {
  if (aUnicodeString.empty()) return AnsiString();
  if (f_Bin) return NarrowUnicodeToAnsi(aUnicodeString);
  return Handles().FromUnicode(aUnicodeString.data(), aUnicodeString.size());
}

AnsiString TAnsiUnicodeConverter::UnicodeToAnsiShown(const UnicodeString& aUnicodeString) {
  if (aUnicodeString.empty()) return AnsiString();
  if (!f_Bin) return Handles().FromUnicode(aUnicodeString.data(), aUnicodeString.size(), true);
  UnicodeString held;
  held.reserve(aUnicodeString.size());
  for (size_t i = 0; i < aUnicodeString.size();) {
    size_t units = 1;
    const char32_t c = CodePointAt(aUnicodeString, i, units);
    if (c <= 0xFF)
      held += static_cast<char16_t>(c);
    else
      held += CodePointEscape(c);
    i += units;
  }
  return NarrowUnicodeToAnsi(held);
}

void TAnsiUnicodeConverter::Close() {
  // Drops both handles; the next conversion reopens them.
  f_Iconv.reset();
}

void TAnsiUnicodeConverter::ValidateCharsetName(const UnicodeString& Name, const TCharsetList* List) {
  // A temporary converter checks the name, so this throws the same errors as the setters and
  // changes nothing. An empty list throws even for "BIN".
  TAnsiUnicodeConverter converter;
  converter.SetCharsetsCodeList(List);
  converter.SetCharsetName(Name);
}

}  // namespace qev
