/*
 * Reads and writes the trailing " {n}" number that tells devices with the same name apart.
 * MakeDeviceNamesUnique calls SplitDeviceNameNumber, through NumberOf, to skip names that already
 * carry a number, and it numbers each repeated plain name in list order.
 */
#include "audio/tuq_device_names.h"

#include <string>

#include "lib/tuq_strutils.h"

namespace qev {

void SplitDeviceNameNumber(const UnicodeString& aName, UnicodeString& aBaseName, int32_t& aNumber) {
  const size_t brace = aName.find(u'{');
  if (brace != UnicodeString::npos) {
    size_t p = brace + 1;
    int64_t n = 0;
    bool overflow = false;
    // Digits are gathered in 64 bits, and any value past INT32_MAX makes the whole number invalid.
    while (p < aName.size() && aName[p] >= u'0' && aName[p] <= u'9') {
      n = n * 10 + (aName[p] - u'0');
      if (n > INT32_MAX) overflow = true;
      ++p;
    }
    if (p > brace + 1 && !overflow && n >= 1) {
      aNumber = static_cast<int32_t>(n);
      // Example: in "Mic {2}" the brace sits at 4, so the base name is "Mic" and the number is 2.
      if (p + 1 == aName.size() && aName[p] == u'}') {
        // The character in front of the brace is the separating space.
        aBaseName = TrimWhiteSpace(aName.substr(0, brace == 0 ? 0 : brace - 1));
      }
      return;
    }
  }
  aBaseName = aName;
  aNumber = -1;
}

static int32_t NumberOf(const UnicodeString& aName) {
  UnicodeString base;
  int32_t n = -1;
  SplitDeviceNameNumber(aName, base, n);
  return n;
}

void MakeDeviceNamesUnique(const TDeviceNamesList& aNames, TDeviceNamesList& aResult) {
  TDeviceNamesList list = aNames;
  const size_t count = list.size();
  for (size_t i = 0; i < count; ++i) {
    if (NumberOf(list[i]) >= 1) continue;
    const UnicodeString text = list[i];
    bool repeated = false;
    for (size_t j = i + 1; j < count && !repeated; ++j) repeated = list[j] == text && NumberOf(list[j]) < 1;
    if (!repeated) continue;
    int32_t k = 1;
    // Numbering starts at i, so [A, B, A] becomes [A {1}, B, A {2}]; the renamed copies no longer
    // equal text and are skipped when the outer loop reaches them.
    for (size_t j = i; j < count; ++j) {
      if (list[j] != text) continue;
      const std::string num = std::to_string(k++);
      list[j] = text + u" {" + UnicodeString(num.begin(), num.end()) + u"}";
    }
  }
  aResult = std::move(list);
}

}  // namespace qev
