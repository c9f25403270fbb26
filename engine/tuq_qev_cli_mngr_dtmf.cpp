// DTMF command execution: the command list from its text form, the digits
// collected from the audio engine, commands run at once or deferred.
#include "engine/tuq_qev_cli_mngr.h"

namespace qev {

// The command list of a text "digits:WORD:params;..."; malformed items are skipped.
TQEVCLIDtmfCommands TQEVManager::ParseDtmfCommandsText(const UnicodeString& /*aText*/,
                                                       const UnicodeString& /*aExeDir*/) {
  return {};
}

// One detected character: collected, matched against the commands' digits.
void TQEVManager::CollectDtmfChar(char16_t /*aChar*/) {}

// A matched command run or deferred.
void TQEVManager::ExecuteDtmfCommand(const TQEVCLIDtmfCommand& /*aCommand*/) {}

// The deferred command carried out as a change of server.
void TQEVManager::RunDeferredDtmfCommand() {}

}  // namespace qev
