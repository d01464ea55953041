#!/bin/sh
# Runs metadata_lookup_bench in three throw-away network namespaces, none of
# which can reach anything beyond this machine:
#   no-route  - loopback only, down: every connect fails at once;
#   refused   - 169.254.169.254 on lo, nothing listening: connections refused;
#   silent    - a route into a veth pair whose peer is down: packets (and the
#               DNS query for the metadata server's name) vanish, so every
#               provider waits out its first exchange limit (the worst case).
#   silent-ipv6 - the same with IPv6 routes too and the AWS providers asked
#               at their IPv6 endpoint ([fd00:ec2::254], the endpoint mode
#               IPv6), as on an IPv6-only machine without the service.
# Usage: bench/metadata_lookup_bench.sh BUILD_DIR [benchmark flags]
set -eu
build=${1:?usage: $0 BUILD_DIR [benchmark flags]}
shift
bench=$(find "$build" -name metadata_lookup_bench -type f -perm -u+x | head -n 1)
[ -n "$bench" ] || { echo "metadata_lookup_bench not built under $build" >&2; exit 1; }

HBGEN_BENCH_SCENARIO=no-route unshare --net "$bench" "$@"

HBGEN_BENCH_SCENARIO=refused unshare --net sh -c '
  ip link set lo up && ip addr add 169.254.169.254/32 dev lo && exec "$0" "$@"' "$bench" "$@"

HBGEN_BENCH_SCENARIO=silent unshare --net sh -c '
  ip link set lo up &&
  ip link add v0 type veth peer name v1 &&
  ip addr add 169.254.0.1/16 dev v0 && ip link set v0 up &&
  ip route add default dev v0 &&
  exec "$0" "$@"' "$bench" "$@"

HBGEN_BENCH_SCENARIO=silent-ipv6 AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE=IPv6 unshare --net sh -c '
  ip link set lo up &&
  ip link add v0 type veth peer name v1 &&
  ip addr add 169.254.0.1/16 dev v0 && ip -6 addr add fd00:ec2::1/64 dev v0 nodad &&
  ip link set v0 up &&
  ip route add default dev v0 && ip -6 route add default dev v0 &&
  exec "$0" "$@"' "$bench" "$@"
