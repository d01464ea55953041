"""Discovery on IPv6-only machines and through the platforms' endpoint
variables: the daemon runs in a namespace whose loopback carries the AWS
service's IPv6 address (fd00:ec2::254) and an IPv6 address for a fake Google
metadata server, and the event must carry what the endpoint the variables
select serves."""
import json
import os

import pytest

from daemon_util import write_config
from netns_util import LINK_LOCAL, METADATA_SERVER_ADDR, netns  # noqa: F401
from test_daemon_discovery import CONFIG_INSTANCE, EVENT, first_and_final, instance_of

AWS_V6 = "fd00:ec2::254"
GCP_V6 = "fd00:6c9::2"
LOCAL_V6 = "fd00:10ca::7"
TOKEN = "AQAEAM-v6-token=="
TOKEN_HEADER = {"X-aws-ec2-metadata-token": TOKEN}

AWS_DOCUMENT = {"GET /latest/dynamic/instance-identity/document": {"body": json.dumps(
    {"instanceId": "i-0v6doc", "instanceType": "m7g.large", "privateIp": "172.31.0.6"})}}
# The token flow alone (the document asks for a token first, as on an
# instance that requires one), with no IPv4 address: the daemon falls back to
# the machine's own, which is IPv6 here.
AWS_TOKEN_FLOW = {
    "GET /latest/dynamic/instance-identity/document": {"status": 401, "reason": "Unauthorized"},
    "PUT /latest/api/token": {"body": TOKEN,
                              "require": {"X-aws-ec2-metadata-token-ttl-seconds": "21600"}},
    "GET /latest/meta-data/instance-id": {"body": "i-0v6tok", "require": TOKEN_HEADER},
    "GET /latest/meta-data/instance-type": {"body": "c7g.xlarge", "require": TOKEN_HEADER},
    "GET /latest/meta-data/local-ipv4": {"body": "", "require": TOKEN_HEADER},
}
AZURE = {"GET /metadata/instance?api-version=2019-06-04": {"body": json.dumps({
    "compute": {"vmId": "0d3e-azure", "vmSize": "Standard_D2ps_v5"},
    "network": {"interface": [{"ipv4": {"ipAddress": [{"privateIpAddress": "10.0.1.4"}]}}]},
}), "require": {"Metadata": "true"}}}
GCP = {
    "GET /computeMetadata/v1/instance/id": {"body": "4520031799277581759",
                                            "require": {"Metadata-Flavor": "Google"}},
    "GET /computeMetadata/v1/instance/machine-type": {
        "body": "projects/123456789/machineTypes/t2a-standard-1"},
    "GET /computeMetadata/v1/instance/network-interfaces/0/forwarded-ips/": {
        "body": "fd00:6c9::9"},
}
GCP_VALUES = ("4520031799277581759", "t2a-standard-1", "fd00:6c9::9")
# What a daemon without any of the variables logs when nothing answers.
DEFAULT_DISCOVERY_LINES = [
    "Retrieving EC2 metadata (attempt 1)...", "Working on all.", "Final Headers map[].",
    "Retrieving EC2_V2 metadata (attempt 1)...", "Working on token.",
    "Final Headers map[X-aws-ec2-metadata-token-ttl-seconds:21600].",
    "Retrieving Azure VM metadata (attempt 1)...", "Working on all.",
    "Final Headers map[Metadata:true].", "Retrieving GCP VM metadata (attempt 1)...",
    "Working on id.", "Final Headers map[Metadata-Flavor:Google].",
]
DISCOVERY_PREFIXES = ("Retrieving ", "Working on ", "Final Headers ", "Unexpected error ",
                      "Ignoring ")


@pytest.fixture
def v6(netns):
    """The namespace with the IPv6 endpoints on its loopback and the machine's
    host name resolving to an IPv6 address only."""
    for address in (AWS_V6, GCP_V6):
        netns.add_ipv6(address)
    netns.map_host_name(LOCAL_V6)
    return netns


def run_daemon(binary, daemon, tmp_path, ns, pb2, variables, event=EVENT):
    config = write_config(str(tmp_path), event)
    env = dict(os.environ, **variables)
    d = first_and_final(daemon, ns.argv([binary, "-c", config]), env=env)
    lines = d.stderr().decode().splitlines()
    return instance_of(pb2, d), [line for line in lines if line.startswith(DISCOVERY_PREFIXES)]


VARIABLE_CASES = {
    "mode_ipv6_token_flow": ({"AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE": "IPv6"},
                             [(AWS_V6, 80, AWS_TOKEN_FLOW)], ("i-0v6tok", "c7g.xlarge", LOCAL_V6)),
    "mode_in_lower_case": ({"AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE": "ipv6"},
                           [(AWS_V6, 80, AWS_DOCUMENT)], ("i-0v6doc", "m7g.large", "172.31.0.6")),
    # The endpoint wins over the mode, and may carry a port.
    "endpoint_over_mode": ({"AWS_EC2_METADATA_SERVICE_ENDPOINT": "http://[fd00:ec2::254]:8080/",
                            "AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE": "IPv4"},
                           [(AWS_V6, 8080, AWS_DOCUMENT), (LINK_LOCAL, 80, AZURE)],
                           ("i-0v6doc", "m7g.large", "172.31.0.6")),
    "gce_metadata_host": ({"GCE_METADATA_HOST": "[%s]" % GCP_V6}, [(GCP_V6, 80, GCP)], GCP_VALUES),
    "gce_metadata_host_and_port": ({"GCE_METADATA_HOST": "[%s]:8081" % GCP_V6},
                                   [(GCP_V6, 8081, GCP), (METADATA_SERVER_ADDR, 80, {})],
                                   GCP_VALUES),
}


