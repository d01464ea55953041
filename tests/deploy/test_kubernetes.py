"""The Kubernetes manifests: rendered by `kubectl kustomize`, validated
against the API schema (npm's kubernetes-models), and checked for what the
daemon needs and what the "restricted" Pod Security Standard demands."""
import configparser
import copy
import json
import os
import re
import select
import shutil
import subprocess
import time

import pytest

from conftest import DEPLOY, ROOT, binary, build_dir, need_root, require_tool, require_yaml, run

HERE = os.path.dirname(os.path.abspath(__file__))
KUSTOMIZATION = os.path.join(DEPLOY, "kubernetes")
README = os.path.join(ROOT, "README.md")
# Where the package installs the probe, and where the build puts it.
PACKAGED_PROBE = "/usr/libexec/heartbeat-generator/heartbeat-probe"
KIT_EVENTS_FILE = "/var/log/heartbeat-generator/events.log"


@pytest.fixture(scope="module")
def objects():
    yaml = require_yaml()
    kubectl = require_tool("kubectl")
    result = run([kubectl, "kustomize", KUSTOMIZATION], timeout=120)
    assert result.returncode == 0, result.stderr
    return [o for o in yaml.safe_load_all(result.stdout) if o]


def one(objects, kind):
    found = [o for o in objects if o["kind"] == kind]
    assert len(found) == 1, [o["kind"] for o in objects]
    return found[0]


@pytest.fixture(scope="module")
def validator():
    """Runs the schema validator on a list of objects; kubernetes-models is
    installed once per build directory, at the versions of the lock file."""
    node = require_tool("node")
    npm = require_tool("npm")
    target = os.path.join(build_dir(), "deploy-validator")
    source = os.path.join(HERE, "validator")
    os.makedirs(target, exist_ok=True)
    for name in ("package.json", "package-lock.json", "validate.js"):
        shutil.copy(os.path.join(source, name), target)
    if not os.path.isdir(os.path.join(target, "node_modules", "kubernetes-models")):
        result = run([npm, "ci", "--no-audit", "--no-fund", "--loglevel=error"], cwd=target,
                     timeout=600)
        assert result.returncode == 0, result.stdout + result.stderr

    def validate(objs, path):
        with open(path, "w") as f:
            json.dump(objs, f)
        return run([node, os.path.join(target, "validate.js"), str(path)], timeout=120)

    return validate


def test_every_object_validates_against_the_api_schema(objects, validator, tmp_path):
    result = validator(objects, tmp_path / "objects.json")
    assert result.returncode == 0, result.stdout + result.stderr
    kinds = sorted(line.split()[1] for line in result.stdout.splitlines())
    assert kinds == ["ClusterRole", "ClusterRoleBinding", "ConfigMap", "DaemonSet",
                     "ServiceAccount"], result.stdout
    # The validator does reject what the API server would.
    broken = copy.deepcopy(objects)
    container = one(broken, "DaemonSet")["spec"]["template"]["spec"]["containers"][0]
    container["resources"]["limits"]["memory"] = "plenty"
    assert validator(broken, tmp_path / "broken.json").returncode == 1


def test_rbac_is_exactly_list_on_nodes_for_the_pods_account(objects):
    role = one(objects, "ClusterRole")
    assert role["rules"] == [{"apiGroups": [""], "resources": ["nodes"], "verbs": ["list"]}]
    binding = one(objects, "ClusterRoleBinding")
    account = one(objects, "ServiceAccount")
    assert binding["roleRef"] == {"apiGroup": "rbac.authorization.k8s.io", "kind": "ClusterRole",
                                  "name": role["metadata"]["name"]}
    assert binding["subjects"] == [{"kind": "ServiceAccount", "name": account["metadata"]["name"],
                                    "namespace": account["metadata"]["namespace"]}]
    pod = one(objects, "DaemonSet")["spec"]["template"]["spec"]
    assert pod["serviceAccountName"] == account["metadata"]["name"]
    # No other object grants anything.
    assert not [o for o in objects if o["kind"] in ("Role", "RoleBinding")]


