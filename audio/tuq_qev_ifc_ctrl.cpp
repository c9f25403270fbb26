/*
 * Presents the manager's atomic f_ChannelCarrier flag as a single read-only wire with no hardware
 * behind it, so open, close and ping always succeed. RegisterWire and UnRegisterWire keep the
 * manager's f_ChannelCarrierReaders count in step with whether this device has a line on it, and
 * f_Used makes both calls idempotent. Reads load the flag, and ResetEmulatedSignal stores false
 * into it.
 */
#include "audio/tuq_qev_ifc_ctrl.h"

namespace qev {

// Every CTRL configuration names the one flag, whatever device it gives.
TQEVRadioIfcCTRL::TQEVRadioIfcCTRL(TQEVRadioIfcOwner* aManager, const UnicodeString&, const UnicodeString&)
    : TQEVRadioIfc(aManager, rit_CTRL, u"CTRL", u"CTRL", u"CTRL") {}

TQEVRadioIfcCTRL::~TQEVRadioIfcCTRL() {
  CloseInDestructor();
  // Unregistering here drops the manager's reader count even when no line unregistered first.
  UnRegisterWire(0);
}

int32_t TQEVRadioIfcCTRL::GetWireValue(int32_t, int32_t, bool& aValue) {
  // Without a manager the wire always reads false.
  aValue = e_Manager != nullptr && e_Manager->f_ChannelCarrier.load();
  return 0;
}

void TQEVRadioIfcCTRL::ResetEmulatedSignal(int32_t) {
  if (e_Manager) e_Manager->f_ChannelCarrier.store(false);
}

TQEVIfcWireRegisterError TQEVRadioIfcCTRL::RegisterWire(TQEVWireAccessMode aAccess, const UnicodeString&,
                                                        TQEVWireInvertedMode, const UnicodeString&,
                                                        const UnicodeString&, int32_t& aWireIdx) {
  if (aAccess == wam_WRITE) return iwre_WireAccessInvalid;
  // Only one line can hold the wire on each device.
  if (f_Used) return iwre_WireAlreadyUsed;
  f_Used = true;
  if (e_Manager) ++e_Manager->f_ChannelCarrierReaders;
  aWireIdx = 0;
  return iwre_OK;
}

void TQEVRadioIfcCTRL::UnRegisterWire(int32_t) {
  if (!f_Used) return;
  f_Used = false;
  // Guarded by f_Used, so a second call cannot decrement the count twice.
  if (e_Manager) --e_Manager->f_ChannelCarrierReaders;
}

}  // namespace qev