@pytest.mark.parametrize("case", sorted(VARIABLE_CASES))
def test_the_event_carries_what_the_selected_endpoint_serves(binary, daemon, tmp_path, v6, pb2,
                                                             case):
    variables, servers, expected = VARIABLE_CASES[case]
    for address, port, routes in servers:
        v6.serve(routes, address=address, port=port)
    instance, discovery = run_daemon(binary, daemon, tmp_path, v6, pb2, variables)
    assert instance == expected
    assert not [line for line in discovery if line.startswith("Ignoring ")]


def test_disabled_aws_providers_are_never_asked(binary, daemon, tmp_path, v6, pb2):
    aws_v6 = v6.serve(dict(AWS_DOCUMENT, **AWS_TOKEN_FLOW), address=AWS_V6)
    link_local = v6.serve(dict(AWS_DOCUMENT, **AZURE), address=LINK_LOCAL)
    instance, discovery = run_daemon(binary, daemon, tmp_path, v6, pb2, {
        "AWS_EC2_METADATA_DISABLED": "TRUE", "AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE": "IPv6"})
    assert instance == ("0d3e-azure", "Standard_D2ps_v5", "10.0.1.4")
    assert aws_v6.requests() == []
    assert [r["path"] for r in link_local.requests()] == ["/metadata/instance?api-version=2019-06-04"]
    assert discovery == ["Retrieving Azure VM metadata (attempt 1)...", "Working on all.",
                         "Final Headers map[Metadata:true]."]


MALFORMED_CASES = {
    "mode": ({"AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE": "IPv7"}, LINK_LOCAL, AWS_DOCUMENT,
             'Ignoring AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE="IPv7": not IPv4 or IPv6; asking '
             "http://169.254.169.254 instead", ("i-0v6doc", "m7g.large", "172.31.0.6")),
    "endpoint": ({"AWS_EC2_METADATA_SERVICE_ENDPOINT": "[fd00:ec2::254]",
                  "AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE": "IPv6"}, AWS_V6, AWS_DOCUMENT,
                 'Ignoring AWS_EC2_METADATA_SERVICE_ENDPOINT="[fd00:ec2::254]": not an http:// URL '
                 "with a host; asking http://[fd00:ec2::254] instead",
                 ("i-0v6doc", "m7g.large", "172.31.0.6")),
    "gce_host_without_brackets": ({"GCE_METADATA_HOST": GCP_V6}, METADATA_SERVER_ADDR, GCP,
                                  'Ignoring GCE_METADATA_HOST="fd00:6c9::2": not a host or '
                                  "host:port (an IPv6 address goes in brackets); asking "
                                  "http://metadata.google.internal instead", GCP_VALUES),
}


@pytest.mark.parametrize("case", sorted(MALFORMED_CASES))
def test_a_malformed_value_is_warned_about_and_the_default_asked(binary, daemon, tmp_path, v6,
                                                                 pb2, case):
    variables, address, routes, warning, expected = MALFORMED_CASES[case]
    v6.serve(routes, address=address)
    instance, discovery = run_daemon(binary, daemon, tmp_path, v6, pb2, variables)
    assert instance == expected
    # Before the first provider's turn.
    assert discovery[0] == warning
    assert discovery[1].startswith("Retrieving ")


def test_without_the_variables_nothing_changes(binary, daemon, tmp_path, v6, pb2):
    servers = [v6.serve(dict(AWS_DOCUMENT, **AZURE), address=AWS_V6), v6.serve(GCP, address=GCP_V6)]
    instance, discovery = run_daemon(binary, daemon, tmp_path, v6, pb2, {},
                                     event=dict(EVENT, **CONFIG_INSTANCE))
    assert instance == ("i-from-config", "t3.config", "10.1.2.3")
    assert discovery == DEFAULT_DISCOVERY_LINES
    assert all(server.requests() == [] for server in servers)


PROXIED_DOCUMENT = {
    "GET http://[fd00:ec2::254]/latest/dynamic/instance-identity/document": {"body": json.dumps(
        {"instanceId": "i-via-proxy", "instanceType": "m7g.large", "privateIp": "172.31.0.6"})}}


# A proxy on IPv6 carries the request to the IPv6 endpoint; the no-proxy list
# keeps it out when it names the endpoint as URLs write it, or by prefix.
@pytest.mark.parametrize("no_proxy,via_proxy", [(None, True), ("[fd00:ec2::254]", False),
                                                ("localhost,fd00:ec2::/32", False)])
def test_proxy_and_no_proxy_with_the_ipv6_endpoint(binary, daemon, tmp_path, v6, pb2, no_proxy,
                                                   via_proxy):
    proxy = v6.serve(PROXIED_DOCUMENT, address=GCP_V6, port=3128)
    endpoint = v6.serve(AWS_DOCUMENT, address=AWS_V6)
    variables = {"AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE": "IPv6",
                 "http_proxy": "http://[%s]:3128" % GCP_V6}
    if no_proxy is not None:
        variables["NO_PROXY"] = no_proxy
    instance, _ = run_daemon(binary, daemon, tmp_path, v6, pb2, variables)
    assert instance[0] == ("i-via-proxy" if via_proxy else "i-0v6doc")
    assert len(proxy.requests()) == (1 if via_proxy else 0)
    assert len(endpoint.requests()) == (0 if via_proxy else 1)
