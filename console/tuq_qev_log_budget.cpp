#include "console/tuq_qev_log_budget.h"

#include <algorithm>

namespace qev {

void TLogBudget::Fill(TTuqTick32 aNow) {
  if (!f_Started) {
    f_Started = true;
    f_Level = f_Burst;
    f_Filled = aNow;
    return;
  }
  const int64_t added = static_cast<int64_t>(TickDiff(f_Filled, aNow)) * f_Rate / 1000;
  // Less than a byte so far stays due: the time is not advanced.
  if (added <= 0) return;
  f_Level = std::min(f_Burst, f_Level + added);
  f_Filled = aNow;
}

bool TLogBudget::Open(TTuqTick32 aNow) {
  Fill(aNow);
  return f_Level > 0;
}

bool TLogBudget::Take(int64_t aBytes, TTuqTick32 aNow) {
  if (!Open(aNow)) return false;
  f_Level -= aBytes;
  return true;
}

void TLogBudget::Charge(int64_t aBytes, TTuqTick32 aNow) {
  Fill(aNow);
  f_Level -= aBytes;
}

}  // namespace qev
