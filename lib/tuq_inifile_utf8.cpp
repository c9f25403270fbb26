/*
 * Keeps an ini file as an in-memory list of sections, each a list of keys with owned string
 * values, and writes it back whole. A constructor loads the file: LoadFrom notes the byte-order
 * mark and line end, then ParseLine turns each line into a section or into a key of the current
 * section. The Write methods check names and values against what ParseLine can read back, change
 * the lists and set f_Modified. The Read methods go through FindValue and then trim or convert the
 * text. Save or TakeContent renders the lists with WriteContent and clears f_Modified; the
 * destructor calls Save for an object bound to a name.
 */
#include "lib/tuq_inifile_utf8.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <string>

#include "lib/tuq_bytenames.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_filereplace.h"
#include "lib/tuq_strutils.h"

namespace qev {

namespace {

const char kBom[] = "\xEF\xBB\xBF";
const size_t kLoadBufSize = 32768;

// Maps an upper-case code unit to its lower-case partner so that UnicodeCompareText matches names
// without regard to case. Each range is handled by offset or by parity. 'A' (0x41) maps to 0x61.
// In the blocks where pairs alternate, an even 0x100 maps to 0x101. 0x178 is a special case and
// maps to 0xFF. Any unit outside the listed ranges is returned unchanged.
char16_t FoldCase(char16_t c) {
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 32);
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x178) return 0xFF;
    if ((c <= 0x137 || (c >= 0x14A && c <= 0x177)) && (c % 2 == 0)) return static_cast<char16_t>(c + 1);
    if (((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) && (c % 2 == 1)) {
      return static_cast<char16_t>(c + 1);
    }
    return c;
  }
  if (c >= 0x386 && c <= 0x3AB) {
    if (c >= 0x391 && c != 0x3A2) return static_cast<char16_t>(c + 32);
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return static_cast<char16_t>(c + 37);
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return static_cast<char16_t>(c + 63);
    return c;
  }
  if (c >= 0x400 && c <= 0x4FF) {
    if (c <= 0x40F) return static_cast<char16_t>(c + 80);
    if (c <= 0x42F) return static_cast<char16_t>(c + 32);
    if (((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x4FF)) && c % 2 == 0) {
      return static_cast<char16_t>(c + 1);
    }
    return c;
  }
  if (c >= 0x531 && c <= 0x556) return static_cast<char16_t>(c + 48);
  if (c >= 0xFF21 && c <= 0xFF3A) return static_cast<char16_t>(c + 32);
  return c;
}

// The file's text is UTF-8, but what it holds are bytes: a byte that is
// not UTF-8 (a file name in another encoding) is carried as its escape unit
// and written back as that very byte, so a name read from the file reaches
// the system as written there, and a rewrite keeps every other line as it was.
std::string Utf8(const UnicodeString& s) { return UnicodeEscapedToBytes(s); }

// Turns raw line bytes into the escaped form that Utf8 turns back into the very same bytes.
UnicodeString FromUtf8(const char* p, size_t n) { return BytesToUnicodeEscaped(std::string_view(p, n)); }

// The loader's own rule: DEL passes, as it does on reading, so whatever was
// loaded can be saved again.
bool HasBadControl(const UnicodeString& s) {
  for (char16_t c : s) {
    if (c < 0x20 && c != u'\t') return true;
  }
  return false;
}

// Uses the same test the parser applies when it trims names (any byte up to 32), so a name that
// passes here keeps its exact form after a save and a reload.
bool IsByteBlank(char16_t c) { return c <= 32; }

[[noreturn]] void RaiseBadName(const char* aWhat, const UnicodeString& aName) {
  // The message carries the refused name turned back into bytes, so it reads as the name would
  // appear in the file.
  throw EIniFileUTF8Exception(std::string("Invalid ") + aWhat + " for the ini file: \"" + Utf8(aName) + "\"");
}

// A ']' would end the header early on reload, and outer blanks would be trimmed away by the
// parser. An empty name is refused because ParseLine raises EIniFileUTF8ExceptionWrongFormat for
// "[]".
void ValidateSectionName(const UnicodeString& s) {
  if (s.empty() || HasBadControl(s) || s.find(u']') != UnicodeString::npos || IsByteBlank(s.front()) ||
      IsByteBlank(s.back())) {
    RaiseBadName("section name", s);
  }
}

