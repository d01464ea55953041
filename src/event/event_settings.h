// The Event section as the assembly reads it: every key's trimmed value, read
// at once and without a word, so that the assembly raises a missing key's
// error where it needs the key, after the instance lookup's messages.
#pragma once

#include <string>

#include "common/status.h"

namespace event {

struct EventSettings {
  // Needed only when instance discovery finds nothing; then a missing key is
  // its error ("Config file value 'InstanceID' in section 'Event' not
  // defined").
  common::Result<std::string> instance_id = std::string();
  common::Result<std::string> instance_type = std::string();
  common::Result<std::string> instance_ip = std::string();
  // Optional keys: the empty text when missing.
  std::string metered_resource_crn;
  std::string cluster_crn;
  // Required: a missing key is the error.
  common::Result<std::string> service_type = std::string();
  common::Result<std::string> service_version = std::string();
  std::string creator_crn;
  std::string environment_crn;
  std::string metered_resource_name;
  std::string service_configuration;
  // Used only for the service type QUARLIND, when the node label gives
  // nothing.
  std::string host_group_service_feature;
};

}  // namespace event
