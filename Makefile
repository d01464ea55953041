# Set-up commands: `make run` runs the daemon on the example configuration,
# `make test` runs every test. Both install missing Debian packages first.
BUILD ?= build
JOBS ?= $(shell nproc)
# The configure preset (CMakePresets.json); .ci/run uses ci, which adds
# warnings as errors. The build directory is BUILD whatever the preset.
PRESET ?= dev

.PHONY: all deps configure build test run bench fuzz package clean \
	deps-arm64 configure-arm64 build-arm64 package-arm64 test-arm64

all: build

deps:
	@scripts/install-deps.sh

# A build directory remembers the preset it was configured with; another
# preset configures it afresh (a new cache), so `make test PRESET=ci` after a
# plain `make` really builds with warnings as errors.
configure: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then \
	  cmake --preset $(PRESET) -B $(BUILD) && echo $(PRESET) > $(BUILD)/.preset; \
	elif [ "$$(cat $(BUILD)/.preset 2>/dev/null)" != "$(PRESET)" ]; then \
	  echo "$(BUILD) was configured with another preset: configuring it afresh with $(PRESET)"; \
	  cmake --preset $(PRESET) -B $(BUILD) --fresh && echo $(PRESET) > $(BUILD)/.preset; \
	fi

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Tests reach their own servers on loopback: proxy variables inherited from
# the caller would send those requests elsewhere.
PROXY_VARIABLES := http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY

test: build
	env $(addprefix -u ,$(PROXY_VARIABLES)) ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Runs in a network namespace with only loopback, so instance discovery finds
# no metadata service and falls back to the instance keys of the example.
# As root a plain network namespace; otherwise one inside a user namespace of
# its own (unshare -rn), where the system allows unprivileged user namespaces.
run: build
	mkdir -p var
	@if [ "$$(id -u)" -eq 0 ]; then netns="unshare --net"; \
	elif unshare -rn true 2>/dev/null; then netns="unshare -rn"; \
	else echo "make run: needs root, or unprivileged user namespaces" \
	  "(sysctl kernel.unprivileged_userns_clone=1) for its own network namespace" >&2; exit 1; fi; \
	$$netns sh -c 'ip link set lo up && exec $(BUILD)/heartbeat-generator -c examples/heartbeat.ini'

# The Debian package heartbeat-generator_<version>_<arch>.deb, in $(BUILD),
# and SHA256SUMS beside it. Two builds of one commit give the same bytes
# (SOURCE_DATE_EPOCH from the environment or the last commit; README,
# "Verifying a package"); scripts/repro-test.sh checks it.
define make_package
cd $(1) && rm -f heartbeat-generator_*.deb SHA256SUMS && cpack -G DEB \
  && sha256sum heartbeat-generator_*.deb > SHA256SUMS && cat SHA256SUMS
endef

package: build
	$(call make_package,$(BUILD))

# The arm64 cross build (the arm64 preset, cmake/aarch64-linux-gnu.cmake) in
# ARM64_BUILD: `make package-arm64` makes heartbeat-generator_<version>_arm64.deb
# there, `make test-arm64` runs its unit tests under qemu and the arm64 tests
# (scripts/arm64-test.sh) beside the amd64 build in BUILD. Only these targets
# install the cross toolchain, qemu and the arm64 libraries.
ARM64_BUILD ?= build-arm64

deps-arm64:
	@scripts/install-deps.sh arm64

configure-arm64: deps-arm64
	@test -f $(ARM64_BUILD)/build.ninja || cmake --preset arm64 -B $(ARM64_BUILD)

build-arm64: configure-arm64
	cmake --build $(ARM64_BUILD) -j $(JOBS)

package-arm64: build-arm64
	$(call make_package,$(ARM64_BUILD))

test-arm64: build build-arm64
	scripts/arm64-test.sh $(ARM64_BUILD) $(BUILD)

bench: build
	scripts/run-benchmarks.sh $(BUILD)

# Builds the fuzzers (build-fuzz/, clang) and runs each for FUZZ_SECONDS.
FUZZ_SECONDS ?= 60
fuzz: deps
	scripts/fuzz.sh $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD)
