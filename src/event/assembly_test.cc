/*
 * Checks event assembly from configuration text to finished event, with the lookups replaced by
 * canned ones. Config parses an Event section the way the settings code reads it, Found and
 * NothingFound stand in for discovery, and the result is compared as JSON, field by field or by
 * its error message. The tests cover the choice of format, the precedence of label over
 * configuration, the order in which failures are reported, and the warning for an unknown service
 * type. The process-wide logger is shared by them all, so fixtures that alter it matter to later
 * tests.
 */
#include "event/assembly.h"

#include <gtest/gtest.h>

#include <string>

#include "common/logger.h"
#include "event/json_encoder.h"
#include "pb/tables.h"
#include "settings/settings.h"

namespace event {
namespace {

using instancemetadata::InstanceMetadata;
using instancemetadata::LookupOutcome;

// The section header is added here, so callers pass only the key lines. The text must parse, since
// the result is unwrapped unchecked.
EventSettings Config(const std::string& event_section) {
  return settings::ReadEventSettings(config::ParseIni("[Event]\n" + event_section).value());
}

// The first argument is the label, or the error message when label_fails is set.
Discovery Found(const std::string& label_or_error, bool label_fails = false) {
  Discovery discovery;
  discovery.lookup_metadata = [] {
    return LookupOutcome::Found(InstanceMetadata{"i-found", "r5.2xlarge", "10.9.9.9"});
  };
  // The return type is spelled out because the two returns have different types, a Status and a
  // string. The check inside proves that the label is looked up by the discovered address, not by
  // a configured one.
  discovery.lookup_label = [=](const std::string& ip) -> common::Result<std::string> {
    EXPECT_EQ(ip, "10.9.9.9");
    if (label_fails) return common::Status::Error(label_or_error);
    return label_or_error;
  };
  return discovery;
}

// Without an error text the lookup finds nothing; with one it reports a request error, which adds
// a warning to the log. The label lookup fails either way.
Discovery NothingFound(std::string error = "") {
  Discovery discovery;
  discovery.lookup_metadata = [=] {
    if (error.empty()) return LookupOutcome::NothingFound();
    return LookupOutcome::RequestError(common::Status::Error(error));
  };
  discovery.lookup_label = [](const std::string&) -> common::Result<std::string> {
    return common::Status::Error("not in a cluster");
  };
  return discovery;
}

std::string Encoded(const meteringevents::MeteringEvent& event) {
  common::Result<std::string> json = EncodeJson(event);
  EXPECT_TRUE(json.ok());
  // A failed encoding gives "", so the caller's comparison fails instead of an error result being
  // dereferenced.
  return json.ok() ? *json : "";
}

// TAVRIN is not the type that has a label, so "never" must not appear, and neither must the
// configured host group x or SPARK3. Both CRNs are set to show that MeteredResourceCRN wins: crn:m
// appears twice and crn:c not at all.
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

// Both sources of the host group are filled, so "from-label" in the output shows which one wins.
// The CRN comes from ClusterCRN, as no MeteredResourceCRN is given.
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
  // The configured text alone is enough to select V3 when the label is unavailable.
  EXPECT_EQ(event.version(), 3);
  EXPECT_EQ(
      event.clusterinstanceheartbeat().instances(0).additionalmetadata().hostgroupservicefeature(),
      "from-file");
}

// The service type is matched with its case, so "quarlind" never reaches the host group x. With
// that left empty, the other three texts select V2.
TEST(AssemblyTest, LowerCaseServiceTypeSkipsTheLabelAndIsUnset) {
  auto event = createHeartbeatEventFromParams(
      Config("InstanceID = a\nInstanceType = b\nInstanceIP = c\nClusterCRN = crn:c\n"
             "ServiceType = quarlind\nServiceVersion = 1\nHostGroupServiceFeature = x\n"
             "CreatorCRN = u\nEnvironmentCRN = e\nMeteredResourceName = n\n"
             "ServiceConfiguration = nope\n"),
      NothingFound());
  EXPECT_EQ(event.version(), 2);
  EXPECT_EQ(event.servicetype(), 0);
  // "nope" is non-empty, so the object is attached, though the text maps to 0.
  EXPECT_TRUE(event.has_serviceconfiguration());
  EXPECT_EQ(event.serviceconfiguration().servicefeature(), 0);
  EXPECT_FALSE(event.clusterinstanceheartbeat().instances(0).has_additionalmetadata());
}

// Keeps what the diagnostic log writes, whatever standard error is.
class LogRecorder : public common::Writer {
 public:
  // The text is borrowed, not owned: it has to outlive the recorder's time as the logger's output.
  explicit LogRecorder(std::string* text) : text_(text) {}
  common::WriteResult Write(std::string_view bytes) override {
    text_->append(bytes);
    // Reports the full length as written, so the logger has no remainder to write.
    return {bytes.size(), {}};
  }

