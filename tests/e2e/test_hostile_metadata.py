"""Hostile metadata answers: the daemon runs with the real metadata hosts
inside a network namespace whose fake metadata services (or proxy) answer
what no cloud provider sends. Whatever they send, the daemon starts, logs the
provider's failure on one line of its own, falls back to the configuration
file and emits its events."""
import os
import signal

import pytest

from daemon_util import parse_events, write_config
from netns_util import LINK_LOCAL, LOCAL_HOST_ADDR, METADATA_SERVER_ADDR, netns  # noqa: F401

CONFIG_INSTANCE = {"InstanceID": "i-from-config", "InstanceType": "t3.config",
                   "InstanceIP": "10.1.2.3"}
EVENT = dict({"MeteredResourceCRN": "crn:example:cluster:0001", "ServiceType": "TAVRIN",
              "ServiceVersion": "7.2.17"}, **CONFIG_INSTANCE)
EC2_DOCUMENT = "/latest/dynamic/instance-identity/document"
TOKEN = "/latest/api/token"
FALLBACK = "Failed to lookup instance metadata, read instance info from config file."
# About 300 KB of JSON nested 150,000 levels deep, inside an object so that
# it is kept as a document.
DEEP = "{\"a\":" + "[" * 150000 + "]" * 150000 + "}"
TOO_DEEP = "decoding response: nested deeper than 128 levels"
# A token answer that never comes in time drops the EC2_V2 provider silently.
NO_TOKEN = {"PUT " + TOKEN: {"delay": 1.0}}
PROXY_PORT = 3128
EVERY_URL = [
    "GET http://169.254.169.254" + EC2_DOCUMENT,
    "PUT http://169.254.169.254" + TOKEN,
    "GET http://169.254.169.254/metadata/instance?api-version=2019-06-04",
    "GET http://metadata.google.internal/computeMetadata/v1/instance/id",
]


def run_until_first_event(daemon, argv, env=None):
    """Runs the daemon until its first event, stops it, returns the Daemon."""
    d = daemon(argv, env=env)
    started = d.wait_for(lambda: d.stdout().count(b"\n") >= 1 or d.proc.poll() is not None,
                         timeout=20)
    assert started and d.proc.poll() is None, (d.proc.returncode, d.stderr()[-2000:])
    d.signal(signal.SIGTERM)
    assert d.wait(timeout=10) == 0
    return d


def error_lines(d, provider):
    prefix = "Unexpected error happened when looking up instance metadata from %s: " % provider
    return [line for line in d.stderr().decode().splitlines() if line.startswith(prefix)]


DEEP_CASES = {
    # The instance-identity document itself.
    "ec2_document": ({"GET " + EC2_DOCUMENT: {"body": DEEP}, **NO_TOKEN}, "EC2"),
    # The token that later requests would carry.
    "token_answer": ({"PUT " + TOKEN: {"body": DEEP}}, "EC2_V2"),
}


@pytest.mark.parametrize("case", sorted(DEEP_CASES))
def test_deeply_nested_answer_falls_back_to_the_configuration(binary, daemon, tmp_path, netns,
                                                               pb2, case):
    routes, provider = DEEP_CASES[case]
    netns.serve(routes)
    config = write_config(str(tmp_path), EVENT)
    d = run_until_first_event(daemon, netns.argv([binary, "-c", config]))
    events = parse_events(pb2, d.stdout())
    assert len(events) == 2
    instance = events[0].clusterInstanceHeartbeat.instances[0]
    assert (instance.id, instance.type, instance.ipAddress) == (
        "i-from-config", "t3.config", "10.1.2.3")
    errors = error_lines(d, provider)
    assert len(errors) == 1 and errors[0].endswith(TOO_DEEP), errors
    assert FALLBACK in d.stderr().decode().splitlines()


def test_deeply_nested_answers_from_the_proxy(binary, daemon, tmp_path, netns, pb2):
    netns.serve({url: {"body": DEEP} for url in EVERY_URL}, address="127.0.0.1", port=PROXY_PORT)
    config = write_config(str(tmp_path), EVENT)
    env = dict(os.environ, http_proxy="http://127.0.0.1:%d" % PROXY_PORT)
    d = run_until_first_event(daemon, netns.argv([binary, "-c", config]), env=env)
    assert len(parse_events(pb2, d.stdout())) == 2
    for provider in ("EC2", "EC2_V2", "Azure VM", "GCP VM"):
        errors = error_lines(d, provider)
        assert len(errors) == 1 and errors[0].endswith(TOO_DEEP), (provider, errors)
    assert FALLBACK in d.stderr().decode().splitlines()


