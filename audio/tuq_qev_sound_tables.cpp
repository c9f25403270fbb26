/*
 * Keeps two lookup tables loaded from text files: connect sounds chosen by server, port and
 * network, and roger sounds chosen by client identifier. Each lookup first calls ReadIfChanged,
 * which stats the file and compares its size and time stamp with those kept from the last read;
 * only a change starts a new Parse. Parsing goes through ForEachLine, which drops a UTF-8 byte
 * order mark, trims each line, skips blank and comment lines and prefixes any error with its line
 * number. Errors go to OnError instead of being raised, and a parse that fails leaves the table
 * empty until the file changes.
 */
#include "audio/tuq_qev_sound_tables.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>

#include "lib/tuq_convert.h"
#include "lib/tuq_fileutils.h"
#include "lib/tuq_punycode.h"
#include "lib/tuq_strutils.h"

namespace qev {

namespace {

// Tab (9) is the one byte below 32 left out, so tab-separated roger lines pass while other control
// bytes reject or skip the line.
bool IsControlByte(unsigned char c) { return c <= 8 || (c >= 10 && c <= 31); }

bool HasControlByte(const AnsiString& s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return IsControlByte(static_cast<unsigned char>(c)); });
}

// Any byte up to 32, meaning space or a control byte, is stripped from both ends; "\t a|b \r"
// gives "a|b", and an all-blank line gives an empty string.
AnsiString TrimBytes(const AnsiString& s) {
  size_t a = 0, b = s.size();
  while (a < b && static_cast<unsigned char>(s[a]) <= 32) ++a;
  while (b > a && static_cast<unsigned char>(s[b - 1]) <= 32) --b;
  return s.substr(a, b - a);
}

UnicodeString FromUtf8(const AnsiString& s) { return Utf8StrToUnicodeStr(s); }

// Looks the file up; raises the open error when it is missing or a directory.
// Returns true when the stored size and time stamp no longer match.
bool FileChanged(const UnicodeString& aName, const std::string& aSysName, TQEVSoundFileRec& aRec) {
  struct stat st {};
  int code = 0;
  if (::stat(aSysName.c_str(), &st) != 0)
    code = errno;
  else if (S_ISDIR(st.st_mode))
    code = ENOENT;
  // The record is left untouched on this throw, so a missing file is looked up again on every
  // later lookup.
  if (code != 0) throw EFileExceptionOpenError(FormatFileOpenError(code, aName));
  // Seconds and nanoseconds are joined into one double and compared exactly with the stored one.
  const double stamp = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
  const int64_t size = static_cast<int64_t>(st.st_size);
  // The initial size of -1 can never equal a real size, so the first call always reports a change.
  if (stamp == aRec.fsfr_TimeStamp && size == aRec.fsfr_Size) return false;
  aRec.fsfr_TimeStamp = stamp;
  aRec.fsfr_Size = size;
  return true;
}

// Calls aLine for every line that is neither empty nor a comment, trimmed;
// an error of a line comes back as "line N: message".
template <class F>
void ForEachLine(const UnicodeString& aName, TFileEventer* aEventer, F aLine) {
  TTextFile t;
  OpenTextFileRawCPChecked(t, aName, 8192, aEventer);
  AnsiString line;
  for (int32_t number = 1; !t.Eof(); ++number) {
    TextFileReadLnA(t, line);
    if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    const AnsiString s = TrimBytes(line);
    if (s.empty() || s[0] == '#' || s[0] == ';') continue;
    try {
      aLine(s);
    } catch (const std::exception& e) {
      // Line numbers count every physical line, skipped ones included; the first failing line ends
      // the whole read.
      throw EQEVSoundTableError("line " + std::to_string(number) + ": " + e.what());
    }
  }
}

bool ParsePort(const AnsiString& aText, int32_t& aPort) {
  const AnsiString s = TrimBytes(aText);
  // An empty field or one starting with '*' means any port and is stored as 0.
  if (s.empty() || s[0] == '*') {
    aPort = 0;
    return true;
  }
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // Leading zeros are fine; a number too big for the type fails here.
  int32_t p = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), p);
  // "08080" gives 8080, while "0" and "70000" fail the range check; "-1" has already failed the
  // digit check.
  if (r.ec != std::errc() || p < 1 || p > 65535) return false;
  aPort = p;
  return true;
}

}  // namespace

