#include "gui/tuq_qev_lastproxy.h"

#include <exception>

#include "engine/tuq_qev_state_file.h"
#include "gui/tuq_qev_gui_setup.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_filemover.h"
#include "lib/tuq_fileutils.h"
#include "net/tuq_qev_funcs.h"

namespace qev {

namespace {

constexpr char kHeader[] =
    "\xEF\xBB\xBF"
    "# This file was created automatically.\r\n"
    "# DO NOT EDIT !!!!\r\n"
    "#\r\n"
    "\r\n";
static_assert(sizeof(kHeader) - 1 == 68, "the header's length is part of the format");

// Lines longer than this are cut before they are parsed.
constexpr size_t kMaxLineBytes = 2048;

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// A byte that the reader takes into a field: no blank, TAB or control
// character, which end a field or make the line invalid. DEL is text.
bool IsFieldByte(unsigned char c) {
  return c > ' ';
}

bool IsWrittenType(TQEVProxyType t) {
  return t == QEV_PROXY_TYPE_HTTP || t == QEV_PROXY_TYPE_SOCKS4 || t == QEV_PROXY_TYPE_SOCKS5;
}

const char* TypeWord(TQEVProxyType t) {
  switch (t) {
    case QEV_PROXY_TYPE_HTTP:
      return "HTTP";
    case QEV_PROXY_TYPE_SOCKS4:
      return "SOCKS4";
    default:
      return "SOCKS5";
  }
}

// A host goes between two blanks of one line: it keeps exactly the bytes
// the reader would take into the field.
std::string HostField(const UnicodeString& Host) {
  std::string out;
  for (const unsigned char c : UnicodeStrToUtf8(Host))
    if (IsFieldByte(c)) out += static_cast<char>(c);
  return out;
}

}  // namespace

bool ParseLastProxyLine(const char* Buf, int32_t Len, TQEVProxySettingsRec& Entry) {
  if (Len < 1) return false;
  for (int32_t i = 0; i < Len; ++i) {
    const unsigned char c = static_cast<unsigned char>(Buf[i]);
    if (c < 32 && c != '\t') return false;
  }
  std::string fields[3];
  int32_t pos = 0;
  for (std::string& f : fields) {
    while (pos < Len && IsBlank(Buf[pos])) ++pos;
    const int32_t start = pos;
    while (pos < Len && !IsBlank(Buf[pos])) ++pos;
    if (pos == start) return false;
    f.assign(Buf + start, static_cast<size_t>(pos - start));
  }
  TQEVProxySettingsRec e;
  int32_t port = 0;
  if (!ProxyTypeFromText(Utf8StrToUnicodeStr(fields[0]), e.psr_ProxyType)) return false;
  if (!PortFromBytes(fields[2].data(), static_cast<int32_t>(fields[2].size()), port)) return false;
  e.psr_ProxyAddress = Utf8StrToUnicodeStr(fields[1]);
  e.psr_ProxyPort = port;
  Entry = e;
  return true;
}

TQEVProxySettingsList ReadLastProxyFile(const UnicodeString& FileName) {
  TQEVProxySettingsList list;
  RawByteString bytes;
  try {
    if (!ReadStateFileBytes(FileName, bytes)) return list;
  } catch (const std::exception&) {
    return list;
  }
  size_t pos = 0;
  bool first = true;
  while (pos < bytes.size()) {
    size_t end = bytes.find('\n', pos);
    if (end == RawByteString::npos) end = bytes.size();
    std::string_view line(bytes.data() + pos, end - pos);
    pos = end + 1;
    if (line.size() > kMaxLineBytes) line = line.substr(0, kMaxLineBytes);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
    first = false;
    while (!line.empty() && static_cast<unsigned char>(line.front()) < 33) line.remove_prefix(1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    TQEVProxySettingsRec e;
    if (!ParseLastProxyLine(line.data(), static_cast<int32_t>(line.size()), e)) continue;
    UpdateLastProxy(list, e.psr_ProxyType, e.psr_ProxyAddress, e.psr_ProxyPort);
  }
  return list;
}

RawByteString FormatLastProxyFile(const TQEVProxySettingsList& List) {
  RawByteString out(kHeader, sizeof(kHeader) - 1);
  for (const TQEVProxySettingsRec& e : List) {
    if (!IsWrittenType(e.psr_ProxyType)) continue;
    out += TypeWord(e.psr_ProxyType);
    out += ' ';
    out += HostField(e.psr_ProxyAddress);
    out += ' ';
    out += std::to_string(e.psr_ProxyPort);
    out += "\r\n";
  }
  return out;
}

void SaveLastProxyFile(const UnicodeString& FileName, const TQEVProxySettingsList& List) {
  try {
    RewriteFileProtected(FileName, FormatLastProxyFile(List), GuiFileEventer());
  } catch (const std::exception& e) {
    throw EQEVSetupNotSaved(RefusedSaveText("The proxy settings", FileName, e));
  }
}

int32_t FindLastProxy(const TQEVProxySettingsList& List, TQEVProxyType Type) {
  for (size_t i = 0; i < List.size(); ++i)
    if (List[i].psr_ProxyType == Type) return static_cast<int32_t>(i);
  return -1;
}

bool UpdateLastProxy(TQEVProxySettingsList& List, TQEVProxyType Type, const UnicodeString& Host, int32_t Port) {
  const int32_t i = FindLastProxy(List, Type);
  if (i < 0) {
    List.push_back({Type, Host, Port});
    return true;
  }
  TQEVProxySettingsRec& e = List[static_cast<size_t>(i)];
  const bool changed = e.psr_ProxyAddress != Host || e.psr_ProxyPort != Port;
  e.psr_ProxyAddress = Host;
  e.psr_ProxyPort = Port;
  return changed;
}

}  // namespace qev
