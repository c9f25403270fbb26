/*
 * Creates a uniquely named directory with mkdtemp and removes it with its contents on destruction;
 * the whole-file read and write helpers throw on I/O failure.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace qev::test {

TempDir::TempDir(const std::string& aBase) {
  std::string base = aBase;
  if (base.empty()) {
    const char* t = ::getenv("TMPDIR");
    base = (t && *t) ? t : "/tmp";
  }
  std::string templ = base + "/qevtest-XXXXXX";
  // mkdtemp replaces the X's in place, so templ becomes the created path; failure throws rather
  // than leaving an empty path.
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed under " + base);
  f_Path = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make read-only directories writable first so that everything goes.
  for (auto it = std::filesystem::recursive_directory_iterator(f_Path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Links are not followed, so chmod touches only directories inside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  // The error-code form ignores removal failures instead of throwing from a destructor.
  std::filesystem::remove_all(f_Path, ec);
}

std::string ReadWholeFile(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + aPath);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteWholeFile(const std::string& aPath, const std::string& aContent) {
  std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + aPath);
  out << aContent;
}

bool PathExists(const std::string& aPath) {
  struct stat st {};
  // lstat, so a dangling link still counts as existing.
  return ::lstat(aPath.c_str(), &st) == 0;
}

}  // namespace qev::test
