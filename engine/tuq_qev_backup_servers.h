// The backup server file: pairs of main and backup server with the time each
// pair was learnt, so that a client knows the backup of its main server
// before it has logged in.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/tuq_types.h"

namespace qev {

struct TQEVSystemParameters;

QEV_DECLARE_EXCEPTION(EBackupServerFileError, Exception);

struct TBackupServerArrayRecord {
  UnicodeString bsr_Server;        // ASCII lower case
  UnicodeString bsr_BackupServer;  // ASCII lower case
  RawByteString bsr_Timing;        // YYYYMMDDhhmmss
  int32_t bsr_Port = 0;
  int32_t bsr_BackupPort = 0;
};
using TBackupServerArray = std::vector<TBackupServerArrayRecord>;

struct TSepArrayField {
  const char* Ptr = nullptr;
  int32_t Len = 0;
};

// Splits Ptr[0..Len) at Sep into at most MaxFields fields (the last one takes
// the rest); a separator at the very end adds one empty field; the fields up
// to MaxFields that are missing are set empty. Returns the number found, or
// -2 when the range holds a byte 0..8 or 10..31.
int32_t SplitToSepArray(const char* Ptr, int32_t Len, TSepArrayField* Fields, int32_t MaxFields, char Sep);

// A missing file gives no entries and no rewrite.
void ReadBackupServerFile(const UnicodeString& FileName, TBackupServerArray& Entries, bool& NeedsRewrite);
// Replaces the file as a whole (crash-safe, mode 0600). Hosts holding '|' or
// control characters, or a blank at either end (the reader would trim it),
// are refused before the file is touched.
void WriteBackupServerFile(const UnicodeString& FileName, const TBackupServerArray& Entries);
// The file's content as written.
RawByteString FormatBackupServerFile(const TBackupServerArray& Entries);

// The file named by the System section, resolved against the write
// directory; empty when the setting is empty.
UnicodeString GetBackupServersFileName(const TQEVSystemParameters& System);

bool LookupBackupServer(const TQEVSystemParameters& System, const UnicodeString& MainHost, int32_t MainPort,
                        int32_t& BackupPort, UnicodeString& BackupHost);

// Records the backup of a main server: the entry of that host and port gets
// the new backup and the current time, or a new entry is appended. Hosts are
// kept as the file gives them back: blanks at their ends are trimmed, and a
// host that is then empty (or would not read back) raises.
void StoreBackupServer(const TQEVSystemParameters& System, const UnicodeString& MainHost, int32_t MainPort,
                       const UnicodeString& BackupHost, int32_t BackupPort);

}  // namespace qev
