// Runs one node label lookup against an API server and reports its wall time
// and how far it raised the process's peak memory, as one JSON line:
//   node_label_probe stream|buffered SA_DIR HOST PORT IP
// "stream" is the daemon's lookup (NODE_NAME, when set, is passed on to it); "buffered" is the
// baseline that receives the whole answer into one buffer and then runs nlohmann's SAX parser over
// it. Both use the same transport settings (HTTPS, the service-account CA and
// token, gzip accepted).
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "bench/node_label_bench_sax.h"
#include "common/environment.h"
#include "common/strings.h"
#include "instancemetadata/node_label.h"

namespace {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long StatusKib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0)
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The API server the probe was told about, whatever the process inherited.
struct ProbeEnvironment : common::Environment {
  explicit ProbeEnvironment(std::map<std::string, std::string> v) : variables(std::move(v)) {}
  std::optional<std::string> Get(std::string_view name) const override {
    auto it = variables.find(std::string(name));
    if (it == variables.end()) return std::nullopt;
    return it->second;
  }
  std::string ProgramName() const override { return "node_label_probe"; }
  std::map<std::string, std::string> variables;
};

size_t Append(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

common::Result<std::string> BufferedLookup(const std::string& sa_dir, const std::string& host,
                                           const std::string& port, const std::string& ip) {
  std::string token(common::TrimSpace(Slurp(sa_dir + "/token")));
  std::string ca = Slurp(sa_dir + "/ca.crt");
  std::string url = "https://" + host + ":" + port + "/api/v1/nodes";
  std::string body;
  CURL* c = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  curl_blob blob{ca.data(), ca.size(), CURL_BLOB_COPY};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  CURLcode result = curl_easy_perform(c);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (result != CURLE_OK) return common::Status::Error(curl_easy_strerror(result));
  nodelabelbench::NodeListSax sax(ip, instancemetadata::kServiceFeatureLabelKey);
  nlohmann::json::sax_parse(body, &sax);
  if (sax.found) return sax.label;
  if (!sax.error.empty()) return common::Status::Error(sax.error);
  return common::Status::Error("no matching node");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s stream|buffered SA_DIR HOST PORT IP\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1], sa_dir = argv[2], host = argv[3], port = argv[4], ip = argv[5];
  // TLS and the library set themselves up before the baseline is taken, so
  // the growth is the lookup's own.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  long rss_before = StatusKib("VmRSS");
  auto start = std::chrono::steady_clock::now();
  common::Result<std::string> label = common::Status::Error("unknown mode " + mode);
  if (mode == "stream") {
    instancemetadata::ClusterOptions options;
    options.service_account_dir = sa_dir;
    ProbeEnvironment env({{"KUBERNETES_SERVICE_HOST", host}, {"KUBERNETES_SERVICE_PORT", port}});
    if (const char* node_name = std::getenv(instancemetadata::kNodeNameVariable)) {
      env.variables[instancemetadata::kNodeNameVariable] = node_name;
    }
    options.environment = &env;
    label = instancemetadata::LookupMetadataLabel(ip, options);
  } else if (mode == "buffered") {
    label = BufferedLookup(sa_dir, host, port, ip);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long hwm = StatusKib("VmHWM");
  std::printf(
      "{\"mode\":\"%s\",\"seconds\":%.4f,\"rss_before_kib\":%ld,\"hwm_kib\":%ld,"
      "\"growth_kib\":%ld,\"ok\":%s,\"result\":%s}\n",
      mode.c_str(), seconds, rss_before, hwm, hwm - rss_before, label.ok() ? "true" : "false",
      common::Quote(label.ok() ? *label : label.status().message()).c_str());
  return label.ok() ? 0 : 1;
}