// ---- connect sounds ----

TQEVConnectSounds::TQEVConnectSounds(const UnicodeString& aConfigSoundConfigFileName)
    : f_ConnSoundConfigFileNameU(aConfigSoundConfigFileName),
      f_ConnSoundConfigFileNameS(FileNameToSys(aConfigSoundConfigFileName)) {}

void TQEVConnectSounds::Reset() {
  f_List.clear();
  f_CFileRec = TQEVSoundFileRec{};
}

void TQEVConnectSounds::SetConnectSoundConfigFileName(const UnicodeString& aName) {
  // The same name returns at once; a new one empties the record, so FileChanged is sure to report
  // a change and the file is read now.
  if (aName == f_ConnSoundConfigFileNameU) return;
  f_ConnSoundConfigFileNameU = aName;
  f_ConnSoundConfigFileNameS = FileNameToSys(aName);
  Reset();
  ReadIfChanged();
}

void TQEVConnectSounds::ReadIfChanged() {
  try {
    if (!FileChanged(f_ConnSoundConfigFileNameU, f_ConnSoundConfigFileNameS, f_CFileRec)) return;
    // The old entries are dropped first so they never mix with the new file's.
    f_List.clear();
    try {
      Parse();
    } catch (...) {
      // A file that could not be read whole gives an empty table until it changes.
      f_List.clear();
      throw;
    }
  } catch (const std::exception& e) {
    if (OnError) OnError(Utf8StrToUnicodeStr(e.what()));
  }
}

void TQEVConnectSounds::Parse() {
  ForEachLine(f_ConnSoundConfigFileNameU, FileEventer, [this](const AnsiString& aLine) {
    // A line with control bytes is skipped silently here, while the roger table raises an error
    // for it.
    if (HasControlByte(aLine)) return;
    std::vector<AnsiString> fields;
    size_t start = 0;
    // At most 7 bars are split, so the 8th field takes the rest of the line bars included;
    // "h|6667|Net|a.wav" gives four fields.
    while (fields.size() < 7) {
      const size_t bar = aLine.find('|', start);
      if (bar == AnsiString::npos) break;
      fields.push_back(aLine.substr(start, bar - start));
      start = bar + 1;
    }
    fields.push_back(aLine.substr(start));
    // Fields are server, port, network and sound file name; fewer than four skips the line and any
    // beyond four are ignored.
    if (fields.size() < 4) return;
    TQEVConnectSoundRec r;
    if (!ParsePort(fields[1], r.fcsr_Port)) return;
    r.fcsr_SoundFileName = FileNameFromSys(TrimBytes(fields[3]));  // a name: its bytes
    if (r.fcsr_SoundFileName.empty()) return;
    const AnsiString server = TrimBytes(fields[0]);
    if (!server.empty() && server[0] != '*')
      r.fcsr_Server = AsciiLowerCaseUnicode(IsAsciiAnsi(server) ? HostFromPunycode(server) : FromUtf8(server));
    // Unlike the other fields, the network name is not trimmed on its own.
    r.fcsr_NetworkName = FromUtf8(fields[2]);
    r.fcsr_NetworkName_ALC = AsciiLowerCaseUnicode(r.fcsr_NetworkName);
    f_List.push_back(std::move(r));
  });
}

// Entries are tried in file order and the first match wins, so specific lines must come before
// wildcard ones.
bool TQEVConnectSounds::FindConnectSoundFileName(const UnicodeString& aServerAddress, int32_t aServerPort,
                                                 const UnicodeString& aNetworkName, UnicodeString& aSoundFileName) {
  ReadIfChanged();
  const UnicodeString server = AsciiLowerCaseUnicode(aServerAddress);
  const UnicodeString network = AsciiLowerCaseUnicode(aNetworkName);
  for (const TQEVConnectSoundRec& r : f_List) {
    if (!r.fcsr_Server.empty() && r.fcsr_Server != server) continue;
    if (r.fcsr_Port != 0 && r.fcsr_Port != aServerPort) continue;
    // A network matches when equal as given or equal after ASCII lowercasing on both sides.
    if (!r.fcsr_NetworkName.empty() && r.fcsr_NetworkName != aNetworkName && r.fcsr_NetworkName_ALC != network)
      continue;
    aSoundFileName = r.fcsr_SoundFileName;
    return true;
  }
  return false;
}

