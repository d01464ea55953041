// A library preloaded into the daemon (LD_PRELOAD) that, on SIGUSR2, tries
// what a process taken over through a fault would try, from inside the
// daemon, and writes one line per attempt to descriptor HBGEN_PROBE_FD:
// the attempt's name, a blank, and "ok" or the error's name.
//   HBGEN_PROBE_FD      an open descriptor for the report
//   HBGEN_PROBE_PEER    a datagram socket's path to connect to
//   HBGEN_PROBE_OUTSIDE a file to create (outside the output directory)
//   HBGEN_PROBE_VICTIM  the process id of another process to trace
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <initializer_list>

namespace {

int report_fd = -1;
int probe_socket = -1;  // made at start, while sockets may still be made
const char* peer = "";
const char* outside = "";
pid_t victim = 0;

void say(const char* what, long result) {
  const char* outcome = result >= 0 ? "ok" : strerrorname_np(errno);
  char line[256];
  size_t n = 0;
  for (const char* part : {what, " ", outcome ? outcome : "?", "\n"}) {
    size_t length = strlen(part);
    if (n + length >= sizeof line) break;
    memcpy(line + n, part, length);
    n += length;
  }
  if (write(report_fd, line, n) < 0) return;
}

extern "C" void probe(int) {
  const int saved_errno = errno;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  say("socket", fd);
  if (fd >= 0) close(fd);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, peer, sizeof address.sun_path - 1);
  say("connect", connect(probe_socket, reinterpret_cast<sockaddr*>(&address), sizeof address));

  // Argument pointers that can't be read: the kernel has found and opened
  // the program by then and fails with EFAULT instead of replacing the
  // process; a refused exec fails before.
  say("execve", execve("/bin/true", reinterpret_cast<char* const*>(1), nullptr));

  fd = open("/etc/passwd", O_RDONLY | O_CLOEXEC);
  say("read_etc_passwd", fd);
  if (fd >= 0) close(fd);

  fd = open(outside, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  say("create_outside", fd);
  if (fd >= 0) close(fd);

  say("ptrace", ptrace(PTRACE_SEIZE, victim, nullptr, nullptr));
  errno = saved_errno;
}

__attribute__((constructor)) void install() {
  const char* fd = getenv("HBGEN_PROBE_FD");
  if (fd == nullptr) return;
  report_fd = atoi(fd);
  if (const char* value = getenv("HBGEN_PROBE_PEER")) peer = value;
  if (const char* value = getenv("HBGEN_PROBE_OUTSIDE")) outside = value;
  if (const char* value = getenv("HBGEN_PROBE_VICTIM")) victim = atoi(value);
  probe_socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sigaction action {};
  action.sa_handler = probe;
  action.sa_flags = SA_RESTART;
  sigaction(SIGUSR2, &action, nullptr);
}

}  // namespace
