// A unique temporary directory for one test, removed with everything in it
// when the object goes away.
#pragma once

#include <string>

namespace qev::test {

class TempDir {
 public:
  // Made under $TMPDIR (or /tmp) unless aBase names another directory.
  explicit TempDir(const std::string& aBase = std::string());
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return f_Path; }
  std::string file(const std::string& aName) const { return f_Path + "/" + aName; }

 private:
  std::string f_Path;
};

// Whole-file helpers for tests.
std::string ReadWholeFile(const std::string& aPath);
void WriteWholeFile(const std::string& aPath, const std::string& aContent);
bool PathExists(const std::string& aPath);

}  // namespace qev::test