// An '=' would split the key on reload. A leading ';' or '#' would make the line a comment, and a
// leading '[' would make it a section header. An empty key is refused because ParseLine skips a
// line that starts with '='.
void ValidateKeyName(const UnicodeString& s) {
  if (s.empty() || HasBadControl(s) || s.find(u'=') != UnicodeString::npos || IsByteBlank(s.front()) ||
      IsByteBlank(s.back()) || s.front() == u';' || s.front() == u'#' || s.front() == u'[') {
    RaiseBadName("key name", s);
  }
}

// Values may keep outer blanks: ParseLine stores everything after the first '=' untouched.
void ValidateValue(const UnicodeString& s) {
  if (HasBadControl(s)) RaiseBadName("value", s);
}

// Any integer counts as a number first: "7" or "-3" gives 1 and "0" gives 0. Only text that is not
// an integer goes to TryStrToBool. The return is false, leaving aResult untouched, when neither
// parse succeeds.
bool TryParseLogicalInt(const UnicodeString& aValue, int32_t& aResult) {
  const UnicodeString v = TrimWhiteSpace(aValue);
  int32_t n = 0;
  if (TryStrToInt32W(v, n)) {
    aResult = n != 0 ? 1 : 0;
    return true;
  }
  bool b = false;
  if (TryStrToBool(v, b)) {
    aResult = b ? 1 : 0;
    return true;
  }
  return false;
}

// Writes the float widened to double with 15 significant digits, so 0.1f becomes
// "0.100000001490116". An exponent is rewritten with a capital E, no '+' and no leading zeros:
// "1e+20" becomes "1E20" and "1.5e-07" becomes "1.5E-7". The '.' is then replaced by aSep encoded
// as UTF-8.
std::string FloatText(float aValue, char16_t aSep) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(aValue), std::chars_format::general, 15);
  std::string s(buf, r.ptr);
  const size_t e = s.find('e');
  if (e != std::string::npos) {
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool neg = false;
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
      neg = exp[0] == '-';
      exp.erase(0, 1);
    }
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    s = mant + "E" + (neg ? "-" : "") + exp;
  }
  if (aSep != u'.') {
    const size_t dot = s.find('.');
    if (dot != std::string::npos) {
      const std::string sep = Utf8(UnicodeString(1, aSep));
      s.replace(dot, 1, sep);
    }
  }
  return s;
}

// Mirrors FloatText. aSep is turned into '.', and a literal '.' is refused when it is not the
// separator. With aSep ',', "3,5" parses to 3.5 but "3.5" fails. Non-ASCII units and any letter
// other than e/E are refused, which keeps words such as "inf" and "nan" out.
bool TryParseFloat(const UnicodeString& aText, char16_t aSep, float& aValue) {
  std::string s;
  for (char16_t c : aText) {
    if (c == aSep) {
      s += '.';
    } else if (c == u'.' || c > 0x7F) {
      return false;
    } else {
      s += static_cast<char>(c);
    }
  }
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return false;
  }
  size_t start = 0;
  // from_chars takes no leading '+', so one '+' is skipped. A second one, as in "++1", is refused
  // rather than passed on.
  if (s[0] == '+') start = 1;
  if (start < s.size() && s[start] == '+') return false;
  float v = 0;
  const auto r = std::from_chars(s.data() + start, s.data() + s.size(), v, std::chars_format::general);
  // The whole text must be consumed: "1.5x" never gets here, and "1.5.2" stops early and fails.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  aValue = v;
  return true;
}

}  // namespace

// Compares folded code units one by one. When one string is a prefix of the other, the shorter one
// sorts first: "abc" against "ABCD" gives -1, and "Key" against "KEY" gives 0.
int UnicodeCompareText(const UnicodeString& A, const UnicodeString& B) {
  const size_t n = std::min(A.size(), B.size());
  for (size_t i = 0; i < n; ++i) {
    const char16_t a = FoldCase(A[i]), b = FoldCase(B[i]);
    if (a != b) return a < b ? -1 : 1;
  }
  return A.size() == B.size() ? 0 : (A.size() < B.size() ? -1 : 1);
}

UnicodeString BoolToTrueFalseText(bool Value) { return Value ? u"TRUE" : u"FALSE"; }

// ---------------------------------------------------------------------------

