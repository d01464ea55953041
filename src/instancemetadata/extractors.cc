/*
 * Turns parsed metadata answers from EC2, Azure and GCP into one InstanceMetadata record of id,
 * type and address. Each extractor walks its answer with a PathReader, whose calls go through the
 * checked accessors getString, getMap and getList. The reader holds on to the first failure and
 * turns later reads into no-ops, so an extractor can chain reads and test the status once, before
 * it uses the values. Where a plain address may be empty, a detection callback supplies one;
 * detectLocalIp finds such an address by resolving the host name.
 */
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
#include "common/utf8.h"

namespace instancemetadata {
namespace {

using common::Result;
using common::Status;
using common::StringPrintf;
using json = boost::json::value;

// The name of a value's type as the accessors' messages print it; a missing
// value (nullptr) reads like null.
const char* typeName(const json* value) {
  if (value == nullptr || value->is_null()) return "%!s(<nil>)";
  if (value->is_string()) return "string";
  // Covers signed, unsigned and floating values alike, so the integer 5 is also reported as
  // float64.
  if (value->is_number()) return "float64";
  if (value->is_bool()) return "bool";
  if (value->is_object()) return "map[string]interface {}";
  return "[]interface {}";  // an array: the parser makes nothing else
}

// Gives nullptr both for an absent key and for a value that is no object, so callers report the
// two alike. The pointer refers into the object and is valid only while that object lives
// unchanged.
const json* find(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  return object.get_object().if_contains(boost::json::string_view(key.data(), key.size()));
}

Status wrongKeyType(std::string_view key, const char* wanted, const json* found) {
  // The "%.*s" form prints by length, because a string_view need not end in a NUL.
  return Status::Error(
      StringPrintf("expected key '%.*s' to map to value of type %s but got type '%s'",
                   static_cast<int>(key.size()), key.data(), wanted, typeName(found)));
}

// The offset of the first byte that does not start a well-formed UTF-8
// sequence, or npos when the whole text is UTF-8.
size_t firstInvalidUtf8(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    // A length of 0 marks a malformed sequence; otherwise the step skips the whole character. For
    // the bytes 61 C3 A9 FF the offset goes 0, 1, 3 and 3 is returned.
    const size_t length = common::Utf8SequenceLength(text.substr(at));
    if (length == 0) return at;
    at += length;
  }
  return std::string_view::npos;
}

// Names the offending byte and its offset, never the answer itself: an
// answer may be a megabyte of anything.
Status notUtf8(std::string_view key, std::string_view text, size_t at) {
  // The text must be longer than the offset. Without the cast to unsigned char, a byte such as
  // 0xff would be sign-extended where char is signed and print as 0xffffffff.
  return Status::Error(StringPrintf(
      "expected key '%.*s' to map to UTF-8 text but got byte 0x%02x at offset %zu",
      static_cast<int>(key.size()), key.data(), static_cast<unsigned char>(text[at]), at));
}

Result<std::string> readHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof(name)) != 0) {
    return Status::Error(StringPrintf("hostname: %s", std::strerror(errno)));
  }
  // A name cut to fit the buffer may come back without a terminator, so the last byte is set
  // before the array is read as a C string.
  name[HOST_NAME_MAX] = '\0';
  return std::string(name);
}

Result<std::string> addressText(const addrinfo& entry) {
  // INET6_ADDRSTRLEN is enough for the longer IPv6 form and so for IPv4 too.
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = nullptr;
  if (entry.ai_family == AF_INET) {
    raw = &reinterpret_cast<const sockaddr_in*>(entry.ai_addr)->sin_addr;
  } else if (entry.ai_family == AF_INET6) {
    raw = &reinterpret_cast<const sockaddr_in6*>(entry.ai_addr)->sin6_addr;
  }
  // For a family other than IPv4 or IPv6 the pointer is still null, and the test stops before
  // inet_ntop is called.
  if (raw == nullptr || inet_ntop(entry.ai_family, raw, text, sizeof(text)) == nullptr) {
    return Status::Error("unsupported address family");
  }
  return std::string(text);
}

// The address when the metadata gave one, else the machine's own.
Result<std::string> addressOrLocal(std::string address, const DetectLocalIpFn& detect_local_ip) {
  if (!address.empty()) return address;
  // Runs only for an empty address, so a given one costs no detection; a detection error goes to
  // the caller unchanged.
  return detect_local_ip();
}

// The part of a machine type after its last "/" ("projects/1/machineTypes/x"
// gives "x"); the whole text without a "/".
std::string lastPathPart(const std::string& text) {
  size_t slash = text.rfind('/');
  // A text ending in "/" gives an empty string, and empty text stays empty.
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

}  // namespace

Result<std::string> getString(const json& object, std::string_view key) {
  const json* value = find(object, key);
  // Numbers and booleans are not converted: an id of 42 without quotes is an error.
  if (value == nullptr || !value->is_string()) return wrongKeyType(key, "string", value);
  // The parser has checked every text inside a JSON document, but a plain
  // answer is kept byte for byte, and the event can carry UTF-8 only.
  const boost::json::string& stored = value->get_string();
  const std::string_view text(stored.data(), stored.size());
  if (size_t at = firstInvalidUtf8(text); at != std::string_view::npos) {
    return notUtf8(key, text, at);
  }
  return std::string(text);
}

Result<const json*> getMap(const json& object, std::string_view key) {
  const json* value = find(object, key);
  if (value == nullptr || !value->is_object()) {
    return wrongKeyType(key, "map[string]interface{}", value);
  }
  return value;
}

Result<const json*> getList(const json& object, std::string_view key) {
  const json* value = find(object, key);
  // Checks only that the value is an array; its elements may still be of any type.
  if (value == nullptr || !value->is_array()) {
    return wrongKeyType(key, "[]map[string]interface{}", value);
  }
  return value;
}

