// Readiness and liveness reports to the service manager that started the
// daemon, when one asks for them: systemd's notification protocol, one
// datagram of "KEY=value" lines to the AF_UNIX socket named by
// $NOTIFY_SOCKET (a path, or an abstract name written with a leading '@').
// No library: the emitter stays free of libsystemd.
//
// Outside a service manager ($NOTIFY_SOCKET unset or empty) the notifier is
// inactive and each report costs one branch; under one, each report is one
// sendto on a socket opened once.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/environment.h"
#include "common/status.h"
#include "common/unique_fd.h"

namespace emit {

// How long the service manager waits for the next liveness report before it
// takes the daemon for stalled: three periods, so that a tick served late
// (a slow output file, a stalled stream's 250 ms) is no stall, plus a margin
// for the start-up of a short period. 0 (no watchdog) for a period that is
// not positive or whose limit would not fit in 64 bits.
inline constexpr int64_t kWatchdogMarginSeconds = 10;
int64_t WatchdogMicroseconds(int64_t period_seconds);

class ServiceNotifier {
 public:
  // Inactive: reports nothing.
  ServiceNotifier() = default;

  // The notifier for the socket named by the variable's value; inactive
  // when it is unset or empty. Errors: "Unable to notify the service
  // manager: ..." for a name that no socket address can hold or a socket
  // that can't be made.
  static common::Result<ServiceNotifier> FromEnvironment(
      const common::Environment& environment = common::Environment::Process());
  static common::Result<ServiceNotifier> ForSocket(std::string_view name);

  bool active() const { return socket_.valid(); }

  // "READY=1": the first event is out. With a watchdog limit above 0 also
  // "WATCHDOG_USEC=<limit>", which arms the manager's watchdog; with a
  // status text also "STATUS=<text>" (one line).
  common::Status Ready(int64_t watchdog_usec, std::string_view status = {});
  // "STATUS=<text>": the one line the manager shows for the service.
  common::Status SetStatus(std::string_view status) {
    if (!active()) return common::Status();
    return send("STATUS=" + std::string(status));
  }
  // "WATCHDOG=1": the loop is alive.
  common::Status Alive() {
    if (!active()) return common::Status();
    return send("WATCHDOG=1");
  }

 private:
  common::Status send(std::string_view message);

  common::UniqueFd socket_;
  std::string name_;  // as NOTIFY_SOCKET gives it, for errors
  sockaddr_un address_{};
  socklen_t address_size_ = 0;
};

}  // namespace emit
