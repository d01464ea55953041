"""The recipes that ship the output file (deploy/shipping/), each checked by
its own tool's syntax check: rsyslog's inside Debian's /etc/rsyslog.conf, as
the recipe is installed into /etc/rsyslog.d, syslog-ng's as a conf.d file.

rsyslog and syslog-ng conflict as Debian packages, and neither should run
as a service here, so both are unpacked from their Debian packages
(`apt-get download`) into the build directory, where later runs find them;
their libraries come from scripts/install-deps.sh."""
import glob
import os
import shutil

import pytest

from conftest import DEPLOY, ROOT, build_dir, require_tool, run

SHIPPING = os.path.join(DEPLOY, "shipping")
RSYSLOG_RECIPE = os.path.join(SHIPPING, "rsyslog-heartbeat-generator.conf")
SYSLOG_NG_RECIPE = os.path.join(SHIPPING, "syslog-ng-heartbeat-generator.conf")


@pytest.fixture(scope="module")
def unpacked():
    """A directory holding rsyslog's and syslog-ng's packages unpacked."""
    root = os.path.join(build_dir(), "log-daemons")
    done = os.path.join(root, "unpacked")
    if not os.path.exists(done):
        require_tool("dpkg-deb")
        apt_get = require_tool("apt-get")
        # Their libraries; installs nothing when they are present.
        run([os.path.join(ROOT, "scripts", "install-deps.sh")], timeout=1200)
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(root)
        result = run([apt_get, "download", "rsyslog", "syslog-ng-core"], cwd=root, timeout=600)
        debs = glob.glob(os.path.join(root, "*.deb"))
        assert len(debs) == 2, result.stdout + result.stderr
        for deb in debs:
            result = run(["dpkg-deb", "-x", deb, os.path.join(root, "root")])
            assert result.returncode == 0, result.stderr
            os.remove(deb)
        open(done, "w").close()
    return os.path.join(root, "root")


def rsyslog_check(unpacked, tmp_path, recipe):
    """rsyslogd -N1 on Debian's rsyslog.conf, which includes the recipe in
    place of /etc/rsyslog.d/*.conf and keeps its state under tmp_path."""
    with open(os.path.join(unpacked, "etc", "rsyslog.conf")) as f:
        master = f.read()
    include = "$IncludeConfig /etc/rsyslog.d/*.conf"
    assert include in master
    master = master.replace(include, "$IncludeConfig " + recipe)
    master = master.replace("$WorkDirectory /var/spool/rsyslog", "$WorkDirectory %s" % tmp_path)
    config = tmp_path / "rsyslog.conf"
    config.write_text(master)
    modules = glob.glob(os.path.join(unpacked, "usr", "lib", "*", "rsyslog"))[0]
    return run([os.path.join(unpacked, "usr", "sbin", "rsyslogd"), "-N1", "-f", str(config),
                "-M", modules], timeout=60)


def syslog_ng_check(unpacked, tmp_path, recipe):
    """syslog-ng --syntax-only on a main file that includes the recipe, as
    Debian's syslog-ng.conf includes conf.d/*.conf."""
    config = tmp_path / "syslog-ng.conf"
    config.write_text('@version: 3.38\n@include "%s"\n' % recipe)
    lib = os.path.join(unpacked, "usr", "lib", "syslog-ng")
    modules = glob.glob(os.path.join(lib, "3.*"))[0]
    return run([os.path.join(unpacked, "usr", "sbin", "syslog-ng"), "--syntax-only",
                "--module-path=" + modules, "-f", str(config),
                "--persist-file=%s" % (tmp_path / "persist"), "--control=%s" % (tmp_path / "ctl")],
               env=dict(os.environ, LD_LIBRARY_PATH=lib), timeout=60)


@pytest.mark.parametrize("check, recipe", [(rsyslog_check, RSYSLOG_RECIPE),
                                           (syslog_ng_check, SYSLOG_NG_RECIPE)],
                         ids=["rsyslog", "syslog-ng"])
def test_recipe_passes_its_tools_syntax_check(unpacked, tmp_path, check, recipe):
    result = check(unpacked, tmp_path, recipe)
    assert result.returncode == 0, result.stdout + result.stderr
    with open(recipe) as f:
        text = f.read()
    assert "/var/log/heartbeat-generator/events.log" in text
    # The check does refuse a recipe with a slip in it.
    broken = tmp_path / "broken.conf"
    broken.write_text(text.replace("events.log\"", "events.log\" unknown_parameter(1)", 1)
                      .replace("Ruleset=\"heartbeat-events\"", "Ruleset=\"no-such-ruleset\""))
    assert check(unpacked, tmp_path, str(broken)).returncode != 0

