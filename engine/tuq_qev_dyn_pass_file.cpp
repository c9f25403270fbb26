#include "engine/tuq_qev_dyn_pass_file.h"

#include <cstring>

#include "lib/tuq_convert.h"
#include "lib/tuq_fileutils.h"
#include "lib/tuq_strutils.h"
#include "engine/tuq_qev_cli_setup.h"
#include "engine/tuq_qev_state_file.h"

namespace qev {

namespace {

void Trim33(const char*& p, size_t& n) {
  while (n > 0 && static_cast<unsigned char>(*p) < 33) {
    ++p;
    --n;
  }
  while (n > 0 && static_cast<unsigned char>(p[n - 1]) < 33) --n;
}

bool SameText(const UnicodeString& a, const UnicodeString& b) {
  return AsciiLowerCaseUnicode(a) == AsciiLowerCaseUnicode(b);
}

RawByteString NowStamp() { return FormatDateTimeCompactA(NowLocalDateTime()); }

void CheckValue(const UnicodeString& v) {
  if (HasFieldBreakingChars(v)) throw EDynPassFileError("Invalid character in dynamic password entry");
}

// One line of the file (without its end) as the reader takes it: false for
// a line it skips. rRewrite: the line is not as the writer makes it (a
// control byte dropped it, or its stamp had to be made up).
bool ParseDynPassLine(const char* p, size_t n, TDynPassArrayRecord& r, bool& rRewrite) {
  Trim33(p, n);
  if (n == 0 || *p == '#' || *p == ';') return false;
  const char* f[4] = {};
  size_t len[4] = {};
  int count = 0;
  const char* s = p;
  const char* const end = p + n;
  while (count < 4) {
    const char* e = (count == 3) ? end : s;
    if (count < 3)
      while (e < end && *e != '|') ++e;
    f[count] = s;
    len[count] = static_cast<size_t>(e - s);
    Trim33(f[count], len[count]);
    ++count;
    if (e >= end) break;
    s = e + 1;
  }
  if (count < 3 || len[0] == 0 || len[2] == 0) return false;
  // A control byte inside a field cannot come from the writer; such a line
  // is dropped, or writing the entries back would be refused.
  for (int i = 0; i < count; ++i)
    for (size_t j = 0; j < len[i]; ++j)
      if (static_cast<unsigned char>(f[i][j]) < 32) {
        rRewrite = true;
        return false;
      }
  r.EMail = Utf8BufToUnicodeStr(f[0], static_cast<int32_t>(len[0]));
  r.Server = Utf8BufToUnicodeStr(f[1], static_cast<int32_t>(len[1]));
  r.DynPass = Utf8BufToUnicodeStr(f[2], static_cast<int32_t>(len[2]));
  // The last field runs to the line end; a further '|' in it is no stamp
  // (it would make the entries unwritable).
  if (count == 4 && len[3] == 14 && std::memchr(f[3], '|', len[3]) == nullptr) {
    r.Timing.assign(f[3], len[3]);
  } else {
    r.Timing = NowStamp();
    rRewrite = true;
  }
  return true;
}

RawByteString FormatDynPassLine(const TDynPassArrayRecord& e) {
  return UnicodeStrToUtf8(e.EMail) + '|' + UnicodeStrToUtf8(e.Server) + '|' + UnicodeStrToUtf8(e.DynPass) + '|' +
         e.Timing + "\r\n";
}

bool Blank(char16_t c) {
  return c < 33;
}

bool BlankAtAnEnd(const UnicodeString& v) {
  return !v.empty() && (Blank(v.front()) || Blank(v.back()));
}

// An entry is written only when it reads back as written: the file has no
// escapes, so a value that the reader would take as a comment, trim or drop
// is refused with the reason, before the file is touched.
void CheckEntry(const TDynPassArrayRecord& e) {
  CheckValue(e.EMail);
  CheckValue(e.Server);
  CheckValue(e.DynPass);
  for (const char c : e.Timing)
    if (static_cast<unsigned char>(c) < 32 || c == '|') throw EDynPassFileError("Invalid dynamic password time stamp");
  const RawByteString line = FormatDynPassLine(e);
  TDynPassArrayRecord back;
  bool rewrite = false;
  if (ParseDynPassLine(line.data(), line.size() - 2, back, rewrite) && !rewrite && back.EMail == e.EMail &&
      back.Server == e.Server && back.DynPass == e.DynPass && back.Timing == e.Timing)
    return;
  const char* why = "it does not read back as written";
  if (e.EMail.empty())
    why = "the e-mail address is empty";
  else if (e.EMail[0] == u'#' || e.EMail[0] == u';')
    why = "the e-mail address begins with '#' or ';', which would make the line a comment";
  else if (BlankAtAnEnd(e.EMail))
    why = "the e-mail address begins or ends with a blank";
  else if (BlankAtAnEnd(e.Server))
    why = "the server begins or ends with a blank";
  else if (e.DynPass.empty())
    why = "the password is empty";
  else if (BlankAtAnEnd(e.DynPass))
    why = "the password begins or ends with a blank";
  throw EDynPassFileError(std::string("Dynamic password entry not stored: ") + why);
}

}  // namespace

UnicodeString FormatDynPassKey(const UnicodeString& EMail, const UnicodeString& Server) {
  return u"[" + EMail + u"/" + Server + u"]";
}

void GetDynPassFileName(const TQEVSystemParameters& System, UnicodeString& Name) {
  const UnicodeString n = System.sys_DynamicPasswordFileName.empty() ? UnicodeString(u"dynpass1.dat")
                                                                     : System.sys_DynamicPasswordFileName;
  Name = ExpandFileName(ResolveWriteDirFile(System, n));
}

bool ReadDynPassFile(const UnicodeString& FileName, TDynPassArray& Entries) {
  Entries.clear();
  bool rewrite = false;
  RawByteString content;
  if (!ReadStateFileBytes(FileName, content)) return false;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t eol = content.find('\n', pos);
    if (eol == RawByteString::npos) eol = content.size();
    TDynPassArrayRecord r;
    if (ParseDynPassLine(content.data() + pos, eol - pos, r, rewrite)) Entries.push_back(std::move(r));
    pos = eol + 1;
  }
  return rewrite;
}