def test_configmap_is_mounted_where_the_config_argument_points(objects):
    daemonset = one(objects, "DaemonSet")
    pod = daemonset["spec"]["template"]["spec"]
    container = pod["containers"][0]
    args = container.get("command", []) + container.get("args", [])
    config_path = args[args.index("-c") + 1]
    directory, filename = os.path.split(config_path)
    mount = [m for m in container["volumeMounts"] if m["mountPath"] == directory]
    assert len(mount) == 1, container["volumeMounts"]
    volume = [v for v in pod["volumes"] if v["name"] == mount[0]["name"]][0]
    configmap = one(objects, "ConfigMap")
    assert volume["configMap"]["name"] == configmap["metadata"]["name"]
    assert filename in configmap["data"]

    # The INI file parses, and its output file lies on a writable volume.
    ini = configparser.ConfigParser(interpolation=None)
    ini.read_string(configmap["data"][filename])
    out_dir = os.path.dirname(ini["Output"]["Path"])
    writable = [m for m in container["volumeMounts"]
                if m["mountPath"] == out_dir and not m.get("readOnly")]
    assert writable, container["volumeMounts"]
    volume = [v for v in pod["volumes"] if v["name"] == writable[0]["name"]][0]
    assert "emptyDir" in volume


def test_pod_meets_the_restricted_profile(objects):
    pod = one(objects, "DaemonSet")["spec"]["template"]["spec"]
    pod_context = pod.get("securityContext", {})
    for flag in ("hostNetwork", "hostPID", "hostIPC"):
        assert not pod.get(flag), flag
    # Restricted allows only these volume types.
    allowed_volumes = {"configMap", "csi", "downwardAPI", "emptyDir", "ephemeral",
                       "persistentVolumeClaim", "projected", "secret"}
    for volume in pod.get("volumes", []):
        assert set(volume) - {"name"} <= allowed_volumes, volume
    for container in pod["containers"] + pod.get("initContainers", []):
        context = container.get("securityContext", {})

        def setting(name):
            return context.get(name, pod_context.get(name))

        assert setting("runAsNonRoot") is True
        assert setting("runAsUser") != 0
        assert context.get("allowPrivilegeEscalation") is False
        assert context.get("privileged") is not True
        assert context["capabilities"]["drop"] == ["ALL"]
        assert not context["capabilities"].get("add")
        assert setting("seccompProfile") == {"type": "RuntimeDefault"}
        assert context.get("readOnlyRootFilesystem") is True
        assert not container.get("ports"), "the daemon listens on nothing"


def test_node_name_resources_grace_and_rollout(objects):
    daemonset = one(objects, "DaemonSet")
    pod = daemonset["spec"]["template"]["spec"]
    container = pod["containers"][0]
    env = {e["name"]: e for e in container["env"]}
    assert env["NODE_NAME"]["valueFrom"] == {"fieldRef": {"fieldPath": "spec.nodeName"}}
    resources = container["resources"]
    for kind in ("requests", "limits"):
        assert {"cpu", "memory"} <= set(resources[kind]), resources
    # 2.8 MB resident at steady state, a start-up peak of 16.9 MB
    # (docs/performance.md): room above each.
    assert resources["requests"]["memory"] == "8Mi"
    assert resources["limits"]["memory"] == "32Mi"
    assert 5 <= pod["terminationGracePeriodSeconds"] <= 60
    rolling = daemonset["spec"]["updateStrategy"]
    assert rolling["type"] == "RollingUpdate"
    assert rolling["rollingUpdate"]["maxUnavailable"]


def base_key(kubectl):
    """The kustomization key that names a directory to build on, as this
    kubectl's kustomize takes it: `resources` from kubectl 1.21 on; before
    (Debian 12's kubernetes-client is 1.20), resources must be files and a
    directory is a `bases` entry."""
    result = run([kubectl, "version", "--client", "-o", "json"], timeout=60)
    assert result.returncode == 0, result.stderr
    client = json.loads(result.stdout)["clientVersion"]
    major, minor = int(client["major"]), int("".join(c for c in client["minor"] if c.isdigit()))
    return "resources" if (major, minor) >= (1, 21) else "bases"


def shipped_ini(objects):
    configmap = one(objects, "ConfigMap")
    (filename, text), = configmap["data"].items()
    return filename, text


def built_probe():
    path = os.path.join(build_dir(), PACKAGED_PROBE[len("/usr/"):])
    if not os.access(path, os.X_OK):
        pytest.fail("no probe at %s" % path)
    return path


