// What the system-manager client is doing.
#pragma once

namespace qev {

enum TQEVDynPassStatus { dps_Idle, dps_StaticPass, dps_DynamicPass };

}  // namespace qev
