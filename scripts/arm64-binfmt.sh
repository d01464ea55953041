#!/usr/bin/env bash
# Makes the kernel run arm64 programs through qemu: mounts binfmt_misc if it
# is not mounted and enables Debian's qemu-aarch64 registration (made by
# qemu-user-static through binfmt-support, with the F flag: the emulator is
# opened at registration, so it works inside chroots and namespaces too).
# Needs root.
set -euo pipefail
binfmt=/proc/sys/fs/binfmt_misc
if [[ ! -e $binfmt/register ]]; then
  mount -t binfmt_misc binfmt_misc $binfmt
fi
if [[ ! -e $binfmt/qemu-aarch64 ]] || ! grep -qx enabled $binfmt/qemu-aarch64; then
  update-binfmts --enable qemu-aarch64
fi
grep -q '^flags: .*F' $binfmt/qemu-aarch64 || {
  echo "arm64-binfmt: qemu-aarch64 is registered without the F flag" >&2
  exit 1
}
