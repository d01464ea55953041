// The metadata provider table and the loop that works through it: each
// provider is a short list of HTTP requests whose responses are collected by
// name and handed to the provider's extractor. Runs on the caller's thread;
// the table is plain data and may be shared read-only.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/logger.h"
#include "common/status.h"
#include "instancemetadata/endpoints.h"
#include "instancemetadata/extractors.h"
#include "instancemetadata/http.h"
#include "instancemetadata/instancemetadata.h"

namespace instancemetadata {

// What a text answer whose status is not 200 counts as: an error page (the
// 404 that an IPv6-only instance gives for its IPv4 address) is no value.
enum class ErrorPage {
  kStored,   // stored like any answer; the extractor decides (documents)
  kEmpty,    // an empty answer: an address the machine's own replaces
  kRefused,  // the provider is refused, naming the status
};

struct MetadataRequest {
  std::string Name;  // key of the response in the provider's results
  std::string Url;
  std::string Method;
  std::map<std::string, std::string> Headers;  // value templates, e.g. "$TOKEN"
  std::string ResultVariable;                  // receives the response's text form
  ErrorPage error_page = ErrorPage::kStored;
};

using ExtractFn = std::function<common::Result<InstanceMetadata>(const Results& results)>;

struct MetadataProvider {
  std::string Name;
  std::vector<MetadataRequest> Requests;
  ExtractFn Extract;
};

// EC2, EC2_V2, Azure VM and GCP VM, in the order they are tried; without the
// first two when the AWS providers are skipped.
std::vector<MetadataProvider> BuildProviderTable(const ProviderEndpoints& endpoints,
                                                 const DetectLocalIpFn& detect_local_ip);

// Tries the providers in order, as LookupMetadata does.
LookupOutcome LookupWithProviders(const std::vector<MetadataProvider>& providers,
                                  const ExchangeOptions& exchange, common::Logger& logger);

// The header set as the log shows it: "map[name:value ...]" sorted by name,
// with the values named in `masked` replaced by a mask.
std::string FormatHeaders(const std::map<std::string, std::string>& headers,
                          const std::vector<std::string>& masked);

// The text a variable receives from a response value: a text unchanged, an
// object as "map[key:value ...]" with its keys sorted. Recurses once per
// level of nesting, which the exchange bounds (kMaxBodyNesting).
std::string ValueText(const boost::json::value& value);

// What a substituted header value is logged as.
inline constexpr char kMask[] = "********";

}  // namespace instancemetadata
