"""What the benchmark scripts share: starting a program in a loopback-only
network namespace, reading a process's CPU time and memory from /proc, and
the daemon configuration of the steady-state measurements."""

import glob

# Period 1, a V1 event, a file far below its size limit: the steady state.
STEADY_CONFIG = """[Output]
Path = {dir}/out/events.log
MaxBytes = 10485760
BackupCount = 3
period = 1
[Event]
InstanceID = i-0123456789abcdef0
InstanceType = m5.xlarge
InstanceIP = 10.1.2.3
MeteredResourceCRN = crn:example:cluster:0001
ServiceType = TAVRIN
ServiceVersion = 7.2.17
"""


def in_namespace(argv):
    """The command in a fresh network namespace with only loopback up. The
    shell execs the command, so the child's pid is the command's."""
    quoted = " ".join("'%s'" % a.replace("'", "'\\''") for a in argv)
    return ["unshare", "--net", "sh", "-c", "ip link set lo up && exec " + quoted]


def cpu_ns(pid):
    """CPU time of all the process's threads, in nanoseconds."""
    total = 0
    for path in glob.glob("/proc/%d/task/*/schedstat" % pid):
        try:
            with open(path) as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended meanwhile
    return total


def smaps(pid):
    """The process's /proc/PID/smaps_rollup figures, in kB by name."""
    values = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                values[parts[0][:-1]] = int(parts[1])
    return values
