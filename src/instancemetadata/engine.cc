/*
 * Works through the metadata providers one after another until one yields an instance.
 * BuildProviderTable lays out each provider's requests and extractor as data; LookupWithProviders
 * gives each provider one turn, in which runRequests sends the requests in order, saves answers by
 * request name and feeds saved texts, such as a token, into the headers of later requests. A turn
 * ends in one of three ways: collected answers go to the extractor, a failure passes on to the
 * next provider, and an answer from 201 to 299 stops the whole lookup. Nothing carries over from
 * one turn to the next.
 */
#include "instancemetadata/engine.h"

#include <algorithm>
#include <charconv>

#include "common/strings.h"

namespace instancemetadata {
namespace {

using common::Level;
using json = boost::json::value;

// How working through a provider's requests ended.
enum class TurnEnd {
  kCollected,    // every request answered; the extractor decides
  kAbandoned,    // a request failed; the next provider's turn
  kLookupEnded,  // a 201-299 answer ends the whole lookup
};

// What one provider's turn collected; dropped when the turn ends.
struct ProviderTurn {
  TurnEnd end = TurnEnd::kCollected;
  // Must start as an object: a default JSON value is null, and the as_object call that stores an
  // answer would throw on it.
  Results results = boost::json::object();
  common::Status lookup_error;  // for kLookupEnded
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
      // Only one occurrence is replaced per variable: with "abc" saved as $TOKEN, "$TOKEN-$TOKEN"
      // becomes "abc-$TOKEN".
      size_t at = value.find(variable);
      if (at == std::string::npos) continue;
      value.replace(at, variable.size(), text);
      // A value that took two variables still has its name listed once.
      if (std::find(out.masked.begin(), out.masked.end(), name) == out.masked.end()) {
        out.masked.push_back(name);
      }
    }
  }
  return out;
}

std::string numberText(const json& number) {
  const double value = number.to_number<double>();
  char buffer[64];
  // Without a format argument to_chars writes the shortest text that reads back as the same
  // double, so 1.5 stays "1.5", 1000000 becomes "1e+06" and a whole number has no ".0". The buffer
  // is larger than any such text.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return ec == std::errc() ? std::string(buffer, end) : std::string("NaN");
}

std::string text(const boost::json::string& value) {
  return std::string(value.data(), value.size());
}

// Handles values inside an array or object and calls back into ValueText for objects, so the two
// recurse together. The array [1.5,"x"] becomes "[1.5 x]", with the texts unquoted; a null falls
// through to the last line.
std::string nestedText(const json& value) {
  if (value.is_string()) return text(value.get_string());
  if (value.is_number()) return numberText(value);
  if (value.is_bool()) return value.get_bool() ? "true" : "false";
  if (value.is_object()) return ValueText(value);
  if (value.is_array()) {
    std::string out = "[";
    bool first = true;
    for (const json& item : value.get_array()) {
      if (!first) out += ' ';
      first = false;
      out += nestedText(item);
    }
    return out + "]";
  }
  return "<nil>";
}

void logUnexpectedError(common::Logger& logger, const MetadataProvider& provider,
                        const common::Status& error) {
  logger.Logf(Level::kError,
              "Unexpected error happened when looking up instance metadata from %s: %s",
              provider.Name.c_str(), error.message().c_str());
}

MetadataRequest request(std::string name, const std::string& base_url, std::string path,
                        std::string method, std::map<std::string, std::string> headers,
                        std::string result_variable = "") {
  // The parts are joined as they are: base URLs carry no trailing slash, so each path has to start
  // with one.
  return MetadataRequest{std::move(name), base_url + path, std::move(method), std::move(headers),
                         std::move(result_variable)};
}

// A read of one text value, of which an error page is no value.
MetadataRequest textRead(std::string name, const std::string& base_url, std::string path,
                         std::map<std::string, std::string> headers, ErrorPage error_page) {
  MetadataRequest read =
      request(std::move(name), base_url, std::move(path), "GET", std::move(headers));
  read.error_page = error_page;
  return read;
}

