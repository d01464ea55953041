// Landlock, the kernel's unprivileged access control: a process gives up
// file-system and TCP rights for itself and everything it starts. Called
// through syscall(2) (libc has no wrapper), with as much as the running
// kernel's version of it offers; a kernel without it leaves the process as
// it was.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"

namespace sandbox {

// The file-system rights, as the kernel numbers them. Later versions add
// rights; a right the running kernel doesn't know is left out.
namespace fs {
inline constexpr uint64_t kExecute = 1ULL << 0;
inline constexpr uint64_t kWriteFile = 1ULL << 1;
inline constexpr uint64_t kReadFile = 1ULL << 2;
inline constexpr uint64_t kReadDir = 1ULL << 3;
inline constexpr uint64_t kRemoveDir = 1ULL << 4;
inline constexpr uint64_t kRemoveFile = 1ULL << 5;
inline constexpr uint64_t kMakeChar = 1ULL << 6;
inline constexpr uint64_t kMakeDir = 1ULL << 7;
inline constexpr uint64_t kMakeReg = 1ULL << 8;
inline constexpr uint64_t kMakeSock = 1ULL << 9;
inline constexpr uint64_t kMakeFifo = 1ULL << 10;
inline constexpr uint64_t kMakeBlock = 1ULL << 11;
inline constexpr uint64_t kMakeSym = 1ULL << 12;
inline constexpr uint64_t kRefer = 1ULL << 13;     // version 2
inline constexpr uint64_t kTruncate = 1ULL << 14;  // version 3
inline constexpr uint64_t kIoctlDev = 1ULL << 15;  // version 5

inline constexpr uint64_t kRead = kReadFile | kReadDir;
// What the output file's directory needs: the file and its backups made,
// written, truncated, renamed and removed, the directory listed.
inline constexpr uint64_t kOutput =
    kReadFile | kReadDir | kWriteFile | kRemoveFile | kMakeReg | kTruncate;
}  // namespace fs

// TCP rights (version 4).
namespace net {
inline constexpr uint64_t kBindTcp = 1ULL << 0;
inline constexpr uint64_t kConnectTcp = 1ULL << 1;
}  // namespace net

// The version of Landlock the kernel offers; 0 when it has none or it is
// switched off (or the call is refused, as under some container runtimes
// and emulators).
int LandlockAbi();

// Every file-system right the given version knows.
uint64_t HandledFsAccess(int abi);

struct PathRule {
  std::string path;  // a missing path gets no rule
  uint64_t access = 0;
};

struct LandlockPolicy {
  // Rights the ruleset takes away except where a rule grants them; cut to
  // what the kernel knows.
  uint64_t handled_fs = 0;
  uint64_t handled_net = 0;
  std::vector<PathRule> paths;
  std::vector<uint16_t> connect_ports;  // TCP ports that may be connected to
  // Signals only to processes under the same ruleset (version 6). Abstract
  // UNIX sockets stay open: the service manager's may be one.
  bool scope_signals = false;
};

// Builds the ruleset and restricts the calling thread (and the threads and
// processes it starts later) to it. Returns the version applied, 0 when the
// kernel has no Landlock, or the failing call's error.
common::Result<int> EnforceLandlock(const LandlockPolicy& policy);

}  // namespace sandbox
