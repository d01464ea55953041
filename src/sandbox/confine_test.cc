/*
 * Tries out the confinement from inside forked children, because a process can't shed a ruleset or
 * filter once it has them. Each test lists attempts that run in order in one child, where later
 * ones may use files left by earlier ones; the first that goes wrong ends the child, and its exit
 * status tells the parent which it was. The expected error also matters: EACCES is how Landlock
 * refuses a path or port, EPERM how the filter refuses a call. Where the kernel lacks what a test
 * needs, the test is skipped.
 */
#include "sandbox/confine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/descriptors.h"
#include "sandbox/landlock.h"
#include "sandbox/seccomp_filter.h"
#include "tests/support/temp_dir.h"

namespace sandbox {
namespace {

// One thing the confined process tries, and whether it went as it must.
struct Attempt {
  const char* what;
  // True means the expected outcome, which for many attempts is a refusal.
  std::function<bool()> went_right;
};

// The call is made while the arguments are evaluated, so errno is read after it; a success leaves
// errno meaningless, hence the check of the result first.
bool refusedWith(int result, int error) { return result < 0 && errno == error; }

// Runs `confine` in a child process, then every attempt in order; the
// parent learns which attempt went wrong from the exit status (0: none,
// 1 + its index; 255: the confinement itself missed a layer).
// `meanwhile` runs in the parent, unconfined, while the child tries.
std::string runConfined(
    const std::function<bool()>& confine, const std::vector<Attempt>& attempts,
    const std::function<void()>& meanwhile = [] {}) {
  // The child works on copies of everything the lambdas capture, so nothing it changes in memory
  // reaches the parent; files and the exit status do.
  pid_t child = fork();
  if (child == 0) {
    // _exit skips the exit handlers and buffered output inherited from the test program, which
    // would otherwise run or be printed twice.
    if (!confine()) _exit(255);
    for (size_t i = 0; i < attempts.size(); ++i) {
      // The third attempt, index 2, exits with 3. A list may hold at most 254 attempts, or an
      // index would run into 255, the status of a missed layer.
      if (!attempts[i].went_right()) _exit(static_cast<int>(i) + 1);
    }
    _exit(0);
  }
  // Runs before the wait, so that the child can depend on it; it has to return by itself, or the
  // child is never reaped.
  meanwhile();
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status)) return "the child ended by signal " + std::to_string(WTERMSIG(status));
  const int code = WEXITSTATUS(status);
  if (code == 0) return "";
  if (code == 255) return "a layer was not applied";
  return std::string("went wrong: ") + attempts[static_cast<size_t>(code) - 1].what;
}

// 0 when a loopback TCP connection to the port is made, else its error.
int connects(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int result = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // Saved before close, which may overwrite errno.
  int error = errno;
  close(fd);
  return result == 0 ? 0 : error;
}

// Whether this kernel (or emulator) lets a process load a filter of its own.
bool seccompWorks() {
  // With no attempts the result is empty exactly when the filter was installed. The child takes
  // the filter, so the test program stays free of it.
  return runConfined([] { return InstallSteadyStateFilter().ok(); }, {}).empty();
}

class ConfineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (LandlockAbi() == 0) GTEST_SKIP() << "the kernel offers no Landlock (or it is refused here)";
    if (!seccompWorks()) GTEST_SKIP() << "the kernel or emulator refuses seccomp filters";
    // The two directories are not made here: the confinement has to make them before its rules can
    // name them.
    output_.path = dir_.Path("out/events/events.log");
  }

  test_support::TempDir dir_;
  output::RotatingFile::Options output_;
};

