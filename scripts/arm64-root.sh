#!/usr/bin/env bash
# An arm64 Debian 12 root for the arm64 package's install test: debootstrap's
# first stage (--foreign: unpacking only, no arm64 program runs), then its
# second stage chrooted into the root, where qemu runs the arm64 programs
# through binfmt_misc, and the PACKAGES given (a package's dependencies),
# installed by apt from Debian's mirror. Kept as a tarball, so later runs
# only unpack it.
#   scripts/arm64-root.sh TARBALL [PACKAGES...]
# Needs root, debootstrap and qemu-user-static (scripts/install-deps.sh arm64).
set -euo pipefail
tarball=$1
shift
mirror=http://deb.debian.org/debian

[[ -f "$tarball" ]] && exit 0
if [[ $(id -u) -ne 0 ]]; then
  echo "arm64-root: needs root (debootstrap, chroot)" >&2
  exit 1
fi
scripts_dir=$(dirname "$0")
"$scripts_dir/arm64-binfmt.sh"

rootfs=$tarball.rootfs
rm -rf "$rootfs"
cleanup() {
  umount "$rootfs/proc" 2>/dev/null || true
  rm -rf "$rootfs"
}
trap cleanup EXIT
debootstrap --arch arm64 --foreign --variant=minbase bookworm "$rootfs" "$mirror"
# With binfmt's F flag the kernel opens the emulator once at registration, so
# the root needs no copy of it; the copy only serves kernels or
# registrations without that flag.
cp /usr/bin/qemu-aarch64-static "$rootfs/usr/bin/"
chroot "$rootfs" /debootstrap/debootstrap --second-stage
if (($# > 0)); then
  cp /etc/resolv.conf "$rootfs/etc/resolv.conf"
  mount -t proc proc "$rootfs/proc"
  chroot "$rootfs" apt-get update -qq
  chroot "$rootfs" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "$@"
  umount "$rootfs/proc"
  rm -f "$rootfs/etc/resolv.conf"
fi
rm -f "$rootfs/usr/bin/qemu-aarch64-static"
rm -rf "$rootfs"/var/cache/apt/archives/*.deb "$rootfs"/var/lib/apt/lists/*
tar --numeric-owner --xattrs -C "$rootfs" -cf "$tarball.tmp" .
mv "$tarball.tmp" "$tarball"
