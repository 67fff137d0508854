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

test: build
	ctest --preset debug -j $(JOBS)
	@if [ -f web/package.json ]; then $(MAKE) --no-print-directory -C web test; fi

run: build-release
	./build/release/src/main/quorvaneai

clean:
	rm -rf build