TIniFileUTF8::TIniFileUTF8(const UnicodeString& aIniFileName, bool aCheckFileExists)
    : f_IniFileName(aIniFileName), f_CheckFileExists(aCheckFileExists) {
  // Reserves the line buffer that LoadFrom reuses for every line.
  FastStrReserve(f_Fast, 271);
  Load();
}

// Reads through a descriptor opened from aFile instead of by name. A missing file leaves an empty
// ini with Exists() false. f_SavedByCaller makes Save raise when the object is modified and keeps
// the destructor from saving.
TIniFileUTF8::TIniFileUTF8(const TFileReplaceTarget& aFile) : f_IniFileName(aFile.Path()), f_SavedByCaller(true) {
  FastStrReserve(f_Fast, 271);
  if (!aFile.Exists()) return;
  TTextFile file;
  CheckFileOpenError(OpenTextFileOnFd(file, aFile.OpenForReading(), f_IniFileName, kLoadBufSize), f_IniFileName);
  LoadFrom(file);
}

TIniFileUTF8::TIniFileUTF8() : f_SavedByCaller(true) { FastStrReserve(f_Fast, 271); }

TIniFileUTF8::~TIniFileUTF8() {
  if (f_SavedByCaller) return;
  // Clearing the observer first means Save reports to no one while the object is being destroyed.
  f_Eventer = nullptr;  // an observer may throw; a destructor must not
  try {
    Save();
  } catch (...) {
    // The file keeps its previous content; Save() reports the failure.
  }
}

UnicodeString TIniFileUTF8::NewTwinName() const {
  return ExtractFilePath(f_IniFileName) + u"." + ExtractFileName(f_IniFileName) + u".$new";
}

UnicodeString TIniFileUTF8::OldTwinName() const {
  return ExtractFilePath(f_IniFileName) + u"." + ExtractFileName(f_IniFileName) + u".$old";
}

void TIniFileUTF8::Load() {
  // What a save of an earlier build may have left set aside.
  if (!f_IniFileName.empty()) RecoverSetAsideFile(f_IniFileName, f_Eventer);
  TTextFile file;
  // rc is the error number of the open, so ENOENT can be told apart from every other failure.
  const int rc = OpenTextFileRawCP(file, f_IniFileName, kLoadBufSize, f_Eventer);
  // Only a file that is not there reads as empty: one the system refuses
  // to open is an error, or a save would put an empty file in its place.
  if (rc == ENOENT && !f_CheckFileExists) return;
  // Reached only when the open succeeded, or when rc is ENOENT and aCheckFileExists was given.
  CheckFileOpenError(rc, f_IniFileName);
  LoadFrom(file);
}

void TIniFileUTF8::LoadFrom(TTextFile& file) {
  // Set before parsing, so a file that opened but then fails to parse still counts as existing.
  f_Exists = true;
  // The file's form, from its first line as it lies in the buffer.
  if (file.PendingCount() > 0 || (file.Fill() == 0 && file.PendingCount() > 0)) {
    const char* p = file.Pending();
    const size_t n = file.PendingCount();
    // f_WriteCrLf keeps its default when the buffer holds no LF.
    f_WriteBom = n >= 3 && std::memcmp(p, kBom, 3) == 0;
    if (const void* lf = std::memchr(p, '\n', n))
      f_WriteCrLf = lf != p && static_cast<const char*>(lf)[-1] == '\r';
  }
  TKeyList* current = nullptr;
  int32_t lineNo = 0;
  while (!file.Eof()) {
    FastStrReadLnChecked(file, f_Fast);
    ++lineNo;
    const char* p = f_Fast.c_str();
    int32_t n = f_Fast.fs_Len;
    if (lineNo == 1 && n >= 3 && std::memcmp(p, kBom, 3) == 0) {
      p += 3;
      n -= 3;
    }
    // current carries over from line to line: it is the section that key lines are added to.
    ParseLine(p, n, lineNo, current);
  }
  CloseTextFileEvented(file, f_Eventer);
}

