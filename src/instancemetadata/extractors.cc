#include "instancemetadata/extractors.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "common/strings.h"

namespace instancemetadata {
namespace {

using common::Result;
using common::Status;
using common::StringPrintf;
using nlohmann::json;

const json* find(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Status wrongKeyType(std::string_view key, const char* wanted, const json* found) {
  return Status::Error(
      StringPrintf("expected key '%.*s' to map to value of type %s but got type '%s'",
                   static_cast<int>(key.size()), key.data(), wanted, typeName(found).c_str()));
}

// The first element of an array read under `key`. An empty array has none,
// which is reported rather than read past.
Result<json> firstObjectOf(const json& list, std::string_view key) {
  if (list.empty()) {
    return Status::Error(
        StringPrintf("expected key '%.*s' to map to a non-empty list but got an empty list",
                     static_cast<int>(key.size()), key.data()));
  }
  return castInterfaceToMap(&list.front());
}

Result<std::string> readHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof(name)) != 0) {
    return Status::Error(StringPrintf("hostname: %s", std::strerror(errno)));
  }
  name[HOST_NAME_MAX] = '\0';
  return std::string(name);
}

Result<std::string> addressText(const addrinfo& entry) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = nullptr;
  if (entry.ai_family == AF_INET) {
    raw = &reinterpret_cast<const sockaddr_in*>(entry.ai_addr)->sin_addr;
  } else if (entry.ai_family == AF_INET6) {
    raw = &reinterpret_cast<const sockaddr_in6*>(entry.ai_addr)->sin6_addr;
  }
  if (raw == nullptr || inet_ntop(entry.ai_family, raw, text, sizeof(text)) == nullptr) {
    return Status::Error("unsupported address family");
  }
  return std::string(text);
}

// The address when the metadata gave one, else the machine's own.
Result<std::string> addressOrLocal(std::string address, const DetectLocalIpFn& detect_local_ip) {
  if (!address.empty()) return address;
  return detect_local_ip();
}

// The part of a machine type after its last "/" ("projects/1/machineTypes/x"
// gives "x"); the whole text without a "/".
std::string lastPathPart(const std::string& text) {
  size_t slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

}  // namespace

std::string typeName(const json* value) {
  if (value == nullptr || value->is_null()) return "%!s(<nil>)";
  if (value->is_string()) return "string";
  if (value->is_number()) return "float64";
  if (value->is_boolean()) return "bool";
  if (value->is_object()) return "map[string]interface {}";
  if (value->is_array()) return "[]interface {}";
  return "[]uint8";  // binary values never come out of the parser
}

Result<std::string> getString(const json& object, std::string_view key) {
  const json* value = find(object, key);
  if (value == nullptr || !value->is_string()) return wrongKeyType(key, "string", value);
  return value->get<std::string>();
}

Result<json> getMap(const json& object, std::string_view key) {
  const json* value = find(object, key);
  if (value == nullptr || !value->is_object()) {
    return wrongKeyType(key, "map[string]interface{}", value);
  }
  return *value;
}

Result<json> getList(const json& object, std::string_view key) {
  const json* value = find(object, key);
  if (value == nullptr || !value->is_array()) {
    return wrongKeyType(key, "[]map[string]interface{}", value);
  }
  return *value;
}

Result<json> castInterfaceToMap(const json* value) {
  if (value == nullptr || !value->is_object()) {
    return Status::Error(StringPrintf("expected value of type map[string]interface{}, but got '%s'",
                                      typeName(value).c_str()));
  }
  return *value;
}

Result<std::string> detectLocalIp(const LocalIpOptions& options) {
  Result<std::string> host = options.host_name ? options.host_name() : readHostName();
  if (!host.ok()) return host.status();

  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  addrinfo* answer = nullptr;
  int rc = getaddrinfo(host->c_str(), nullptr, &hints, &answer);
  if (rc != 0) {
    std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return Status::Error(StringPrintf("lookup %s: %s", host->c_str(), reason.c_str()));
  }
  Result<std::string> first = answer == nullptr
                                  ? Result<std::string>(Status::Error(StringPrintf(
                                        "lookup %s: no addresses found", host->c_str())))
                                  : addressText(*answer);
  freeaddrinfo(answer);
  return first;
}

Result<ExtractedInstance> ExtractEc2Metadata(const Results& results) {
  Result<json> document = getMap(results, "all");
  if (!document.ok()) return document.status();
  Result<std::string> id = getString(*document, "instanceId");
  if (!id.ok()) return id.status();
  Result<std::string> type = getString(*document, "instanceType");
  if (!type.ok()) return type.status();
  Result<std::string> ip = getString(*document, "privateIp");
  if (!ip.ok()) return ip.status();
  return ExtractedInstance{*id, *type, *ip};
}

Result<ExtractedInstance> ExtractEc2V2Metadata(const Results& results,
                                               const DetectLocalIpFn& detect_local_ip) {
  Result<std::string> ip = getString(results, "ip");
  if (!ip.ok()) return ip.status();
  Result<std::string> address = addressOrLocal(*ip, detect_local_ip);
  if (!address.ok()) return address.status();
  Result<std::string> id = getString(results, "id");
  if (!id.ok()) return id.status();
  Result<std::string> type = getString(results, "instance-type");
  if (!type.ok()) return type.status();
  return ExtractedInstance{*id, *type, *address};
}

Result<ExtractedInstance> ExtractAzureVmMetadata(const Results& results) {
  Result<json> document = getMap(results, "all");
  if (!document.ok()) return document.status();
  Result<json> compute = getMap(*document, "compute");
  if (!compute.ok()) return compute.status();
  Result<json> network = getMap(*document, "network");
  if (!network.ok()) return network.status();
  Result<json> interfaces = getList(*network, "interface");
  if (!interfaces.ok()) return interfaces.status();
  Result<json> first_interface = firstObjectOf(*interfaces, "interface");
  if (!first_interface.ok()) return first_interface.status();
  Result<json> ipv4 = getMap(*first_interface, "ipv4");
  if (!ipv4.ok()) return ipv4.status();
  Result<json> addresses = getList(*ipv4, "ipAddress");
  if (!addresses.ok()) return addresses.status();
  Result<json> first_address = firstObjectOf(*addresses, "ipAddress");
  if (!first_address.ok()) return first_address.status();
  Result<std::string> ip = getString(*first_address, "privateIpAddress");
  if (!ip.ok()) return ip.status();
  Result<std::string> id = getString(*compute, "vmId");
  if (!id.ok()) return id.status();
  Result<std::string> type = getString(*compute, "vmSize");
  if (!type.ok()) return type.status();
  return ExtractedInstance{*id, *type, *ip};
}

Result<ExtractedInstance> ExtractGcpVmMetadata(const Results& results,
                                               const DetectLocalIpFn& detect_local_ip) {
  Result<std::string> machine_type = getString(results, "machine-type");
  if (!machine_type.ok()) return machine_type.status();
  std::string type = lastPathPart(*machine_type);
  Result<std::string> ip = getString(results, "ip");
  if (!ip.ok()) return ip.status();
  Result<std::string> address = addressOrLocal(*ip, detect_local_ip);
  if (!address.ok()) return address.status();
  Result<std::string> id = getString(results, "id");
  if (!id.ok()) return id.status();
  return ExtractedInstance{*id, type, *address};
}

}  // namespace instancemetadata
