#include "emit/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "common/descriptors.h"
#include "common/strings.h"

namespace emit {
namespace {

constexpr char kFailure[] = "Unable to notify the service manager: ";

common::Status failure(std::string reason) {
  return common::Status::Error(kFailure + std::move(reason));
}

}  // namespace

int64_t WatchdogMicroseconds(int64_t period_seconds) {
  constexpr int64_t kMicros = 1000000;
  if (period_seconds <= 0) return 0;
  if (period_seconds > (INT64_MAX / kMicros - kWatchdogMarginSeconds) / 3) return 0;
  return (3 * period_seconds + kWatchdogMarginSeconds) * kMicros;
}

common::Result<ServiceNotifier> ServiceNotifier::FromEnvironment(
    const common::Environment& environment) {
  std::optional<std::string> name = environment.Get("NOTIFY_SOCKET");
  if (!name || name->empty()) return ServiceNotifier();
  return ForSocket(*name);
}

common::Result<ServiceNotifier> ServiceNotifier::ForSocket(std::string_view name) {
  ServiceNotifier notifier;
  if (name.empty()) return notifier;
  sockaddr_un& address = notifier.address_;
  address.sun_family = AF_UNIX;
  // A path is written with its terminating NUL; an abstract name ('@' in
  // the variable) starts with a NUL byte and is exactly as long as it is.
  const bool abstract = name.front() == '@';
  if (!abstract && name.front() != '/') {
    return failure("NOTIFY_SOCKET '" + std::string(name) + "' is no socket path");
  }
  if (name.size() + (abstract ? 0 : 1) > sizeof address.sun_path) {
    return failure("NOTIFY_SOCKET '" + std::string(name) + "' is too long for a socket address");
  }
  std::memcpy(address.sun_path, name.data(), name.size());
  if (abstract) address.sun_path[0] = '\0';
  notifier.address_size_ =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
  notifier.socket_.reset(common::KeepAboveStdio(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)));
  if (!notifier.socket_.valid()) return failure(common::SystemError("socket", name, errno));
  notifier.name_ = name;
  return notifier;
}

common::Status ServiceNotifier::Ready(int64_t watchdog_usec, std::string_view status) {
  if (!active()) return common::Status();
  std::string message = "READY=1";
  if (!status.empty()) message += "\nSTATUS=" + std::string(status);
  if (watchdog_usec > 0) message += "\nWATCHDOG_USEC=" + std::to_string(watchdog_usec);
  return send(message);
}

common::Status ServiceNotifier::send(std::string_view message) {
  // Never blocks: a manager whose queue is full costs this report, not the
  // tick. MSG_NOSIGNAL: a manager that went away is an error, not SIGPIPE.
  ssize_t sent;
  do {
    sent = sendto(socket_.get(), message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&address_), address_size_);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return failure(common::SystemError("sendto", name_, errno));
  return common::Status();
}

}  // namespace emit
