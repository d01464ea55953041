// The two example heartbeats of the event format documentation, V1 and V3,
// with made-up values: shared by the encoder's tests and its benchmark.
#pragma once

#include "pb/meteringevents.pb.h"

namespace event {

// Carries the same CRN at two levels, as workload and as cluster. Service configuration and
// resource metadata stay unset, so the encoder omits those members.
inline meteringevents::MeteringEvent V1Event() {
  meteringevents::MeteringEvent event;
  event.set_id("0b6f2c4e-8d1a-4f3b-9e57-2a4c6d8e0f13");
  event.set_timestamp(1718000000123);
  event.set_version(1);
  event.set_servicetype(meteringevents::ServiceType::TAVRIN);
  event.set_serviceversion("7.2.17");
  event.set_workloadcrn("crn:example:cluster:0001");
  // The mutable_ and add_ calls create records inside the event, which keeps ownership of them;
  // the pointers must not be deleted.
  meteringevents::ClusterInstanceHeartbeat* heartbeat = event.mutable_clusterinstanceheartbeat();
  heartbeat->set_clustercrn("crn:example:cluster:0001");
  meteringevents::Instance* instance = heartbeat->add_instances();
  instance->set_id("i-0123456789abcdef0");
  instance->set_type("m5.xlarge");
  instance->set_ipaddress("10.x.y.z");
  return event;
}

// Describes its resource in a metadata record instead: the workload and cluster CRNs stay unset
// and are left out of the JSON.
inline meteringevents::MeteringEvent V3Event() {
  meteringevents::MeteringEvent event;
  event.set_id("5d3a9c7e-1f2b-4a6c-8e0d-7b9f1a3c5e24");
  event.set_timestamp(1718000060123);
  event.set_version(3);
  event.set_servicetype(meteringevents::ServiceType::QUARLIND);
  event.set_serviceversion("1.19.3");
  event.mutable_serviceconfiguration()->set_servicefeature(meteringevents::ServiceFeature::SPARK3);
  meteringevents::ClusterInstanceHeartbeat* heartbeat = event.mutable_clusterinstanceheartbeat();
  // EventLineTest modifies instances(0) of this event, so at least one instance must remain.
  meteringevents::Instance* instance = heartbeat->add_instances();
  instance->set_id("i-0fedcba9876543210");
  instance->set_type("r5.2xlarge");
  instance->set_ipaddress("10.x.y.z");
  // A string field, unlike the enum service feature set above, so its bytes go through the
  // encoder's UTF-8 check.
  instance->mutable_additionalmetadata()->set_hostgroupservicefeature("SPARK3");
  meteringevents::MeteredResourceMetadata* metadata = heartbeat->mutable_meteredresourcemetadata();
  metadata->set_crn("crn:example:cluster:0002");
  metadata->set_name("analytics-de");
  metadata->set_creatorcrn("crn:example:user:0003");
  metadata->set_environmentcrn("crn:example:env:0004");
  return event;
}

}  // namespace event
