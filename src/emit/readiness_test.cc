/*
 * Runs ReadinessReports against a real datagram socket that stands in for the service manager. The
 * tests change the file record by hand between calls of AfterLine, and ReadinessReports sees this
 * because it holds a pointer to it. Taken empties the queue, so each expectation covers just the
 * reports sent since the previous one.
 */
#include "emit/readiness.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace emit {
namespace {

// The manager's end of an abstract datagram socket; returns every report
// queued so far.
class Manager {
 public:
  // The process id keeps test processes running at the same time from binding the same name.
  Manager() : name_("@hbgen-readiness-test-" + std::to_string(getpid())) {
    fd_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    name_.copy(address.sun_path, name_.size());
    address.sun_path[0] = '\0';
    // The length ends with the name's last byte, because in an abstract address every byte counts,
    // trailing zeros included.
    EXPECT_EQ(bind(fd_.get(), reinterpret_cast<sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size())),
              0);
  }
  const std::string& name() const { return name_; }
  std::vector<std::string> Taken() {
    std::vector<std::string> reports;
    char buffer[512];
    ssize_t n;
    // Each recv takes one whole datagram, so reports stay separate. MSG_DONTWAIT makes an empty
    // queue end the loop instead of blocking the test.
    while ((n = recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT)) >= 0) {
      reports.emplace_back(buffer, static_cast<size_t>(n));
    }
    return reports;
  }

 private:
  std::string name_;
  common::UniqueFd fd_;
};

const common::Status kReadOnly =
    common::Status::Error("open /srv/events.log: read-only file system");
const common::Status kNoSpace =
    common::Status::Error("write /srv/events.log: no space left on device");

TEST(ReadinessReportsTest, ReadyOnlyOnceTheFileTookALineAndStatusFollowsTheFile) {
  Manager manager;
  ServiceNotifier notifier = ServiceNotifier::ForSocket(manager.name()).value();
  output::FileWriteRecord file{"/srv/events.log", true, kReadOnly};
  ReadinessReports reports(notifier, 13000000, &file);

  reports.AfterLine();
  reports.AfterLine();  // the same error: nothing new
  EXPECT_EQ(manager.Taken(),
            (std::vector<std::string>{"STATUS=Output file write failed: open /srv/events.log: "
                                      "read-only file system"}));
  file.last = common::Status();
  reports.AfterLine();
  reports.AfterLine();
  EXPECT_EQ(manager.Taken(),
            (std::vector<std::string>{"READY=1\nSTATUS=Writing events to /srv/events.log\n"
                                      "WATCHDOG_USEC=13000000"}));
  // After readiness a failure and the recovery from it send only STATUS lines, with no second
  // READY=1.
  file.last = kNoSpace;
  reports.AfterLine();
  file.last = common::Status();
  reports.AfterLine();
  EXPECT_EQ(manager.Taken(),
            (std::vector<std::string>{"STATUS=Output file write failed: write /srv/events.log: no "
                                      "space left on device",
                                      "STATUS=Writing events to /srv/events.log"}));
}

TEST(ReadinessReportsTest, WithoutAFileRecordReadyAfterTheFirstLine) {
  Manager manager;
  ServiceNotifier notifier = ServiceNotifier::ForSocket(manager.name()).value();
  // With a watchdog limit of 0 and no file to describe, the report is READY=1 alone.
  ReadinessReports reports(notifier, 0, nullptr);
  reports.AfterLine();
  reports.AfterLine();
  EXPECT_EQ(manager.Taken(), (std::vector<std::string>{"READY=1"}));
}

}  // namespace
}  // namespace emit