RawByteString FormatDynPassFile(const TDynPassArray& Entries) {
  RawByteString r;
  for (const auto& e : Entries) r += FormatDynPassLine(e);
  return r;
}

void WriteDynPassFile(const UnicodeString& FileName, const TDynPassArray& Entries) {
  for (const auto& e : Entries) CheckEntry(e);
  ReplaceStateFile(FileName, FormatDynPassFile(Entries), wcn_Secret);
}

void SaveDynPass(const TQEVSystemParameters& System, const UnicodeString& EMail, const UnicodeString& Server,
                 const UnicodeString& Password) {
  CheckEntry(TDynPassArrayRecord{EMail, Server, Password, NowStamp()});
  UnicodeString name;
  GetDynPassFileName(System, name);
  TDynPassArray entries;
  ReadDynPassFile(name, entries);
  bool found = false;
  for (auto& e : entries)
    if (SameText(e.EMail, EMail) && SameText(e.Server, Server)) {
      e.DynPass = Password;
      e.Timing = NowStamp();
      found = true;
      break;
    }
  if (!found) entries.push_back(TDynPassArrayRecord{EMail, Server, Password, NowStamp()});
  WriteDynPassFile(name, entries);
}

void FindDynPass(const TQEVSystemParameters& System, const UnicodeString& EMail, const UnicodeString& Server,
                 UnicodeString& Password, UnicodeString& LatestPassword) {
  Password.clear();
  LatestPassword.clear();
  UnicodeString name;
  GetDynPassFileName(System, name);
  TDynPassArray entries;
  if (ReadDynPassFile(name, entries)) WriteDynPassFile(name, entries);
  const TDynPassArrayRecord* latest = nullptr;
  bool havePassword = false;
  for (const auto& e : entries) {
    if (!SameText(e.EMail, EMail)) continue;
    if (!havePassword && SameText(e.Server, Server)) {
      Password = e.DynPass;
      havePassword = true;
    }
    if (!latest || e.Timing > latest->Timing) latest = &e;
  }
  if (latest) LatestPassword = latest->DynPass;
}

}  // namespace qev
