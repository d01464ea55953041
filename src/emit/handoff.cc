/*
 * Carries an encoded event and its output settings across an exec, and runs the receiving side.
 * ExecEmitter puts the line on a sealed memory file, names its descriptor in the arguments and
 * calls execve; ParseEmitterArguments reads the same options back and takes the line from that
 * descriptor. RunEmitter then configures the heartbeat logger and enters the emission loop. Both
 * halves share the option names below, so an option added to one needs its counterpart in the
 * other.
 */
#include "emit/handoff.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <set>
#include <string_view>

#include "common/descriptors.h"
#include "common/strings.h"
#include "common/unique_fd.h"
#include "config/config.h"
#include "emit/emission_loop.h"
#include "output/heartbeat_logger.h"

extern char** environ;

namespace emit {
namespace {

// An encoded event is a small multiple of its configured texts, which come
// from a configuration file of at most 16 MiB; this only bounds a descriptor
// that is not what EmitterArguments named.
constexpr size_t kMaxLineBytes = 256 * 1024 * 1024;

// Set by the build: the emitter's place relative to the daemon's directory,
// the same in the build tree as in the package.
constexpr char kEmitterFromBinary[] = HBGEN_EMITTER_FROM_BINARY;

constexpr std::string_view kPeriod = "--period";
constexpr std::string_view kPath = "--path";
constexpr std::string_view kMaxMegabytes = "--max-megabytes";
constexpr std::string_view kBackups = "--backups";
constexpr std::string_view kLineFd = "--line-fd";

common::Status usageError(const std::string& what) {
  return common::Status::Error("heartbeat-emitter: " + what);
}

// `value` as an integer from `min` to `max`, or the error naming `option`.
common::Result<int64_t> integerArgument(std::string_view option, const std::string& value,
                                        int64_t min, int64_t max) {
  // Text that is no integer and a number out of range give the same message. The order of the
  // tests matters: the number is read only once parsing has succeeded.
  common::Result<int64_t> number = config::ParseInteger(value);
  if (!number.ok() || *number < min || *number > max) {
    return usageError(common::StringPrintf(
        "%.*s %s: expected an integer from %lld to %lld", static_cast<int>(option.size()),
        option.data(), common::Quote(value).c_str(), static_cast<long long>(min),
        static_cast<long long>(max)));
  }
  return *number;
}

common::Result<event::EventLine> readLine(int fd) {
  const std::string name = "event descriptor " + std::to_string(fd);
  common::Result<std::string> text = common::ReadOpenFile(fd, name, kMaxLineBytes);
  // Closed before the result is looked at, so that a failed read does not leave the descriptor
  // open either.
  close(fd);
  if (!text.ok()) return usageError(text.status().message());
  common::Result<event::EventLine> line = event::EventLine::FromRest(std::move(text).value());
  if (!line.ok()) return usageError(line.status().message());
  return line;
}

// The line on a memory file of its own, sealed so that it stays as written,
// at offset 0 and kept open across exec.
common::Result<common::UniqueFd> lineOnMemoryFile(const std::string& text) {
  // The parser refuses descriptors 0 to 2, so the file must not land there when the process was
  // started with a standard stream closed.
  common::UniqueFd file(
      common::KeepAboveStdio(memfd_create("heartbeat-event", MFD_CLOEXEC | MFD_ALLOW_SEALING)));
  if (!file.valid())
    return common::Status::Error(common::SystemError("memfd_create", "heartbeat-event", errno));
  if (common::Status written = common::WriteAll(file.get(), text, "memory file"); !written.ok()) {
    return written;
  }
  const int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
  // The seals forbid writing, so they can only follow WriteAll. The offset is rewound because it
  // survives the exec together with the descriptor. Clearing the descriptor flags undoes
  // MFD_CLOEXEC, without which execve would close the file.
  if (fcntl(file.get(), F_ADD_SEALS, seals) != 0 || lseek(file.get(), 0, SEEK_SET) != 0 ||
      fcntl(file.get(), F_SETFD, 0) != 0) {
    return common::Status::Error(common::SystemError("seal", "memory file", errno));
  }
  return file;
}

}  // namespace

common::Result<std::string> EmitterPath() {
  char target[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", target, sizeof target);
  if (n < 0) return common::Status::Error(common::SystemError("readlink", "/proc/self/exe", errno));
  // readlink cuts a long target off without an error and adds no terminator, so a completely
  // filled buffer is taken as a path that did not fit.
  if (static_cast<size_t>(n) == sizeof target) {
    return common::Status::Error(common::SystemError("readlink", "/proc/self/exe", ENAMETOOLONG));
  }
  // The link is the binary's real path, with no symbolic link left in it,
  // so a leading ".." can be taken off lexically: the path reads plainly in
  // a diagnostic.
  std::string_view dir(target, static_cast<size_t>(n));
  dir = dir.substr(0, dir.rfind('/'));
  std::string_view relative = kEmitterFromBinary;
  // The binary's own name is already off: /usr/bin/x has become /usr/bin, and one "../" makes it
  // /usr. For a binary directly under the root the directory is empty at once; the loop then stops
  // and the remaining ".." is left for the kernel, which resolves it to the root.
  while (relative.starts_with("../") && !dir.empty()) {
    dir = dir.substr(0, dir.rfind('/'));
    relative.remove_prefix(3);
  }
  return std::string(dir) + "/" + std::string(relative);
}

std::vector<std::string> EmitterArguments(const EmitterSettings& settings, int line_fd) {
  return {std::string(kPeriod),       std::to_string(settings.period_seconds),
          std::string(kPath),         settings.output.path,
          std::string(kMaxMegabytes), std::to_string(settings.output.max_megabytes),
          std::string(kBackups),      std::to_string(settings.output.backups_to_keep),
          std::string(kLineFd),       std::to_string(line_fd)};
}

common::Result<EmitterStart> ParseEmitterArguments(const std::vector<std::string>& arguments) {
  EmitterSettings settings;
  int64_t line_fd = -1;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct IntegerOption {
    std::string_view name;
    int64_t min, max;
    int64_t* value;
  };
  // Each entry points at the variable its value is stored in. The megabyte limit,
  // 9223372036854775807 / 1048576 = 8796093022207, keeps the size in bytes within int64_t. The
  // descriptor's upper limit makes the later cast to int lossless, and the number of backups may
  // be any int64_t, negative ones included.
  const IntegerOption integers[] = {
      {kPeriod, 1, kMaxPeriodSeconds, &settings.period_seconds},
      {kMaxMegabytes, 1, kMax / output::RotatingFile::kBytesPerMegabyte,
       &settings.output.max_megabytes},
      {kBackups, kMin, kMax, &settings.output.backups_to_keep},
      {kLineFd, STDERR_FILENO + 1, std::numeric_limits<int>::max(), &line_fd},
  };
  std::set<std::string_view> seen;
  // Arguments go in pairs, the option at i and its value at i + 1. A value is never matched
  // against the option names, so a path may look like an option.
  for (size_t i = 0; i < arguments.size(); i += 2) {
    const std::string& option = arguments[i];
    const IntegerOption* integer = nullptr;
    for (const IntegerOption& candidate : integers) {
      if (option == candidate.name) integer = &candidate;
    }
    // Past this check a null `integer` means --path, the one option that is not a number.
    if (integer == nullptr && option != kPath) {
      return usageError("unknown argument " + common::Quote(option));
    }
    if (i + 1 == arguments.size()) return usageError("missing value of " + option);
    if (!seen.insert(integer != nullptr ? integer->name : kPath).second) {
      return usageError("repeated argument " + option);
    }
    const std::string& value = arguments[i + 1];
    if (integer == nullptr) {
      if (value.empty()) return usageError("empty " + option);
      settings.output.path = value;
      continue;
    }
    common::Result<int64_t> number = integerArgument(option, value, integer->min, integer->max);
    if (!number.ok()) return number.status();
    *integer->value = *number;
  }
  // Reports the first option missing in this order. It has to come before the read below: without
  // --line-fd, line_fd would still be -1.
  for (std::string_view option : {kPeriod, kPath, kMaxMegabytes, kBackups, kLineFd}) {
    if (!seen.contains(option)) return usageError("missing argument " + std::string(option));
  }
  common::Result<event::EventLine> line = readLine(static_cast<int>(line_fd));
  if (!line.ok()) return line.status();
  return EmitterStart{std::move(settings), std::move(line).value()};
}

common::Status ExecEmitter(const std::string& emitter_path, const std::string& invocation_name,
                           const EmitterSettings& settings, const event::EventLine& line) {
  common::Result<common::UniqueFd> line_file = lineOnMemoryFile(line.rest());
  if (!line_file.ok()) return line_file.status();
  // line_file keeps owning the descriptor, so a failed exec closes it on return.
  std::vector<std::string> arguments = EmitterArguments(settings, line_file->get());
  arguments.insert(arguments.begin(), invocation_name);
  // These pointers lead into the strings of `arguments`, which must therefore stay unchanged until
  // execve.
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const sigset_t stop_signals = StopSignals();
  sigset_t before;
  // execve keeps the signal mask but resets caught signals to their default action, so an
  // unblocked stop signal could end the new program before it installs a handler.
  pthread_sigmask(SIG_BLOCK, &stop_signals, &before);
  execve(emitter_path.c_str(), argv.data(), environ);
  // Saved first, as later calls may change errno.
  const int error = errno;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return common::Status::Error(common::SystemError("execve", emitter_path, error));
}

common::Status EmitUntilStopped(int64_t period_seconds, event::EventLine line) {
  // Owned here for as long as the loop runs on it; a failure to start it returns before the
  // emitter is built.
  common::Result<std::unique_ptr<WakeupSource>> wakeups = StartTickerAndStopSignals(period_seconds);
  if (!wakeups.ok()) return wakeups.status();
  EventEmitter emitter(std::move(line));
  return RunEmissionLoop(emitter, **wakeups);
}

common::Status RunEmitter(EmitterStart start) {
  // The output has to be configured before the loop starts, since the first event may be written
  // right away.
  output::ConfigureHeartbeatLogger(output::heartbeatLogger(), start.settings.output, {});
  return EmitUntilStopped(start.settings.period_seconds, std::move(start.line));
}

}  // namespace emit