void TIniFileUTF8::ParseLine(const char* p, int32_t n, int32_t aLineNo, TKeyList*& aCurrent) {
  for (int32_t i = 0; i < n; ++i) {
    const unsigned char b = static_cast<unsigned char>(p[i]);
    // Control bytes other than TAB reject the whole file, with the line number counted from 1.
    if (b < 32 && b != 9) throw EIniFileUTF8ExceptionInvalidCharacters("Invalid characters on text line " + std::to_string(aLineNo));
  }
  int32_t s = 0;
  while (s < n && static_cast<unsigned char>(p[s]) <= 32) ++s;
  // A line that is blank, or whose first non-blank byte is ';' or '#', is skipped.
  if (s == n || p[s] == ';' || p[s] == '#') return;
  if (p[s] == '[') {
    const void* close = std::memchr(p + s + 1, ']', static_cast<size_t>(n - s - 1));
    // A '[' line with no ']' is ignored, not treated as an error. Anything after the ']' is
    // ignored too.
    if (!close) return;
    int32_t a = s + 1;
    int32_t e = static_cast<int32_t>(static_cast<const char*>(close) - p);
    while (a < e && static_cast<unsigned char>(p[a]) <= 32) ++a;
    while (e > a && static_cast<unsigned char>(p[e - 1]) <= 32) --e;
    // Control bytes are already refused above, so "<= 32" here trims only spaces and TABs. "[  ]"
    // trims down to nothing and raises.
    if (a == e) throw EIniFileUTF8ExceptionWrongFormat("Wrong format on text line " + std::to_string(aLineNo));
    const UnicodeString name = FromUtf8(p + a, static_cast<size_t>(e - a));
    const int32_t idx = f_Sections.IndexOf(name);
    // A section name that repeats merges with the earlier section, so its keys go into the same
    // list.
    if (idx >= 0) {
      aCurrent = f_Sections.Objects(idx);
    } else {
      auto keys = std::make_unique<TKeyList>();
      aCurrent = keys.get();
      f_Sections.AddObject(name, std::move(keys));
    }
    return;
  }
  // Key lines that come before the first section header are dropped.
  if (aCurrent == nullptr) return;
  const void* eq = std::memchr(p + s, '=', static_cast<size_t>(n - s));
  if (!eq) return;
  const int32_t eqPos = static_cast<int32_t>(static_cast<const char*>(eq) - p);
  // A line such as "=value" has an empty key and is skipped.
  if (eqPos == s) return;
  int32_t ke = eqPos;
  while (ke > s && (p[ke - 1] == ' ' || p[ke - 1] == '\t')) --ke;
  const UnicodeString key = FromUtf8(p + s, static_cast<size_t>(ke - s));
  // The value is everything after the first '=', untouched. "  color = red " gives key "color" and
  // value " red ", so readers do the trimming.
  auto value = std::make_unique<UnicodeString>(FromUtf8(p + eqPos + 1, static_cast<size_t>(n - eqPos - 1)));
  const int32_t idx = aCurrent->IndexOf(key);
  if (idx >= 0) {
    aCurrent->SetObject(idx, std::move(value));  // the last occurrence wins
  } else {
    aCurrent->AddObject(key, std::move(value));
  }
}

// Each section is separated from the one before it by one empty line. A section with no keys is
// written only when WriteEmptySections is set. With LF line ends, sections A(x=1) and B(y=2)
// render as "[A]\nx=1\n\n[B]\ny=2\n".
void TIniFileUTF8::WriteContent(std::string& aOut) const {
  aOut = f_WriteBom ? kBom : "";
  const char* const eol = f_WriteCrLf ? "\r\n" : "\n";
  bool first = true;
  std::string line;
  for (int32_t i = 0; i < f_Sections.Count(); ++i) {
    const TKeyList* keys = f_Sections.Objects(i);
    if (keys->Count() == 0 && !WriteEmptySections) continue;
    if (!first) aOut += eol;
    first = false;
    line.assign(1, '[');
    line += Utf8(f_Sections.Strings(i));
    line += "]";
    line += eol;
    aOut += line;
    for (int32_t k = 0; k < keys->Count(); ++k) {
      const UnicodeString* v = keys->Objects(k);
      line = Utf8(keys->Strings(k));
      line += '=';
      // A key whose value object is null is written as "key=", which reads back as an empty value.
      if (v) line += Utf8(*v);
      line += eol;
      aOut += line;
    }
  }
}

std::string TIniFileUTF8::TakeContent() {
  std::string content;
  WriteContent(content);
  // Clearing the flag here means neither Save nor the destructor writes the file afterwards.
  f_Modified = false;
  return content;
}