def test_liveness_probe_runs_the_packaged_probe_on_the_daemons_configuration(objects):
    """The probe is the package's program, given the configuration the
    daemon was started with (its behaviour on a running and a frozen
    container: test_container.py; on every spelling of the period: below)."""
    pod = one(objects, "DaemonSet")["spec"]["template"]["spec"]
    container = pod["containers"][0]
    probe = container["livenessProbe"]
    args = container.get("command", []) + container.get("args", [])
    config_path = args[args.index("-c") + 1]
    assert probe["exec"]["command"] == [PACKAGED_PROBE, "-c", config_path]
    filename, _ = shipped_ini(objects)
    config_mount = [m["mountPath"] for m in container["volumeMounts"] if m["name"] == "config"][0]
    assert config_path == "%s/%s" % (config_mount, filename)
    built_probe()
    # The first check waits for the start's discovery and first event.
    assert probe["initialDelaySeconds"] >= 10
    assert probe["timeoutSeconds"] >= 5


# Every way the daemon's reader lets a file give `period` 300 (or, last,
# 60): the probe must judge the output file against that period. Each is a
# whole configuration; EVENTS stands for the output file's path.
PERIOD_SPELLINGS = {
    "lower_equals": "[Output]\nPath = EVENTS\nperiod = 300\n",
    "capitalised": "[Output]\nPath = EVENTS\nPeriod = 300\n",
    "upper_colon": "[Output]\nPath = EVENTS\nPERIOD: 300\n",
    "colon": "[Output]\nPath = EVENTS\nperiod: 300\n",
    "no_blanks": "[Output]\npath=EVENTS\nperiod=300\n",
    "delimiter_run": "[Output]\nPath = EVENTS\nperiod == 300\n",
    "sign_and_zero": "[Output]\nPath = EVENTS\nperiod = +0300\n",
    "tabs_and_trailing_blanks": "[Output]\n\tPath\t=\tEVENTS \nperiod\t:\t300   \n",
    "crlf": "[Output]\r\nPath = EVENTS\r\nperiod = 300\r\n",
    "continued_value": "[Output]\nPath = EVENTS\nperiod =\n    300\n",
    "default_section": "[DEFAULT]\nperiod = 300\n[Output]\nPath = EVENTS\n",
    "last_definition_wins": "[Output]\nPath = EVENTS\nperiod = 60\nPeriod = 300\n",
    "section_given_twice": "[Output]\nPath = EVENTS\n[Event]\nperiod = 5\n[Output]\nperiod = 300\n",
    "other_sections_ignored":
        "[output]\nperiod = 5\n[ Output ]\nperiod = 5\n[Output]\nPath = EVENTS\nperiod = 300\n",
    "comment_not_a_value": "[Output]\nPath = EVENTS\nperiod = 300\n# period = 5\n;period = 5\n",
    "output_over_default": "[DEFAULT]\nperiod = 5\n[Output]\nPath = EVENTS\nperiod = 300\n",
}


def age_file(path, seconds):
    then = time.time() - seconds
    os.utime(path, (then, then))


@pytest.mark.parametrize("text", PERIOD_SPELLINGS.values(), ids=PERIOD_SPELLINGS.keys())
def test_probe_judges_the_file_against_the_period_the_daemon_reads(objects, tmp_path, text):
    events = tmp_path / "events.log"
    events.write_text("{}\n")
    config = tmp_path / "heartbeat.ini"
    config.write_text(text.replace("EVENTS", str(events)), newline="")
    command = [built_probe()] + one(objects, "DaemonSet")["spec"]["template"]["spec"][
        "containers"][0]["livenessProbe"]["exec"]["command"][1:-1] + [str(config)]
    # Two periods of 300 s old: alive (a probe that took 60 s would restart it).
    age_file(events, 600)
    result = run(command, timeout=30)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "(allowed: 900 s, 3 periods of 300 s)" in result.stdout, result.stdout
    # Past three periods: not alive.
    age_file(events, 960)
    result = run(command, timeout=30)
    assert result.returncode == 1, result.stdout + result.stderr
    assert "the daemon has stopped writing events" in result.stdout


