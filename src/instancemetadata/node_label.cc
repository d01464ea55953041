#include "instancemetadata/node_label.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/descriptors.h"
#include "common/logger.h"
#include "common/strings.h"
#include "instancemetadata/node_list_scanner.h"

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
  std::string host = options.get_env("KUBERNETES_SERVICE_HOST");
  std::string port = options.get_env("KUBERNETES_SERVICE_PORT");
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

// One GET of the node list, its body streamed into the scanner as it arrives.
struct NodeListTransfer {
  CURL* curl = nullptr;
  NodeListScanner* scanner = nullptr;
  long code = 0;               // known once the first body byte arrives
  std::string reason;          // the status line's reason phrase
  std::string failure_body;    // the start of a non-2xx answer
  common::Status scan_status;  // the scanner's verdict on the body so far
  bool stopped_at_match = false;

  bool succeeded() const { return code >= 200 && code <= 299; }
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<NodeListTransfer*>(user);
  std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {
    // "HTTP/1.1 403 Forbidden": the reason follows the second blank.
    size_t code_start = line.find(' ');
    size_t reason_start =
        code_start == std::string_view::npos ? code_start : line.find(' ', code_start + 1);
    transfer->reason = reason_start == std::string_view::npos
                           ? ""
                           : std::string(common::TrimSpace(line.substr(reason_start + 1)));
  }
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
  transfer->scan_status = transfer->scanner->Feed(std::string_view(data, length));
  if (!transfer->scan_status.ok()) return 0;  // abandons the transfer
  if (transfer->scanner->found()) {
    // The rest of the list cannot change the answer.
    transfer->stopped_at_match = true;
    return 0;
  }
  return length;
}

// The error for a non-2xx answer, with the message of the Kubernetes Status
// object the API server sends, or else the quoted start of the body.
common::Status failureAnswer(const NodeListTransfer& transfer) {
  std::string status_text = std::to_string(transfer.code);
  if (!transfer.reason.empty()) status_text += " " + transfer.reason;
  std::string detail;
  nlohmann::json body =
      nlohmann::json::parse(transfer.failure_body, nullptr, /*allow_exceptions=*/false);
  if (body.is_object() && body.value("kind", nlohmann::json()) == "Status" &&
      body.contains("message") && body["message"].is_string()) {
    detail = body["message"].get<std::string>();
    if (detail.size() > kExcerptLimit * 4) detail.resize(kExcerptLimit * 4);
  } else {
    std::string_view text = common::TrimSpace(transfer.failure_body);
    if (!text.empty()) detail = common::Quote(text.substr(0, kExcerptLimit));
  }
  if (detail.empty()) return common::Status::Error("listing nodes: " + status_text);
  return common::Status::Error("listing nodes: " + status_text + ": " + detail);
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// Lists the nodes into `scanner`; an ok status means the scanner saw the
// whole list or stopped at the match.
common::Status listNodes(const InClusterConfig& config, const ClusterOptions& options,
                         NodeListScanner& scanner) {
  CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return common::Status::Error("creating the API client: libcurl could not start");
  HeaderList headers(nullptr, &curl_slist_free_all);
  auto add_header = [&headers](const std::string& header) {
    headers.reset(curl_slist_append(headers.release(), header.c_str()));
  };
  add_header("Accept: application/json");
  if (!config.token.empty()) add_header("Authorization: Bearer " + config.token);

  NodeListTransfer transfer;
  transfer.curl = curl.get();
  transfer.scanner = &scanner;
  char error_text[CURL_ERROR_SIZE] = "";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, config.nodes_url.c_str());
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
  if (!transfer.scan_status.ok()) return transfer.scan_status;
  if (result != CURLE_OK) {
    std::string reason = error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
    return common::Status::Error("Get \"" + config.nodes_url + "\": " + reason);
  }
  if (transfer.code == 0) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.code);
  if (!transfer.succeeded()) return failureAnswer(transfer);
  return scanner.Finish();
}

std::string formatAddressList(const std::vector<std::string>& addresses) {
  std::string text = "[";
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) text += ' ';
    text += addresses[i];
  }
  return text + "]";
}

}  // namespace

std::string ClusterOptions::DefaultGetEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

common::Result<std::string> LookupMetadataLabel(const std::string& instance_ip,
                                                const ClusterOptions& options) {
  common::Result<InClusterConfig> config = loadInClusterConfig(options);
  if (!config.ok()) return config.status();
  NodeListScanner scanner(instance_ip, kServiceFeatureLabelKey);
  common::Status listed = listNodes(*config, options, scanner);
  if (!listed.ok()) return listed;
  if (scanner.found()) return scanner.label();
  return common::Status::Error(
      common::StringPrintf("no matching node found with IP %s in the list %s", instance_ip.c_str(),
                           formatAddressList(scanner.addresses()).c_str()));
}

}  // namespace instancemetadata
