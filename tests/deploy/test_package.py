"""The Debian package: judged by lintian, installed into a throw-away root
by dpkg, and run from there."""
import gzip
import os
import re
import select
import subprocess

from conftest import PACKAGE, ROOT, project_version, require_tool, run

EXPECTED_FILES = [
    "./usr/bin/heartbeat-generator",
    "./usr/libexec/heartbeat-generator/heartbeat-emitter",
    "./usr/libexec/heartbeat-generator/heartbeat-probe",
    "./lib/systemd/system/heartbeat-generator.service",
    "./etc/heartbeat-generator/heartbeat.ini",
    "./usr/share/man/man8/heartbeat-generator.8.gz",
    "./usr/share/doc/heartbeat-generator/copyright",
    "./usr/share/doc/heartbeat-generator/changelog.gz",
    "./usr/share/doc/heartbeat-generator/README.md.gz",
    "./usr/share/doc/heartbeat-generator/examples/rsyslog-heartbeat-generator.conf",
    "./usr/share/doc/heartbeat-generator/examples/syslog-ng-heartbeat-generator.conf",
    "./var/log/heartbeat-generator/",
]


def control_field(deb, field):
    return run(["dpkg-deb", "-f", deb, field]).stdout.strip()


def test_lintian_reports_no_errors_or_warnings(deb_package):
    lintian = require_tool("lintian")
    result = run([lintian, "--fail-on", "error,warning", "--display-info", deb_package], timeout=600)
    tags = [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:")]
    assert result.returncode == 0 and not tags, result.stdout + result.stderr


def test_control_fields_name_version_and_computed_dependencies(deb_package):
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    version = project_version()
    assert os.path.basename(deb_package) == "%s_%s_%s.deb" % (PACKAGE, version, arch)
    assert control_field(deb_package, "Package") == PACKAGE
    assert control_field(deb_package, "Version") == version
    # From dpkg-shlibdeps: the libraries the binary links, with versions.
    depends = control_field(deb_package, "Depends")
    for library in ("libc6 (>=", "libcurl4 (>=", "libstdc++6 (>=", "adduser"):
        assert library in depends, depends
    control = subprocess.run(["dpkg-deb", "--ctrl-tarfile", deb_package], capture_output=True,
                             timeout=60, check=True).stdout
    listing = subprocess.run(["tar", "-tf", "-"], input=control, capture_output=True,
                             timeout=60).stdout.decode()
    for script in ("./postinst", "./prerm", "./postrm", "./conffiles"):
        assert script in listing.splitlines(), listing


def test_package_holds_the_expected_files(deb_package):
    listing = run(["dpkg-deb", "-c", deb_package]).stdout
    paths = {line.split()[-1] for line in listing.splitlines()}
    missing = [path for path in EXPECTED_FILES if path not in paths]
    assert not missing, listing
    # Nothing from the build tree or a stray prefix.
    assert not [p for p in paths if "/usr/local" in p or "build" in p], listing


def test_installed_tree_registers_conffile_and_runs(installed_root):
    root = installed_root
    admin = os.path.join(root, "var", "lib", "dpkg")
    status = run(["dpkg-query", "--admindir=%s" % admin, "-W", "-f=${Status} ${Conffiles}\n",
                  PACKAGE]).stdout
    assert status.startswith("install ok unpacked"), status
    assert "/etc/heartbeat-generator/heartbeat.ini" in status, status
    listed = run(["dpkg-query", "--admindir=%s" % admin, "-L", PACKAGE]).stdout.splitlines()
    for path in EXPECTED_FILES:
        assert path[1:].rstrip("/") in listed, (path, listed)
    # Unpacked, a conffile waits under .dpkg-new for the configure step.
    assert os.path.exists(os.path.join(root, "etc/heartbeat-generator/heartbeat.ini.dpkg-new"))

    daemon = os.path.join(root, "usr", "bin", "heartbeat-generator")
    result = run([daemon, "--help"], timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("usage: %s" % daemon), result.stdout
    assert "[-f|--fail-on-config-error]" in result.stdout, result.stdout
    assert result.stderr == ""
    # Stripped: no symbol table left in the shipped binaries.
    emitter = os.path.join(root, "usr", "libexec", "heartbeat-generator", "heartbeat-emitter")
    for binary in (daemon, emitter):
        assert "not stripped" not in run(["file", "-L", binary]).stdout, binary


def test_installed_man_page_renders_without_warnings(installed_root):
    man = require_tool("man")
    page = os.path.join(installed_root, "usr", "share", "man", "man8", "heartbeat-generator.8.gz")
    with gzip.open(page, "rt") as f:
        source = f.read()
    for section in ("SYNOPSIS", "OPTIONS", "CONFIGURATION FILE", "FILES", "SIGNALS",
                    "EXIT STATUS", "ENVIRONMENT", "EXAMPLES"):
        assert ".SH %s" % section in source or '.SH "%s"' % section in source, section
    assert '"heartbeat-generator %s"' % project_version() in source.splitlines()[0]
    for variable in ("NODE_NAME", "no_proxy", "http_proxy"):
        assert variable in source, variable
    result = run([man, "--warnings", "-l", page], env=dict(os.environ, MANWIDTH="80"))
    assert result.returncode == 0 and result.stderr == "", result.stderr
    assert "heartbeat-generator - metering heartbeat generator daemon" in result.stdout


def test_documents_named_by_the_man_page_are_installed(installed_root):
    """Every file under /usr/share/doc that the man page sends the reader to
    is in the package, the README whole."""
    page = os.path.join(installed_root, "usr", "share", "man", "man8", "heartbeat-generator.8.gz")
    with gzip.open(page, "rt") as f:
        source = f.read().replace("\\-", "-")
    named = set(re.findall(r"/usr/share/doc/heartbeat-generator/[\w./-]*", source))
    assert "/usr/share/doc/heartbeat-generator/README.md.gz" in named, named
    for path in named:
        assert os.path.exists(os.path.join(installed_root, path.lstrip("/"))), path
    readme = os.path.join(installed_root, "usr/share/doc/heartbeat-generator/README.md.gz")
    with gzip.open(readme, "rt") as f, open(os.path.join(ROOT, "README.md")) as source:
        assert f.read() == source.read()


def start_installed_daemon(installed_root, tmp_path, text):
    """Starts the installed daemon on a configuration whose output file is
    moved into a temporary directory; returns (status or None, first line
    of standard output, standard error, the output file)."""
    from conftest import need_root
    need_root("network namespaces")
    out = tmp_path / "events.log"
    config = tmp_path / "heartbeat.ini"
    config.write_text(text.replace("/var/log/heartbeat-generator/events.log", str(out)))
    daemon = os.path.join(installed_root, "usr", "bin", "heartbeat-generator")
    proc = subprocess.Popen(["unshare", "--net", daemon, "-f", "-c", str(config)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        ready, _, _ = select.select([proc.stdout], [], [], 30)
        first = proc.stdout.readline() if ready else b""
    finally:
        if proc.poll() is None:
            proc.terminate()
        stdout, stderr = proc.communicate(timeout=30)
    return proc.returncode, first, stderr, out


def shipped_configuration(installed_root):
    with open(os.path.join(installed_root, "etc/heartbeat-generator/heartbeat.ini.dpkg-new")) as f:
        return f.read()


def test_shipped_configuration_refuses_to_bill_until_filled_in(installed_root, tmp_path):
    """The site's [Event] values ship commented out: the daemon started on
    the file as shipped fails with the first missing one and writes no
    event."""
    status, first, stderr, out = start_installed_daemon(installed_root, tmp_path,
                                                        shipped_configuration(installed_root))
    assert status == 1, stderr
    assert first == b"" and not out.exists()
    assert b"Config file value 'InstanceID' in section 'Event' not defined\n" in stderr, stderr


def test_filled_in_configuration_starts_the_daemon(installed_root, tmp_path):
    """The shipped configuration with its commented [Event] keys filled in
    (uncommented) is accepted: the daemon writes its first event."""
    text = re.sub(r"(?m)^#(\w+ = )", r"\1", shipped_configuration(installed_root))
    status, first, stderr, out = start_installed_daemon(installed_root, tmp_path, text)
    assert status == 0, stderr
    assert first.startswith(b'{"id":"'), first + stderr
    assert out.read_bytes().startswith(first)
    assert b"emitter" not in stderr  # the installed daemon found its emitter
