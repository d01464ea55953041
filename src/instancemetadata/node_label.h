// The cluster node label lookup: inside a Kubernetes cluster, finds the node
// whose first status address is the instance address and reads its
// service-feature label, with the pod's service-account credentials. It runs
// on the caller's thread and blocks for its API calls (one list, or two when
// the node's own entry does not match); it keeps no state.
#pragma once

#include <string>

#include "common/environment.h"
#include "common/status.h"
#include "instancemetadata/transport.h"

namespace instancemetadata {

// The node label that carries the host group's service feature. The prefix is
// the metering system's own DNS subdomain, so the key cannot clash with the
// labels that Kubernetes or cloud providers set.
inline constexpr char kServiceFeatureLabelKey[] = "metering.heartbeat.io/serviceFeature";

// The process variable that names the node the pod runs on (the DaemonSet
// sets it from the pod's spec.nodeName).
inline constexpr char kNodeNameVariable[] = "NODE_NAME";

struct ClusterOptions {
  // Where the pod's service-account token and CA certificate are mounted.
  std::string service_account_dir = "/var/run/secrets/kubernetes.io/serviceaccount";
  // Where KUBERNETES_SERVICE_HOST, KUBERNETES_SERVICE_PORT and NODE_NAME are
  // read.
  const common::Environment* environment = &common::Environment::Process();
  // Transport limits. The lookup itself has no deadline, but a dead API server
  // must not hang start-up: connecting is bounded, and an answer that moves
  // slower than 1 byte per second for `low_speed_time_seconds` is abandoned.
  long connect_timeout_ms = 10000;
  long low_speed_time_seconds = 60;
  // What carries the API calls.
  const HttpTransport* transport = &HttpTransport::Real();
};

// Returns the service-feature label of the node whose first status address
// equals `instance_ip` exactly; the empty text when that node lacks the label.
// When NODE_NAME is set, the lookup first lists only the node of that name
// (a field selector: one node instead of the whole cluster) and applies the
// same first-address match; only when that finds no match does it list every
// node, so the result is the same as without the variable.
// Errors:
// - outside a cluster: "unable to load in-cluster configuration,
//   KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined";
// - an unreadable token: "open <path>: <reason>";
// - the API server unreachable or the transfer failing:
//   "Get \"<url>\": <transport reason>";
// - an answer other than 2xx: "listing nodes: <code> <reason>: <message>",
//   where the message is that of the Kubernetes Status object in the body
//   (e.g. "nodes is forbidden: ...") or else the quoted start of the body;
//   server-supplied text that is not all printable (a line break, a terminal
//   escape) is quoted with its control characters escaped, here and below;
// - a body that is not a complete, well-formed node list:
//   "decoding the node list: ...";
// - no node matches: "no matching node found with IP <ip> in the list [a b]",
//   the list holding the first 100 addresses and then "and <n> more".
// A CA certificate that can't be loaded is not an error: the lookup logs a
// warning and verifies the API server against the system trust store.
common::Result<std::string> LookupMetadataLabel(const std::string& instance_ip,
                                                const ClusterOptions& options = {});

}  // namespace instancemetadata
