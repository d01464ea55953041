#include "config/unread_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace config {
namespace {

std::vector<std::string> warningsFor(const std::string& text) {
  common::Result<ParsedConfig> parsed = ParseIni(text);
  EXPECT_TRUE(parsed.ok()) << parsed.status().message();
  return parsed.ok() ? UnreadKeyWarnings(*parsed) : std::vector<std::string>{};
}

TEST(UnreadKeysTest, EveryKeyTheDaemonReadsInAnyCasePassesQuietly) {
  EXPECT_TRUE(warningsFor("# site\n"
                          "[DEFAULT]\nperiod = 60\nServiceVersion = 1\n"
                          "[Output]\nPATH = /x\nmaxbytes: 1\nBackupCount = 2\nPeriod = 5\n"
                          "[Event]\nInstanceID = i\nInstanceType = t\nInstanceIP = 1.2.3.4\n"
                          "MeteredResourceCRN = c\nClusterCRN = c\nServiceType = TAVRIN\n"
                          "CreatorCRN = c\nEnvironmentCRN = e\nMeteredResourceName = n\n"
                          "ServiceConfiguration = s\nHostGroupServiceFeature = h\n")
                  .empty());
}

TEST(UnreadKeysTest, NamesEachUnreadSectionAndKeyOnceWithItsFirstLine) {
  EXPECT_EQ(
      warningsFor("[Output]\n"                     // 1
                  "Path = /x\n"                    // 2
                  "Peroid = 60\n"                  // 3
                  "[ Event ]\n"                    // 4
                  "MeteredResourceCRN = crn:1\n"   // 5
                  "[Event]\n"                      // 6
                  "ServiceConfiguraton = S\n"      // 7
                  "  continued = not a key\n"      // 8
                  "serviceconfiguraton = again\n"  // 9
                  "Path = /y\n"                    // 10
                  "[DEFAULT]\n"                    // 11
                  "Colour = blue\n"                // 12
                  "[ Event ]\n"                    // 13
                  "[output]\n"),                   // 14
      (std::vector<std::string>{
          "Config file value 'Peroid' in section 'Output' on line 3 is never read",
          "Config file section ' Event ' on line 4 is never read",
          "Config file value 'ServiceConfiguraton' in section 'Event' on line 7 is never read",
          "Config file value 'Path' in section 'Event' on line 10 is never read",
          "Config file value 'Colour' in section 'DEFAULT' on line 12 is never read",
          "Config file section 'output' on line 14 is never read",
      }));
}

}  // namespace
}  // namespace config