def test_status_text_cannot_forge_a_diagnostic_line(binary, daemon, tmp_path, netns, pb2):
    reason = "No Content\x1b[2J\r[1] Metering heartbeat generator failed."
    netns.serve({"GET " + EC2_DOCUMENT: {"status": 204, "reason": reason}})
    config = write_config(str(tmp_path), EVENT)
    d = run_until_first_event(daemon, netns.argv([binary, "-c", config]))
    assert len(parse_events(pb2, d.stdout())) == 2
    err = d.stderr()
    assert b"\x1b" not in err and b"\r" not in err
    assert ('Instance Metadata Lookup failed due to: request returned error [204]: '
            '"204 No Content\\x1b[2J\\r[1] Metering heartbeat generator failed."') in (
        err.decode().splitlines())


TOKEN_FLOW_TEXTS = {
    "PUT " + TOKEN: {"body": "tok"},
    "GET /latest/meta-data/instance-id": {"body": "i-0abc"},
    "GET /latest/meta-data/instance-type": {"body": "m5.large"},
    "GET /latest/meta-data/local-ipv4": {"body": "172.31.5.6"},
}
GCP_TEXTS = {
    "GET /computeMetadata/v1/instance/id": {"body": "4520031799277581759"},
    "GET /computeMetadata/v1/instance/machine-type": {
        "body": "projects/1/machineTypes/e2-standard-4"},
    "GET /computeMetadata/v1/instance/network-interfaces/0/forwarded-ips/": {"body": "10.128.0.2"},
}


def with_body(routes, route, body):
    return dict(routes, **{route: {"body": body}})


# Plain-text answers that are not UTF-8 (a lone surrogate in the body stands
# for the raw byte): (host, routes, provider, the extractor's error).
NOT_UTF8_CASES = {
    "token_flow_id": (
        LINK_LOCAL,
        with_body(TOKEN_FLOW_TEXTS, "GET /latest/meta-data/instance-id", "i-0abc\udcff"),
        "EC2_V2", "expected key 'id' to map to UTF-8 text but got byte 0xff at offset 6"),
    # An overlong form of '@'.
    "token_flow_address": (
        LINK_LOCAL,
        with_body(TOKEN_FLOW_TEXTS, "GET /latest/meta-data/local-ipv4", "10.0.\udcc1\udc80"),
        "EC2_V2", "expected key 'ip' to map to UTF-8 text but got byte 0xc1 at offset 5"),
    # A UTF-16 surrogate half written as UTF-8.
    "gcp_machine_type": (
        METADATA_SERVER_ADDR,
        with_body(GCP_TEXTS, "GET /computeMetadata/v1/instance/machine-type",
                  "projects/1/machineTypes/e2-\udced\udca0\udc80"),
        "GCP VM",
        "expected key 'machine-type' to map to UTF-8 text but got byte 0xed at offset 27"),
}


@pytest.mark.parametrize("case", sorted(NOT_UTF8_CASES))
def test_answer_that_is_not_utf8_falls_back_to_the_configuration(binary, daemon, tmp_path,
                                                                  netns, pb2, case):
    host, routes, provider, error = NOT_UTF8_CASES[case]
    netns.serve(routes, address=host)
    config = write_config(str(tmp_path), EVENT)
    d = run_until_first_event(daemon, netns.argv([binary, "-c", config]))
    events = parse_events(pb2, d.stdout())
    assert len(events) == 2
    instance = events[0].clusterInstanceHeartbeat.instances[0]
    assert (instance.id, instance.type, instance.ipAddress) == (
        "i-from-config", "t3.config", "10.1.2.3")
    errors = error_lines(d, provider)
    assert len(errors) == 1 and errors[0].endswith(": " + error), errors
    assert FALLBACK in d.stderr().decode().splitlines()


FTP_PORT = 2121
FIRST_REQUESTS = {
    LINK_LOCAL: ["GET " + EC2_DOCUMENT, "PUT " + TOKEN,
                 "GET /metadata/instance?api-version=2019-06-04"],
    METADATA_SERVER_ADDR: ["GET /computeMetadata/v1/instance/id"],
}


