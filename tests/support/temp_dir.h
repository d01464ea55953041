// A fresh directory for one test under the system's temporary directory,
// removed with its contents when the test ends.
#pragma once

#include <string>

namespace test_support {

class TempDir {
 public:
  TempDir();
  // Under `parent` instead, e.g. on a file system of another kind.
  explicit TempDir(const std::string& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of an entry of the directory.
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace test_support
