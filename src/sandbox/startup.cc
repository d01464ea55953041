#include "sandbox/startup.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include "emit/handover.h"
#include "instancemetadata/endpoints.h"

namespace sandbox {
namespace {

uint16_t parsePort(std::string_view text) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return 0;
  }
  return static_cast<uint16_t>(value);
}

void add(std::vector<uint16_t>& ports, uint16_t port) {
  if (port != 0 && std::find(ports.begin(), ports.end(), port) == ports.end()) {
    ports.push_back(port);
  }
}

}  // namespace

uint16_t PortOfUrl(std::string_view url, uint16_t default_port) {
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    std::string_view name = url.substr(0, scheme);
    if (name == "http") default_port = 80;
    if (name == "https") default_port = 443;
    url.remove_prefix(scheme + 3);
  }
  url = url.substr(0, url.find('/'));
  if (size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (url.empty()) return 0;
  size_t host_end = 0;
  if (url.front() == '[') {
    host_end = url.find(']');
    if (host_end == std::string_view::npos) return 0;
    ++host_end;
  } else {
    host_end = std::min(url.find(':'), url.size());
  }
  std::string_view rest = url.substr(host_end);
  if (rest.empty()) return default_port;
  if (rest.front() != ':') return 0;
  return parsePort(rest.substr(1));
}

std::vector<std::string> ExtraLibraries(const common::Environment& environment) {
  std::vector<std::string> libraries;
  auto split = [&](const char* name, std::string_view separators) {
    const std::string value = environment.Get(name).value_or("");
    size_t at = 0;
    while (at < value.size()) {
      size_t end = std::min(value.find_first_of(separators, at), value.size());
      if (end > at) libraries.push_back(value.substr(at, end - at));
      at = end + 1;
    }
  };
  split("LD_PRELOAD", ": ");
  split("LD_LIBRARY_PATH", ":");
  return libraries;
}

std::vector<uint16_t> StartUpPorts(const common::Environment& environment) {
  std::vector<uint16_t> ports{80, 53};
  if (std::optional<std::string> port = environment.Get("KUBERNETES_SERVICE_PORT")) {
    add(ports, parsePort(*port));
  }
  // Discovery's proxy (http_proxy), and the ones libcurl reads for the
  // node-label lookup's https URL (https_proxy, all_proxy).
  for (const auto& [lower, upper] :
       {std::pair{"http_proxy", "HTTP_PROXY"}, std::pair{"https_proxy", "HTTPS_PROXY"},
        std::pair{"all_proxy", "ALL_PROXY"}}) {
    std::optional<std::string> proxy = environment.Get(lower);
    if (!proxy) proxy = environment.Get(upper);
    if (proxy && !proxy->empty()) add(ports, PortOfUrl(*proxy, 1080));
  }
  const instancemetadata::ProviderEndpoints endpoints =
      instancemetadata::ChooseEndpoints(environment).endpoints;
  for (const std::string& url : {endpoints.aws, endpoints.azure, endpoints.gcp}) {
    add(ports, PortOfUrl(url, 80));
  }
  return ports;
}

Confinement ConfineDaemonStartUp(const output::RotatingFile::Options& output) {
  StartUpPaths paths;
  if (common::Result<std::string> emitter = emit::EmitterPath(); emitter.ok()) {
    paths.emitter = *emitter;
  }
  const common::Environment& environment = common::Environment::Process();
  paths.libraries = ExtraLibraries(environment);
  return ConfineStartUp(output, paths, StartUpPorts(environment));
}

}  // namespace sandbox
