/*
 * Turns settings and discovery results into a single metering event. AssembleEvent reads its
 * inputs in a fixed order into an EventParams and stops at the first error; buildEvent then picks
 * the format from which texts are filled, and one of the create functions fills the message. A
 * failed lookup is only a warning, with the settings as the fallback, while a missing key is an
 * error that travels up as a Result. Only createHeartbeatEventFromParams turns such an error into
 * the end of the process.
 */
#include "event/assembly.h"

#include <initializer_list>
#include <utility>

#include "common/fail.h"
#include "common/logger.h"
#include "common/strings.h"
#include "pb/tables.h"

namespace event {

using common::Level;
using common::LOG;
using instancemetadata::InstanceMetadata;
using meteringevents::MeteringEvent;

namespace {

// Compared exactly, case included. Only this service type gets a host group text, so only this one
// can lead to format V3.
constexpr char kServiceTypeWithLabel[] = "QUARLIND";

// The texts an event is built from, gathered in their order of reads.
struct EventParams {
  InstanceMetadata instance;
  // MeteredResourceCRN, or ClusterCRN when that is empty; never empty once readCrn has succeeded.
  std::string crn;
  std::string service_type;
  std::string service_version;
  std::string creator_crn;
  std::string environment_crn;
  std::string metered_resource_name;
  std::string service_configuration;
  // Stays empty unless the service type is kServiceTypeWithLabel, even when the settings have a
  // value. buildEvent takes a filled text here as the sign of V3.
  std::string host_group_service_feature;
};

void setInstance(const InstanceMetadata& instance, meteringevents::Instance* target) {
  target->set_id(instance.InstanceId);
  target->set_type(instance.InstanceType);
  target->set_ipaddress(instance.InstanceIp);
}

// V1 carries the same CRN twice, as the workload's and as the cluster's. It has no place for the
// service configuration, which is dropped without a message.
MeteringEvent createHeartbeatEventForV1(const EventParams& params) {
  MeteringEvent event;
  event.set_version(1);
  // A text that names no service type maps to 0, so the event goes out without one instead of
  // failing.
  event.set_servicetype(static_cast<meteringevents::ServiceType::Value>(
      pb::ServiceType_Value_value(params.service_type)));
  event.set_serviceversion(params.service_version);
  event.set_workloadcrn(params.crn);
  meteringevents::ClusterInstanceHeartbeat* heartbeat = event.mutable_clusterinstanceheartbeat();
  heartbeat->set_clustercrn(params.crn);
  setInstance(params.instance, heartbeat->add_instances());
  return event;
}

// V2 and V3 differ only in the version number and the host group. Unlike V1, the CRN goes into the
// metered resource's metadata, and workloadCrn stays unset.
MeteringEvent createHeartbeatEventV2OrV3(const EventParams& params, int32_t version,
                                         const std::string& host_group_service_feature) {
  MeteringEvent event;
  event.set_version(version);
  event.set_servicetype(static_cast<meteringevents::ServiceType::Value>(
      pb::ServiceType_Value_value(params.service_type)));
  event.set_serviceversion(params.service_version);
  meteringevents::ClusterInstanceHeartbeat* heartbeat = event.mutable_clusterinstanceheartbeat();
  meteringevents::MeteredResourceMetadata* metadata = heartbeat->mutable_meteredresourcemetadata();
  metadata->set_crn(params.crn);
  metadata->set_creatorcrn(params.creator_crn);
  metadata->set_environmentcrn(params.environment_crn);
  metadata->set_name(params.metered_resource_name);
  meteringevents::Instance* instance = heartbeat->add_instances();
  setInstance(params.instance, instance);
  // Calling mutable_additionalmetadata is enough to make the object present, so it must not be
  // called for V2, which passes an empty text.
  if (!host_group_service_feature.empty()) {
    instance->mutable_additionalmetadata()->set_hostgroupservicefeature(host_group_service_feature);
  }
  if (!params.service_configuration.empty()) {
    // Attached even when the text names no row: the event then carries an
    // empty serviceConfiguration object.
    event.mutable_serviceconfiguration()->set_servicefeature(
        static_cast<meteringevents::ServiceFeature::Value>(
            pb::ServiceFeature_Value_value(params.service_configuration)));
  }
  return event;
}

MeteringEvent createHeartbeatEventForV2(const EventParams& params) {
  return createHeartbeatEventV2OrV3(params, 2, "");
}

MeteringEvent createHeartbeatEventForV3(const EventParams& params) {
  return createHeartbeatEventV2OrV3(params, 3, params.host_group_service_feature);
}

// An empty MeteredResourceCRN counts as not given, so "MeteredResourceCRN = " beside "ClusterCRN =
// k" yields k.
common::Result<std::string> readCrn(const EventSettings& settings) {
  std::string crn = settings.metered_resource_crn;
  if (crn.empty()) crn = settings.cluster_crn;
  if (crn.empty()) {
    return common::Status::Error(
        "Please provide a CRN using either ClusterCRN or MeteredResourceCRN");
  }
  return crn;
}

// Takes the required keys into the targets, in order, stopping at the first
// missing one.
common::Status takeRequired(
    std::initializer_list<std::pair<const common::Result<std::string>&, std::string*>> keys) {
  // Targets ahead of the missing key have already been written when this returns an error, so
  // callers must drop the half-filled struct, as both callers here do.
  for (const auto& [value, target] : keys) {
    if (!value.ok()) return value.status();
    *target = *value;
  }
  return common::Status();
}

// An event without a service type is still written, but billing cannot
// attribute it: say so once, at start, so that a typo does not go unseen.
// UNSET and the empty text name no service type either.
void warnIfNoServiceType(const std::string& service_type) {
  // 0 stands both for a text the table doesn't know and for UNSET, so this single test covers
  // both.
  if (pb::ServiceType_Value_value(service_type) != 0) return;
  LOG().Logf(Level::kWarning,
             "Event.ServiceType '%s' names no known service type; events are written without one",
             common::PrintableText(service_type).c_str());
}

// The format the filled keys call for, built; or the message of the format
// whose keys are incomplete.
common::Result<MeteringEvent> buildEvent(const EventParams& params) {
  const std::vector<std::string> v2_fields = {params.creator_crn, params.environment_crn,
                                              params.metered_resource_name};
  // V3 has to be tested before V2: a complete V3 set also fills the three V2 texts, so the V2
  // branch would accept it and lose the host group.
  if (containsAtLeastOneValid({params.host_group_service_feature})) {
    std::vector<std::string> v3_fields = v2_fields;
    v3_fields.push_back(params.host_group_service_feature);
    if (!containsAllValid(v3_fields)) {
      return common::Status::Error(
          "Detected V3 format but not all required fields are available (CreatorCRN, "
          "EnvironmentCRN, MeteredResourceName, HostGroup)");
    }
    return createHeartbeatEventForV3(params);
  }
  // One filled text is enough to commit to V2. With only CreatorCRN set the result is the error
  // below, not a fallback to V1.
  if (containsAtLeastOneValid(v2_fields)) {
    if (!containsAllValid(v2_fields)) {
      return common::Status::Error(
          "Detected V2 format but not all required fields are available (CreatorCRN, "
          "EnvironmentCRN, MeteredResourceName)");
    }
    return createHeartbeatEventForV2(params);
  }
  return createHeartbeatEventForV1(params);
}

}  // namespace

// Discovery wins over the settings: the instance keys are read only when it finds nothing, so they
// may be missing on a machine where it succeeds.
common::Result<InstanceMetadata> getInstanceMetadata(const EventSettings& settings,
                                                     const Discovery& discovery) {
  instancemetadata::LookupOutcome outcome = discovery.lookup_metadata();
  if (outcome.kind() == instancemetadata::LookupOutcome::Kind::kFound) return outcome.metadata();
  // A request error adds its reason to the log; otherwise it is handled just like finding nothing.
  if (outcome.kind() == instancemetadata::LookupOutcome::Kind::kRequestError) {
    LOG().Logf(Level::kWarning, "Instance Metadata Lookup failed due to: %s",
               outcome.error().message().c_str());
  }
  LOG().Log(Level::kWarning,
            "Failed to lookup instance metadata, read instance info from config file.");
  InstanceMetadata instance;
  // The order of this list decides which key the error names when several are missing.
  common::Status status = takeRequired({{settings.instance_id, &instance.InstanceId},
                                        {settings.instance_type, &instance.InstanceType},
                                        {settings.instance_ip, &instance.InstanceIp}});
  if (!status.ok()) return status;
  return instance;
}

// The caller can't tell a failed lookup from an empty label, and needn't: both lead it to the
// configured host group.
std::string getMetadataLabel(const std::string& instance_ip, const Discovery& discovery) {
  common::Result<std::string> label = discovery.lookup_label(instance_ip);
  if (!label.ok()) {
    LOG().Logf(Level::kWarning, "Instance Metadata Label Lookup failed due to: %s",
               label.status().message().c_str());
    return "";
  }
  return *label;
}

// Valid means non-empty and nothing more: a single space counts. An empty list gives false.
bool containsAtLeastOneValid(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    if (!text.empty()) return true;
  }
  return false;
}

