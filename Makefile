# The two commands of the README: `make run` and `make test`.
JOBS ?= $(shell nproc)

.PHONY: run test deps build build-release web clean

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

run: build-release
	./build/release/src/main/quorvaneai

clean:
	rm -rf build
