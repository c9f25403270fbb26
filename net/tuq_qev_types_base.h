// Types of the client that even the lowest client units share.
#pragma once

#include <array>

namespace qev {

// Which password a login attempt uses: the account's static one, a dynamic
// one issued for the e-mail only, or one issued for the e-mail and server.
enum TQEVPasswordCycle { dpc_Static, dpc_DynEMailOnly, dpc_DynEMailServer };
static_assert(dpc_DynEMailServer == 2);

inline constexpr std::array<const char16_t*, 3> PasswordCycleNames = {u"Static", u"Dynamic/EMail", u"Dynamic/Server"};

}  // namespace qev
