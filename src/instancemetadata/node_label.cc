#include "instancemetadata/node_label.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/descriptors.h"
#include "common/logger.h"
#include "common/strings.h"
#include "instancemetadata/node_list_reader.h"
#include "instancemetadata/response_body.h"
#include "instancemetadata/status_line.h"
#include "instancemetadata/transport.h"

namespace instancemetadata {
namespace {

// A failure answer is kept only this far: enough for a Kubernetes Status
// object, and bounded whatever the server sends.
constexpr size_t kFailureBodyLimit = 64 * 1024;
// How much of a failure answer that is not a Status object the error quotes.
constexpr size_t kExcerptLimit = 256;

// What the pod knows about its cluster: where the API server is and the
// credentials of its service account.
struct InClusterConfig {
  std::string nodes_url;
  std::string token;
  std::string ca_pem;  // empty: verify against the system trust store
};

// Counts the certificates in PEM text; 0 when there are none or one is broken.
int countPemCertificates(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return 0;
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++count;
  }
  return count;
}

// The API server's CA certificate, or the empty text after a warning: the
// lookup then verifies the server against the system trust store, never
// without verification.
std::string loadCaCertificate(const std::string& path) {
  common::Result<std::string> pem = common::ReadFile(path);
  std::string reason;
  if (!pem.ok()) {
    reason = pem.status().message();
  } else if (countPemCertificates(*pem) == 0) {
    reason = "no valid PEM certificate in " + path;
  } else {
    return std::move(pem).value();
  }
  common::LOG().Logf(common::Level::kWarning,
                     "Cannot load the cluster CA certificate (%s); verifying the API server "
                     "against the system trust store",
                     reason.c_str());
  return "";
}

std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

common::Result<InClusterConfig> loadInClusterConfig(const ClusterOptions& options) {
  const common::Environment& env = *options.environment;
  std::string host = env.Get("KUBERNETES_SERVICE_HOST").value_or("");
  std::string port = env.Get("KUBERNETES_SERVICE_PORT").value_or("");
  if (host.empty() || port.empty()) {
    return common::Status::Error(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
        "KUBERNETES_SERVICE_PORT must be defined");
  }
  std::string dir = options.service_account_dir;
  common::Result<std::string> token = common::ReadFile(dir + "/token");
  if (!token.ok()) return token.status();
  InClusterConfig config;
  config.token = std::string(common::TrimSpace(*token));
  // The token goes into a request header; a control character in it would
  // split the header, so such a token is refused rather than sent.
  for (unsigned char c : config.token) {
    if (c < 0x20 || c == 0x7F) {
      return common::Status::Error("the service account token in " + dir +
                                   "/token holds a control character");
    }
  }
  config.nodes_url = "https://" + joinHostPort(host, port) + "/api/v1/nodes";
  config.ca_pem = loadCaCertificate(dir + "/ca.crt");
  return config;
}

// One GET of the node list, its body streamed into the reader as it arrives.
class NodeListSink : public ResponseSink {
 public:
  explicit NodeListSink(NodeListReader& reader) : reader_(reader) {}

  bool OnHeaderLine(std::string_view line) override {
    std::optional<StatusLine> status = ParseStatusLine(line);
    if (status) reason_ = std::string(common::TrimSpace(status->reason));
    return true;
  }
  void OnStatusCode(int code) override { code_ = code; }
  bool OnBody(std::string_view data) override {
    if (!succeeded()) {
      size_t room = kFailureBodyLimit - failure_body_.size();
      failure_body_.append(data.data(), std::min(room, data.size()));
      return true;
    }
    read_status_ = reader_.Feed(data);
    if (!read_status_.ok()) return false;  // abandons the transfer
    if (reader_.found()) {
      // The rest of the list cannot change the answer.
      stopped_at_match_ = true;
      return false;
    }
    return true;
  }

  // For an answer without a body, whose code the transport tells at the end.
  void set_code(int code) {
    if (code_ == 0) code_ = code;
  }
  int code() const { return code_; }
  bool succeeded() const { return code_ >= 200 && code_ <= 299; }
  const std::string& reason() const { return reason_; }
  const std::string& failure_body() const { return failure_body_; }
  const common::Status& read_status() const { return read_status_; }
  bool stopped_at_match() const { return stopped_at_match_; }