def test_redirect_to_another_protocol_is_not_followed(binary, daemon, tmp_path, netns, pb2):
    """Every provider's first request is sent on to FTP: nothing connects
    there, and each provider is dropped as after too many redirects, without
    a line of its own."""
    ftp = netns.record_connections("127.0.0.1", FTP_PORT)
    for host, routes in FIRST_REQUESTS.items():
        moved = {"status": 302, "reason": "Found",
                 "headers": {"Location": "ftp://127.0.0.1:%d/x" % FTP_PORT}}
        netns.serve({route: moved for route in routes}, address=host)
    config = write_config(str(tmp_path), EVENT)
    d = run_until_first_event(daemon, netns.argv([binary, "-c", config]))
    assert ftp.connections() == 0
    instance = parse_events(pb2, d.stdout())[0].clusterInstanceHeartbeat.instances[0]
    assert (instance.id, instance.type, instance.ipAddress) == (
        "i-from-config", "t3.config", "10.1.2.3")
    assert "Unexpected error" not in d.stderr().decode(), d.stderr()
    assert FALLBACK in d.stderr().decode().splitlines()


HTML_404 = {"status": 404, "reason": "Not Found", "body": (
    '<?xml version="1.0" encoding="iso-8859-1"?>\n<!DOCTYPE html>\n<html>\n <head>\n'
    "  <title>404 - Not Found</title>\n </head>\n <body>\n  <h1>404 - Not Found</h1>\n"
    " </body>\n</html>\n")}
REFUSED_404 = "expected key '%s' to map to an answer of status 200 but got status '404 Not Found'"

# Each text read of the token flow and of the GCP provider answered by an
# HTML 404 page: (host, routes, provider, the refusal's key or None for the
# address, which falls back to the machine's own, and the instance billed).
ERROR_PAGE_CASES = {
    "token_flow_id": (LINK_LOCAL, dict(TOKEN_FLOW_TEXTS, **{
        "GET /latest/meta-data/instance-id": HTML_404}), "EC2_V2", "id",
        ("i-from-config", "t3.config", "10.1.2.3")),
    "token_flow_type": (LINK_LOCAL, dict(TOKEN_FLOW_TEXTS, **{
        "GET /latest/meta-data/instance-type": HTML_404}), "EC2_V2", "instance-type",
        ("i-from-config", "t3.config", "10.1.2.3")),
    "token_flow_address": (LINK_LOCAL, dict(TOKEN_FLOW_TEXTS, **{
        "GET /latest/meta-data/local-ipv4": HTML_404}), "EC2_V2", None,
        ("i-0abc", "m5.large", LOCAL_HOST_ADDR)),
    "gcp_id": (METADATA_SERVER_ADDR, dict(GCP_TEXTS, **{
        "GET /computeMetadata/v1/instance/id": HTML_404}), "GCP VM", "id",
        ("i-from-config", "t3.config", "10.1.2.3")),
    "gcp_machine_type": (METADATA_SERVER_ADDR, dict(GCP_TEXTS, **{
        "GET /computeMetadata/v1/instance/machine-type": HTML_404}), "GCP VM", "machine-type",
        ("i-from-config", "t3.config", "10.1.2.3")),
    "gcp_address": (METADATA_SERVER_ADDR, dict(GCP_TEXTS, **{
        "GET /computeMetadata/v1/instance/network-interfaces/0/forwarded-ips/": HTML_404}),
        "GCP VM", None, ("4520031799277581759", "e2-standard-4", LOCAL_HOST_ADDR)),
}


@pytest.mark.parametrize("case", sorted(ERROR_PAGE_CASES))
def test_error_page_of_a_text_read_is_never_billed(binary, daemon, tmp_path, netns, pb2, case):
    """An IPv6-only instance answers its IPv4 address with a 404 page: the
    address is then the machine's own; an id or type that is an error page
    refuses the provider."""
    host, routes, provider, key, billed = ERROR_PAGE_CASES[case]
    netns.serve(routes, address=host)
    config = write_config(str(tmp_path), EVENT)
    d = run_until_first_event(daemon, netns.argv([binary, "-c", config]))
    instance = parse_events(pb2, d.stdout())[0].clusterInstanceHeartbeat.instances[0]
    assert (instance.id, instance.type, instance.ipAddress) == billed
    errors = error_lines(d, provider)
    if key is None:
        assert errors == [], errors
    else:
        assert len(errors) == 1 and errors[0].endswith(": " + REFUSED_404 % key), errors
        assert FALLBACK in d.stderr().decode().splitlines()
