// One sound device of one direction as the device lists show it.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/tuq_types.h"

namespace qev {

struct TPaRTNameRec {
  int32_t nr_HostApiIndex = -1;
  int32_t nr_HostApiDeviceIndex = -1;
  int32_t nr_DeviceIndex = -1;  // what streams are opened with
  UnicodeString nr_ApiName;
  UnicodeString nr_DevName;
  UnicodeString nr_DevNameTrimmed;
  UnicodeString nr_ApiDevName;         // api + ":" + device
  UnicodeString nr_ApiDevNameTrimmed;  // api + ":" + trimmed device
  UnicodeString nr_VisualName;         // nr_ApiDevName made unique in its list
};
using TPaRTNamesArr = std::vector<TPaRTNameRec>;

}  // namespace qev
