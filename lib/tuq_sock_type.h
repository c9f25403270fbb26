// Result of one step of a step-by-step connect.
#pragma once

namespace qev {

enum TSocketAsyncResult { sar_Ready, sar_Error, sar_Wait };

}  // namespace qev
