#include "sandbox/seccomp_filter.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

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

constexpr std::chrono::seconds kBuildTimeLimit{5};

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
    "ptrace",
    "getdents",
    "wait4",
    "waitid",
    "prctl",
    "getppid",
    "readlink",
    "readlinkat",
    "kill",
    "sched_getparam",
    "sched_getscheduler",
    "pipe",
    "pipe2",
    "setrlimit",
    "mincore",
    "getuid",
    "geteuid",
    "getgid",
    "getegid",
    "uname",
    "access",
    "faccessat",
    "faccessat2",
    "clone",
};

common::Status failure(const char* step, int result) {
  return common::Status::Error(std::string("seccomp: ") + step + ": " + std::strerror(-result));
}

// libseccomp, loaded only in the child that builds the program: the daemon
// itself never maps it.
struct Libseccomp {
  decltype(&seccomp_init) init = nullptr;
  decltype(&seccomp_attr_set) attr_set = nullptr;
  decltype(&seccomp_syscall_resolve_name) resolve_name = nullptr;
  decltype(&seccomp_rule_add) rule_add = nullptr;
  decltype(&seccomp_export_bpf) export_bpf = nullptr;

  bool Load() {
    void* library = dlopen("libseccomp.so.2", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return false;
    init = reinterpret_cast<decltype(init)>(dlsym(library, "seccomp_init"));
    attr_set = reinterpret_cast<decltype(attr_set)>(dlsym(library, "seccomp_attr_set"));
    resolve_name =
        reinterpret_cast<decltype(resolve_name)>(dlsym(library, "seccomp_syscall_resolve_name"));
    rule_add = reinterpret_cast<decltype(rule_add)>(dlsym(library, "seccomp_rule_add"));
    export_bpf = reinterpret_cast<decltype(export_bpf)>(dlsym(library, "seccomp_export_bpf"));
    return init && attr_set && resolve_name && rule_add && export_bpf;
  }

  int Allow(scmp_filter_ctx filter, const char* name) const {
    const int call = resolve_name(name);
    if (call == __NR_SCMP_ERROR) return 0;
    return rule_add(filter, SCMP_ACT_ALLOW, call, 0);
  }
};

// Builds the filter and writes its program to `out`. Runs in a child that
// ends right after, so nothing is freed.
common::Status exportFilter(SanitizerCalls sanitizer, int out) {
  Libseccomp lib;
  if (!lib.Load()) return common::Status::Error("seccomp: libseccomp.so.2 not found");
  scmp_filter_ctx ctx = lib.init(SCMP_ACT_ERRNO(EPERM));
  if (ctx == nullptr) return common::Status::Error("seccomp: seccomp_init failed");
  int result = lib.attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(EPERM));
  if (result != 0) return failure("seccomp_attr_set", result);
  // A tree of comparisons rather than a list: each call of the loop passes
  // a few of them, not all. Older versions build the list.
  lib.attr_set(ctx, SCMP_FLTATR_CTL_OPTIMIZE, 2);
  for (const char* name : kSteadyStateCalls) {
    if ((result = lib.Allow(ctx, name)) != 0) return failure(name, result);
  }
  // Threads only; libc falls back from clone3 to clone when told the call
  // doesn't exist.
  result = lib.rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
  if (result != 0) return failure("clone3", result);
  if (sanitizer == SanitizerCalls::kAllow) {
    for (const char* name : kSanitizerCalls) {
      if ((result = lib.Allow(ctx, name)) != 0) return failure(name, result);
    }
  } else {
    result = lib.rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                          SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
    if (result != 0) return failure("clone", result);
  }
  // Standard output's room check: FIONREAD only.
  result = lib.rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(ioctl), 1,
                        SCMP_A1(SCMP_CMP_EQ, static_cast<scmp_datum_t>(FIONREAD)));
  if (result != 0) return failure("ioctl", result);
  if ((result = lib.export_bpf(ctx, out)) != 0) return failure("seccomp_export_bpf", result);
  return common::Status();
}

// The filter's program, built in a child process: libseccomp's tables and
// allocations then never become part of this process, which keeps only the
// program (a few kilobytes) for its whole life.
common::Result<SeccompProgram> programFromChild(SanitizerCalls sanitizer) {
  // Where the kernel (or an emulator) has no filters, nothing is built.
  uint32_t action = SECCOMP_RET_ERRNO;
  if (syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) != 0) {
    return common::Status::Error(std::string("seccomp: ") + std::strerror(errno));
  }
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return common::Status::Error("seccomp: pipe failed");
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    _exit(exportFilter(sanitizer, pipe_fds[1]).ok() ? 0 : 1);
  }
  close(pipe_fds[1]);
  std::string bytes;
  char buffer[4096];
  // The child needs milliseconds; one that hangs (as under some emulators)
  // is given up on, and the process runs without a filter.
  const auto deadline = std::chrono::steady_clock::now() + kBuildTimeLimit;
  bool timed_out = false;
  while (child > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable{pipe_fds[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) == 0) {
      timed_out = true;
      break;
    }
    const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  if (timed_out) kill(child, SIGKILL);
  close(pipe_fds[0]);
  if (child < 0) return common::Status::Error("seccomp: fork failed");
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return common::Status::Error("seccomp: building the filter took too long");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || bytes.empty() ||
      bytes.size() % sizeof(sock_filter) != 0) {
    return common::Status::Error("seccomp: the filter could not be built");
  }
  std::vector<sock_filter> program(bytes.size() / sizeof(sock_filter));
  std::memcpy(program.data(), bytes.data(), bytes.size());
  return program;
}

}  // namespace

SanitizerCalls BuildSanitizerCalls() {
#ifdef HBGEN_SANITIZED
  return SanitizerCalls::kAllow;
#else
  return SanitizerCalls::kNone;
#endif
}

common::Result<SeccompProgram> BuildSteadyStateFilter(SanitizerCalls sanitizer) {
  return programFromChild(sanitizer);
}

common::Status InstallFilter(const SeccompProgram& program) {
  sock_fprog filter{static_cast<unsigned short>(program.size()),
                    const_cast<sock_filter*>(program.data())};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return common::Status::Error(std::string("seccomp: prctl: ") + std::strerror(errno));
  }
  // Every thread, also those a runtime started before.
  long result = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter);
  if (result != 0) {
    return common::Status::Error(result < 0 ? std::string("seccomp: ") + std::strerror(errno)
                                            : "seccomp: thread " + std::to_string(result) +
                                                  " can't take the filter");
  }
  return common::Status();
}

common::Status InstallSteadyStateFilter(SanitizerCalls sanitizer) {
  common::Result<SeccompProgram> program = BuildSteadyStateFilter(sanitizer);
  if (!program.ok()) return program.status();
  return InstallFilter(*program);
}

}  // namespace sandbox
