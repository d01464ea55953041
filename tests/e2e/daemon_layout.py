"""Where the daemon's emitter lies beside it, and copies of the two.

The daemon hands its steady state over to the emitter, which it finds at a
fixed place relative to its own directory: bin/heartbeat-generator and
libexec/heartbeat-generator/heartbeat-emitter, in the build tree as in the
package. A test that runs a copy of the daemon copies both."""
import os
import shutil

EMITTER_FROM_BINARY = os.path.join("..", "libexec", "heartbeat-generator", "heartbeat-emitter")


def emitter_of(binary):
    """The emitter the daemon at `binary` starts."""
    real = os.path.realpath(binary)
    return os.path.normpath(os.path.join(os.path.dirname(real), EMITTER_FROM_BINARY))


def copy_daemon(binary, directory, with_emitter=True):
    """Copies the daemon (and its emitter) into `directory` in the installed
    layout, every part readable and runnable by all; returns the copy's path."""
    copied = os.path.join(directory, "bin", "heartbeat-generator")
    parts = [(os.path.realpath(binary), copied)]
    if with_emitter:
        parts.append((emitter_of(binary), os.path.normpath(
            os.path.join(os.path.dirname(copied), EMITTER_FROM_BINARY))))
    for source, target in parts:
        os.makedirs(os.path.dirname(target), mode=0o755, exist_ok=True)
        shutil.copy2(source, target)
        os.chmod(target, 0o755)
    for root, dirs, _ in os.walk(directory):
        for name in dirs:
            os.chmod(os.path.join(root, name), 0o755)
    return copied
