// Owners of a file descriptor and of a directory stream, closed when the
// owner goes, so no path through a function can leak one.
#pragma once

#include <dirent.h>

#include <utility>

#include "common/status.h"

namespace common {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, ignoring close's error, and takes fd.
  void reset(int fd = -1);
  // Closes the descriptor held and reports close's error as
  // "close <name>: <reason>"; ok when none is held.
  Status Close(std::string_view name);

 private:
  int fd_;
};

class UniqueDir {
 public:
  explicit UniqueDir(DIR* dir = nullptr) : dir_(dir) {}
  ~UniqueDir() {
    if (dir_ != nullptr) closedir(dir_);
  }
  UniqueDir(UniqueDir&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
  UniqueDir& operator=(UniqueDir&& other) noexcept {
    if (this != &other) {
      if (dir_ != nullptr) closedir(dir_);
      dir_ = std::exchange(other.dir_, nullptr);
    }
    return *this;
  }
  UniqueDir(const UniqueDir&) = delete;
  UniqueDir& operator=(const UniqueDir&) = delete;

  DIR* get() const { return dir_; }
  bool valid() const { return dir_ != nullptr; }

 private:
  DIR* dir_;
};

}  // namespace common
