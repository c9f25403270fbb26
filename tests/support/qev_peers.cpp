/*
 * Starts a Python line-peer script with a record file in the peer's own directory, learns its port
 * from the script's first output line, and reads back the lines the script recorded.
 */
#include "tests/support/qev_peers.h"

#include <cstdlib>
#include <sstream>

namespace qev::test {

bool TScriptedLinePeer::StartScript(const std::string& aScript, const std::vector<std::string>& aArgs) {
  std::vector<std::string> argv{"python3", std::string(QEV_TEST_SUPPORT_DIR) + "/" + aScript};
  argv.insert(argv.end(), aArgs.begin(), aArgs.end());
  argv.push_back("--record");
  argv.push_back(f_Dir.File("record.txt"));
  std::string line;
  if (!f_Child.Start(argv, true, &line)) return false;
  // The first line must be "PORT " and a number: "PORT 40123" gives 40123, and atoi gives 0 for
  // anything else, so the start fails.
  if (line.rfind("PORT ", 0) != 0) return false;
  f_Port = std::atoi(line.c_str() + 5);
  return f_Port > 0;
}

std::vector<std::string> TScriptedLinePeer::RecordedLines() const {
  std::vector<std::string> lines;
  if (!PathExists(f_Dir.File("record.txt"))) return lines;
  std::istringstream in(ReadWholeFile(f_Dir.File("record.txt")));
  std::string l;
  while (std::getline(in, l)) lines.push_back(l);
  return lines;
}

}  // namespace qev::test