Result<const json*> castInterfaceToMap(const json* value) {
  // Meant for list elements, which have no key of their own to name in the message.
  if (value == nullptr || !value->is_object()) {
    return Status::Error(StringPrintf("expected value of type map[string]interface{}, but got '%s'",
                                      typeName(value)));
  }
  return value;
}

const json* PathReader::Map(const json* object, std::string_view key) {
  // Must come before the dereference: after a failure the pointer handed in is usually the nullptr
  // of an earlier call. It also keeps the first error from being overwritten.
  if (!ok()) return nullptr;
  Result<const json*> value = getMap(*object, key);
  if (!value.ok()) status_ = value.status();
  return value.ok() ? *value : nullptr;
}

const json* PathReader::FirstMapOfList(const json* object, std::string_view key) {
  if (!ok()) return nullptr;
  Result<const json*> list = getList(*object, key);
  if (!list.ok()) {
    status_ = list.status();
    return nullptr;
  }
  const boost::json::array& items = (*list)->get_array();
  // front() on an empty array is undefined, so this case gets its own error. Elements after the
  // first are never looked at.
  if (items.empty()) {
    status_ = Status::Error(
        StringPrintf("expected key '%.*s' to map to a non-empty list but got an empty list",
                     static_cast<int>(key.size()), key.data()));
    return nullptr;
  }
  Result<const json*> first = castInterfaceToMap(&items.front());
  if (!first.ok()) status_ = first.status();
  return first.ok() ? *first : nullptr;
}

std::string PathReader::String(const json* object, std::string_view key) {
  if (!ok()) return std::string();
  Result<std::string> value = getString(*object, key);
  if (!value.ok()) status_ = value.status();
  // The empty string stands for a failure here but can also be a real value; only ok() tells them
  // apart.
  return value.ok() ? std::move(value).value() : std::string();
}

Result<std::string> detectLocalIp(const LocalIpOptions& options) {
  // A host_name callback in the options replaces the system call.
  Result<std::string> host = options.host_name ? options.host_name() : readHostName();
  if (!host.ok()) return host.status();

  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  addrinfo* answer = nullptr;
  int rc = getaddrinfo(host->c_str(), nullptr, &hints, &answer);
  if (rc != 0) {
    // EAI_SYSTEM means the cause is in errno, so errno is read at once, before another call can
    // change it.
    std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return Status::Error(StringPrintf("lookup %s: %s", host->c_str(), reason.c_str()));
  }
  // Uses just the first address in the resolver's order, IPv4 or IPv6. It is copied into a string
  // before the list is freed.
  Result<std::string> first = answer == nullptr
                                  ? Result<std::string>(Status::Error(StringPrintf(
                                        "lookup %s: no addresses found", host->c_str())))
                                  : addressText(*answer);
  freeaddrinfo(answer);
  return first;
}

Result<InstanceMetadata> ExtractEc2Metadata(const Results& results) {
  PathReader read;
  // If "all" is missing, the three reads below do nothing and the error returned names "all".
  const json* document = read.Map(&results, "all");
  std::string id = read.String(document, "instanceId");
  std::string type = read.String(document, "instanceType");
  std::string ip = read.String(document, "privateIp");
  if (!read.ok()) return read.status();
  return InstanceMetadata{id, type, ip};
}

Result<InstanceMetadata> ExtractEc2V2Metadata(const Results& results,
                                              const DetectLocalIpFn& detect_local_ip) {
  PathReader read;
  std::string ip = read.String(&results, "ip");
  // Checked before the fallback: a missing "ip" is an error, and only an empty one leads to
  // detection. A failed detection is therefore reported ahead of a missing id or type.
  if (!read.ok()) return read.status();
  Result<std::string> address = addressOrLocal(ip, detect_local_ip);
  if (!address.ok()) return address.status();
  std::string id = read.String(&results, "id");
  std::string type = read.String(&results, "instance-type");
  if (!read.ok()) return read.status();
  return InstanceMetadata{id, type, *address};
}

Result<InstanceMetadata> ExtractAzureVmMetadata(const Results& results) {
  PathReader read;
  const json* document = read.Map(&results, "all");
  const json* compute = read.Map(document, "compute");
  const json* network = read.Map(document, "network");
  // The address sits at network.interface[0].ipv4.ipAddress[0].privateIpAddress; a break anywhere
  // on that path is reported before a missing vmId or vmSize. No detection follows an empty
  // address here.
  const json* first_interface = read.FirstMapOfList(network, "interface");
  const json* ipv4 = read.Map(first_interface, "ipv4");
  const json* address = read.FirstMapOfList(ipv4, "ipAddress");
  std::string ip = read.String(address, "privateIpAddress");
  std::string id = read.String(compute, "vmId");
  std::string type = read.String(compute, "vmSize");
  if (!read.ok()) return read.status();
  return InstanceMetadata{id, type, ip};
}

Result<InstanceMetadata> ExtractGcpVmMetadata(const Results& results,
                                              const DetectLocalIpFn& detect_local_ip) {
  PathReader read;
  // A failed read gives an empty string, which lastPathPart passes through, and the status check
  // below catches the error.
  std::string type = lastPathPart(read.String(&results, "machine-type"));
  std::string ip = read.String(&results, "ip");
  if (!read.ok()) return read.status();
  Result<std::string> address = addressOrLocal(ip, detect_local_ip);
  if (!address.ok()) return address.status();
  std::string id = read.String(&results, "id");
  if (!read.ok()) return read.status();
  return InstanceMetadata{id, type, *address};
}

}  // namespace instancemetadata
