"""The Kubernetes manifests: rendered by `kubectl kustomize`, validated
against the API schema (npm's kubernetes-models), and checked for what the
daemon needs and what the "restricted" Pod Security Standard demands."""
import configparser
import copy
import json
import os
import shutil
import subprocess

import pytest

from conftest import DEPLOY, build_dir, require_tool, require_yaml, run

HERE = os.path.dirname(os.path.abspath(__file__))
KUSTOMIZATION = os.path.join(DEPLOY, "kubernetes")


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


def test_liveness_probe_reads_the_files_the_pod_has(objects):
    """The probe checks the output file's age against the period of the
    mounted configuration (its behaviour on a running and a frozen container:
    test_container.py); here, that both paths are the pod's own."""
    pod = one(objects, "DaemonSet")["spec"]["template"]["spec"]
    container = pod["containers"][0]
    probe = container["livenessProbe"]
    script = " ".join(probe["exec"]["command"])
    configmap = one(objects, "ConfigMap")
    (filename, text), = configmap["data"].items()
    ini = configparser.ConfigParser(interpolation=None)
    ini.read_string(text)
    assert ini["Output"]["Path"] in script
    config_mount = [m["mountPath"] for m in container["volumeMounts"] if m["name"] == "config"][0]
    assert "%s/%s" % (config_mount, filename) in script
    # The first check waits for the start's discovery and first event.
    assert probe["initialDelaySeconds"] >= 10
    assert probe["timeoutSeconds"] >= 5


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
