# The two commands of the README, `make run` (installs and builds only what the program needs)
# and `make test`; `make sanitize` (CI runs it after `make test` where it has four cores or
# more), `make fuzz`
# (docs/sanitizers.md), `make deb` builds the Debian package and `make deb-test` checks it
# (tests/package/deb-test.sh); `make debian-test` checks the README's commands in a plain
# Debian 12 root with Debian's Node.js (tests/package/debian-test.sh); `make bench` runs every
# benchmark of the release tree and prints one table of their figures (docs/performance.md).
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=

# The suites that run without a display, under ASan + UBSan; the subset without GLib under
# TSan. CTest labels are the suite names (one GoogleTest binary test_<suite> each).
ASAN_SUITES := common paths sys host_environment local_environment storage project_paths \
  agent_workspace node_runtime node_process node_ssh node_environment mcp mcp_remote browser \
  skills capture updates bridge desktop shell assets embedded_assets
TSAN_SUITES := node_runtime node_process node_ssh node_environment bridge storage mcp mcp_remote skills
empty :=
space := $(empty) $(empty)
labels = ^($(subst $(space),|,$(strip $(1))))$$

.PHONY: run test deps deps-run build build-release deb deb-test debian-test web clean sanitize \
  fuzz-replay fuzz bench

# What building and running need (`make run`), and that with the test, benchmark, fuzzing and
# packaging tools (everything else); scripts/install-deps.sh asks dpkg once and returns at once
# when nothing is missing.
deps-run:
	@./scripts/install-deps.sh

deps:
	@./scripts/install-deps.sh --test

build: deps
	cmake --preset debug >/dev/null
	cmake --build --preset debug -j $(JOBS)

# The release tree is configured when it is new, when the presets changed or when the page's
# service address (VITE_QVX_SERVICE_URL, read at configure time) differs from the one it was
# configured with; any other change of the CMake files makes ninja configure it again itself.
configure_release = if [ ! -f build/release/build.ninja ] || \
  [ CMakePresets.json -nt build/release/CMakeCache.txt ] || \
  ! printf '%s\n' "$$VITE_QVX_SERVICE_URL" | cmp -s - build/release/tools/assets/page-service-url.txt; \
  then cmake --preset release >/dev/null; fi

# Everything of the release tree (its tests and benchmarks too when their libraries are there).
build-release: deps
	@$(configure_release)
	cmake --build --preset release -j $(JOBS)

# Every benchmark (target bench_targets), one after the other, then their table
# (bench/run.py: build/release/bench-table.md, each one's output in build/release/bench-logs/).
# BENCH names some (`make bench BENCH="storage watcher"`); BENCH_FLAGS adds options of run.py
# (`--quick`, `--timeout SECONDS`).
BENCH ?=
BENCH_FLAGS ?=
bench: deps
	@$(configure_release)
	cmake --build --preset release -j $(JOBS) --target bench_targets
	python3 bench/run.py $(BENCH_FLAGS) $(BENCH)

# The page's suites first, so that ctest's summary closes the run. They start the executable,
# whose bridge takes the fixed port 17860: they run in a network namespace of their own
# (tests/private-net.sh), beside a running copy of the application.
test: build
	node --test tools/dev-service/test
	@if [ -f web/package.json ]; then tests/private-net.sh --shared-ok $(MAKE) --no-print-directory -C web test; fi
	ctest --preset debug -j $(JOBS)

# The fuzz targets' seed corpora, once each, in the ASan + UBSan tree (`make sanitize` runs
# them too; `make test` replays them in the debug tree).
fuzz-replay: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS) --target fuzz_targets
	ctest --preset asan -j $(JOBS) -L '^fuzz_replay$$'

sanitize: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS) --target $(addprefix test_,$(ASAN_SUITES)) fuzz_targets
	ctest --preset asan -j $(JOBS) -L '$(call labels,$(ASAN_SUITES) fuzz_replay)'
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS) --target $(addprefix test_,$(TSAN_SUITES))
	ctest --preset tsan -j $(JOBS) -L '$(call labels,$(TSAN_SUITES))'

# Every fuzz target (or those named in FUZZ_TARGETS) under afl-fuzz for FUZZ_SECONDS each,
# starting from its corpus; fails when any crash was found (kept in build/fuzz/findings/).
fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS) --target fuzz_targets
	fuzz/run.sh build/fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# Only what the package holds is built: the executable and its Debian documentation files.
deb: deps
	@$(configure_release)
	cmake --build --preset release -j $(JOBS) --target quorvaneai qvx_package_doc
	rm -f build/release/package/quorvaneai_*.deb
	cd build/release && cpack --config CPackConfig.cmake

deb-test: deb
	tests/package/deb-test.sh

# A fresh Debian 12 minbase root: make deps-run, the page's build, make run (started headless),
# then the test tools and the page's suites on Debian's Node.js (docs/packaging.md).
debian-test: deps
	tests/package/debian-test.sh

# Only the program; nothing is configured or built again when nothing changed.
run: deps-run
	@$(configure_release)
	@cmake --build --preset release -j $(JOBS) --target quorvaneai
	./build/release/src/app/quorvaneai

clean:
	rm -rf build