TEST_F(ConfineTest, SteadyStateKeepsItsOutputAndLosesTheRest) {
  // Opened before the fork, so the child inherits both ends and needs no new pipe once confined.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const std::string out = dir_.Path("out/events");
  const std::string file = out + "/events.log";
  const std::string backup = out + "/events-2024-01-31T13-45-00.123.log";
  const std::string ready = out + "/ready";
  // The parent's half of a handshake: it waits up to 500 times 10 ms, 5 s, for the child's `ready`
  // file, then removes the directory with all in it.
  auto remove_directory = [&] {
    struct stat info;
    for (int i = 0; i < 500 && stat(ready.c_str(), &info) != 0; ++i) usleep(10000);
    std::filesystem::remove_all(out);
  };
  auto confine = [&] {
    Confinement applied = ConfineSteadyState(output_);
    return applied.no_new_privs && applied.landlock_abi > 0 && applied.seccomp;
  };
  std::vector<Attempt> attempts = {
      // The output's own moves.
      {"create and write the output file",
       [&] {
         // Leaves an empty events.log, which the next attempt renames; truncation is tried both at
         // open and on the descriptor.
         int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
         return fd >= 0 && write(fd, "x\n", 2) == 2 && ftruncate(fd, 0) == 0 && close(fd) == 0;
       }},
      {"rename without replacing",
       [&] {
         // RENAME_NOREPLACE would fail with EEXIST if the backup's name were taken.
         return renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) == 0;
       }},
      {"watch a file through /proc/self/fd",
       [&] {
         int fd = open(backup.c_str(), O_RDONLY | O_CLOEXEC);
         int notices = inotify_init1(IN_CLOEXEC);
         return fd >= 0 && notices >= 0 &&
                inotify_add_watch(notices, common::SelfFdPath(fd).c_str(), IN_ATTRIB) >= 0;
       }},
      {"remove a backup", [&] { return unlink(backup.c_str()) == 0; }},
      // Someone removes the directory (the parent, below).
      {"make the vanished directory again",
       [&] {
         // The child's half: creating `ready` asks the parent to remove the directory, and the
         // loop waits for it to be gone. Until then mkdir would fail with EEXIST.
         int fd = open(ready.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         if (fd < 0) return false;
         close(fd);
         struct stat info;
         for (int i = 0; i < 500 && stat(out.c_str(), &info) == 0; ++i) usleep(10000);
         return mkdir(out.c_str(), 0755) == 0;
       }},
      // The rules hold on to the directory that was there when they were
      // made: the new one, although made by the process, is not under them.
      {"a file in the remade directory refused",
       [&] {
         return refusedWith(open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600), EACCES);
       }},
      {"reopen a pipe through /proc/self/fd",
       [&] {
         // The link leads to a pipe, which lies in no directory a rule could name and which
         // Landlock leaves alone. The two queries after it show that the filter lets them pass.
         int fd = open(common::SelfFdPath(pipe_fds[1]).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
         int room = 0;
         return fd >= 0 && ioctl(fd, FIONREAD, &room) == 0 && fcntl(fd, F_GETPIPE_SZ) > 0;
       }},
      {"start a thread",
       [] {
         // Newer glibc tries clone3 first and falls back to clone only on ENOSYS, so this depends
         // on the error checked for clone3 below.
         bool ran = false;
         std::thread([&] { ran = true; }).join();
         return ran;
       }},
      // What it must not do.
      {"socket refused", [] { return refusedWith(socket(AF_INET, SOCK_STREAM, 0), EPERM); }},
      {"UNIX socket refused", [] { return refusedWith(socket(AF_UNIX, SOCK_DGRAM, 0), EPERM); }},
      {"execve refused",
       [] {
         // `argv + 1` points at the closing null and serves as an empty environment. The filter
         // acts at the call's entry, before Landlock sees the path, hence EPERM.
         char* const argv[] = {const_cast<char*>("true"), nullptr};
         return refusedWith(execve("/bin/true", argv, argv + 1), EPERM);
       }},
      {"reading /etc/passwd refused",
       [] { return refusedWith(open("/etc/passwd", O_RDONLY | O_CLOEXEC), EACCES); }},
      {"creating a file beside the output directory refused",
       [&] {
         // This is the output directory's parent, where the rules allow making a directory but not
         // a file.
         const std::string beside = dir_.Path("out/other.log");
         return refusedWith(open(beside.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600), EACCES);
       }},
      {"ptrace of the parent refused",
       [] { return refusedWith(static_cast<int>(ptrace(PTRACE_ATTACH, getppid(), 0, 0)), EPERM); }},
      {"clone3 reported missing", [] { return refusedWith(syscall(SYS_clone3, 0, 0), ENOSYS); }},
      {"a terminal's ioctl refused",
       [] { return refusedWith(ioctl(0, TIOCGWINSZ, nullptr), EPERM); }},
      {"a new namespace refused", [] { return refusedWith(unshare(CLONE_NEWUSER), EPERM); }},
  };
  EXPECT_EQ(runConfined(confine, attempts, remove_directory), "");
}

