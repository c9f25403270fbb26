// Servers the user has connected to, newest first, and the server list
// file "servers.ini" that keeps them across restarts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "lib/tuq_convert.h"
#include "lib/tuq_types.h"
#include "net/tuq_qev_types.h"

namespace qev {

class TQEVServerList;

// Fired with the main address, the backup address, the main port and the backup port.
using TQEVChangeBackupServerEvent = std::function<void(const UnicodeString& aMainAddress,
                                                       const UnicodeString& aBackupAddress, int32_t aMainPort,
                                                       int32_t aBackupPort)>;

// What the last successful connection used: the values written to the file.
struct TQEVServerLastValues {
  UnicodeString MainServerAddress;
  int32_t MainServerPort = 0;
  UnicodeString BackupServerAddress;
  int32_t BackupServerPort = 0;
  UnicodeString NetworkName;
  UnicodeString ProtocolName;
  TDateTime LastDateTime = 0;
};

// One server entry. The protocol thread updates it while the window reads
// it, so every field is behind the entry's lock and read as a copy. What it
// holds is what the server list file gives back: texts without control
// characters, '|' and byte-order marks, a lone surrogate as U+FFFD, the main
// address without leading blanks, and times to the millisecond.
class TQEVServer {
 public:
  TQEVServer() = default;
  TQEVServer(const TQEVServer&) = delete;
  TQEVServer& operator=(const TQEVServer&) = delete;

  bool WasConnected() const;
  UnicodeString MainServerAddress() const;
  void SetMainServerAddress(const UnicodeString& aValue);
  int32_t MainServerPort() const;
  void SetMainServerPort(int32_t aValue);
  TQEVUseProxyFlag MainServerUseProxy() const;
  void SetMainServerUseProxy(TQEVUseProxyFlag aValue);
  UnicodeString BackupServerAddress() const;
  void SetBackupServerAddress(const UnicodeString& aValue);
  int32_t BackupServerPort() const;
  void SetBackupServerPort(int32_t aValue);
  TQEVUseProxyFlag BackupServerUseProxy() const;
  void SetBackupServerUseProxy(TQEVUseProxyFlag aValue);
  UnicodeString NetworkName() const;
  TDateTime LastDateTime() const;
  void SetLastDateTime(TDateTime aValue);
  UnicodeString ProtocolName() const;
  void SetProtocolName(const UnicodeString& aValue);
  void SetOnChangeBackupServer(TQEVChangeBackupServerEvent aEvent);
  TQEVServerLastValues LastValues() const;

  // Set while the client is connected to the backup itself.
  std::atomic<bool> BackupMode{false};

  // Takes the backup server a server announced. A host text that is not a
  // plain host name or address is refused and changes nothing.
  void SetBackupServer(const UnicodeString& aBackupServerAddress, int32_t aBackupServerPort);
  // Records the values of this connection as the last successful one and
  // moves the entry to the front of its list. When its list already holds
  // another entry under the new address, the list's duplicate error is
  // raised and nothing changes: the entry keeps its last values and key.
  void ConnectedSuccessfully(const UnicodeString& aNetworkName);

  // Whether a server may hand out this host as its backup.
  static bool IsValidBackupHost(const UnicodeString& aHost);

 private:
  friend class TQEVServerList;

  // What recording a connection replaces, to put it back.
  struct TConnectionUndo {
    TQEVServerLastValues Last;
    UnicodeString NetworkName;
    bool WasConnected = false;
  };
  TConnectionUndo TakeConnection(const UnicodeString& aNetworkName);
  void UndoConnection(const TConnectionUndo& aUndo);
  TQEVServerLastValues LastValuesLocked() const;

  mutable std::mutex f_Lock;
  std::atomic<TQEVServerList*> e_List{nullptr};
  UnicodeString f_MainServerAddress, f_LMainServerAddress;
  UnicodeString f_BackupServerAddress, f_LBackupServerAddress;
  UnicodeString f_NetworkName, f_LNetworkName;
  UnicodeString f_ProtocolName, f_LProtocolName;
  int32_t f_MainServerPort = 0, f_LMainServerPort = 0;
  int32_t f_BackupServerPort = 0, f_LBackupServerPort = 0;
  TDateTime f_LastDateTime = 0;
  bool f_WasConnected = false;
  TQEVChangeBackupServerEvent f_OnChangeBackupServer;
  TQEVUseProxyFlag f_MainServerUseProxy = fupf_DEFAULT;
  TQEVUseProxyFlag f_BackupServerUseProxy = fupf_DEFAULT;
};

using TQEVServerRef = std::shared_ptr<TQEVServer>;

// The entries by date (newest first) and by main address. Threads that use
// its entries must be stopped before the list is destroyed.
class TQEVServerList {
 public:
  explicit TQEVServerList(const UnicodeString& aListFileName);
  ~TQEVServerList();
  TQEVServerList(const TQEVServerList&) = delete;
  TQEVServerList& operator=(const TQEVServerList&) = delete;

  // Reads the given file, or the list's own when empty; a missing file is no error.
  void ReadListFromFile(const UnicodeString& aFileName = UnicodeString());
  // Replaces the list's file crash-safely (mode 0600 for a new file, the old
  // file's mode otherwise). Raises, writing nothing, when an entry's address
  // would not read back (empty, or a comment: '#' or ';' first).
  void WriteListToFile();

  // Raises for an entry whose address would not read back from the file, and
  // for one whose address the file would give back as a listed one's (the
  // list's duplicate error): addresses are keyed by their written form,
  // ASCII case-insensitively.
  void AddServer(const TQEVServerRef& aServer);
  void SuccessfullConnected(const TQEVServer* aServer);
  void ExcludeNotConnected();

  // Main addresses with their entries, newest first.
  std::vector<std::pair<UnicodeString, TQEVServerRef>> ListToStrings() const;
  int32_t Count() const;
  TQEVServerRef GetServer(int32_t Index) const;
  int32_t IndexByAddress(const UnicodeString& aAddress) const;
  // The entry whose address is written as aAddress would be (ASCII case
  // aside), or null.
  TQEVServerRef FindByAddress(const UnicodeString& aAddress) const;
  int32_t IndexByServer(const TQEVServer* aServer) const;
  const UnicodeString& ListFileName() const { return f_ListFileName; }

  // The 17-digit time text with every digit d turned into 9 - d.
  static UnicodeString DateKey(TDateTime aDateTime);

 private:
  friend class TQEVServer;
  using Entry = std::pair<UnicodeString, TQEVServerRef>;
  void InsertLocked(const TQEVServerRef& aServer);
  bool HoldsLocked(const TQEVServer* aServer) const;
  // Re-keys every entry; on a duplicate, raises with the lists unchanged.
  void RebuildLocked();
  // The entry's connection taken and the lists re-keyed as one step.
  void RecordConnection(TQEVServer& aServer, const UnicodeString& aNetworkName);

  mutable std::mutex f_Crit;
  std::vector<Entry> f_ListByDateTime;  // ascending date key: newest first
  std::vector<Entry> f_ListByAddress;   // ascending key of the main address (AddressKey)
  UnicodeString f_ListFileName;
};

}  // namespace qev