// The refusal of an error page where a value was asked for. The status text
// is the server's, printed so that it cannot break the line.
common::Status errorPageRefused(const MetadataRequest& req, const RequestOutcome& outcome) {
  return common::Status::Error(common::StringPrintf(
      "expected key '%s' to map to an answer of status 200 but got status '%s'", req.Name.c_str(),
      common::PrintableText(outcome.status_text()).c_str()));
}

// The instance-identity document, then the token flow; both at `base_url`.
void addAwsProviders(std::vector<MetadataProvider>& table, const std::string& base_url,
                     const DetectLocalIpFn& detect_local_ip) {
  // Each request gets its own header set; none is shared.
  auto token = [] {
    // The placeholder must match the result variable of the token request below, or the reads
    // would send the literal text.
    return std::map<std::string, std::string>{{"X-aws-ec2-metadata-token", "$TOKEN"}};
  };
  table.push_back(
      {"EC2",
       {request("all", base_url, "/latest/dynamic/instance-identity/document", "GET", {})},
       ExtractEc2Metadata});
  // The token request has to stay first: its answer is saved as $TOKEN before the three reads are
  // built, and if it fails, the turn ends before any read is sent.
  table.push_back(
      {"EC2_V2",
       {request("token", base_url, "/latest/api/token", "PUT",
                {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}}, "$TOKEN"),
        textRead("id", base_url, "/latest/meta-data/instance-id", token(), ErrorPage::kRefused),
        textRead("instance-type", base_url, "/latest/meta-data/instance-type", token(),
                 ErrorPage::kRefused),
        textRead("ip", base_url, "/latest/meta-data/local-ipv4", token(), ErrorPage::kEmpty)},
       [detect_local_ip](const Results& r) { return ExtractEc2V2Metadata(r, detect_local_ip); }});
}

// Makes the provider's requests in order, each with the variables that the
// earlier ones saved substituted into its headers.
ProviderTurn runRequests(const MetadataProvider& provider, const ExchangeOptions& exchange,
                         common::Logger& logger) {
  ProviderTurn turn;
  // Local to the turn, so a token saved for one provider cannot get into another provider's
  // headers.
  std::map<std::string, std::string> variables;
  for (const MetadataRequest& req : provider.Requests) {
    logger.Logf(Level::kInfo, "Working on %s.", req.Name.c_str());
    SubstitutedHeaders headers = substitute(req.Headers, variables);
    // Logs before the exchange because the header map is moved into the request just below.
    // Headers that took a variable are masked, which keeps the token out of the log.
    logger.Logf(Level::kInfo, "Final Headers %s.",
                FormatHeaders(headers.headers, headers.masked).c_str());
    RequestOutcome outcome =
        attemptLookupProvider({req.Method, req.Url, std::move(headers.headers)}, exchange);
    switch (outcome.kind()) {
      // Dropped without an Error line: a machine outside this platform has nobody to answer, which
      // is the normal case.
      case RequestOutcome::Kind::kUnreachable:
        turn.end = TurnEnd::kAbandoned;
        return turn;
      case RequestOutcome::Kind::kFailed:
        logUnexpectedError(logger, provider, outcome.error());
        turn.end = TurnEnd::kAbandoned;
        return turn;
      case RequestOutcome::Kind::kAnswered:
        break;
    }
    // Despite its name this does not catch a 404, which goes on to the error page handling below;
    // it is the 201 to 299 answers that end the lookup here, even with a usable body.
    if (isHttpError(outcome.status_code())) {
      // The status text is the server's: printed so that it cannot break
      // the line it ends up in.
      turn.end = TurnEnd::kLookupEnded;
      turn.lookup_error = common::Status::Error(
          common::StringPrintf("request returned error [%d]: %s", outcome.status_code(),
                               common::PrintableText(outcome.status_text()).c_str()));
      return turn;
    }
    // Only a text counts as an error page. A 404 that carries a JSON object is stored like any
    // answer.
    const bool error_page =
        outcome.status_code() != 200 && outcome.value() && outcome.value()->is_string();
    if (error_page && req.error_page == ErrorPage::kRefused) {
      logUnexpectedError(logger, provider, errorPageRefused(req, outcome));
      turn.end = TurnEnd::kAbandoned;
      return turn;
    }
    // The key stays in the results with an empty text, which lets the extractor fall back to the
    // machine's own address.
    if (error_page && req.error_page == ErrorPage::kEmpty) *outcome.value() = boost::json::string();
    if (outcome.value()) {
      // The text form must be taken before the next line moves the value away.
      if (!req.ResultVariable.empty()) variables[req.ResultVariable] = ValueText(*outcome.value());
      turn.results.as_object()[req.Name] = std::move(*outcome.value());
    }
  }
  return turn;
}

}  // namespace