TEST_F(ConfineTest, StartUpExecutesOnlyTheEmitterAndConnectsOnlyToItsPorts) {
  // A copy of a program stands for the emitter.
  const std::string emitter = dir_.Path("emitter");
  // Copied before the confinement, which lets the child write only in the output directory. The
  // loader it may execute is the one this test program was started with, so the copy must use the
  // same.
  ASSERT_EQ(std::system(("cp /bin/true " + emitter).c_str()), 0);
  auto confine = [&] {
    // The account directory doesn't exist; a path that can't be opened simply gets no rule.
    // Start-up installs no call filter, so only Landlock is checked.
    Confinement applied = ConfineStartUp(output_, {emitter, dir_.Path("account"), {}}, {80});
    return applied.landlock_abi > 0;
  };
  // Runs a program in a grandchild, which inherits the ruleset. execv returns only on failure: 126
  // stands for EACCES, a refusal, and 127 for other errors, so a missing program isn't taken for a
  // refused one.
  auto runs = [](const std::string& program) {
    pid_t child = fork();
    if (child == 0) {
      char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
      execv(program.c_str(), argv);
      _exit(errno == EACCES ? 126 : 127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  std::vector<Attempt> attempts = {
      {"run the emitter", [&] { return runs(emitter) == 0; }},
      {"running another program refused", [&] { return runs("/bin/true") == 126; }},
      {"reading the resolver's configuration",
       [] { return access("/etc/hosts", R_OK) != 0 || open("/etc/hosts", O_RDONLY) >= 0; }},
      {"reading /etc/passwd refused",
       [] { return refusedWith(open("/etc/passwd", O_RDONLY | O_CLOEXEC), EACCES); }},
      {"writing outside the output directory refused",
       [&] {
         const std::string other = dir_.Path("other");
         return refusedWith(open(other.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600), EACCES);
       }},
      {"TCP to another port refused", [] { return LandlockAbi() < 4 || connects(8125) == EACCES; }},
      {"TCP to port 80 let through (nothing listens)",
       [] { return connects(80) == ECONNREFUSED || connects(80) == 0; }},
  };
  EXPECT_EQ(runConfined(confine, attempts), "");
}

TEST(SeccompFilterTest, RefusedCallsFailWithEperm) {
  // Outside the fixture, so it checks for itself, and needs no Landlock.
  if (!seccompWorks()) GTEST_SKIP() << "the kernel or emulator refuses seccomp filters";
  std::vector<Attempt> attempts = {
      {"bind refused", [] { return refusedWith(bind(0, nullptr, 0), EPERM); }},
      {"listen refused", [] { return refusedWith(listen(0, 1), EPERM); }},
      {"accept refused", [] { return refusedWith(accept(0, nullptr, nullptr), EPERM); }},
      {"connect refused", [] { return refusedWith(connect(0, nullptr, 0), EPERM); }},
      {"process_vm_readv refused",
       [] { return refusedWith(syscall(SYS_process_vm_readv, getppid(), 0, 0, 0, 0, 0), EPERM); }},
      {"mount refused",
       [] { return refusedWith(syscall(SYS_mount, "x", "/", "tmpfs", 0, 0), EPERM); }},
      {"keyctl refused", [] { return refusedWith(syscall(SYS_keyctl, 0, 0, 0, 0, 0), EPERM); }},
      {"bpf refused", [] { return refusedWith(syscall(SYS_bpf, 0, nullptr, 0), EPERM); }},
      {"init_module refused",
       [] { return refusedWith(syscall(SYS_init_module, nullptr, 0, ""), EPERM); }},
      {"personality refused", [] { return refusedWith(syscall(SYS_personality, 0), EPERM); }},
      {"setns refused", [] { return refusedWith(syscall(SYS_setns, 0, 0), EPERM); }},
      {"execveat refused",
       [] { return refusedWith(syscall(SYS_execveat, AT_FDCWD, "/bin/true", 0, 0, 0), EPERM); }},
  };
  // Installs the filter alone, with no ruleset. Many arguments are deliberately useless: past the
  // filter, bind on a descriptor that is no socket would give ENOTSOCK, and personality(0) would
  // succeed.
  EXPECT_EQ(runConfined([] { return InstallSteadyStateFilter().ok(); }, attempts), "");
}

}  // namespace
}  // namespace sandbox
