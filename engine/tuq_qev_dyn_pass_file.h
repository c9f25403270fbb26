// The dynamic password file: the passwords the system manager issued, one
// line per account e-mail and server, so that a client can log in again
// without asking each time.
#pragma once

#include <vector>

#include "lib/tuq_types.h"

namespace qev {

struct TQEVSystemParameters;

QEV_DECLARE_EXCEPTION(EDynPassFileError, Exception);

struct TDynPassArrayRecord {
  UnicodeString EMail;
  UnicodeString Server;
  UnicodeString DynPass;
  RawByteString Timing;  // YYYYMMDDhhmmss
};
using TDynPassArray = std::vector<TDynPassArrayRecord>;

UnicodeString FormatDynPassKey(const UnicodeString& EMail, const UnicodeString& Server);
void GetDynPassFileName(const TQEVSystemParameters& System, UnicodeString& Name);

// Reads the valid lines in file order; true when the file should be written
// anew (a stamp had to be made up). A missing file gives no entries.
bool ReadDynPassFile(const UnicodeString& FileName, TDynPassArray& Entries);
// Replaces the file as a whole (crash-safe, mode 0600). An entry that would
// not read back as written (a value holding '|' or a control character, an
// e-mail address that would make its line a comment, a value the reader
// would trim or drop) is refused before the file is touched.
void WriteDynPassFile(const UnicodeString& FileName, const TDynPassArray& Entries);
RawByteString FormatDynPassFile(const TDynPassArray& Entries);

void SaveDynPass(const TQEVSystemParameters& System, const UnicodeString& EMail, const UnicodeString& Server,
                 const UnicodeString& Password);
void FindDynPass(const TQEVSystemParameters& System, const UnicodeString& EMail, const UnicodeString& Server,
                 UnicodeString& Password, UnicodeString& LatestPassword);

}  // namespace qev
