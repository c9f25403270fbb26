// DTMF commands: a digit string keyed on the radio bound to an action of the
// client, with their text form and the words that name the actions.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/tuq_types.h"

namespace qev {

enum TQEVCLIDtmfCommandCode : int32_t {
  fcdc_Reset = 0,
  fcdc_Network = 1,
  fcdc_Exec = 2,
  fcdc_Status = 3,
  fcdc_Connect = 4,
};

struct TQEVCLIDtmfCommand {
  TQEVCLIDtmfCommandCode dc_CmdCode = fcdc_Reset;
  AnsiString dc_DtmfText;
  UnicodeString dc_NetworkName;
  UnicodeString dc_Server;
  UnicodeString dc_Script;
  int32_t dc_Port = 0;
};

using TQEVCLIDtmfCommands = std::vector<TQEVCLIDtmfCommand>;

QEV_DECLARE_EXCEPTION(EInvalidDTMFCommandCode, Exception);

[[noreturn]] void RaiseInvalidDtmfCommandCode();

UnicodeString DtmfCommandToText(const TQEVCLIDtmfCommand& command);

// Reads a command word in any letter case; false leaves aCode as it was.
bool ParseDtmfCommandWord(const UnicodeString& word, TQEVCLIDtmfCommandCode& aCode);

}  // namespace qev