def test_probe_on_the_shipped_configuration_and_its_failures(objects, tmp_path):
    _, text = shipped_ini(objects)
    assert KIT_EVENTS_FILE in text and "\nperiod = 60\n" in text
    events = tmp_path / "events.log"
    config = tmp_path / "heartbeat.ini"
    config.write_text(text.replace(KIT_EVENTS_FILE, str(events)))
    probe = built_probe()
    # No output file yet (a start that never got to its first event).
    result = run([probe, "-c", str(config)], timeout=30)
    assert result.returncode == 1
    assert result.stderr == "heartbeat-probe: lstat %s: no such file or directory\n" % events
    events.write_text("{}\n")
    age_file(events, 150)
    assert run([probe, "-c", str(config)], timeout=30).returncode == 0
    age_file(events, 200)
    assert run([probe, "-c", str(config)], timeout=30).returncode == 1
    # A configuration it can't read, or a period the daemon would refuse.
    result = run([probe, "-c", str(tmp_path / "missing.ini")], timeout=30)
    assert result.returncode == 1 and "missing.ini" in result.stderr, result.stderr
    config.write_text(text.replace(KIT_EVENTS_FILE, str(events)).replace("period = 60", "period = 1m"))
    result = run([probe, "--configFile", str(config)], timeout=30)
    assert result.returncode == 1
    assert "Expected 'Output.period' to be of type int" in result.stderr, result.stderr
    # A command line it does not know.
    result = run([probe, str(config)], timeout=30)
    assert result.returncode == 2 and result.stderr.startswith("usage: heartbeat-probe")