// An empty list gives true, as there is no empty text in it.
bool containsAllValid(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    if (text.empty()) return false;
  }
  return true;
}

common::Result<MeteringEvent> AssembleEvent(const EventSettings& settings,
                                            const Discovery& discovery) {
  EventParams params;
  // The order of reads from here on is visible to the user: a configuration with several faults
  // reports the first one met. Moving a step changes which message the daemon ends with.
  common::Result<InstanceMetadata> instance = getInstanceMetadata(settings, discovery);
  if (!instance.ok()) return instance.status();
  params.instance = std::move(instance).value();
  common::Result<std::string> crn = readCrn(settings);
  if (!crn.ok()) return crn.status();
  params.crn = std::move(crn).value();
  common::Status status = takeRequired({{settings.service_type, &params.service_type},
                                        {settings.service_version, &params.service_version}});
  if (!status.ok()) return status;
  // Runs after the required keys are taken, so a missing ServiceType is reported as an error and
  // only a present but unknown one gets the warning.
  warnIfNoServiceType(params.service_type);
  params.creator_crn = settings.creator_crn;
  params.environment_crn = settings.environment_crn;
  params.metered_resource_name = settings.metered_resource_name;
  params.service_configuration = settings.service_configuration;
  // The lookup needs the instance address, so it can only come after the instance is known. A
  // label beats the configured value: with "from-label" on the node and "from-file" in the
  // settings, the event carries "from-label".
  if (params.service_type == kServiceTypeWithLabel) {
    params.host_group_service_feature = getMetadataLabel(params.instance.InstanceIp, discovery);
    if (params.host_group_service_feature.empty()) {
      params.host_group_service_feature = settings.host_group_service_feature;
    }
  }
  return buildEvent(params);
}

MeteringEvent createHeartbeatEventFromParams(const EventSettings& settings,
                                             const Discovery& discovery) {
  common::Result<MeteringEvent> event = AssembleEvent(settings, discovery);
  // fail ends the process, so the value below is taken only from a successful result.
  if (!event.ok()) common::fail("%s", event.status().message().c_str());
  return std::move(event).value();
}

}  // namespace event
