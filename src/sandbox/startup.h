// Start-up's confinement, set up from the process's own place and
// variables: what instance discovery needs, and the emitter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/environment.h"
#include "output/rotating_file.h"
#include "sandbox/confine.h"

namespace sandbox {

// ConfineStartUp with the emitter found beside the daemon, the service
// account's directory and the ports of StartUpPorts.
Confinement ConfineDaemonStartUp(const output::RotatingFile::Options& output);

// 80 (the metadata services), 53 (DNS over TCP), the API server's
// (KUBERNETES_SERVICE_PORT), the proxies' (http_proxy, and the https_proxy
// or all_proxy that libcurl reads for the node-label lookup; either case),
// and those of the metadata endpoints the platform variables choose.
std::vector<uint16_t> StartUpPorts(const common::Environment& environment);

// The port of "scheme://host[:port][/...]", or of "host[:port]"; the
// scheme's (80 for http, 443 for https, 1080 for a proxy without one) when
// none is written; 0 when the text names none.
// The entries of LD_PRELOAD (separated by blanks or colons) and of
// LD_LIBRARY_PATH (by colons).
std::vector<std::string> ExtraLibraries(const common::Environment& environment);

uint16_t PortOfUrl(std::string_view url, uint16_t default_port);

}  // namespace sandbox
