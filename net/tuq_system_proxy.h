// The proxy the operating system is set to use: the http_proxy (then
// HTTP_PROXY) environment variable, with no_proxy (then NO_PROXY) naming the
// hosts reached without it.
#pragma once

#include <cstdint>

#include "lib/tuq_types.h"

namespace qev {

// The variable's text; empty when neither is set.
UnicodeString ReadSystemProxyServer();

// Address and port of the system proxy: an optional "http://" is dropped, then
// "host:port" or "[IPv6]:port", optionally ending in "/". False when no proxy
// is set, when the text has no port or the port is not a decimal number.
// The port is returned as written; callers check its range.
bool GetSystemProxy(UnicodeString& aAddress, int32_t& aPort);

// True when no_proxy says aHost is to be reached without the system proxy:
// "*", the host itself, or a domain it lies in (".example.org" or
// "example.org"), compared without regard to ASCII case.
bool SystemProxyBypassed(const UnicodeString& aHost);

}  // namespace qev