 private:
  NodeListReader& reader_;
  int code_ = 0;                // known once the first body byte arrives
  std::string reason_;          // the status line's reason phrase
  std::string failure_body_;    // the start of a non-2xx answer
  common::Status read_status_;  // the reader's verdict on the body so far
  bool stopped_at_match_ = false;
};

// The message of a Kubernetes Status object ({"kind": "Status", "message":
// ...}) in `body`; nothing for any other body.
std::optional<std::string> statusMessage(const std::string& body) {
  boost::json::error_code ec;
  boost::json::parse_options options;
  options.max_depth = kMaxBodyNesting;
  boost::json::value parsed;
  try {
    parsed = boost::json::parse(body, ec, {}, options);
  } catch (const std::exception&) {  // out of memory: the excerpt serves
    return std::nullopt;
  }
  if (ec || !parsed.is_object()) return std::nullopt;
  const boost::json::object& object = parsed.get_object();
  const boost::json::value* kind = object.if_contains("kind");
  const boost::json::value* message = object.if_contains("message");
  if (kind == nullptr || !kind->is_string() || kind->get_string() != "Status" ||
      message == nullptr || !message->is_string()) {
    return std::nullopt;
  }
  return std::string(message->get_string().data(), message->get_string().size());
}

// The error for a non-2xx answer, with the message of the Kubernetes Status
// object the API server sends, or else the quoted start of the body.
common::Status failureAnswer(const NodeListSink& answer) {
  std::string status_text = std::to_string(answer.code());
  if (!answer.reason().empty()) status_text += " " + common::PrintableText(answer.reason());
  std::string detail;
  std::optional<std::string> status_message = statusMessage(answer.failure_body());
  if (status_message) {
    std::string message = std::move(*status_message);
    if (message.size() > kExcerptLimit * 4) message.resize(kExcerptLimit * 4);
    detail = common::PrintableText(message);
  } else {
    std::string_view text = common::TrimSpace(answer.failure_body());
    if (!text.empty()) detail = common::Quote(text.substr(0, kExcerptLimit));
  }
  if (detail.empty()) return common::Status::Error("listing nodes: " + status_text);
  return common::Status::Error("listing nodes: " + status_text + ": " + detail);
}

// Lists the nodes at `url` into `reader`; an ok status means the reader saw
// the whole list or stopped at the match.
common::Status listNodes(const std::string& url, const InClusterConfig& config,
                         const ClusterOptions& options, NodeListReader& reader) {
  TransferRequest request;
  request.url = url;
  request.headers.push_back({"Accept", "application/json"});
  if (!config.token.empty()) request.headers.push_back({"Authorization", "Bearer " + config.token});
  request.only_scheme = "https";
  request.user_agent = "heartbeat-generator";
  request.accept_encoding = "gzip";
  // Only the cluster's CA vouches for the API server.
  request.ca_pem = config.ca_pem;
  request.connect_timeout = std::chrono::milliseconds(options.connect_timeout_ms);
  request.low_speed_time = std::chrono::seconds(options.low_speed_time_seconds);

  NodeListSink answer(reader);
  TransferResult result = options.transport->Run(request, answer);
  switch (result.end) {
    case TransferEnd::kNoClient:
      return common::Status::Error("creating the API client: libcurl could not start");
    case TransferEnd::kOutOfMemory:
      return common::Status::Error("creating the API client: out of memory");
    case TransferEnd::kTimedOut:  // no deadline is set
    case TransferEnd::kCompleted:
      break;
  }
  if (answer.stopped_at_match()) return common::Status();
  if (!answer.read_status().ok()) return answer.read_status();
  if (!result.error.ok()) {
    return common::Status::Error("Get \"" + url +
                                 "\": " + common::PrintableText(result.error.message()));
  }
  answer.set_code(result.status_code);
  if (!answer.succeeded()) return failureAnswer(answer);
  return reader.Finish();
}

// The text with every byte but the unreserved characters of a URL (letters,
// digits, "-", ".", "_", "~") written as "%XX".
std::string percentEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0xF];
    }
  }
  return encoded;
}

// The nodes URL narrowed to the node called `name`: a field selector whose
// value escapes the selector syntax's own characters, percent-encoded.
std::string selectorUrl(const std::string& nodes_url, std::string_view name) {
  std::string selector = "metadata.name=";
  for (char c : name) {
    if (c == '\\' || c == ',' || c == '=') selector += '\\';
    selector += c;
  }
  return nodes_url + "?fieldSelector=" + percentEncoded(selector);
}

// "[a b c]", or with more addresses than were kept, "[a b c and 7 more]".
std::string formatAddressList(const NodeListReader& reader) {
  std::string text = "[";
  const std::vector<std::string>& addresses = reader.addresses();
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) text += ' ';
    text += common::PrintableText(addresses[i]);
  }
  if (reader.address_count() > addresses.size()) {
    text += common::StringPrintf(" and %llu more", static_cast<unsigned long long>(
                                                       reader.address_count() - addresses.size()));
  }
  return text + "]";
}

}  // namespace

common::Result<std::string> LookupMetadataLabel(const std::string& instance_ip,
                                                const ClusterOptions& options) {
  common::Result<InClusterConfig> config = loadInClusterConfig(options);
  if (!config.ok()) return config.status();
  std::optional<std::string> node_name = options.environment->Get(kNodeNameVariable);
  if (node_name && !node_name->empty()) {
    // The pod's own node answers in one small list at any cluster size. A
    // failure is returned as it is; only a list without a match (a renamed
    // node, an address that changed) sends the lookup on to every node.
    NodeListReader own(instance_ip, kServiceFeatureLabelKey);
    common::Status listed =
        listNodes(selectorUrl(config->nodes_url, *node_name), *config, options, own);
    if (!listed.ok()) return listed;
    if (own.found()) return own.label();
  }
  NodeListReader reader(instance_ip, kServiceFeatureLabelKey);
  common::Status listed = listNodes(config->nodes_url, *config, options, reader);
  if (!listed.ok()) return listed;
  if (reader.found()) return reader.label();
  return common::Status::Error(common::StringPrintf(
      "no matching node found with IP %s in the list %s",
      common::PrintableText(instance_ip).c_str(), formatAddressList(reader).c_str()));
}

}  // namespace instancemetadata
