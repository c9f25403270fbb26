// What a collector gathers and what a check of it can answer.
#pragma once

namespace qev {

enum TCollectorMode { colm_None, colm_String, colm_Binary, colm_FastStr, colm_BufString, colm_BufBinary };

enum TCollectorCheckResult {
  colr_NotReady,
  colr_Ready,
  colr_EOF,
  colr_Error,
  colr_Timeout,
  colr_ExceededStringLength
};

enum TCollectorExceedStringLengthMode { ceslm_Flag, ceslm_Result, ceslm_Exception };

}  // namespace qev