// The table holds its own copies of the URLs and of the address detector, so neither argument has
// to outlive it.
std::vector<MetadataProvider> BuildProviderTable(const ProviderEndpoints& endpoints,
                                                 const DetectLocalIpFn& detect_local_ip) {
  const std::string& gcp = endpoints.gcp;
  // Each request gets its own header set; none is shared.
  auto google = [] { return std::map<std::string, std::string>{{"Metadata-Flavor", "Google"}}; };
  std::vector<MetadataProvider> table;
  if (endpoints.aws_providers == AwsProviders::kAsk)
    addAwsProviders(table, endpoints.aws, detect_local_ip);
  table.push_back({"Azure VM",
                   {request("all", endpoints.azure, "/metadata/instance?api-version=2019-06-04",
                            "GET", {{"Metadata", "true"}})},
                   ExtractAzureVmMetadata});
  table.push_back(
      {"GCP VM",
       {textRead("id", gcp, "/computeMetadata/v1/instance/id", google(), ErrorPage::kRefused),
        textRead("machine-type", gcp, "/computeMetadata/v1/instance/machine-type", google(),
                 ErrorPage::kRefused),
        textRead("ip", gcp, "/computeMetadata/v1/instance/network-interfaces/0/forwarded-ips/",
                 google(), ErrorPage::kEmpty)},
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
    // The name stays readable, and the mask is the same for each value, so not even the length of
    // a token shows.
    bool hide = std::find(masked.begin(), masked.end(), name) != masked.end();
    text += name + ":" + (hide ? std::string(kMask) : value);
  }
  return text + "]";
}

std::string ValueText(const json& value) {
  if (value.is_string()) return text(value.get_string());
  if (!value.is_object()) return nestedText(value);
  // Keys in byte order, as the map form prints them.
  std::vector<const boost::json::key_value_pair*> members;
  for (const boost::json::key_value_pair& member : value.get_object()) members.push_back(&member);
  // A JSON object iterates in its own order, so the members are sorted through pointers, leaving
  // the value itself untouched. Bytes are compared, which puts "B" before "a".
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->key().data(), a->key().size()) <
           std::string_view(b->key().data(), b->key().size());
  });
  std::string out = "map[";
  bool first = true;
  for (const boost::json::key_value_pair* member : members) {
    if (!first) out += ' ';
    first = false;
    out +=
        std::string(member->key().data(), member->key().size()) + ":" + nestedText(member->value());
  }
  return out + "]";
}

LookupOutcome LookupWithProviders(const std::vector<MetadataProvider>& providers,
                                  const ExchangeOptions& exchange, common::Logger& logger) {
  for (const MetadataProvider& provider : providers) {
    logger.Logf(Level::kInfo, "Retrieving %s metadata (attempt %d)...", provider.Name.c_str(), 1);
    ProviderTurn turn = runRequests(provider, exchange, logger);
    if (turn.end == TurnEnd::kLookupEnded) return LookupOutcome::RequestError(turn.lookup_error);
    // runRequests has already logged the failure if it deserved a line.
    if (turn.end == TurnEnd::kAbandoned) continue;
    common::Result<InstanceMetadata> extracted = provider.Extract(turn.results);
    if (extracted.ok()) return LookupOutcome::Found(std::move(extracted).value());
    logUnexpectedError(logger, provider, extracted.status());
  }
  // Also reached when providers logged errors: those stay in the log and are not part of the
  // outcome.
  return LookupOutcome::NothingFound();
}

}  // namespace instancemetadata
