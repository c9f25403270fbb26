/*
 * Reads the key tables of the configuration reference in Markdown. Bracketed headings set the
 * current section, and each backquoted key row is stored with its "Read by" cell. The keys can
 * then be filtered by program and compared as sets, with missing pairs listed line by line.
 */
#include "tests/support/config_reference.h"

#include <sstream>
#include <vector>

namespace qev::test {

namespace {

// The cells of a table row "| a | b |", trimmed.
std::vector<std::string> Cells(const std::string& aLine) {
  // The first character, the leading '|', is skipped, and text after the last '|' is dropped. "|
  // `A` | x | both |" gives "`A`", "x" and "both".
  std::vector<std::string> cells;
  std::string cell;
  for (size_t i = 1; i < aLine.size(); ++i) {
    if (aLine[i] != '|') {
      cell.push_back(aLine[i]);
      continue;
    }
    const size_t b = cell.find_first_not_of(' ');
    const size_t e = cell.find_last_not_of(' ');
    cells.push_back(b == std::string::npos ? std::string() : cell.substr(b, e - b + 1));
    cell.clear();
  }
  return cells;
}

}  // namespace

std::map<TSectionKey, std::string> ConfigReferenceKeys(const std::string& aMarkdown) {
  std::map<TSectionKey, std::string> keys;
  std::istringstream in(aMarkdown);
  std::string line, section;
  while (std::getline(in, line)) {
    if (line.rfind("#", 0) == 0) {
      // A heading "### [Name] ..." starts a section; any other ends it.
      const size_t open = line.find("[");
      const size_t close = line.find("]");
      // The bracket must come right after the hashes and blanks: "### [Radio] keys" gives Radio,
      // while "## Notes" clears the section, so its rows are skipped.
      section = open != std::string::npos && close != std::string::npos && line.find_first_not_of("# ") == open
                    ? line.substr(open + 1, close - open - 1)
                    : std::string();
      continue;
    }
    if (section.empty() || line.rfind("| `", 0) != 0) continue;
    const std::vector<std::string> cells = Cells(line);
    // The key cell must be at least three characters and enclosed in backquotes, and the third
    // cell is the "Read by" value. A repeated key keeps the last row.
    if (cells.size() < 3 || cells[0].size() < 3 || cells[0].back() != '`') continue;
    keys[{section, cells[0].substr(1, cells[0].size() - 2)}] = cells[2];
  }
  return keys;
}

std::set<TSectionKey> ConfigReferenceKeysOf(const std::map<TSectionKey, std::string>& aKeys,
                                             const std::string& aProgram) {
  std::set<TSectionKey> r;
  for (const auto& [key, readBy] : aKeys)
    if (readBy == "both" || readBy == aProgram) r.insert(key);
  return r;
}

std::string MissingKeys(const std::set<TSectionKey>& aFirst, const std::set<TSectionKey>& aSecond) {
  std::string r;
  // Sets are ordered, so the lines come sorted by section and then by key.
  for (const TSectionKey& k : aFirst)
    if (aSecond.count(k) == 0) r += "[" + k.first + "] " + k.second + "\n";
  return r;
}

}  // namespace qev::test
