/*
 * Reads the proxy from environment variables. EnvText prefers the lowercase name and falls back to
 * the uppercase one when the lowercase is unset or empty. GetSystemProxy splits the proxy text
 * into host and port. SystemProxyBypassed walks the comma-separated no_proxy list.
 */
#include "net/tuq_system_proxy.h"

#include <cstdlib>

#include "lib/tuq_convert.h"
#include "lib/tuq_strutils.h"

namespace qev {

namespace {

UnicodeString EnvText(const char* aFirst, const char* aSecond) {
  const char* v = std::getenv(aFirst);
  // An empty lowercase variable falls through to the uppercase one.
  if (!v || !*v) v = std::getenv(aSecond);
  if (!v) return {};
  return Utf8StrToUnicodeStr(v);
}

bool AllDigits(const UnicodeString& aText) {
  if (aText.empty()) return false;
  for (char16_t c : aText)
    if (c < u'0' || c > u'9') return false;
  return true;
}

}  // namespace

UnicodeString ReadSystemProxyServer() { return TrimWhiteSpace(EnvText("http_proxy", "HTTP_PROXY")); }

bool GetSystemProxy(UnicodeString& aAddress, int32_t& aPort) {
  aAddress.clear();
  aPort = 0;
  UnicodeString text = ReadSystemProxyServer();
  if (text.empty()) return false;
  if (AsciiUpperCaseUnicode(text.substr(0, 7)) == u"HTTP://") text.erase(0, 7);
  if (!text.empty() && text.back() == u'/') text.pop_back();
  UnicodeString address;
  UnicodeString port;
  // "[::1]:8080" gives address "::1" and port "8080". Without brackets, the first colon splits the
  // text, so a bare IPv6 address fails on its port.
  if (!text.empty() && text[0] == u'[') {
    const size_t close = text.find(u']');
    if (close == UnicodeString::npos || close + 1 >= text.size() || text[close + 1] != u':') return false;
    address = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.find(u':');
    if (colon == UnicodeString::npos) return false;
    address = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  int32_t value = 0;
  // AllDigits rejects signs and blanks, and the conversion catches values too large for int32_t.
  if (!AllDigits(port) || !TryStrToInt32W(port, value)) return false;
  aAddress = address;
  aPort = value;
  return true;
}

bool SystemProxyBypassed(const UnicodeString& aHost) {
  const UnicodeString list = EnvText("no_proxy", "NO_PROXY");
  if (list.empty() || aHost.empty()) return false;
  UnicodeString host = AsciiLowerCaseUnicode(aHost);
  // Brackets are stripped so that "[::1]" matches the entry "::1".
  if (host.size() > 2 && host.front() == u'[' && host.back() == u']') host = host.substr(1, host.size() - 2);
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = list.find(u',', pos);
    if (end == UnicodeString::npos) end = list.size();
    UnicodeString entry = AsciiLowerCaseUnicode(TrimWhiteSpace(list.substr(pos, end - pos)));
    pos = end + 1;
    if (entry.empty()) continue;
    if (entry == u"*") return true;
    if (entry.front() == u'.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (host == entry) return true;
    if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
        host[host.size() - entry.size() - 1] == u'.')
      return true;
  }
  return false;
}

}  // namespace qev
