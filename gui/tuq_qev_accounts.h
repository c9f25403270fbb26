// The accounts file "accounts.ini" (the identities the windowed program can
// log in with) and the import of one account from another client's ini
// file. Free of Qt; the message boxes of the account windows are in
// tuq_qev_accounts_ui.h.
#pragma once

#include <cstdint>

#include "lib/tuq_types.h"
#include "net/tuq_qev_types.h"

namespace qev {

inline constexpr const char16_t* QEV_ACCOUNTS_SECTION = u"QEV_Accounts";
inline constexpr const char16_t* QEV_ACCOUNTS_KEY_COUNT = u"AccountsCount";

// "Account_" + (Index + 1).
UnicodeString AccountSectionName(int32_t Index);

// Reads the accounts in file order (a missing file has none). A count larger
// than the sections present loads only those present; a negative or
// unreadable count loads none. Unknown charset names are replaced as the
// configuration reader does; file errors raise.
void LoadAccounts(const UnicodeString& FileName, TQEVAccounts& Accounts);

// Writes the count and one section per account into the file as it stands
// (sections of other accounts stay); file errors raise.
void SaveAccountsToFile(const UnicodeString& FileName, const TQEVAccounts& Accounts);

// The save the windows use: the file is written anew (sections of deleted
// accounts disappear) beside the old one and then put in its place, so a
// failure leaves the old file and raises. A new file is owner-only, an
// existing one keeps its mode.
void SaveAccountsProtected(const UnicodeString& FileName, const TQEVAccounts& Accounts);

// Reads the "Identification" section of another client's ini file (text in
// the system's ANSI code page). False when the file cannot be read; never
// raises. The charset is left empty for the caller to fill.
bool ImportAccountFromIni(const UnicodeString& FileName, TQEVAccount& Account);

}  // namespace qev