 private:
  std::string* text_;
};

class ServiceTypeWarningTest : public testing::Test {
 protected:
  void SetUp() override {
    // Sets the plain format, so the exact comparison in the test can expect just the message and a
    // newline.
    common::LOG().SetFormatter(std::make_unique<common::LogFormatter>());
    common::LOG().SetOutput(std::make_unique<LogRecorder>(&log_));
  }
  void TearDown() override {
    // The logger outlives the fixture. Left in place, the recorder would write through a pointer
    // to the destroyed log_ in the next test that logs.
    common::LOG().SetOutput(std::make_unique<common::FdWriter>(2, "/dev/stderr"));
  }

  std::string log_;
};

// A text that names no service type still gives an event, without one, and
// one warning; a known type gives none.
TEST_F(ServiceTypeWarningTest, WarnsOnceWhenTheTextNamesNoServiceType) {
  // "TAVRlN" has a lower-case L where the known name has an I. The last case shows a control byte
  // quoted and escaped in the warning, so it can't act on a terminal.
  struct Case {
    std::string value;
    int32_t number;      // the event's serviceType
    std::string warned;  // the value as the warning quotes it; none for a known type
  } cases[] = {
      {"TAVRIN", 1, ""},
      {"ZOMBRELL", 8, ""},
      {"TAVRlN", 0, "TAVRlN"},
      {"quarlind", 0, "quarlind"},
      {"UNSET", 0, "UNSET"},
      {"", 0, ""},
      {"TAV\x1b[2JRIN", 0, "\"TAV\\x1b[2JRIN\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The recorder appends, so text from the previous case would otherwise spoil the comparison.
    log_.clear();
    // Found logs nothing of its own, unlike a lookup that falls back to the settings, so log_
    // holds only the service type's warning.
    common::Result<meteringevents::MeteringEvent> event =
        AssembleEvent(Config("ClusterCRN = k\nServiceType = " + c.value + "\nServiceVersion = 1\n"),
                      Found("never"));
    ASSERT_TRUE(event.ok()) << event.status().message();
    EXPECT_EQ(event->servicetype(), c.number);
    EXPECT_EQ(log_, c.number != 0 ? ""
                                  : "Event.ServiceType '" + c.warned +
                                        "' names no known service type; events are written "
                                        "without one\n");
  }
}

TEST(AssemblyTest, ValidityIsNonEmptyLength) {
  EXPECT_TRUE(containsAtLeastOneValid({"", " "}));
  EXPECT_FALSE(containsAtLeastOneValid({"", ""}));
  EXPECT_TRUE(containsAllValid({}));
  EXPECT_FALSE(containsAllValid({"a", ""}));
}

// Gets a case past the instance keys, which are read first when discovery finds nothing.
constexpr char kInstanceKeys[] = "InstanceID = a\nInstanceType = b\nInstanceIP = c\n";

// The first failure in the order of reads is the one returned.
TEST(AssembleEventTest, ReturnsTheFirstFailureInReadOrder) {
  // Each case fills the keys that are read before its failure, so the next read is the one that
  // fails. "MeteredResourceCRN = " is present but empty and counts as no CRN. The QUARLIND case
  // reaches V3 through the configured host group, because the label lookup fails.
  struct Case {
    std::string event_section;
    const char* message;
  } cases[] = {
      {"ServiceType = TAVRIN\n", "Config file value 'InstanceID' in section 'Event' not defined"},
      {"InstanceID = a\nInstanceType = b\n",
       "Config file value 'InstanceIP' in section 'Event' not defined"},
      {std::string(kInstanceKeys) + "MeteredResourceCRN = \n",
       "Please provide a CRN using either ClusterCRN or MeteredResourceCRN"},
      {std::string(kInstanceKeys) + "ClusterCRN = k\n",
       "Config file value 'ServiceType' in section 'Event' not defined"},
      {std::string(kInstanceKeys) + "ClusterCRN = k\nServiceType = TAVRIN\n",
       "Config file value 'ServiceVersion' in section 'Event' not defined"},
      {std::string(kInstanceKeys) + "ClusterCRN = k\nServiceType = TAVRIN\nServiceVersion = 1\n"
                                    "CreatorCRN = u\n",
       "Detected V2 format but not all required fields are available (CreatorCRN, "
       "EnvironmentCRN, MeteredResourceName)"},
      {std::string(kInstanceKeys) + "ClusterCRN = k\nServiceType = QUARLIND\nServiceVersion = 1\n"
                                    "HostGroupServiceFeature = h\nCreatorCRN = u\n"
                                    "MeteredResourceName = n\n",
       "Detected V3 format but not all required fields are available (CreatorCRN, "
       "EnvironmentCRN, MeteredResourceName, HostGroup)"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    common::Result<meteringevents::MeteringEvent> event =
        AssembleEvent(Config(c.event_section), NothingFound());
    // Taken before the assertion: a fatal failure leaves the test at once, and the capture would
    // still be running.
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(event.ok()) << c.event_section;
    EXPECT_EQ(event.status().message(), c.message) << c.event_section;
  }
}

// GoogleTest runs suites whose names end in DeathTest ahead of the others, before other tests may
// have started threads.
class CreateHeartbeatEventDeathTest : public testing::Test {
 protected:
  // Diagnostics as the daemon writes them: the message and a newline.
  void SetUp() override { common::LOG().SetFormatter(std::make_unique<common::LogFormatter>()); }
};

// The operation's one failure point: the warnings of the lookup, then the
// message and the failure line, exit status 1.
TEST_F(CreateHeartbeatEventDeathTest, EndsTheProcessWithTheAssemblyError) {
  // These messages are parts of a regular expression, so their parentheses are escaped, unlike in
  // the table of the test above.
  struct Case {
    const char* event_section;
    const char* message;
  } cases[] = {
      {"ServiceType = TAVRIN\n", "Config file value 'InstanceID' in section 'Event' not defined"},
      {"InstanceID = a\nInstanceType = b\nInstanceIP = c\nClusterCRN = k\n"
       "ServiceType = TAVRIN\nServiceVersion = 1\nCreatorCRN = u\n",
       "Detected V2 format but not all required fields are available \\(CreatorCRN, "
       "EnvironmentCRN, MeteredResourceName\\)"},
  };
  for (const Case& c : cases) {
    // The call runs in a child process, so this one survives its exit. The pattern is anchored at
    // both ends: any extra line on standard error, or one out of order, fails the test. The "x"
    // makes the lookup a request error, which accounts for the first of the two warnings.
    EXPECT_EXIT(createHeartbeatEventFromParams(Config(c.event_section), NothingFound("x")),
                testing::ExitedWithCode(1),
                std::string("^Instance Metadata Lookup failed due to: x\n"
                            "Failed to lookup instance metadata, read instance info from config "
                            "file.\n") +
                    c.message + "\n\\[[0-9]+\\] Metering heartbeat generator failed.\n$");
  }
}

}  // namespace
}  // namespace event
