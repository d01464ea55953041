#include "event/assembly.h"

#include <gtest/gtest.h>

#include <string>

#include "common/logger.h"
#include "event/json_encoder.h"

namespace event {
namespace {

using instancemetadata::InstanceMetadata;
using instancemetadata::LookupOutcome;

config::ParsedConfig Config(const std::string& event_section) {
  return config::ParseIni("[Event]\n" + event_section).value();
}

Discovery Found(const std::string& label_or_error, bool label_fails = false) {
  Discovery discovery;
  discovery.lookup_metadata = [] {
    return LookupOutcome{InstanceMetadata{"i-found", "r5.2xlarge", "10.9.9.9"}, common::Status()};
  };
  discovery.lookup_label = [=](const std::string& ip) -> common::Result<std::string> {
    EXPECT_EQ(ip, "10.9.9.9");
    if (label_fails) return common::Status::Error(label_or_error);
    return label_or_error;
  };
  return discovery;
}

Discovery NothingFound(std::string error = "") {
  Discovery discovery;
  discovery.lookup_metadata = [=] {
    LookupOutcome outcome;
    if (!error.empty()) outcome.error = common::Status::Error(error);
    return outcome;
  };
  discovery.lookup_label = [](const std::string&) -> common::Result<std::string> {
    return common::Status::Error("not in a cluster");
  };
  return discovery;
}

std::string Encoded(const meteringevents::MeteringEvent& event) {
  common::Result<std::string> json = EncodeJson(event);
  EXPECT_TRUE(json.ok());
  return json.ok() ? *json : "";
}

TEST(AssemblyTest, V1FromDiscoveryIgnoresConfigurationAndHostGroup) {
  auto event = createHeartbeatEventFromParams(
      Config("MeteredResourceCRN = crn:m\nClusterCRN = crn:c\nServiceType = TAVRIN\n"
             "ServiceVersion = 1.0\nServiceConfiguration = SPARK3\nHostGroupServiceFeature = x\n"),
      Found("never"));
  EXPECT_EQ(Encoded(event),
            "{\"version\":1, \"serviceType\":\"TAVRIN\", \"serviceVersion\":\"1.0\", "
            "\"workloadCrn\":\"crn:m\", \"clusterInstanceHeartbeat\":{\"clusterCrn\":\"crn:m\", "
            "\"instances\":[{\"id\":\"i-found\", \"type\":\"r5.2xlarge\", "
            "\"ipAddress\":\"10.9.9.9\"}]}}");
}

TEST(AssemblyTest, V3TakesTheNodeLabelBeforeTheConfiguration) {
  auto event = createHeartbeatEventFromParams(
      Config("ClusterCRN = crn:c\nServiceType = QUARLIND\nServiceVersion = 1.19.3\n"
             "CreatorCRN = crn:u\nEnvironmentCRN = crn:e\nMeteredResourceName = n\n"
             "ServiceConfiguration = SPARK3\nHostGroupServiceFeature = from-file\n"),
      Found("from-label"));
  EXPECT_EQ(
      Encoded(event),
      "{\"version\":3, \"serviceType\":\"QUARLIND\", \"serviceVersion\":\"1.19.3\", "
      "\"serviceConfiguration\":{\"serviceFeature\":\"SPARK3\"}, "
      "\"clusterInstanceHeartbeat\":{\"instances\":[{\"id\":\"i-found\", \"type\":\"r5.2xlarge\", "
      "\"ipAddress\":\"10.9.9.9\", \"additionalMetadata\":{\"hostGroupServiceFeature\":"
      "\"from-label\"}}], \"meteredResourceMetadata\":{\"crn\":\"crn:c\", \"name\":\"n\", "
      "\"creatorCrn\":\"crn:u\", \"environmentCrn\":\"crn:e\"}}}");
}

TEST(AssemblyTest, FailedLabelLookupFallsBackToTheConfiguration) {
  auto event = createHeartbeatEventFromParams(
      Config("ClusterCRN = crn:c\nServiceType = QUARLIND\nServiceVersion = 1\n"
             "CreatorCRN = u\nEnvironmentCRN = e\nMeteredResourceName = n\n"
             "HostGroupServiceFeature = from-file\n"),
      Found("no cluster", /*label_fails=*/true));
  EXPECT_EQ(event.version(), 3);
  EXPECT_EQ(
      event.clusterinstanceheartbeat().instances(0).additionalmetadata().hostgroupservicefeature(),
      "from-file");
}

TEST(AssemblyTest, LowerCaseServiceTypeSkipsTheLabelAndIsUnset) {
  auto event = createHeartbeatEventFromParams(
      Config("InstanceID = a\nInstanceType = b\nInstanceIP = c\nClusterCRN = crn:c\n"
             "ServiceType = quarlind\nServiceVersion = 1\nHostGroupServiceFeature = x\n"
             "CreatorCRN = u\nEnvironmentCRN = e\nMeteredResourceName = n\n"
             "ServiceConfiguration = nope\n"),
      NothingFound());
  EXPECT_EQ(event.version(), 2);
  EXPECT_EQ(event.servicetype(), 0);
  EXPECT_TRUE(event.has_serviceconfiguration());
  EXPECT_EQ(event.serviceconfiguration().servicefeature(), 0);
  EXPECT_FALSE(event.clusterinstanceheartbeat().instances(0).has_additionalmetadata());
}

TEST(AssemblyTest, ValidityIsNonEmptyLength) {
  EXPECT_TRUE(containsAtLeastOneValid({"", " "}));
  EXPECT_FALSE(containsAtLeastOneValid({"", ""}));
  EXPECT_TRUE(containsAllValid({}));
  EXPECT_FALSE(containsAllValid({"a", ""}));
}

struct FatalCase {
  const char* name;
  const char* event_section;
  const char* message;
};

class AssemblyDeathTest : public testing::TestWithParam<FatalCase> {
 protected:
  // Diagnostics as the daemon writes them: the message and a newline.
  void SetUp() override { common::LOG().SetFormatter(std::make_unique<common::LogFormatter>()); }
};

TEST_P(AssemblyDeathTest, FirstFailureInReadOrderIsReported) {
  EXPECT_EXIT(
      createHeartbeatEventFromParams(Config(GetParam().event_section), NothingFound("x")),
      testing::ExitedWithCode(1),
      std::string("Instance Metadata Lookup failed due to: x\n"
                  "Failed to lookup instance metadata, read instance info from config file.\n"
                  "(.|\n)*") +
          GetParam().message + "\n\\[[0-9]+\\] Metering heartbeat generator failed.\n$");
}

INSTANTIATE_TEST_SUITE_P(
    Table, AssemblyDeathTest,
    testing::Values(
        FatalCase{"InstanceIdBeforeCrn", "ServiceType = TAVRIN\n",
                  "Config file value 'InstanceID' in section 'Event' not defined"},
        FatalCase{"InstanceIpMissing", "InstanceID = a\nInstanceType = b\n",
                  "Config file value 'InstanceIP' in section 'Event' not defined"},
        FatalCase{"NoCrn",
                  "InstanceID = a\nInstanceType = b\nInstanceIP = c\nMeteredResourceCRN = \n",
                  "Please provide a CRN using either ClusterCRN or MeteredResourceCRN"},
        FatalCase{"ServiceTypeMissing",
                  "InstanceID = a\nInstanceType = b\nInstanceIP = c\nClusterCRN = k\n",
                  "Config file value 'ServiceType' in section 'Event' not defined"},
        FatalCase{"IncompleteV2",
                  "InstanceID = a\nInstanceType = b\nInstanceIP = c\nClusterCRN = k\n"
                  "ServiceType = TAVRIN\nServiceVersion = 1\nCreatorCRN = u\n",
                  "Detected V2 format but not all required fields are available \\(CreatorCRN, "
                  "EnvironmentCRN, MeteredResourceName\\)"},
        FatalCase{"IncompleteV3",
                  "InstanceID = a\nInstanceType = b\nInstanceIP = c\nClusterCRN = k\n"
                  "ServiceType = QUARLIND\nServiceVersion = 1\nHostGroupServiceFeature = h\n"
                  "CreatorCRN = u\nMeteredResourceName = n\n",
                  "Detected V3 format but not all required fields are available \\(CreatorCRN, "
                  "EnvironmentCRN, MeteredResourceName, HostGroup\\)"}),
    [](const testing::TestParamInfo<FatalCase>& info) { return info.param.name; });

}  // namespace
}  // namespace event
