# The two commands of the README: `make run` and `make test`; `make deb` builds the Debian
# package and `make deb-test` checks it (tests/package/deb-test.sh).
JOBS ?= $(shell nproc)

.PHONY: run test deps build build-release deb deb-test web clean

deps:
	@./scripts/install-deps.sh

build: deps
	cmake --preset debug >/dev/null
	cmake --build --preset debug -j $(JOBS)

build-release: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

# The page's suites first, so that ctest's summary closes the run.
test: build
	node --test tools/dev-service/test
	@if [ -f web/package.json ]; then $(MAKE) --no-print-directory -C web test; fi
	ctest --preset debug -j $(JOBS)

# Only what the package holds is built: the executable and its Debian documentation files.
deb: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target quorvaneai qvx_package_doc
	rm -f build/release/package/quorvaneai_*.deb
	cd build/release && cpack --config CPackConfig.cmake

deb-test: deb
	tests/package/deb-test.sh

run: build-release
	./build/release/src/main/quorvaneai

clean:
	rm -rf build