// ---- roger sounds ----

TQEVRogerSounds::TQEVRogerSounds(const UnicodeString& aConfigSoundConfigFileName)
    : f_RogerSoundConfigFileNameU(aConfigSoundConfigFileName),
      f_RogerSoundConfigFileNameS(FileNameToSys(aConfigSoundConfigFileName)) {
  f_List.SetSorted(true);
}

void TQEVRogerSounds::Clear() {
  f_List.Clear();
  f_RFileRec = TQEVSoundFileRec{};
}

void TQEVRogerSounds::SetRogerSoundConfigFileName(const UnicodeString& aName) {
  if (aName == f_RogerSoundConfigFileNameU) return;
  f_RogerSoundConfigFileNameU = aName;
  f_RogerSoundConfigFileNameS = FileNameToSys(aName);
  Clear();
  ReadIfChanged();
}

void TQEVRogerSounds::ReadIfChanged() {
  try {
    if (!FileChanged(f_RogerSoundConfigFileNameU, f_RogerSoundConfigFileNameS, f_RFileRec)) return;
    f_List.Clear();
    try {
      Parse();
    } catch (...) {
      // A faulty file gives an empty table until it changes.
      f_List.Clear();
      throw;
    }
  } catch (const std::exception& e) {
    if (OnError) OnError(Utf8StrToUnicodeStr(e.what()));
  }
}

void TQEVRogerSounds::Parse() {
  // No file eventer is passed for this table.
  ForEachLine(f_RogerSoundConfigFileNameU, nullptr, [this](const AnsiString& aLine) { AddLine(aLine); });
}

void TQEVRogerSounds::AddLine(const AnsiString& aLine) {
  if (HasControlByte(aLine)) throw EQEVSoundTableError("Invalid characters");
  // A line is "identifier, spaces or tabs, file name"; anything after the name, such as a trailing
  // "# note", is ignored: "bob  roger.wav # x" gives "bob" and "roger.wav".
  auto isStop = [](char c) { return c == '\t' || c == ' ' || c == '#' || c == ';'; };
  size_t p = 0;
  while (p < aLine.size() && !isStop(aLine[p])) ++p;
  // A line with only an identifier, or with a comment right after it, is a format error.
  if (p == aLine.size() || aLine[p] == '#' || aLine[p] == ';') throw EQEVSoundTableError("Invalid format");
  const AnsiString id = aLine.substr(0, p);
  while (p < aLine.size() && (aLine[p] == '\t' || aLine[p] == ' ')) ++p;
  if (p == aLine.size() || aLine[p] == '#' || aLine[p] == ';') throw EQEVSoundTableError("Invalid format");
  const size_t start = p;
  while (p < aLine.size() && !isStop(aLine[p])) ++p;
  if (p == start) throw EQEVSoundTableError("Invalid format");
  auto r = std::make_unique<TQEVRogerSoundRec>();
  r->frsr_ClientID = FromUtf8(id);
  r->frsr_RogerSoundFileName = FileNameFromSys(aLine.substr(start, p - start));  // a name: its bytes
  // When the identifier is already listed, the earlier line is kept and this record is freed.
  if (f_List.IndexOf(r->frsr_ClientID) >= 0) return;
  // The key is copied before the move because argument order is unspecified and r could otherwise
  // be read after it is moved from.
  const UnicodeString key = r->frsr_ClientID;
  f_List.AddObject(key, std::move(r));
}

bool TQEVRogerSounds::FindRogerSoundFileName(const UnicodeString& aClientID, UnicodeString& aRogerSoundFileName) {
  ReadIfChanged();
  const int32_t i = f_List.IndexOf(aClientID);
  // A missing identifier or an entry without a record both give false and leave the output
  // untouched.
  if (i < 0 || !f_List.Objects(i)) return false;
  aRogerSoundFileName = f_List.Objects(i)->frsr_RogerSoundFileName;
  return true;
}

}  // namespace qev
