#include "engine/tuq_qev_backup_servers.h"

#include <string>

#include "lib/tuq_convert.h"
#include "lib/tuq_fileutils.h"
#include "lib/tuq_punycode.h"
#include "lib/tuq_strutils.h"
#include "net/tuq_qev_funcs.h"
#include "net/tuq_qev_server.h"
#include "engine/tuq_qev_cli_setup.h"
#include "engine/tuq_qev_state_file.h"

namespace qev {

namespace {

const char kHeader[] = "# This file was created automatically.\r\n# DO NOT EDIT !!!!\r\n#\r\n\r\n";
const char kBom[] = "\xEF\xBB\xBF";

bool IsControlByte(unsigned char c) { return c < 32 && c != 9; }

void TrimRange(const char*& p, int32_t& n) {
  while (n > 0 && static_cast<unsigned char>(*p) <= 32) {
    ++p;
    --n;
  }
  while (n > 0 && static_cast<unsigned char>(p[n - 1]) <= 32) --n;
}

RawByteString NowStamp() { return FormatDateTimeCompactA(NowLocalDateTime()); }

UnicodeString HostFromField(const char* p, int32_t n, bool& NeedsRewrite);

// True when the writer's form of aHost reads back as aHost itself.
bool ReadsBackAsItself(const UnicodeString& aHost) {
  const RawByteString written = UnicodeStrToUtf8(aHost);
  bool rewrite = false;
  return HostFromField(written.data(), static_cast<int32_t>(written.size()), rewrite) == aHost && !rewrite;
}

// Decodes a host field: pure ASCII goes through the Punycode decoder (and
// asks for a rewrite when "xn--" labels were decoded), anything else is UTF-8.
// Hosts are kept lower-cased, so an "XN--" label decodes as "xn--" does. A
// label that decodes to no host name, or to a host that would not read back
// as itself once written (it decodes again, or holds a unit UTF-8 cannot
// carry), stays as written: what is saved reads back the same.
UnicodeString HostFromField(const char* p, int32_t n, bool& NeedsRewrite) {
  const RawByteString raw(p, static_cast<size_t>(n));
  if (IsAsciiRaw(raw)) {
    const RawByteString lower = AsciiLowerCaseAnsi(raw);
    const UnicodeString host = HostFromPunycode(lower);
    if (host.size() == lower.size()) return host;
    // Decoded labels are shorter, so this ends.
    if (!TQEVServer::IsValidBackupHost(host) || !ReadsBackAsItself(host))
      return UnicodeString(lower.begin(), lower.end());
    NeedsRewrite = true;
    return host;
  }
  return Utf8RawToUnicodeStr(raw);
}

// A host field as the reader takes it: blanks at its ends trimmed, then
// decoded and ASCII lower-cased into rHost. False when the reader drops the
// line for it: nothing left, or a control byte or a tab inside.
bool HostFromFileField(const char* p, int32_t n, UnicodeString& rHost, bool& NeedsRewrite) {
  for (int32_t i = 0; i < n; ++i)
    if (IsControlByte(static_cast<unsigned char>(p[i]))) return false;
  TrimRange(p, n);
  if (n == 0 || FindByteInBuffer('\t', p, n) != nullptr) return false;
  rHost = AsciiLowerCaseUnicode(HostFromField(p, n, NeedsRewrite));
  return true;
}

// A host as the file gives it back once written (its blanks trimmed); empty
// when the file would not give it back at all.
UnicodeString HostAsRead(const UnicodeString& aHost) {
  const RawByteString written = UnicodeStrToUtf8(aHost);
  UnicodeString host;
  bool rewrite = false;
  return HostFromFileField(written.data(), static_cast<int32_t>(written.size()), host, rewrite) ? host
                                                                                                : UnicodeString();
}

void ParseLine(const char* p, int32_t n, TBackupServerArray& Entries, bool& NeedsRewrite) {
  TSepArrayField f[8];
  const int32_t count = SplitToSepArray(p, n, f, 8, '|');
  if (count < 4) {
    NeedsRewrite = true;
    return;
  }
  for (const int i : {1, 3, 4}) TrimRange(f[i].Ptr, f[i].Len);
  int32_t port = 0, bport = 0;
  TBackupServerArrayRecord r;
  if (!PortFromBytes(f[1].Ptr, f[1].Len, port) || !PortFromBytes(f[3].Ptr, f[3].Len, bport) ||
      !HostFromFileField(f[0].Ptr, f[0].Len, r.bsr_Server, NeedsRewrite) ||
      !HostFromFileField(f[2].Ptr, f[2].Len, r.bsr_BackupServer, NeedsRewrite)) {
    NeedsRewrite = true;
    return;
  }
  r.bsr_Port = port;
  r.bsr_BackupPort = bport;
  TDateTime dt = 0;
  if (count >= 5 && f[4].Len == 14 && TryParseDateTimeBufA(f[4].Ptr, f[4].Len, dt)) {
    r.bsr_Timing = FormatDateTimeCompactA(dt);
  } else {
    r.bsr_Timing = NowStamp();
    NeedsRewrite = true;
  }
  Entries.push_back(std::move(r));
}

// Hosts from the file are as read; one given from outside is compared in
// the form the file would give it back.
bool SameHost(const UnicodeString& aRead, const UnicodeString& aGiven) {
  return AsciiLowerCaseUnicode(aRead) == HostAsRead(aGiven);
}

// The reader trims a field's blanks; a host with one at an end would be
// read back as another host.
bool HasBlankAtAnEnd(const UnicodeString& aHost) {
  return !aHost.empty() && (aHost.front() == u' ' || aHost.back() == u' ');
}

void CheckEntry(const TBackupServerArrayRecord& e) {
  // A main host beginning with '#' or ';' would read back as a comment.
  if (e.bsr_Server.empty() || e.bsr_BackupServer.empty() || HasFieldBreakingChars(e.bsr_Server) ||
      HasFieldBreakingChars(e.bsr_BackupServer) || HasBlankAtAnEnd(e.bsr_Server) ||
      HasBlankAtAnEnd(e.bsr_BackupServer) || e.bsr_Server[0] == u'#' || e.bsr_Server[0] == u';')
    throw EBackupServerFileError("Invalid backup server host name");
  if (!IsValidPortNumber(e.bsr_Port) || !IsValidPortNumber(e.bsr_BackupPort))
    throw EBackupServerFileError("Invalid backup server port");
  for (const char c : e.bsr_Timing)
    if (c < '0' || c > '9') throw EBackupServerFileError("Invalid backup server time stamp");
}

}  // namespace

int32_t SplitToSepArray(const char* Ptr, int32_t Len, TSepArrayField* Fields, int32_t MaxFields, char Sep) {
  for (int32_t i = 0; i < MaxFields; ++i) Fields[i] = TSepArrayField{};
  if (MaxFields < 1) return 0;
  for (int32_t i = 0; i < Len; ++i)
    if (IsControlByte(static_cast<unsigned char>(Ptr[i]))) return -2;
  int32_t count = 0;
  const char* start = Ptr;
  const char* const end = Ptr + (Len > 0 ? Len : 0);
  if (Len <= 0) return 0;
  for (;;) {
    if (count == MaxFields - 1) {
      Fields[count++] = TSepArrayField{start, static_cast<int32_t>(end - start)};
      return count;
    }
    const char* s = start;
    while (s < end && *s != Sep) ++s;
    Fields[count++] = TSepArrayField{start, static_cast<int32_t>(s - start)};
    if (s == end) return count;
    start = s + 1;  // a separator at the very end leaves one empty field
    if (start == end) {
      Fields[count++] = TSepArrayField{end, 0};
      return count;
    }
  }
}

void ReadBackupServerFile(const UnicodeString& FileName, TBackupServerArray& Entries, bool& NeedsRewrite) {
  Entries.clear();
  NeedsRewrite = false;
  RawByteString content;
  if (!ReadStateFileBytes(FileName, content)) return;
  size_t pos = 0;
  int line = 0;
  while (pos < content.size()) {
    size_t eol = content.find('\n', pos);
    if (eol == RawByteString::npos) eol = content.size();
    const char* p = content.data() + pos;
    int32_t n = static_cast<int32_t>(eol - pos);
    pos = eol + 1;
    ++line;
    while (n > 0 && p[n - 1] == '\r') --n;
    if (line == 1 && n >= 3 && RawByteString(p, 3) == kBom) {
      p += 3;
      n -= 3;
    }
    TrimRange(p, n);
    if (n == 0 || *p == '#' || *p == ';') continue;
    try {
      ParseLine(p, n, Entries, NeedsRewrite);
    } catch (const std::exception& e) {
      throw EBackupServerFileError("line " + std::to_string(line) + ": " + e.what());
    }
  }
}

RawByteString FormatBackupServerFile(const TBackupServerArray& Entries) {
  RawByteString r = kBom;
  r += kHeader;
  for (const auto& e : Entries) {
    r += UnicodeStrToUtf8(e.bsr_Server);
    r += '|';
    r += std::to_string(e.bsr_Port);
    r += '|';
    r += UnicodeStrToUtf8(e.bsr_BackupServer);
    r += '|';
    r += std::to_string(e.bsr_BackupPort);
    r += '|';
    r += e.bsr_Timing;
    r += "\r\n";
  }
  return r;
}

void WriteBackupServerFile(const UnicodeString& FileName, const TBackupServerArray& Entries) {
  for (const auto& e : Entries) CheckEntry(e);
  ReplaceStateFile(FileName, FormatBackupServerFile(Entries));
}

UnicodeString GetBackupServersFileName(const TQEVSystemParameters& System) {
  if (System.sys_BackupServersFileName.empty()) return UnicodeString();
  return ExpandFileName(ResolveWriteDirFile(System, System.sys_BackupServersFileName));
}

bool LookupBackupServer(const TQEVSystemParameters& System, const UnicodeString& MainHost, int32_t MainPort,
                        int32_t& BackupPort, UnicodeString& BackupHost) {
  const UnicodeString name = GetBackupServersFileName(System);
  if (name.empty()) return false;
  TBackupServerArray entries;
  bool rewrite = false;
  ReadBackupServerFile(name, entries, rewrite);
  if (rewrite) WriteBackupServerFile(name, entries);
  const TBackupServerArrayRecord* found = nullptr;
  for (const auto& e : entries)
    if (e.bsr_Port == MainPort && SameHost(e.bsr_Server, MainHost)) {
      found = &e;
      break;
    }
  if (!found)
    for (const auto& e : entries)
      if (SameHost(e.bsr_Server, MainHost) && (!found || e.bsr_Timing > found->bsr_Timing)) found = &e;
  if (!found) return false;
  BackupHost = found->bsr_BackupServer;
  BackupPort = found->bsr_BackupPort;
  return true;
}

void StoreBackupServer(const TQEVSystemParameters& System, const UnicodeString& MainHost, int32_t MainPort,
                       const UnicodeString& BackupHost, int32_t BackupPort) {
  // Kept in the form the file gives back (blanks at the ends trimmed), so
  // the next read neither differs nor asks for a rewrite; a host that is
  // nothing once trimmed is refused.
  TBackupServerArrayRecord n;
  n.bsr_Server = HostAsRead(MainHost);
  n.bsr_Port = MainPort;
  n.bsr_BackupServer = HostAsRead(BackupHost);
  n.bsr_BackupPort = BackupPort;
  n.bsr_Timing = NowStamp();
  CheckEntry(n);
  const UnicodeString name = GetBackupServersFileName(System);
  if (name.empty()) throw EBackupServerFileError("no file name");
  TBackupServerArray entries;
  bool rewrite = false;
  ReadBackupServerFile(name, entries, rewrite);
  bool replaced = false;
  for (auto& e : entries)
    if (e.bsr_Port == MainPort && SameHost(e.bsr_Server, MainHost)) {
      e = n;
      replaced = true;
      break;
    }
  if (!replaced) entries.push_back(n);
  WriteBackupServerFile(name, entries);
}

}  // namespace qev
