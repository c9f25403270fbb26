// Settings enumerations of the recorder, and the recorder as the protocol
// sees it.
#pragma once

#include <cstdint>

#include "lib/tuq_types.h"

namespace qev {

enum TQEVRecorderDirection { frd_BOTH, frd_SERVER, frd_RADIO };
static_assert(frd_BOTH == 0 && frd_SERVER == 1 && frd_RADIO == 2);

enum TQEVWriterSubdirMode { fwsm_NONE, fwsm_YYYY_MM_DD, fwsm_YYYYMM_DD, fwsm_YYYYMMDD, fwsm_YYYY_MMDD };
static_assert(fwsm_NONE == 0 && fwsm_YYYY_MMDD == 4);

enum TQEVWriterFileNameFormat { fwff_LONG, fwff_SHORT };

enum TQEVSoundDirection { fsd_fromServer = 0, fsd_fromRadio = 1 };

// What the protocol uses of the recorder (TQEVSoundWriter, in the audio
// layer above). The protocol's and the manager's threads call it; the
// recorder hands the work to its own thread.
class TQEVSoundWriterIntf {
 public:
  virtual ~TQEVSoundWriterIntf() = default;
  virtual void WriterPrepare(TQEVSoundDirection aDirection, const UnicodeString& aBandChannel,
                             const UnicodeString& aDescription, const UnicodeString& aCallsignOpname,
                             const UnicodeString& aCityCityPart, const UnicodeString& aCountry) = 0;
  virtual void WriterApprove() = 0;
  virtual void WriterData(const void* aData, int32_t aLen) = 0;
  virtual void WriterClose() = 0;
  // Whether the server's sound, and the own sound, are recorded.
  virtual bool AllowServer() const = 0;
  virtual bool AllowRadio() const = 0;
  virtual void SetWriterClientIdU_WO(const UnicodeString& aId) = 0;
};

}  // namespace qev
