# Set-up commands: `make run` runs the daemon on the example configuration,
# `make test` runs every test. Both install missing Debian packages first.
BUILD ?= build
JOBS ?= $(shell nproc)
# The configure preset (CMakePresets.json); .ci/run uses ci, which adds
# warnings as errors. The build directory is BUILD whatever the preset.
PRESET ?= dev

.PHONY: all deps configure build test run bench fuzz package clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@test -f $(BUILD)/build.ninja || cmake --preset $(PRESET) -B $(BUILD)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Tests reach their own servers on loopback: proxy variables inherited from
# the caller would send those requests elsewhere.
PROXY_VARIABLES := http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY

test: build
	env $(addprefix -u ,$(PROXY_VARIABLES)) ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Runs in a network namespace with only loopback, so instance discovery finds
# no metadata service and falls back to the instance keys of the example.
run: build
	mkdir -p var
	unshare --net sh -c 'ip link set lo up && exec $(BUILD)/heartbeat-generator -c examples/heartbeat.ini'

# The Debian package heartbeat-generator_<version>_<arch>.deb, in $(BUILD).
package: build
	cd $(BUILD) && cpack -G DEB

bench: build
	scripts/run-benchmarks.sh $(BUILD)

# Builds the fuzzers (build-fuzz/, clang) and runs each for FUZZ_SECONDS.
FUZZ_SECONDS ?= 60
fuzz: deps
	scripts/fuzz.sh $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD)
