"""Helpers for daemon-level tests: configuration files, a proto3 JSON reader
built from our own schema, reading the event lines back, a bounded wait and
the version the tree builds. Imports no conftest, so every test directory's
conftest may import it."""
import importlib.util
import os
import re
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

FULL_OUTPUT = {"MaxBytes": "1048576", "BackupCount": "3", "period": "60"}


def write_config(directory, event, output=None, path_key=None):
    """Writes heartbeat.ini with an Output and an Event section; returns its path."""
    output_values = dict(FULL_OUTPUT)
    output_values.update(output or {})
    lines = ["[Output]", "Path = %s" % (path_key or os.path.join(directory, "out", "events.log"))]
    lines += ["%s = %s" % (k, v) for k, v in output_values.items() if v is not None]
    lines.append("[Event]")
    lines += ["%s = %s" % (k, v) for k, v in event.items()]
    path = os.path.join(directory, "heartbeat.ini")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


_PB2 = None


def meteringevents_pb2(tmp_dir):
    """Compiles proto/meteringevents.proto with protoc and imports the module."""
    global _PB2
    if _PB2 is None:
        out = os.path.join(tmp_dir, "pb2")
        os.makedirs(out, exist_ok=True)
        subprocess.run(["protoc", "-I", os.path.join(ROOT, "proto"), "--python_out", out,
                        "meteringevents.proto"], check=True, timeout=60)
        spec = importlib.util.spec_from_file_location(
            "meteringevents_pb2", os.path.join(out, "meteringevents_pb2.py"))
        module = importlib.util.module_from_spec(spec)
        sys.modules["meteringevents_pb2"] = module
        spec.loader.exec_module(module)
        _PB2 = module
    return _PB2


def parse_events(pb2, data):
    """Parses every line of data (bytes) as a MeteringEvent with protobuf's JSON reader."""
    from google.protobuf import json_format
    assert data.endswith(b"\n") or data == b""
    events = []
    for line in data.decode("utf-8").splitlines():
        event = pb2.MeteringEvent()
        json_format.Parse(line, event)
        events.append(event)
    return events


def wait_until(predicate, timeout=10.0, interval=0.05):
    """Polls predicate() until it is true or timeout seconds have passed;
    returns its last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


def project_version():
    """The version in the root CMakeLists.txt's project() call."""
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        match = re.search(r"project\(\w+\s+VERSION\s+([0-9.]+)", f.read())
    assert match, "no project(... VERSION x.y.z) in CMakeLists.txt"
    return match.group(1)
