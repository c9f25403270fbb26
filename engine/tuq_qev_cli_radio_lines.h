// The radio lines of a [Radio] section as both programs register them (with
// their engine, or with a signaler of their own for a check), and the lines
// that tell which of them are in use.
#pragma once

#include <functional>
#include <vector>

#include "audio/tuq_qev_cli_signaler.h"
#include "engine/tuq_qev_cli_setup.h"
#include "lib/tuq_types.h"

namespace qev {

class TQEVManager;

// Registers the PTT, COS, LIGHT and CONNECT lines of R that are set and
// then its static lines, writing an "ERROR: " line through Report for each
// refusal (a line whose device could never work is refused too); true when
// every line passed.
using TRegisterSignalLine = std::function<bool(TQEVIfcSignalType, const UnicodeString& aCfg, UnicodeString& aError)>;
using TRegisterStaticLines = std::function<void(const UnicodeString& aCfg, TQEVIfcErrorList& aErrors)>;
bool RegisterRadioLines(const TQEVCfgSection_Radio& R, const TRegisterSignalLine& Register,
                        const TRegisterStaticLines& RegisterStatic,
                        const std::function<void(const UnicodeString&)>& Report);

// RegisterRadioLines with the manager's own signaler.
bool RegisterManagerRadioLines(TQEVManager& aManager, const TQEVCfgSection_Radio& R,
                               const std::function<void(const UnicodeString&)>& Report);
// Releases every radio line of the manager (each device closes with its
// last line: a FILE output is removed, a serial port let go).
void UnregisterManagerRadioLines(TQEVManager& aManager);

// "Radio interface status:" and one line for each of PTT, COS, LIGHT,
// CONNECT and the static lines: its type, device, wire, inversion and
// whether its device is open, or "not used". aPttEnabled false shows PTT as
// not used by that setting. Takes the manager's signaler lock.
std::vector<UnicodeString> RadioInterfaceStatusLines(TQEVManager& aManager, bool aPttEnabled);

}  // namespace qev
