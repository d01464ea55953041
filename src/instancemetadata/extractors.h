// The provider extractors: they turn the responses one metadata provider
// brought back into the instance id, type and address, reading them through
// typed accessors whose failures name the key and the type actually found.
// The accessors hand out pointers into the results, never copies, so a
// document of any depth costs nothing to read. Pure functions over their
// arguments (apart from the host-name lookup of detectLocalIp); safe from
// any thread.
#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "common/status.h"
#include "instancemetadata/instancemetadata.h"

namespace instancemetadata {

// The responses of one provider attempt, keyed by request name. Each value is
// a text (a body exactly as received) or a JSON object. Numbers, booleans,
// null and arrays occur only nested inside objects.
using Results = boost::json::value;

// Typed reads of `key` in a JSON object (or a Results map). The object
// returned by getMap and the array returned by getList point into `object`.
// getString also refuses a text that is not UTF-8 (a plain answer is kept
// byte for byte), naming the first bad byte and its offset.
common::Result<std::string> getString(const boost::json::value& object, std::string_view key);
common::Result<const boost::json::value*> getMap(const boost::json::value& object,
                                                 std::string_view key);
common::Result<const boost::json::value*> getList(const boost::json::value& object,
                                                  std::string_view key);
// A single value (nullptr when missing) that must be an object.
common::Result<const boost::json::value*> castInterfaceToMap(const boost::json::value* value);

// Reads a path of typed steps through the results and keeps the first
// failure: once a step has failed, every later step is skipped and yields
// nothing, so an extractor makes its reads in order and looks at status()
// once, reporting exactly the first failing read.
class PathReader {
 public:
  // getMap of `key` in `object`.
  const boost::json::value* Map(const boost::json::value* object, std::string_view key);
  // getList of `key` in `object`, then castInterfaceToMap of its first
  // element. An empty array has no first element, which is reported.
  const boost::json::value* FirstMapOfList(const boost::json::value* object, std::string_view key);
  // getString of `key` in `object`.
  std::string String(const boost::json::value* object, std::string_view key);

  bool ok() const { return status_.ok(); }
  const common::Status& status() const { return status_; }

 private:
  common::Status status_;
};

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
common::Result<InstanceMetadata> ExtractEc2Metadata(const Results& results);
common::Result<InstanceMetadata> ExtractEc2V2Metadata(const Results& results,
                                                      const DetectLocalIpFn& detect_local_ip);
common::Result<InstanceMetadata> ExtractAzureVmMetadata(const Results& results);
common::Result<InstanceMetadata> ExtractGcpVmMetadata(const Results& results,
                                                      const DetectLocalIpFn& detect_local_ip);

}  // namespace instancemetadata
