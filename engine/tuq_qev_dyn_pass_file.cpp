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
    const char* p = content.data() + pos;
    size_t n = eol - pos;
    pos = eol + 1;
    Trim33(p, n);
    if (n == 0 || *p == '#' || *p == ';') continue;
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
    if (count < 3 || len[0] == 0 || len[2] == 0) continue;
    // A control byte inside a field cannot come from the writer; such a line
    // is dropped, or writing the entries back would be refused.
    bool control = false;
    for (int i = 0; i < count; ++i)
      for (size_t j = 0; j < len[i]; ++j) control = control || static_cast<unsigned char>(f[i][j]) < 32;
    if (control) {
      rewrite = true;
      continue;
    }
    TDynPassArrayRecord r;
    r.EMail = Utf8BufToUnicodeStr(f[0], static_cast<int32_t>(len[0]));
    r.Server = Utf8BufToUnicodeStr(f[1], static_cast<int32_t>(len[1]));
    r.DynPass = Utf8BufToUnicodeStr(f[2], static_cast<int32_t>(len[2]));
    // The last field runs to the line end; a further '|' in it is no stamp
    // (it would make the entries unwritable).
    if (count == 4 && len[3] == 14 && std::memchr(f[3], '|', len[3]) == nullptr) {
      r.Timing.assign(f[3], len[3]);
    } else {
      r.Timing = NowStamp();
      rewrite = true;
    }
    Entries.push_back(std::move(r));
  }
  return rewrite;
}

RawByteString FormatDynPassFile(const TDynPassArray& Entries) {
  RawByteString r;
  for (const auto& e : Entries) {
    r += UnicodeStrToUtf8(e.EMail);
    r += '|';
    r += UnicodeStrToUtf8(e.Server);
    r += '|';
    r += UnicodeStrToUtf8(e.DynPass);
    r += '|';
    r += e.Timing;
    r += "\r\n";
  }
  return r;
}

void WriteDynPassFile(const UnicodeString& FileName, const TDynPassArray& Entries) {
  for (const auto& e : Entries) {
    CheckValue(e.EMail);
    CheckValue(e.Server);
    CheckValue(e.DynPass);
    for (const char c : e.Timing)
      if (static_cast<unsigned char>(c) < 32 || c == '|') throw EDynPassFileError("Invalid dynamic password time stamp");
  }
  ReplaceStateFile(FileName, FormatDynPassFile(Entries));
}

void SaveDynPass(const TQEVSystemParameters& System, const UnicodeString& EMail, const UnicodeString& Server,
                 const UnicodeString& Password) {
  CheckValue(EMail);
  CheckValue(Server);
  CheckValue(Password);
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
