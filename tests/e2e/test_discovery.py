"""Black-box tests of instance discovery against the real metadata hosts.

Each test runs the lookup inside its own network namespace (netns_util), with
fake metadata services listening on the link-local address and on the
metadata server's resolved address.
"""
import json

import pytest

from conftest import run
from netns_util import LINK_LOCAL, LOCAL_HOST_ADDR, METADATA_SERVER_ADDR, netns, probe_binary  # noqa: F401

EC2_DOCUMENT_PATH = "/latest/dynamic/instance-identity/document"
TOKEN = "AQAEAM-token-from-the-namespace=="

NO_SERVICE_LINES = [
    "Retrieving EC2 metadata (attempt 1)...",
    "Working on all.",
    "Final Headers map[].",
    "Retrieving EC2_V2 metadata (attempt 1)...",
    "Working on token.",
    "Final Headers map[X-aws-ec2-metadata-token-ttl-seconds:21600].",
    "Retrieving Azure VM metadata (attempt 1)...",
    "Working on all.",
    "Final Headers map[Metadata:true].",
    "Retrieving GCP VM metadata (attempt 1)...",
    "Working on id.",
    "Final Headers map[Metadata-Flavor:Google].",
]


@pytest.fixture
def probe():
    path = probe_binary()
    assert path, "build the metadata_probe target (tests enabled) first"
    return path


def lookup(ns, probe):
    result = run(ns.argv([probe]), timeout=30)
    assert result.returncode == 0, result.stderr
    return result.stdout.decode(), result.stderr.decode().splitlines()


def test_without_metadata_services_every_provider_is_dropped_silently(netns, probe):
    out, err = lookup(netns, probe)
    assert out == "none\n"
    assert err == NO_SERVICE_LINES


def test_ec2_token_flow_on_the_link_local_host(netns, probe):
    token_header = {"X-aws-ec2-metadata-token": TOKEN}
    server = netns.serve({
        "GET " + EC2_DOCUMENT_PATH: {"status": 404, "reason": "Not Found",
                                     "body": "<html><body>404</body></html>"},
        "PUT /latest/api/token": {"body": TOKEN,
                                  "require": {"X-aws-ec2-metadata-token-ttl-seconds": "21600"}},
        "GET /latest/meta-data/instance-id": {"body": "i-0e2e", "require": token_header},
        "GET /latest/meta-data/instance-type": {"body": "m6i.large", "require": token_header},
        "GET /latest/meta-data/local-ipv4": {"body": "172.31.9.9", "require": token_header},
    })
    out, err = lookup(netns, probe)
    assert out == "metadata {InstanceId:i-0e2e InstanceType:m6i.large InstanceIp:172.31.9.9}\n"
    assert err[3:] == [
        "Unexpected error happened when looking up instance metadata from EC2: expected key 'all' "
        "to map to value of type map[string]interface{} but got type 'string'",
        "Retrieving EC2_V2 metadata (attempt 1)...",
        "Working on token.",
        "Final Headers map[X-aws-ec2-metadata-token-ttl-seconds:21600].",
        "Working on id.",
        "Final Headers map[X-aws-ec2-metadata-token:********].",
        "Working on instance-type.",
        "Final Headers map[X-aws-ec2-metadata-token:********].",
        "Working on ip.",
        "Final Headers map[X-aws-ec2-metadata-token:********].",
    ]
    assert TOKEN not in "\n".join(err)
    requests = server.requests()
    assert [(r["method"], r["path"]) for r in requests] == [
        ("GET", EC2_DOCUMENT_PATH), ("PUT", "/latest/api/token"),
        ("GET", "/latest/meta-data/instance-id"), ("GET", "/latest/meta-data/instance-type"),
        ("GET", "/latest/meta-data/local-ipv4")]
    for request in requests[2:]:
        assert ["X-Aws-Ec2-Metadata-Token", TOKEN] in request["headers"]


def test_azure_204_ends_the_lookup(netns, probe):
    # The EC2 document is a 404 page (refused); the token request answers
    # nothing in time, which drops EC2_V2 silently; Azure then answers 204.
    server = netns.serve({
        "GET /metadata/instance?api-version=2019-06-04": {"status": 204, "reason": "No Content"},
        "PUT /latest/api/token": {"delay": 1.0},
    })
    out, err = lookup(netns, probe)
    assert out == "error request returned error [204]: 204 No Content\n", err
    assert "Retrieving GCP VM metadata (attempt 1)..." not in err
    assert [r["path"] for r in server.requests()] == [
        EC2_DOCUMENT_PATH, "/latest/api/token", "/metadata/instance?api-version=2019-06-04"]


def test_gcp_through_the_metadata_server_name_with_local_address_fallback(netns, probe):
    flavor = {"Metadata-Flavor": "Google"}
    server = netns.serve({
        "GET /computeMetadata/v1/instance/id": {"body": "4520031799277581759", "require": flavor},
        "GET /computeMetadata/v1/instance/machine-type": {
            "body": "projects/123456789/machineTypes/e2-standard-2", "require": flavor},
        "GET /computeMetadata/v1/instance/network-interfaces/0/forwarded-ips/": {
            "body": "", "require": flavor},
    }, address=METADATA_SERVER_ADDR)
    out, err = lookup(netns, probe)
    assert out == ("metadata {InstanceId:4520031799277581759 InstanceType:e2-standard-2 "
                   "InstanceIp:%s}\n" % LOCAL_HOST_ADDR)
    assert not [line for line in err if line.startswith("Unexpected error")]
    assert len(server.requests()) == 3
    assert all(["Host", "metadata.google.internal"] in r["headers"] for r in server.requests())


def test_a_name_lookup_that_never_answers_does_not_hold_up_the_lookup(netns, probe):
    # The resolver would wait 30 s for the metadata server's name; the
    # exchange limit must end the lookup long before. The run's bound (well
    # under the resolver's wait) is a hang guard, not a measurement.
    netns.silence_dns()
    result = run(netns.argv([probe]), timeout=20)
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode() == "none\n"
    assert result.stderr.decode().splitlines() == NO_SERVICE_LINES
