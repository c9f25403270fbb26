#include "net/tuq_qev_server.h"

#include <algorithm>
#include <cstring>

#include "lib/tuq_faststr.h"
#include "lib/tuq_filemover.h"
#include "lib/tuq_fileutils.h"
#include "lib/tuq_strutils.h"
#include "net/tuq_qev_funcs.h"

namespace qev {

namespace {

// Text of a '|' line as the file carries it: without control characters,
// DEL and byte-order marks (one written at the start of the file would be
// taken for the file's own mark), without separators unless aKeepBars, and
// with each lone surrogate as the U+FFFD that UTF-8 writes for it. A read
// line is cleaned as a whole before anything is decided on it, and its
// fields are what a save writes, so what is used is what a save keeps.
UnicodeString CleanText(const UnicodeString& Text, bool aKeepBars) {
  UnicodeString clean;
  clean.reserve(Text.size());
  bool surrogates = false;
  for (const char16_t ch : Text)
    if (ch >= 0x20 && ch != 0x7F && (aKeepBars || ch != u'|') && ch != 0xFEFF) {
      clean += ch;
      surrogates = surrogates || (ch >= 0xD800 && ch <= 0xDFFF);
    }
  // The encoder decides what a lone surrogate becomes; its round trip is
  // what a read gives back.
  return surrogates ? Utf8RawToUnicodeStr(UnicodeStrToUtf8(clean)) : clean;
}

UnicodeString CleanField(const UnicodeString& Text) {
  return CleanText(Text, false);
}

// The first field as written: the reader trims the line, so its leading
// blanks are not written.
UnicodeString MainField(const UnicodeString& aAddress) {
  return TrimWhiteSpaceLeft(CleanField(aAddress));
}

// A line whose first field is empty or begins a comment reads back as
// nothing: such an address cannot be kept in the file.
void CheckMainAddressReadsBack(const UnicodeString& aAddress, const char* aWhere) {
  const UnicodeString main = MainField(aAddress);
  if (!main.empty() && main[0] != u'#' && main[0] != u';') return;
  throw Exception(std::string(aWhere) + "the server address \"" + UnicodeStrToUtf8(aAddress) +
                  "\" cannot be kept in the server list: it " +
                  (main.empty() ? "is empty" : "begins with '#' or ';' and would be read as a comment"));
}

std::string FileField(const UnicodeString& Text) { return UnicodeStrToUtf8(CleanField(Text)); }

std::vector<UnicodeString> SplitFields(const UnicodeString& Line) {
  std::vector<UnicodeString> fields;
  size_t start = 0;
  for (;;) {
    const size_t bar = Line.find(u'|', start);
    fields.push_back(Line.substr(start, bar == UnicodeString::npos ? UnicodeString::npos : bar - start));
    if (bar == UnicodeString::npos) return fields;
    start = bar + 1;
  }
}

int32_t PortOrZero(const UnicodeString& Text) {
  int32_t port = 0;
  return PortFromText(Text, port) ? port : 0;
}

TDateTime ParseTimeStamp(const UnicodeString& Text) {
  if (Text.size() != 17) return 0;
  int32_t digits[17];
  for (size_t i = 0; i < 17; ++i) {
    if (Text[i] < u'0' || Text[i] > u'9') return 0;
    digits[i] = Text[i] - u'0';
  }
  auto num = [&digits](int from, int count) {
    int32_t v = 0;
    for (int i = from; i < from + count; ++i) v = v * 10 + digits[i];
    return v;
  };
  TDateTime date = 0, time = 0;
  if (!TryEncodeDate(num(0, 4), num(4, 2), num(6, 2), date)) return 0;
  if (!TryEncodeTime(num(8, 2), num(10, 2), num(12, 2), num(14, 3), time)) return 0;
  return date + time;
}

// The time as the file gives it back: to the millisecond, and 0 for one that
// its 17 digits cannot carry.
TDateTime TimeAsWritten(TDateTime aTime) {
  const AnsiString digits = FormatDateTimeCompactMsA(aTime);
  return ParseTimeStamp(UnicodeString(digits.begin(), digits.end()));
}

// Entries are keyed by the address as written, so two addresses that the
// file would give back as one are one entry.
UnicodeString AddressKey(const UnicodeString& Address) {
  return AsciiUpperCaseUnicode(MainField(Address));
}

bool KeyLess(const std::pair<UnicodeString, TQEVServerRef>& A, const UnicodeString& Key) { return A.first < Key; }

}  // namespace

// ---- TQEVServer ----

bool TQEVServer::WasConnected() const {
  std::lock_guard<std::mutex> lock(f_Lock);
  return f_WasConnected;
}

UnicodeString TQEVServer::MainServerAddress() const {
  std::lock_guard<std::mutex> lock(f_Lock);
  return f_MainServerAddress;
}

void TQEVServer::SetMainServerAddress(const UnicodeString& aValue) {
  const UnicodeString main = MainField(aValue);
  std::lock_guard<std::mutex> lock(f_Lock);
  f_MainServerAddress = main;
}

int32_t TQEVServer::MainServerPort() const {
  std::lock_guard<std::mutex> lock(f_Lock);
  return f_MainServerPort;
}

void TQEVServer::SetMainServerPort(int32_t aValue) {
  std::lock_guard<std::mutex> lock(f_Lock);
  f_MainServerPort = aValue;
}

TQEVUseProxyFlag TQEVServer::MainServerUseProxy() const {
  std::lock_guard<std::mutex> lock(f_Lock);
  return f_MainServerUseProxy;
}

void TQEVServer::SetMainServerUseProxy(TQEVUseProxyFlag aValue) {
  std::lock_guard<std::mutex> lock(f_Lock);
  f_MainServerUseProxy = aValue;
}

UnicodeString TQEVServer::BackupServerAddress() const {
  std::lock_guard<std::mutex> lock(f_Lock);
  return f_BackupServerAddress;
}

void TQEVServer::SetBackupServerAddress(const UnicodeString& aValue) {
  const UnicodeString backup = CleanField(aValue);
  std::lock_guard<std::mutex> lock(f_Lock);
  f_BackupServerAddress = backup;
}

int32_t TQEVServer::BackupServerPort() const {
  std::lock_guard<std::mutex> lock(f_Lock);
  return f_BackupServerPort;
}

void TQEVServer::SetBackupServerPort(int32_t aValue) {
  std::lock_guard<std::mutex> lock(f_Lock);
  f_BackupServerPort = aValue;
}

TQEVUseProxyFlag TQEVServer::BackupServerUseProxy() const {
  std::lock_guard<std::mutex> lock(f_Lock);
  return f_BackupServerUseProxy;
}

void TQEVServer::SetBackupServerUseProxy(TQEVUseProxyFlag aValue) {
  std::lock_guard<std::mutex> lock(f_Lock);
  f_BackupServerUseProxy = aValue;
}

UnicodeString TQEVServer::NetworkName() const {
  std::lock_guard<std::mutex> lock(f_Lock);
  return f_NetworkName;
}

TDateTime TQEVServer::LastDateTime() const {
  std::lock_guard<std::mutex> lock(f_Lock);
  return f_LastDateTime;
}

void TQEVServer::SetLastDateTime(TDateTime aValue) {
  const TDateTime time = TimeAsWritten(aValue);
  std::lock_guard<std::mutex> lock(f_Lock);
  f_LastDateTime = time;
}

UnicodeString TQEVServer::ProtocolName() const {
  std::lock_guard<std::mutex> lock(f_Lock);
  return f_ProtocolName;
}

void TQEVServer::SetProtocolName(const UnicodeString& aValue) {
  const UnicodeString protocol = CleanField(aValue);
  std::lock_guard<std::mutex> lock(f_Lock);
  f_ProtocolName = protocol;
}

void TQEVServer::SetOnChangeBackupServer(TQEVChangeBackupServerEvent aEvent) {
  std::lock_guard<std::mutex> lock(f_Lock);
  f_OnChangeBackupServer = std::move(aEvent);
}

TQEVServerLastValues TQEVServer::LastValues() const {
  std::lock_guard<std::mutex> lock(f_Lock);
  return LastValuesLocked();
}

TQEVServerLastValues TQEVServer::LastValuesLocked() const {
  TQEVServerLastValues v;
  v.MainServerAddress = f_LMainServerAddress;
  v.MainServerPort = f_LMainServerPort;
  v.BackupServerAddress = f_LBackupServerAddress;
  v.BackupServerPort = f_LBackupServerPort;
  v.NetworkName = f_LNetworkName;
  v.ProtocolName = f_LProtocolName;
  v.LastDateTime = f_LastDateTime;
  return v;
}

bool TQEVServer::IsValidBackupHost(const UnicodeString& aHost) {
  if (aHost.size() > 255) return false;
  // Nothing that breaks a file line, starts a comment there, or is no part
  // of a host name: separators, blanks and control characters.
  for (const char16_t ch : aHost)
    if (ch == u'|' || ch == u';' || ch == u'#' || ch == 0x7F || (ch >= 0x80 && ch <= 0x9F) || IsWhiteSpaceChar(ch))
      return false;
  return true;
}

void TQEVServer::SetBackupServer(const UnicodeString& aBackupServerAddress, int32_t aBackupServerPort) {
  if (BackupMode.load()) return;
  // Comes from the server: anything that could break a file line or is no
  // host at all is not taken.
  if (!IsValidBackupHost(aBackupServerAddress) || aBackupServerPort < 0 || aBackupServerPort > 65535) return;
  const UnicodeString backup = CleanField(aBackupServerAddress);
  TQEVChangeBackupServerEvent event;
  UnicodeString mainAddress, backupAddress;
  int32_t mainPort = 0, backupPort = 0;
  {
    std::lock_guard<std::mutex> lock(f_Lock);
    if (backup == f_BackupServerAddress && aBackupServerPort == f_BackupServerPort) return;
    if (!backup.empty() && aBackupServerPort != 0) {
      f_BackupServerAddress = backup;
      f_BackupServerPort = aBackupServerPort;
    } else {
      f_BackupServerAddress.clear();
      f_BackupServerPort = 0;
    }
    event = f_OnChangeBackupServer;
    mainAddress = f_MainServerAddress;
    backupAddress = f_BackupServerAddress;
    mainPort = f_MainServerPort;
    backupPort = f_BackupServerPort;
  }
  if (event) event(mainAddress, backupAddress, mainPort, backupPort);
}

TQEVServer::TConnectionUndo TQEVServer::TakeConnection(const UnicodeString& aNetworkName) {
  const UnicodeString network = CleanField(aNetworkName);
  const TDateTime now = TimeAsWritten(NowLocalDateTime());
  std::lock_guard<std::mutex> lock(f_Lock);
  TConnectionUndo undo{LastValuesLocked(), f_NetworkName, f_WasConnected};
  f_LMainServerAddress = f_MainServerAddress;
  f_LMainServerPort = f_MainServerPort;
  f_LBackupServerAddress = f_BackupServerAddress;
  f_LBackupServerPort = f_BackupServerPort;
  f_LProtocolName = f_ProtocolName;
  f_NetworkName = network;
  f_LNetworkName = network;
  f_WasConnected = true;
  f_LastDateTime = now;
  return undo;
}

void TQEVServer::UndoConnection(const TConnectionUndo& aUndo) {
  std::lock_guard<std::mutex> lock(f_Lock);
  f_LMainServerAddress = aUndo.Last.MainServerAddress;
  f_LMainServerPort = aUndo.Last.MainServerPort;
  f_LBackupServerAddress = aUndo.Last.BackupServerAddress;
  f_LBackupServerPort = aUndo.Last.BackupServerPort;
  f_LNetworkName = aUndo.Last.NetworkName;
  f_LProtocolName = aUndo.Last.ProtocolName;
  f_LastDateTime = aUndo.Last.LastDateTime;
  f_NetworkName = aUndo.NetworkName;
  f_WasConnected = aUndo.WasConnected;
}

void TQEVServer::ConnectedSuccessfully(const UnicodeString& aNetworkName) {
  if (TQEVServerList* list = e_List.load())
    list->RecordConnection(*this, aNetworkName);
  else
    TakeConnection(aNetworkName);
}

// ---- TQEVServerList ----

TQEVServerList::TQEVServerList(const UnicodeString& aListFileName) : f_ListFileName(aListFileName) {}

TQEVServerList::~TQEVServerList() {
  std::lock_guard<std::mutex> lock(f_Crit);
  for (auto& e : f_ListByDateTime)
    if (e.second) e.second->e_List.store(nullptr);
}

UnicodeString TQEVServerList::DateKey(TDateTime aDateTime) {
  const AnsiString digits = FormatDateTimeCompactMsA(aDateTime);
  UnicodeString key;
  key.reserve(digits.size());
  for (const char c : digits) key += static_cast<char16_t>(105 - static_cast<unsigned char>(c));
  return key;
}

void TQEVServerList::InsertLocked(const TQEVServerRef& aServer) {
  // Keyed by what the file keeps: the last successful connection.
  const TQEVServerLastValues last = aServer->LastValues();
  const UnicodeString dateKey = DateKey(last.LastDateTime);
  const UnicodeString addressKey = AddressKey(last.MainServerAddress);
  auto at = std::lower_bound(f_ListByAddress.begin(), f_ListByAddress.end(), addressKey, KeyLess);
  if (at != f_ListByAddress.end() && at->first == addressKey)
    throw Exception("String list does not allow duplicates");
  f_ListByAddress.insert(at, Entry(addressKey, aServer));
  // Equal times keep the order in which the entries came.
  auto dt = std::upper_bound(f_ListByDateTime.begin(), f_ListByDateTime.end(), dateKey,
                             [](const UnicodeString& k, const Entry& e) { return k < e.first; });
  f_ListByDateTime.insert(dt, Entry(dateKey, aServer));
}

void TQEVServerList::AddServer(const TQEVServerRef& aServer) {
  if (!aServer) throw Exception("add server to list: server=NULL");
  if (!aServer->WasConnected()) throw Exception("server was not successfully connected");
  CheckMainAddressReadsBack(aServer->LastValues().MainServerAddress, "add server to list: ");
  std::lock_guard<std::mutex> lock(f_Crit);
  InsertLocked(aServer);
  aServer->e_List.store(this);
}

bool TQEVServerList::HoldsLocked(const TQEVServer* aServer) const {
  return std::any_of(f_ListByDateTime.begin(), f_ListByDateTime.end(),
                     [aServer](const Entry& e) { return e.second.get() == aServer; });
}

void TQEVServerList::RebuildLocked() {
  std::vector<Entry> old;
  old.swap(f_ListByDateTime);
  std::vector<Entry> oldByAddress;
  oldByAddress.swap(f_ListByAddress);
  try {
    for (const auto& e : old) InsertLocked(e.second);
  } catch (...) {
    // Two entries now share an address: keep every entry as it was.
    f_ListByDateTime.swap(old);
    f_ListByAddress.swap(oldByAddress);
    throw;
  }
}

void TQEVServerList::SuccessfullConnected(const TQEVServer* aServer) {
  std::lock_guard<std::mutex> lock(f_Crit);
  if (!HoldsLocked(aServer)) throw Exception("server not found in list");
  RebuildLocked();
}

void TQEVServerList::RecordConnection(TQEVServer& aServer, const UnicodeString& aNetworkName) {
  // Under the list's lock: no save sees the entry between its new values and
  // their undoing.
  std::lock_guard<std::mutex> lock(f_Crit);
  const TQEVServer::TConnectionUndo undo = aServer.TakeConnection(aNetworkName);
  if (!HoldsLocked(&aServer)) throw Exception("server not found in list");
  try {
    RebuildLocked();
  } catch (...) {
    // Its new address is another entry's: the entry keeps its old key and
    // values, the list is as it was.
    aServer.UndoConnection(undo);
    throw;
  }
}

void TQEVServerList::ExcludeNotConnected() {
  std::lock_guard<std::mutex> lock(f_Crit);
  auto gone = [](const Entry& e) { return !e.second || !e.second->WasConnected(); };
  for (auto& e : f_ListByDateTime)
    if (e.second && !e.second->WasConnected()) e.second->e_List.store(nullptr);
  f_ListByDateTime.erase(std::remove_if(f_ListByDateTime.begin(), f_ListByDateTime.end(), gone),
                         f_ListByDateTime.end());
  f_ListByAddress.erase(std::remove_if(f_ListByAddress.begin(), f_ListByAddress.end(), gone),
                        f_ListByAddress.end());
}

std::vector<std::pair<UnicodeString, TQEVServerRef>> TQEVServerList::ListToStrings() const {
  std::lock_guard<std::mutex> lock(f_Crit);
  std::vector<std::pair<UnicodeString, TQEVServerRef>> out;
  out.reserve(f_ListByDateTime.size());
  for (const auto& e : f_ListByDateTime) out.emplace_back(e.second->MainServerAddress(), e.second);
  return out;
}

int32_t TQEVServerList::Count() const {
  std::lock_guard<std::mutex> lock(f_Crit);
  return static_cast<int32_t>(f_ListByDateTime.size());
}

TQEVServerRef TQEVServerList::GetServer(int32_t Index) const {
  std::lock_guard<std::mutex> lock(f_Crit);
  if (Index < 0 || static_cast<size_t>(Index) >= f_ListByDateTime.size())
    throw Exception("List index out of bounds (" + std::to_string(Index) + ")");
  return f_ListByDateTime[static_cast<size_t>(Index)].second;
}

int32_t TQEVServerList::IndexByAddress(const UnicodeString& aAddress) const {
  std::lock_guard<std::mutex> lock(f_Crit);
  for (size_t i = 0; i < f_ListByDateTime.size(); ++i)
    if (f_ListByDateTime[i].second->MainServerAddress() == aAddress) return static_cast<int32_t>(i);
  return -1;
}

TQEVServerRef TQEVServerList::FindByAddress(const UnicodeString& aAddress) const {
  std::lock_guard<std::mutex> lock(f_Crit);
  const UnicodeString key = AddressKey(aAddress);
  auto at = std::lower_bound(f_ListByAddress.begin(), f_ListByAddress.end(), key, KeyLess);
  return (at != f_ListByAddress.end() && at->first == key) ? at->second : nullptr;
}

int32_t TQEVServerList::IndexByServer(const TQEVServer* aServer) const {
  std::lock_guard<std::mutex> lock(f_Crit);
  for (size_t i = 0; i < f_ListByDateTime.size(); ++i)
    if (f_ListByDateTime[i].second.get() == aServer) return static_cast<int32_t>(i);
  return -1;
}

void TQEVServerList::ReadListFromFile(const UnicodeString& aFileName) {
  const UnicodeString name = aFileName.empty() ? f_ListFileName : aFileName;
  if (name.empty() || !FileExists(name)) return;
  TTextFile file;
  if (OpenTextFileRawCP(file, name) != 0) return;
  FastStringA raw;
  bool first = true;
  while (!file.Eof()) {
    if (FastStrReadLn(file, raw) != 0) break;
    const char* p = raw.c_str();
    int32_t len = raw.size();
    if (first) {
      first = false;
      if (len >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) {
        p += 3;
        len -= 3;
      }
    }
    // Decided on the cleaned text: a DEL or a byte-order mark before '#'
    // does not make a comment an entry that the next save would drop.
    const UnicodeString line = TrimWhiteSpace(CleanText(Utf8BufToUnicodeStr(p, len), true));
    if (line.empty() || line[0] == u'#' || line[0] == u';') continue;
    std::vector<UnicodeString> f = SplitFields(line);
    if (f.size() < 8) continue;
    if (f[0].empty()) continue;
    if (FindByAddress(f[0])) continue;
    auto server = std::make_shared<TQEVServer>();
    server->f_MainServerAddress = server->f_LMainServerAddress = f[0];
    server->f_MainServerPort = server->f_LMainServerPort = PortOrZero(f[1]);
    server->f_BackupServerAddress = server->f_LBackupServerAddress = f[2];
    server->f_BackupServerPort = server->f_LBackupServerPort = PortOrZero(f[3]);
    server->f_NetworkName = server->f_LNetworkName = f[4];
    server->f_LastDateTime = ParseTimeStamp(f[5]);
    server->f_ProtocolName = server->f_LProtocolName = f[7];
    server->f_WasConnected = true;
    AddServer(server);
  }
}

void TQEVServerList::WriteListToFile() {
  if (f_ListFileName.empty()) return;
  std::string content;
  {
    std::lock_guard<std::mutex> lock(f_Crit);
    for (const auto& e : f_ListByDateTime) {
      if (!e.second) throw Exception("empty object in server list");
      const TQEVServerLastValues v = e.second->LastValues();
      // Nothing is written when an entry would not read back.
      CheckMainAddressReadsBack(v.MainServerAddress, "");
      // The reader trims the line: a field ends the line only when it ends
      // in no blank.
      const UnicodeString protocol = CleanField(v.ProtocolName);
      const bool blankEnd = !protocol.empty() && IsWhiteSpaceChar(protocol.back());
      const UnicodeString main = MainField(v.MainServerAddress);
      content += UnicodeStrToUtf8(main) + '|' + std::to_string(v.MainServerPort) + '|' +
                 FileField(v.BackupServerAddress) + '|' + std::to_string(v.BackupServerPort) + '|' +
                 FileField(v.NetworkName) + '|' + FormatDateTimeCompactMsA(v.LastDateTime) + "||" +
                 UnicodeStrToUtf8(protocol) + (blankEnd ? "|\r\n" : "\r\n");
    }
  }
  RewriteFileProtected(f_ListFileName, content);
}

}  // namespace qev
