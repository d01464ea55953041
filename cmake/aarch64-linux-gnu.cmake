# Cross build for arm64 (aarch64-linux-gnu) on a Debian 12 machine of another
# architecture: Debian's cross compilers (crossbuild-essential-arm64) and the
# arm64 libraries installed through multiarch (scripts/install-deps.sh arm64),
# which live beside the host's under /usr/lib/aarch64-linux-gnu and share the
# architecture-independent headers under /usr/include.
#   cmake --preset arm64            (CMakePresets.json names this file)
# Programs built here run through qemu (CMAKE_CROSSCOMPILING_EMULATOR), so
# ctest runs the unit tests as they are; protoc stays the build machine's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# pkg-config reads the arm64 libraries' .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# qemu runs the arm64 programs (the unit tests, gtest's test discovery); the
# dynamic loader and the libraries are the arm64 ones of the multiarch tree
# (/lib/ld-linux-aarch64.so.1, /usr/lib/aarch64-linux-gnu), so qemu needs no
# separate root. A build without tests (the container image's) needs no qemu.
find_program(HBGEN_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(HBGEN_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${HBGEN_QEMU_AARCH64})
endif()

# With CMAKE_LIBRARY_ARCHITECTURE, find_library and find_package look in
# /usr/lib/aarch64-linux-gnu, never in the build machine's library directory;
# find_program finds the build machine's programs (protoc).

