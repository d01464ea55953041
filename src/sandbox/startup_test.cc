#include "sandbox/startup.h"

#include <gtest/gtest.h>

#include "tests/support/fake_environment.h"

namespace sandbox {
namespace {

TEST(PortOfUrlTest, WrittenOrTheSchemes) {
  struct Case {
    const char* url;
    uint16_t port;
  } cases[] = {
      {"http://169.254.169.254", 80},
      {"http://[fd00:ec2::254]:8080", 8080},
      {"http://user:secret@proxy.example:3128/", 3128},
      {"https://proxy.example", 443},
      {"proxy.example", 1080},
      {"proxy.example:99999", 0},
      {"http://[fd00::1", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(PortOfUrl(c.url, 1080), c.port) << c.url;
}

TEST(StartUpPortsTest, DiscoveryAndTheVariablesPorts) {
  test_support::FakeEnvironment environment{{"KUBERNETES_SERVICE_PORT", "6443"},
                                            {"HTTP_PROXY", "http://proxy:3128"},
                                            {"GCE_METADATA_HOST", "127.0.0.1:8081"}};
  EXPECT_EQ(StartUpPorts(environment), (std::vector<uint16_t>{80, 53, 6443, 3128, 8081}));
  EXPECT_EQ(StartUpPorts(test_support::FakeEnvironment{}), (std::vector<uint16_t>{80, 53}));
  // The node-label lookup's https URL goes through libcurl's own choice.
  EXPECT_EQ(StartUpPorts(test_support::FakeEnvironment{{"https_proxy", "http://proxy:3129"},
                                                       {"ALL_PROXY", "proxy:8080"}}),
            (std::vector<uint16_t>{80, 53, 3129, 8080}));
}

TEST(ExtraLibrariesTest, PreloadedAndPathEntries) {
  test_support::FakeEnvironment environment{{"LD_PRELOAD", "/opt/a.so /opt/b.so:libc.so"},
                                            {"LD_LIBRARY_PATH", "/opt/lib::/srv/lib"}};
  EXPECT_EQ(
      ExtraLibraries(environment),
      (std::vector<std::string>{"/opt/a.so", "/opt/b.so", "libc.so", "/opt/lib", "/srv/lib"}));
}

}  // namespace
}  // namespace sandbox
