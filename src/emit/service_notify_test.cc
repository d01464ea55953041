/*
 * Exercises the notifier over real AF_UNIX datagram sockets. ManagerSocket binds the address a
 * service manager would own, a notifier is built from a fake environment or straight from a name,
 * and its reports are read back one datagram at a time and compared as whole texts. The manager's
 * end has to be bound before a report is sent, because a datagram to an unbound name is an error.
 * Other tests cover the inactive notifier, refused names and the arithmetic of the watchdog limit.
 */
#include "emit/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "common/unique_fd.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/fake_environment.h"
#include "tests/support/temp_dir.h"

namespace emit {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The manager's end: a datagram socket bound at the name as the variable
// gives it ('@' for an abstract name).
class ManagerSocket {
 public:
  // The name must be non-empty and fit sun_path: it is copied without a length check. A bind that
  // fails is recorded as a test failure, but the object still exists.
  explicit ManagerSocket(const std::string& name)
      : fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    // The zeroed struct already supplies a path's final NUL, so only the size has to count it. An
    // abstract name is as long as the size says: with one byte more, it would be a different name
    // from the one the notifier sends to.
    socklen_t size = offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '@' ? 0 : 1);
    EXPECT_EQ(bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), size), 0)
        << std::strerror(errno);
  }

  // The next datagram, or "" when none is queued.
  std::string Take() {
    char buffer[256];
    ssize_t n = recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    // A failed receive also reads as "", so a test expecting a report fails on the comparison
    // instead of hanging.
    return n < 0 ? "" : std::string(buffer, n);
  }

 private:
  common::UniqueFd fd_;
};

TEST(ServiceNotifierTest, ReportsReadinessWithWatchdogAndLivenessToPathAndAbstractSockets) {
  test_support::TempDir dir;
  // An abstract name has no file in the temporary directory to keep it unique, so the process id
  // keeps parallel runs apart.
  const std::string names[] = {dir.Path("notify"),
                               "@hbgen-notify-test-" + std::to_string(getpid())};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ManagerSocket manager(name);
    common::Result<ServiceNotifier> notifier =
        ServiceNotifier::FromEnvironment(test_support::FakeEnvironment{{"NOTIFY_SOCKET", name}});
    ASSERT_TRUE(notifier.ok()) << notifier.status().message();
    EXPECT_TRUE(notifier->active());
    // 13000000 is the limit for a period of one second: (3 * 1 + 10) * 1000000.
    ASSERT_TRUE(notifier->Ready(13000000).ok());
    EXPECT_EQ(manager.Take(), "READY=1\nWATCHDOG_USEC=13000000");
    ASSERT_TRUE(notifier->Alive().ok());
    EXPECT_EQ(manager.Take(), "WATCHDOG=1");
    // A period too long to watch: ready, and no watchdog armed.
    ASSERT_TRUE(notifier->Ready(0).ok());
    EXPECT_EQ(manager.Take(), "READY=1");
    EXPECT_EQ(manager.Take(), "");
  }
}

TEST(ServiceNotifierTest, WithoutAManagerReportsNothingAndNeverFails) {
  for (const test_support::FakeEnvironment& environment :
       {test_support::FakeEnvironment{}, test_support::FakeEnvironment{{"NOTIFY_SOCKET", ""}}}) {
    common::Result<ServiceNotifier> notifier = ServiceNotifier::FromEnvironment(environment);
    ASSERT_TRUE(notifier.ok());
    EXPECT_FALSE(notifier->active());
    EXPECT_TRUE(notifier->Ready(13000000).ok());
    EXPECT_TRUE(notifier->Alive().ok());
  }
}

TEST(ServiceNotifierTest, RefusesNamesNoSocketAddressHolds) {
  // The long names are one character more than sun_path holds, so they are refused with or without
  // room for a NUL.
  const struct {
    std::string name;
    const char* reason;
  } cases[] = {
      {"run/notify", "is no socket path"},
      {"/" + std::string(sizeof(sockaddr_un::sun_path), 'x'), "is too long for a socket address"},
      {"@" + std::string(sizeof(sockaddr_un::sun_path), 'x'), "is too long for a socket address"},
  };
  for (const auto& c : cases) {
    common::Result<ServiceNotifier> notifier = ServiceNotifier::ForSocket(c.name);
    ASSERT_FALSE(notifier.ok()) << c.name;
    EXPECT_THAT(notifier.status().message(),
                StartsWith("Unable to notify the service manager: NOTIFY_SOCKET '"));
    EXPECT_THAT(notifier.status().message(), HasSubstr(c.reason));
  }
}

TEST(ServiceNotifierTest, AManagerThatIsGoneIsAnErrorNotASignal) {
  test_support::TempDir dir;
  common::Result<ServiceNotifier> notifier = ServiceNotifier::ForSocket(dir.Path("gone"));
  // Creating the notifier only opens a socket and never connects it, so the missing path first
  // shows when a report is sent.
  ASSERT_TRUE(notifier.ok());
  common::Status status = notifier->Alive();
  EXPECT_EQ(status.message(), "Unable to notify the service manager: sendto " + dir.Path("gone") +
                                  ": no such file or directory");
}

TEST(ServiceNotifierTest, WatchdogLimitIsThreePeriodsAndAMarginWhileItFits) {
  EXPECT_EQ(WatchdogMicroseconds(1), 13000000);
  EXPECT_EQ(WatchdogMicroseconds(60), 190000000);
  // The longest period the loop takes still fits.
  EXPECT_EQ(WatchdogMicroseconds(INT64_MAX / 1000000000),
            (3 * (INT64_MAX / 1000000000) + 10) * 1000000);
  // This period, about 9.2e15 seconds, is far above the longest one whose limit fits, about
  // 3.07e12, so the guard returns 0 before anything is multiplied.
  EXPECT_EQ(WatchdogMicroseconds(INT64_MAX / 1000), 0);
  EXPECT_EQ(WatchdogMicroseconds(0), 0);
}

}  // namespace
}  // namespace emit
