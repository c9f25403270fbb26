// IP versions a listener binds to, with the texts the settings use.
#pragma once

#include <string>

namespace qev {

enum TListenerIPVersions { ipver_46, ipver_4, ipver_6 };

inline const char* ListenerIPVersionText(TListenerIPVersions aVersion) {
  switch (aVersion) {
    case ipver_4:
      return "4";
    case ipver_6:
      return "6";
    default:
      return "46";
  }
}

// False for a text that names no version.
inline bool ListenerIPVersionFromText(const std::string& aText, TListenerIPVersions& aVersion) {
  if (aText == "46") aVersion = ipver_46;
  else if (aText == "4") aVersion = ipver_4;
  else if (aText == "6") aVersion = ipver_6;
  else return false;
  return true;
}

}  // namespace qev
