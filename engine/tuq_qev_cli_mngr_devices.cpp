// Device-name lists, the table of device sample rates and the text of a
// transmission's statistics, for the programs' dialogs and reports.
#include <array>
#include <charconv>
#include <cmath>

#include "audio/tuq_qev_paudio.h"
#include "engine/tuq_qev_cli_mngr.h"
#include "lib/tuq_convert.h"

namespace qev {

namespace {

static_assert(sizeof(QEVAudioAllowedRates) / sizeof(QEVAudioAllowedRates[0]) == 14, "14 device rates");

// The number with aDecimals digits after the point, whatever the locale.
std::string Fixed(double aValue, int aDecimals) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, aValue, std::chars_format::fixed, aDecimals);
  return std::string(buf, r.ptr);
}

}  // namespace

void DeviceNamesToStrings(const TDeviceNamesList& aDeviceNames, TStringList& aTarget) {
  aTarget.assign(aDeviceNames.begin(), aDeviceNames.end());
}

int32_t IndexOfDeviceName(const TDeviceNamesList& aDeviceNames, const UnicodeString& aName) {
  for (size_t i = 0; i < aDeviceNames.size(); ++i)
    if (aDeviceNames[i] == aName) return static_cast<int32_t>(i);
  return -1;
}

void SampleRatesToStrings(TStringList& aTarget) {
  aTarget.clear();
  for (const int32_t rate : QEVAudioAllowedRates) aTarget.push_back(IntToUnicodeStr(rate));
}

int32_t SampleRateToIndex(int32_t aRate) {
  for (int32_t i = 0; i < 14; ++i)
    if (QEVAudioAllowedRates[i] == aRate) return i;
  return -1;
}

int32_t IndexToSampleRate(int32_t aIndex) {
  return aIndex >= 0 && aIndex < 14 ? QEVAudioAllowedRates[aIndex] : -1;
}

UnicodeString FormatProtocolStatistic(uint32_t aTotalTicks, uint32_t aSoundTicks, uint32_t aLoops, uint32_t aWaits) {
  // Single precision, as the figures always were.
  const float pt = static_cast<float>(aTotalTicks) / 1000.0f;
  const float st = static_cast<float>(std::abs(static_cast<int64_t>(static_cast<int32_t>(aSoundTicks)))) / 1000.0f;
  std::string s;
  if (pt >= 0.001f) {
    const float lp = static_cast<float>(aLoops) / pt;
    const float wt = static_cast<float>(aWaits) / pt;
    s = "LP=" + Fixed(lp, 1) + "; WT=" + Fixed(wt, 1) + "; PT=" + Fixed(pt, 3) + "; ST=" + Fixed(st, 2);
  } else {
    s = "LP=INF; WT=INF; PT=" + Fixed(pt, 3) + "; ST=" + Fixed(st, 2);
  }
  return UnicodeString(s.begin(), s.end());
}

}  // namespace qev
