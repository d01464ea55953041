// Assembly of the one metering event the daemon emits: the Event section's
// settings, the instance found by discovery (or the section's instance keys) and, for the service
// type QUARLIND, the node's service-feature label. Chooses format V1, V2 or V3. AssembleEvent
// returns the message of a missing or incomplete key; createHeartbeatEventFromParams ends the
// process with it through fail. Runs once, on the start-up thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/status.h"
#include "event/event_settings.h"
#include "instancemetadata/instancemetadata.h"
#include "instancemetadata/node_label.h"
#include "pb/meteringevents.pb.h"

namespace event {

// Where the instance and the node label come from; tests inject their own.
struct Discovery {
  std::function<instancemetadata::LookupOutcome()> lookup_metadata = [] {
    return instancemetadata::LookupMetadata();
  };
  std::function<common::Result<std::string>(const std::string&)> lookup_label =
      [](const std::string& instance_ip) {
        return instancemetadata::LookupMetadataLabel(instance_ip);
      };
};

// The instance id, type and address, from discovery or the Event section;
// the error is the missing-key message of the first instance key missing.
common::Result<instancemetadata::InstanceMetadata> getInstanceMetadata(
    const EventSettings& settings, const Discovery& discovery);

// The node's service-feature label, or the empty text (with a warning) when
// the lookup fails.
std::string getMetadataLabel(const std::string& instance_ip, const Discovery& discovery);

bool containsAtLeastOneValid(const std::vector<std::string>& texts);
bool containsAllValid(const std::vector<std::string>& texts);

// The event, or the message of the first failure in the order of reads: a
// missing instance key, no CRN, a missing ServiceType or ServiceVersion, an
// incomplete V3 or V2 key set. A ServiceType that names no service type is
// no failure: the event goes without one, and a warning says so.
common::Result<meteringevents::MeteringEvent> AssembleEvent(const EventSettings& settings,
                                                            const Discovery& discovery);

// AssembleEvent, ending the process through fail with its error.
meteringevents::MeteringEvent createHeartbeatEventFromParams(const EventSettings& settings,
                                                             const Discovery& discovery = {});

}  // namespace event
