// Settings enumerations of the recorder.
#pragma once

namespace qev {

enum TQEVRecorderDirection { frd_BOTH, frd_SERVER, frd_RADIO };
static_assert(frd_BOTH == 0 && frd_SERVER == 1 && frd_RADIO == 2);

enum TQEVWriterSubdirMode { fwsm_NONE, fwsm_YYYY_MM_DD, fwsm_YYYYMM_DD, fwsm_YYYYMMDD, fwsm_YYYY_MMDD };
static_assert(fwsm_NONE == 0 && fwsm_YYYY_MMDD == 4);

enum TQEVWriterFileNameFormat { fwff_LONG, fwff_SHORT };

}  // namespace qev
