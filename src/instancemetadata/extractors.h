// The provider extractors: they turn the responses one metadata provider
// brought back into the instance id, type and address, reading them through
// typed accessors whose failures name the key and the type actually found.
// Pure functions over their arguments (apart from the host-name lookup of
// detectLocalIp); safe from any thread.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/status.h"

namespace instancemetadata {

// The responses of one provider attempt, keyed by request name. Each value is
// a text (a body exactly as received) or a JSON object. Numbers, booleans,
// null and arrays occur only nested inside objects.
using Results = nlohmann::json;

// The three texts an extractor yields.
struct ExtractedInstance {
  std::string instance_id;
  std::string instance_type;
  std::string instance_ip;
};

// The name of a value's type as the accessors' messages print it: "string",
// "float64", "bool", "map[string]interface {}", "[]interface {}", and
// "%!s(<nil>)" for null or a missing value (nullptr).
std::string typeName(const nlohmann::json* value);

// Typed reads of `key` in a JSON object (or a Results map).
common::Result<std::string> getString(const nlohmann::json& object, std::string_view key);
common::Result<nlohmann::json> getMap(const nlohmann::json& object, std::string_view key);
common::Result<nlohmann::json> getList(const nlohmann::json& object, std::string_view key);
// A single value (nullptr when missing) that must be an object.
common::Result<nlohmann::json> castInterfaceToMap(const nlohmann::json* value);

// How the machine's own address is found when the metadata gives none.
struct LocalIpOptions {
  // Reads the machine's host name; the default asks the kernel.
  std::function<common::Result<std::string>()> host_name = nullptr;
};

// The first address the system resolver gives for the machine's host name,
// unchanged (loopback, link-local and IPv6 included), or the failure.
common::Result<std::string> detectLocalIp(const LocalIpOptions& options = {});

using DetectLocalIpFn = std::function<common::Result<std::string>()>;

// The extractors, one per provider. The fallback of the EC2_V2 and GCP VM
// extractors asks `detect_local_ip` when the metadata gives an empty address.
common::Result<ExtractedInstance> ExtractEc2Metadata(const Results& results);
common::Result<ExtractedInstance> ExtractEc2V2Metadata(const Results& results,
                                                       const DetectLocalIpFn& detect_local_ip);
common::Result<ExtractedInstance> ExtractAzureVmMetadata(const Results& results);
common::Result<ExtractedInstance> ExtractGcpVmMetadata(const Results& results,
                                                       const DetectLocalIpFn& detect_local_ip);

}  // namespace instancemetadata