void TIniFileUTF8::Save() {
  // An object that is not modified never touches the disk, even when the file is missing.
  if (!f_Modified) return;
  if (f_SavedByCaller)
    throw EIniFileUTF8Exception("The ini \"" + FileNameShown(f_IniFileName) +
                                "\" is bound to no name: its content is put in place by its caller");
  // An empty name is reported as the create error ENOENT of the file layer.
  if (f_IniFileName.empty()) CheckFileCreateError(ENOENT, f_IniFileName);
  std::string content;
  WriteContent(content);
  // A link stays a link: the file it leads to is replaced, next to itself,
  // keeping its owner, ACL and mode. The ini files of the system (settings,
  // configuration, accounts) hold passwords.
  TFileReplaceTarget target(f_IniFileName, frm_Rewrite, f_Eventer, wcn_Secret);
  target.Replace(content);
  // These flags are set only after Replace returns, so a throw leaves the object modified and Save
  // can be called again.
  f_Exists = true;
  f_Modified = false;
}

// ---------------------------------------------------------------------------

std::vector<UnicodeString> TIniFileUTF8::SectionNames() const {
  std::vector<UnicodeString> res;
  // The names come back in list order: the file's order first, then sections in the order
  // WriteString added them.
  for (int32_t i = 0; i < f_Sections.Count(); ++i) res.push_back(f_Sections.Strings(i));
  return res;
}

std::vector<UnicodeString> TIniFileUTF8::KeyNames(const UnicodeString& aSectionName) const {
  std::vector<UnicodeString> res;
  const int32_t idx = f_Sections.IndexOf(aSectionName);
  if (idx < 0) return res;
  const TKeyList* keys = f_Sections.Objects(idx);
  for (int32_t i = 0; i < keys->Count(); ++i) res.push_back(keys->Strings(i));
  return res;
}

bool TIniFileUTF8::SectionExists(const UnicodeString& aSectionName) const {
  return f_Sections.IndexOf(aSectionName) >= 0;
}

bool TIniFileUTF8::DeleteSection(const UnicodeString& aSectionName) {
  const int32_t idx = f_Sections.IndexOf(aSectionName);
  if (idx < 0) return false;
  // Deleting the entry also frees the section's key list, since the list owns it.
  f_Sections.Delete(idx);
  f_Modified = true;
  return true;
}

// Returns false, and leaves the object unmodified, when either the section or the key is absent.
bool TIniFileUTF8::DeleteParameter(const UnicodeString& aSectionName, const UnicodeString& aParamName) {
  const int32_t idx = f_Sections.IndexOf(aSectionName);
  if (idx < 0) return false;
  TKeyList* keys = f_Sections.Objects(idx);
  const int32_t k = keys->IndexOf(aParamName);
  if (k < 0) return false;
  keys->Delete(k);
  f_Modified = true;
  return true;
}

void TIniFileUTF8::WriteString(const UnicodeString& aSectionName, const UnicodeString& aParamName,
                               const UnicodeString& aParamValue) {
  // All three checks run before any change, so a refused write leaves the lists and f_Modified as
  // they were.
  ValidateSectionName(aSectionName);
  ValidateKeyName(aParamName);
  ValidateValue(aParamValue);
  int32_t idx = f_Sections.IndexOf(aSectionName);
  // A new section is appended, and is written after the ones already loaded.
  if (idx < 0) idx = f_Sections.AddObject(aSectionName, std::make_unique<TKeyList>());
  TKeyList* keys = f_Sections.Objects(idx);
  const int32_t k = keys->IndexOf(aParamName);
  if (k >= 0) {
    // An existing key keeps its position and its original spelling; only the value object is
    // replaced.
    keys->SetObject(k, std::make_unique<UnicodeString>(aParamValue));
  } else {
    keys->AddObject(aParamName, std::make_unique<UnicodeString>(aParamValue));
  }
  f_Modified = true;
}

void TIniFileUTF8::WriteInteger(const UnicodeString& aSectionName, const UnicodeString& aParamName, int32_t aValue) {
  // Goes through the 64-bit writer, so both produce the same decimal text.
  WriteInt64(aSectionName, aParamName, aValue);
}

