#include "instancemetadata/engine.h"

#include <algorithm>
#include <charconv>

#include "common/strings.h"

namespace instancemetadata {
namespace {

using common::Level;
using nlohmann::json;

// Responses and variables of one provider's turn; dropped when it ends.
struct ProviderTurn {
  Results results = json::object();
  std::map<std::string, std::string> variables;
};

struct SubstitutedHeaders {
  std::map<std::string, std::string> headers;
  std::vector<std::string> masked;  // names whose value took a variable
};

// Replaces the first occurrence of each variable's name in each value.
SubstitutedHeaders substitute(const std::map<std::string, std::string>& templates,
                              const std::map<std::string, std::string>& variables) {
  SubstitutedHeaders out{templates, {}};
  for (const auto& [variable, text] : variables) {
    for (auto& [name, value] : out.headers) {
      size_t at = value.find(variable);
      if (at == std::string::npos) continue;
      value.replace(at, variable.size(), text);
      if (std::find(out.masked.begin(), out.masked.end(), name) == out.masked.end()) {
        out.masked.push_back(name);
      }
    }
  }
  return out;
}

std::string numberText(const json& number) {
  double value = number.get<double>();
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return ec == std::errc() ? std::string(buffer, end) : std::string("NaN");
}

std::string nestedText(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return numberText(value);
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_object()) return ValueText(value);
  if (value.is_array()) {
    std::string text = "[";
    for (size_t i = 0; i < value.size(); ++i) {
      if (i > 0) text += ' ';
      text += nestedText(value[i]);
    }
    return text + "]";
  }
  return "<nil>";
}

MetadataRequest request(std::string name, const std::string& host, std::string path,
                        std::string method, std::map<std::string, std::string> headers,
                        std::string result_variable = "") {
  return MetadataRequest{std::move(name), "http://" + host + path, std::move(method),
                         std::move(headers), std::move(result_variable)};
}

}  // namespace

std::vector<MetadataProvider> BuildProviderTable(const ProviderHosts& hosts,
                                                 const DetectLocalIpFn& detect_local_ip) {
  const std::string& aws = hosts.link_local;
  const std::string& gcp = hosts.metadata_server;
  // Each request gets its own header set; none is shared.
  auto token = [] {
    return std::map<std::string, std::string>{{"X-aws-ec2-metadata-token", "$TOKEN"}};
  };
  auto google = [] { return std::map<std::string, std::string>{{"Metadata-Flavor", "Google"}}; };
  std::vector<MetadataProvider> table;
  table.push_back({"EC2",
                   {request("all", aws, "/latest/dynamic/instance-identity/document", "GET", {})},
                   ExtractEc2Metadata});
  table.push_back(
      {"EC2_V2",
       {request("token", aws, "/latest/api/token", "PUT",
                {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}}, "$TOKEN"),
        request("id", aws, "/latest/meta-data/instance-id", "GET", token()),
        request("instance-type", aws, "/latest/meta-data/instance-type", "GET", token()),
        request("ip", aws, "/latest/meta-data/local-ipv4", "GET", token())},
       [detect_local_ip](const Results& r) { return ExtractEc2V2Metadata(r, detect_local_ip); }});
  table.push_back({"Azure VM",
                   {request("all", aws, "/metadata/instance?api-version=2019-06-04", "GET",
                            {{"Metadata", "true"}})},
                   ExtractAzureVmMetadata});
  table.push_back(
      {"GCP VM",
       {request("id", gcp, "/computeMetadata/v1/instance/id", "GET", google()),
        request("machine-type", gcp, "/computeMetadata/v1/instance/machine-type", "GET", google()),
        request("ip", gcp, "/computeMetadata/v1/instance/network-interfaces/0/forwarded-ips/",
                "GET", google())},
       [detect_local_ip](const Results& r) { return ExtractGcpVmMetadata(r, detect_local_ip); }});
  return table;
}

std::string FormatHeaders(const std::map<std::string, std::string>& headers,
                          const std::vector<std::string>& masked) {
  std::string text = "map[";
  bool first = true;
  for (const auto& [name, value] : headers) {  // std::map keeps byte order
    if (!first) text += ' ';
    first = false;
    bool hide = std::find(masked.begin(), masked.end(), name) != masked.end();
    text += name + ":" + (hide ? std::string(kMask) : value);
  }
  return text + "]";
}

std::string ValueText(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_object()) return nestedText(value);
  std::string text = "map[";
  bool first = true;
  for (const auto& [key, item] : value.items()) {  // objects keep their keys sorted
    if (!first) text += ' ';
    first = false;
    text += key + ":" + nestedText(item);
  }
  return text + "]";
}

LookupOutcome LookupWithProviders(const std::vector<MetadataProvider>& providers,
                                  const ExchangeOptions& exchange, common::Logger& logger) {
  for (const MetadataProvider& provider : providers) {
    logger.Logf(Level::kInfo, "Retrieving %s metadata (attempt %d)...", provider.Name.c_str(), 1);
    ProviderTurn turn;
    bool abandoned = false;
    for (const MetadataRequest& req : provider.Requests) {
      logger.Logf(Level::kInfo, "Working on %s.", req.Name.c_str());
      SubstitutedHeaders headers = substitute(req.Headers, turn.variables);
      logger.Logf(Level::kInfo, "Final Headers %s.",
                  FormatHeaders(headers.headers, headers.masked).c_str());
      RequestOutcome outcome =
          attemptLookupProvider({req.Method, req.Url, std::move(headers.headers)}, exchange);
      if (outcome.unreachable) {
        abandoned = true;
        break;
      }
      if (outcome.failed) {
        logger.Logf(Level::kError,
                    "Unexpected error happened when looking up instance metadata from %s: %s",
                    provider.Name.c_str(), outcome.error.message().c_str());
        abandoned = true;
        break;
      }
      if (isHttpError(outcome.status_code)) {
        return {std::nullopt, common::Status::Error(common::StringPrintf(
                                  "request returned error [%d]: %s", outcome.status_code,
                                  outcome.status_text.c_str()))};
      }
      if (outcome.value) {
        if (!req.ResultVariable.empty())
          turn.variables[req.ResultVariable] = ValueText(*outcome.value);
        turn.results[req.Name] = std::move(*outcome.value);
      }
    }
    if (abandoned) continue;
    common::Result<ExtractedInstance> extracted = provider.Extract(turn.results);
    if (extracted.ok()) {
      return {InstanceMetadata{extracted->instance_id, extracted->instance_type,
                               extracted->instance_ip},
              common::Status()};
    }
    logger.Logf(Level::kError,
                "Unexpected error happened when looking up instance metadata from %s: %s",
                provider.Name.c_str(), extracted.status().message().c_str());
  }
  return {};
}

}  // namespace instancemetadata
