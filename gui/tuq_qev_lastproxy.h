// The last address and port used for each proxy kind, kept in the file
// "lastproxy.dat" so that switching the kind in the internet dialog brings
// back what was last used for it. Free of Qt.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/tuq_types.h"
#include "net/tuq_qev_types.h"

namespace qev {

// Named without a directory: the file lies in the current directory.
inline constexpr const char16_t* QEV_LAST_PROXY_FILE = u"lastproxy.dat";

struct TQEVProxySettingsRec {
  TQEVProxyType psr_ProxyType = QEV_PROXY_TYPE_NONE;
  UnicodeString psr_ProxyAddress;
  int32_t psr_ProxyPort = 0;
};
using TQEVProxySettingsList = std::vector<TQEVProxySettingsRec>;

// One line "TYPE host port" (blanks or TABs between, anything after the
// port ignored); false for a line that does not hold all three.
bool ParseLastProxyLine(const char* Buf, int32_t Len, TQEVProxySettingsRec& Entry);

// The entries of the file in file order, one per type (a later line of a
// type replaces the earlier). A missing or unreadable file, and lines that
// do not parse, give nothing.
TQEVProxySettingsList ReadLastProxyFile(const UnicodeString& FileName);

// The file's bytes: the fixed header, then one line per HTTP, SOCKS4 and
// SOCKS5 entry in list order.
RawByteString FormatLastProxyFile(const TQEVProxySettingsList& List);
// Replaces the file crash-safely: a new file is owner-only, a failure keeps
// the old one and raises.
void SaveLastProxyFile(const UnicodeString& FileName, const TQEVProxySettingsList& List);

int32_t FindLastProxy(const TQEVProxySettingsList& List, TQEVProxyType Type);
// Stores the values in the entry of the type (appended when missing); true
// when the list changed.
bool UpdateLastProxy(TQEVProxySettingsList& List, TQEVProxyType Type, const UnicodeString& Host, int32_t Port);

}  // namespace qev