void TIniFileUTF8::WriteInt64(const UnicodeString& aSectionName, const UnicodeString& aParamName, int64_t aValue) {
  const std::string s = std::to_string(aValue);
  // to_string yields ASCII only, so each byte is widened to a single code unit.
  WriteString(aSectionName, aParamName, UnicodeString(s.begin(), s.end()));
}

void TIniFileUTF8::WriteLogicalYN(const UnicodeString& aSectionName, const UnicodeString& aParamName, bool aValue) {
  WriteString(aSectionName, aParamName, aValue ? u"yes" : u"no");
}

void TIniFileUTF8::WriteBool(const UnicodeString& aSectionName, const UnicodeString& aParamName, bool aValue) {
  WriteString(aSectionName, aParamName, BoolToTrueFalseText(aValue));
}

void TIniFileUTF8::WriteSingle(const UnicodeString& aSectionName, const UnicodeString& aParamName, float aValue,
                               char16_t aDecimalSeparator) {
  const std::string text = FloatText(aValue, aDecimalSeparator);
  // FromUtf8 turns a separator encoded as several bytes back into a single unit.
  WriteString(aSectionName, aParamName, FromUtf8(text.data(), text.size()));
}

const UnicodeString* TIniFileUTF8::FindValue(const UnicodeString& aSectionName,
                                             const UnicodeString& aParamName) const {
  // OnRead is called before the lookup, so keys that are missing are reported too.
  if (OnRead) OnRead(aSectionName, aParamName);
  const int32_t idx = f_Sections.IndexOf(aSectionName);
  if (idx < 0) return nullptr;
  const TKeyList* keys = f_Sections.Objects(idx);
  const int32_t k = keys->IndexOf(aParamName);
  if (k < 0) return nullptr;
  // A key whose value object is null reads as a shared empty string, not as missing, so readers
  // return their "empty" default instead of the "missing" one.
  static const UnicodeString kEmpty;
  const UnicodeString* v = keys->Objects(k);
  return v ? v : &kEmpty;
}

UnicodeString TIniFileUTF8::ReadStringOriginal(const UnicodeString& aSectionName, const UnicodeString& aParamName,
                                               const UnicodeString& aDefaultValue) const {
  const UnicodeString* v = FindValue(aSectionName, aParamName);
  // Returns the value exactly as stored, with no trimming. An empty value is returned as empty,
  // not replaced by the default.
  return v ? *v : aDefaultValue;
}

UnicodeString TIniFileUTF8::ReadString(const UnicodeString& aSectionName, const UnicodeString& aParamName,
                                       const UnicodeString& aDefaultValue) const {
  const UnicodeString* v = FindValue(aSectionName, aParamName);
  if (!v) return aDefaultValue;
  UnicodeString t = TrimWhiteSpace(*v);
  // A value that is only white space counts as empty and gives the default.
  return t.empty() ? aDefaultValue : t;
}

UnicodeString TIniFileUTF8::ReadNameString(const UnicodeString& aSectionName, const UnicodeString& aParamName,
                                           const UnicodeString& aDefaultValue) const {
  const UnicodeString* v = FindValue(aSectionName, aParamName);
  if (!v) return aDefaultValue;
  const auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
  size_t b = 0, e = v->size();
  while (b < e && blank((*v)[b])) ++b;
  while (e > b && blank((*v)[e - 1])) --e;
  return b == e ? aDefaultValue : v->substr(b, e - b);
}

UnicodeString TIniFileUTF8::ReadStringTrimLeft(const UnicodeString& aSectionName, const UnicodeString& aParamName,
                                               const UnicodeString& aDefaultValue) const {
  const UnicodeString* v = FindValue(aSectionName, aParamName);
  if (!v) return aDefaultValue;
  size_t i = 0;
  while (i < v->size() && (*v)[i] < 33) ++i;
  return v->substr(i);
}

UnicodeString TIniFileUTF8::ReadStringDef2(const UnicodeString& aSectionName, const UnicodeString& aParamName,
                                           const UnicodeString& aDefaultNotExist,
                                           const UnicodeString& aDefaultEmpty) const {
  const UnicodeString* v = FindValue(aSectionName, aParamName);
  if (!v) return aDefaultNotExist;
  UnicodeString t = TrimWhiteSpace(*v);
  return t.empty() ? aDefaultEmpty : t;
}