def start_daemon(prefix, text, tmp_path):
    """Starts the built daemon (-f) on `text` with its output file moved to
    tmp_path, argv prefixed by `prefix` (a network namespace); returns its
    exit status, first line of standard output (b"" when none), standard
    error and the output file."""
    events = tmp_path / "events.log"
    config = tmp_path / "heartbeat.ini"
    config.write_text(text.replace(KIT_EVENTS_FILE, str(events)))
    env = {k: v for k, v in os.environ.items()
           if "proxy" not in k.lower() and not k.startswith("KUBERNETES_")}
    proc = subprocess.Popen(prefix + [binary(), "-f", "-c", str(config)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        ready, _, _ = select.select([proc.stdout], [], [], 30)
        first = proc.stdout.readline() if ready else b""
    finally:
        if proc.poll() is None:
            proc.terminate()
        _, stderr = proc.communicate(timeout=30)
    return proc.returncode, first, stderr, events


EC2_DOCUMENT = {"GET /latest/dynamic/instance-identity/document": {"body": json.dumps(
    {"instanceId": "i-0kit", "instanceType": "m5.large", "privateIp": "172.31.0.5"})}}


def test_unedited_configmap_bills_nothing(objects, tmp_path):
    """Applied as shipped, the ConfigMap stops every pod at start without an
    event: its [Event] holds no value, off a cloud the instance is missing,
    on one the CRN. Filled in (its commented values uncommented), a pod
    bills with the instance that discovery found."""
    need_root("network namespaces")
    from netns_util import Netns
    _, text = shipped_ini(objects)
    ini = configparser.ConfigParser(interpolation=None)
    ini.read_string(text)
    assert dict(ini["Event"]) == {}, dict(ini["Event"])

    status, first, stderr, events = start_daemon(["unshare", "--net"], text, tmp_path)
    assert status == 1 and first == b"" and not events.exists(), stderr
    assert b"Config file value 'InstanceID' in section 'Event' not defined\n" in stderr, stderr

    with Netns(tmp_path) as ns:
        ns.serve(EC2_DOCUMENT)
        status, first, stderr, events = start_daemon(ns.argv([]), text, tmp_path)
        assert status == 1 and first == b"" and not events.exists(), stderr
        assert b"Please provide a CRN using either ClusterCRN or MeteredResourceCRN\n" in stderr

        filled = re.sub(r"(?m)^#(\w+ = )", r"\1", text)
        status, first, stderr, events = start_daemon(ns.argv([]), filled, tmp_path)
    assert status == 0, stderr
    event = json.loads(first)
    assert event["clusterInstanceHeartbeat"]["instances"][0]["id"] == "i-0kit"
    assert events.read_bytes().startswith(first)


def test_image_is_a_kustomize_image_entry(tmp_path):
    """An operator overrides the image in a kustomization of their own that
    builds on ours."""
    yaml = require_yaml()
    kubectl = require_tool("kubectl")
    overlay = tmp_path / "overlay"
    overlay.mkdir()
    (overlay / "kustomization.yaml").write_text(
        "%s:\n  - %s\nimages:\n  - name: registry.example.com/heartbeat-generator\n"
        "    newName: mirror.example.net/hb\n    newTag: \"2.0.0\"\n" %
        (base_key(kubectl), os.path.relpath(KUSTOMIZATION, overlay)))
    result = run([kubectl, "kustomize", str(overlay)], timeout=120)
    assert result.returncode == 0, result.stderr
    daemonset = [o for o in yaml.safe_load_all(result.stdout) if o and o["kind"] == "DaemonSet"][0]
    image = daemonset["spec"]["template"]["spec"]["containers"][0]["image"]
    assert image == "mirror.example.net/hb:2.0.0"


def readme_files(directory):
    """The files the README shows as indented blocks whose first line is
    "# <directory>/<name>": {name: text}."""
    with open(README) as f:
        lines = f.read().split("\n")
    files = {}
    i = 0
    while i < len(lines):
        match = re.match(r"^( {4,})# %s/(\S+)$" % re.escape(directory), lines[i])
        i += 1
        if not match:
            continue
        indent, body = match.group(1), []
        while i < len(lines) and (lines[i].startswith(indent) or not lines[i].strip()):
            body.append(lines[i][len(indent):])
            i += 1
        files[match.group(2)] = "\n".join(body).strip("\n") + "\n"
    return files


def test_readme_kustomization_builds_on_the_kit(tmp_path, validator):
    """The README's own kustomization, as written: its image, namespace,
    configuration and pull secret reach the objects, and its commented
    patch, once enabled, leaves the role without rights."""
    yaml = require_yaml()
    kubectl = require_tool("kubectl")
    files = readme_files("site")
    assert set(files) == {"kustomization.yaml", "pull-secret.yaml",
                          "no-node-listing.yaml"}, sorted(files)
    shutil.copytree(KUSTOMIZATION, tmp_path / "deploy" / "kubernetes")
    site = tmp_path / "site"
    site.mkdir()
    for name, text in files.items():
        (site / name).write_text(text)
    site_ini = "[Output]\nPath = %s\nMaxBytes = 10485760\nBackupCount = 2\nperiod = 60\n" \
               "[Event]\nMeteredResourceCRN = crn:site\nServiceType = TAVRIN\n" \
               "ServiceVersion = 1.0\n" % KIT_EVENTS_FILE
    (site / "heartbeat.ini").write_text(site_ini)
    kustomization = yaml.safe_load(files["kustomization.yaml"])
    image = kustomization["images"][0]

    def render():
        result = run([kubectl, "kustomize", str(site)], timeout=120)
        assert result.returncode == 0, result.stderr
        objs = [o for o in yaml.safe_load_all(result.stdout) if o]
        validated = validator(objs, tmp_path / "site.json")
        assert validated.returncode == 0, validated.stdout + validated.stderr
        return objs

    objs = render()
    assert one(objs, "ClusterRole")["rules"][0]["verbs"] == ["list"]
    pod = one(objs, "DaemonSet")["spec"]["template"]["spec"]
    assert pod["containers"][0]["image"] == "%s:%s" % (image["newName"], image["newTag"])
    assert pod["imagePullSecrets"] == [{"name": "registry-credentials"}]
    namespace = kustomization["namespace"]
    for o in objs:
        if o["kind"] not in ("ClusterRole", "ClusterRoleBinding"):
            assert o["metadata"]["namespace"] == namespace, o["metadata"]
    assert one(objs, "ClusterRoleBinding")["subjects"][0]["namespace"] == namespace
    configmap = one(objs, "ConfigMap")
    assert configmap["data"] == {"heartbeat.ini": site_ini}
    volumes = {v["name"]: v for v in pod["volumes"]}
    assert volumes["config"]["configMap"]["name"] == configmap["metadata"]["name"]

    enabled = files["kustomization.yaml"].replace("# - no-node-listing.yaml",
                                                  "- no-node-listing.yaml")
    assert enabled != files["kustomization.yaml"]
    (site / "kustomization.yaml").write_text(enabled)
    objs = render()
    assert one(objs, "ClusterRole").get("rules", []) == []
    assert one(objs, "DaemonSet")["spec"]["template"]["spec"]["imagePullSecrets"]
