// The keys the configuration reference (docs/configuration.md) names: each
// row of a key table under a "[Section]" heading, with the programs the row
// says read it.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>

namespace qev::test {

using TSectionKey = std::pair<std::string, std::string>;

// Section and key of every row of the reference, with its "Read by" cell
// ("both", "Ovicon" or "Ovimar").
std::map<TSectionKey, std::string> ConfigReferenceKeys(const std::string& aMarkdown);

// The rows a program reads: aProgram is "Ovicon" or "Ovimar".
std::set<TSectionKey> ConfigReferenceKeysOf(const std::map<TSectionKey, std::string>& aKeys,
                                             const std::string& aProgram);

// "[Section] Key" lines of the pairs in aFirst that aSecond lacks.
std::string MissingKeys(const std::set<TSectionKey>& aFirst, const std::set<TSectionKey>& aSecond);

}  // namespace qev::test