int32_t TIniFileUTF8::ReadInteger(const UnicodeString& aSectionName, const UnicodeString& aParamName,
                                  int32_t aDefaultValue) const {
  const UnicodeString* v = FindValue(aSectionName, aParamName);
  int32_t n = 0;
  // A missing key, an empty value and text that is not an integer all give aDefaultValue.
  return (v && TryStrToInt32W(TrimWhiteSpace(*v), n)) ? n : aDefaultValue;
}

int32_t TIniFileUTF8::ReadIntegerDef3(const UnicodeString& aSectionName, const UnicodeString& aParamName,
                                      int32_t aDefaultIfNotExist, int32_t aDefaultIfEmpty,
                                      int32_t aDefaultIfInvalid) const {
  const UnicodeString* v = FindValue(aSectionName, aParamName);
  if (!v) return aDefaultIfNotExist;
  const UnicodeString t = TrimWhiteSpace(*v);
  if (t.empty()) return aDefaultIfEmpty;
  int32_t n = 0;
  // Here the three cases are kept apart: "" gives aDefaultIfEmpty and "abc" gives
  // aDefaultIfInvalid.
  return TryStrToInt32W(t, n) ? n : aDefaultIfInvalid;
}

int64_t TIniFileUTF8::ReadInt64(const UnicodeString& aSectionName, const UnicodeString& aParamName,
                                int64_t aDefaultValue) const {
  const UnicodeString* v = FindValue(aSectionName, aParamName);
  int64_t n = 0;
  return (v && TryStrToInt64W(TrimWhiteSpace(*v), n)) ? n : aDefaultValue;
}

bool TIniFileUTF8::ReadLogical(const UnicodeString& aSectionName, const UnicodeString& aParamName,
                               bool aDefaultValue) const {
  const UnicodeString* v = FindValue(aSectionName, aParamName);
  bool b = aDefaultValue;
  // b starts at the default, so the default is returned whether the key is missing or the parse
  // fails.
  return (v && TryStrToBool(TrimWhiteSpace(*v), b)) ? b : aDefaultValue;
}

int32_t TIniFileUTF8::ReadLogicalInt(const UnicodeString& aSectionName, const UnicodeString& aParamName,
                                     int32_t aDefaultValue) const {
  const UnicodeString* v = FindValue(aSectionName, aParamName);
  int32_t r = 0;
  return (v && TryParseLogicalInt(*v, r)) ? r : aDefaultValue;
}

int32_t TIniFileUTF8::ReadLogicalInt2(const UnicodeString& aSectionName, const UnicodeString& aParamName,
                                      int32_t aDefaultValueNotExist, int32_t aDefaultEmptyOrInvalid) const {
  const UnicodeString* v = FindValue(aSectionName, aParamName);
  if (!v) return aDefaultValueNotExist;
  int32_t r = 0;
  // An empty value fails both parses and gives aDefaultEmptyOrInvalid.
  return TryParseLogicalInt(*v, r) ? r : aDefaultEmptyOrInvalid;
}

bool TIniFileUTF8::ReadBool(const UnicodeString& aSectionName, const UnicodeString& aParamName,
                            bool aDefaultValue) const {
  const UnicodeString* v = FindValue(aSectionName, aParamName);
  if (!v) return aDefaultValue;
  const UnicodeString t = TrimWhiteSpace(*v);
  // Only ASCII letters are upper-cased, so "True" and "tRuE" both match.
  const UnicodeString up = AsciiUpperCaseUnicode(t);
  if (up == u"TRUE") return true;
  if (up == u"FALSE") return false;
  int64_t n = 0;
  // Tried in this order: TRUE/FALSE, then an integer ("2" gives true), then a float with '.'
  // ("0.0" gives false). Any other text, such as "yes", gives the default.
  if (TryStrToInt64W(t, n)) return n != 0;
  float f = 0;
  if (TryParseFloat(t, u'.', f)) return f != 0;
  return aDefaultValue;
}

float TIniFileUTF8::ReadSingle(const UnicodeString& aSectionName, const UnicodeString& aParamName, float aDefaultValue,
                               char16_t aDecimalSeparator) const {
  const UnicodeString* v = FindValue(aSectionName, aParamName);
  float f = 0;
  // The value is trimmed first, so " 1,5 " with separator ',' reads as 1.5.
  return (v && TryParseFloat(TrimWhiteSpace(*v), aDecimalSeparator, f)) ? f : aDefaultValue;
}

}  // namespace qev
