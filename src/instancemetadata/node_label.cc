#include "instancemetadata/node_label.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/descriptors.h"
#include "common/logger.h"
#include "common/strings.h"
#include "instancemetadata/http.h"
#include "instancemetadata/node_list_reader.h"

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
struct NodeListTransfer {
  CURL* curl = nullptr;
  NodeListReader* reader = nullptr;
  long code = 0;               // known once the first body byte arrives
  std::string reason;          // the status line's reason phrase
  std::string failure_body;    // the start of a non-2xx answer
  common::Status read_status;  // the reader's verdict on the body so far
  bool stopped_at_match = false;

  bool succeeded() const { return code >= 200 && code <= 299; }
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<NodeListTransfer*>(user);
  std::optional<StatusLine> status = ParseStatusLine(std::string_view(data, size * count));
  if (status) transfer->reason = std::string(common::TrimSpace(status->reason));
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<NodeListTransfer*>(user);
  size_t length = size * count;
  if (transfer->code == 0)
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &transfer->code);
  if (!transfer->succeeded()) {
    size_t room = kFailureBodyLimit - transfer->failure_body.size();
    transfer->failure_body.append(data, std::min(room, length));
    return length;
  }
  transfer->read_status = transfer->reader->Feed(std::string_view(data, length));
  if (!transfer->read_status.ok()) return 0;  // abandons the transfer
  if (transfer->reader->found()) {
    // The rest of the list cannot change the answer.
    transfer->stopped_at_match = true;
    return 0;
  }
  return length;
}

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
common::Status failureAnswer(const NodeListTransfer& transfer) {
  std::string status_text = std::to_string(transfer.code);
  if (!transfer.reason.empty()) status_text += " " + common::PrintableText(transfer.reason);
  std::string detail;
  std::optional<std::string> status_message = statusMessage(transfer.failure_body);
  if (status_message) {
    std::string message = std::move(*status_message);
    if (message.size() > kExcerptLimit * 4) message.resize(kExcerptLimit * 4);
    detail = common::PrintableText(message);
  } else {
    std::string_view text = common::TrimSpace(transfer.failure_body);
    if (!text.empty()) detail = common::Quote(text.substr(0, kExcerptLimit));
  }
  if (detail.empty()) return common::Status::Error("listing nodes: " + status_text);
  return common::Status::Error("listing nodes: " + status_text + ": " + detail);
}

// Lists the nodes at `url` into `reader`; an ok status means the reader saw
// the whole list or stopped at the match.
common::Status listNodes(const std::string& url, const InClusterConfig& config,
                         const ClusterOptions& options, NodeListReader& reader) {
  CurlEasy curl;
  if (!curl) return common::Status::Error("creating the API client: libcurl could not start");
  CurlHeaderList headers;
  bool listed = headers.Append("Accept: application/json");
  if (!config.token.empty())
    listed = listed && headers.Append("Authorization: Bearer " + config.token);
  if (!listed) return common::Status::Error("creating the API client: out of memory");

  NodeListTransfer transfer;
  transfer.curl = curl.get();
  transfer.reader = &reader;
  char error_text[CURL_ERROR_SIZE] = "";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "heartbeat-generator");
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!config.ca_pem.empty()) {
    // Only the cluster's CA vouches for the API server.
    curl_blob ca{const_cast<char*>(config.ca_pem.data()), config.ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, options.connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options.low_speed_time_seconds);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  CURLcode result = curl_easy_perform(c);
  if (transfer.stopped_at_match) return common::Status();
  if (!transfer.read_status.ok()) return transfer.read_status;
  if (result != CURLE_OK) {
    std::string reason = error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
    return common::Status::Error("Get \"" + url + "\": " + common::PrintableText(reason));
  }
  if (transfer.code == 0) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.code);
  if (!transfer.succeeded()) return failureAnswer(transfer);
  return reader.Finish();
}

// The nodes URL narrowed to the node called `name`: a field selector whose
// value escapes the selector syntax's own characters, percent-encoded by
// libcurl (everything but unreserved characters). Nothing when libcurl runs
// out of memory; the whole list gives the same answer then.
std::optional<std::string> selectorUrl(const std::string& nodes_url, std::string_view name) {
  std::string selector = "metadata.name=";
  for (char c : name) {
    if (c == '\\' || c == ',' || c == '=') selector += '\\';
    selector += c;
  }
  if (selector.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  char* encoded = curl_easy_escape(nullptr, selector.data(), static_cast<int>(selector.size()));
  if (encoded == nullptr) return std::nullopt;
  std::string url = nodes_url + "?fieldSelector=" + encoded;
  curl_free(encoded);
  return url;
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
  std::optional<std::string> own_url;
  if (node_name && !node_name->empty()) own_url = selectorUrl(config->nodes_url, *node_name);
  if (own_url) {
    // The pod's own node answers in one small list at any cluster size. A
    // failure is returned as it is; only a list without a match (a renamed
    // node, an address that changed) sends the lookup on to every node.
    NodeListReader own(instance_ip, kServiceFeatureLabelKey);
    common::Status listed = listNodes(*own_url, *config, options, own);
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
