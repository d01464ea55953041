#include "sandbox/seccomp_filter.h"

#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define HBGEN_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HBGEN_SANITIZED 1
#endif

namespace sandbox {
namespace {

// Everything the steady state calls, by name: a name the architecture
// doesn't have (open, stat, rename on arm64) is skipped.
constexpr const char* kSteadyStateCalls[] = {
    // Reading the hand-over record, writing lines, standard output's stall
    // handling and the notify socket.
    "read",
    "write",
    "writev",
    "readv",
    "pread64",
    "pwrite64",
    "lseek",
    "close",
    "fcntl",
    "poll",
    "ppoll",
    "sendto",
    "sendmsg",
    // The output file: open, look up, rotate, copy the owner, release
    // blocks, watch, and the clean-up's listing and removals.
    "open",
    "openat",
    "stat",
    "lstat",
    "fstat",
    "newfstatat",
    "statx",
    "mkdir",
    "mkdirat",
    "rename",
    "renameat",
    "renameat2",
    "unlink",
    "unlinkat",
    "chown",
    "fchown",
    "fchownat",
    "fchmod",
    "fchmodat",
    "ftruncate",
    "fallocate",
    "getdents64",
    "inotify_init1",
    "inotify_add_watch",
    "inotify_rm_watch",
    "dup",
    "dup2",
    "dup3",
    "prlimit64",
    "getrlimit",
    // The ticker, the clocks and the stop signals.
    "timerfd_settime",
    "timerfd_gettime",
    "clock_gettime",
    "clock_getres",
    "gettimeofday",
    "time",
    "clock_nanosleep",
    "nanosleep",
    "rt_sigaction",
    "rt_sigprocmask",
    "rt_sigreturn",
    "sigaltstack",
    "restart_syscall",
    // Memory, the clean-up thread's start and life, random identifiers.
    "mmap",
    "munmap",
    "mremap",
    "mprotect",
    "madvise",
    "brk",
    "futex",
    "set_robust_list",
    "get_robust_list",
    "rseq",
    "sched_yield",
    "sched_getaffinity",
    "getrandom",
    "getpid",
    "gettid",
    "tgkill",
    "exit",
    "exit_group",
};

// What the sanitizer runtimes call beyond that: LeakSanitizer's check at
// exit clones a tracer that attaches to every thread and reads /proc;
// ThreadSanitizer's background thread sleeps and reads its statistics.
constexpr const char* kSanitizerCalls[] = {
    "ptrace",    "wait4",      "waitid",    "prctl",          "getppid",
    "readlink",  "readlinkat", "kill",      "sched_getparam", "sched_getscheduler",
    "pipe",      "pipe2",      "setrlimit", "mincore",        "getuid",
    "geteuid",   "getgid",     "getegid",   "uname",          "access",
    "faccessat", "faccessat2", "clone",
};

using Filter = std::unique_ptr<void, decltype(&seccomp_release)>;

common::Status failure(const char* step, int result) {
  return common::Status::Error(std::string("seccomp: ") + step + ": " + std::strerror(-result));
}

int allow(scmp_filter_ctx filter, const char* name) {
  const int call = seccomp_syscall_resolve_name(name);
  if (call == __NR_SCMP_ERROR) return 0;
  return seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0);
}

}  // namespace

SanitizerCalls BuildSanitizerCalls() {
#ifdef HBGEN_SANITIZED
  return SanitizerCalls::kAllow;
#else
  return SanitizerCalls::kNone;
#endif
}

common::Status InstallSteadyStateFilter(SanitizerCalls sanitizer) {
  Filter filter(seccomp_init(SCMP_ACT_ERRNO(EPERM)), seccomp_release);
  if (!filter) return common::Status::Error("seccomp: seccomp_init failed");
  scmp_filter_ctx ctx = filter.get();
  int result = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(EPERM));
  // Every thread, also those a runtime started before.
  if (result == 0) result = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1);
  if (result != 0) return failure("seccomp_attr_set", result);
  for (const char* name : kSteadyStateCalls) {
    if ((result = allow(ctx, name)) != 0) return failure(name, result);
  }
  // Threads only; libc falls back from clone3 to clone when told the call
  // doesn't exist.
  result = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
  if (result != 0) return failure("clone3", result);
  if (sanitizer == SanitizerCalls::kAllow) {
    for (const char* name : kSanitizerCalls) {
      if ((result = allow(ctx, name)) != 0) return failure(name, result);
    }
  } else {
    result = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                              SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
    if (result != 0) return failure("clone", result);
  }
  // Standard output's room check: FIONREAD only.
  result = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(ioctl), 1,
                            SCMP_A1(SCMP_CMP_EQ, static_cast<scmp_datum_t>(FIONREAD)));
  if (result != 0) return failure("ioctl", result);
  if ((result = seccomp_load(ctx)) != 0) return failure("seccomp_load", result);
  return common::Status();
}

}  // namespace sandbox
