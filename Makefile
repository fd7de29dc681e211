# make run   - install what is missing, build, provision ./.run and serve on 127.0.0.1:6000
# make test  - install what is missing, build, run every test
# make bench - build and run the benchmarks
# make format - lay out the C++ sources as .clang-format says (CI checks it)
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
RUN_ROOT ?= $(CURDIR)/.run
UPSTREAM_HOST ?= 127.0.0.1
UPSTREAM_PORT ?= 8000
BROKER_PORT ?= 6379
NODE_PORT ?= 6000

.PHONY: deps configure build test run bench format clean

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

run: build
	RUN_ROOT=$(RUN_ROOT) UPSTREAM_HOST=$(UPSTREAM_HOST) UPSTREAM_PORT=$(UPSTREAM_PORT) \
	BROKER_PORT=$(BROKER_PORT) NODE_PORT=$(NODE_PORT) VODNODE=$(BUILD_DIR)/vodnode scripts/run-local

bench: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks
	for b in $(BUILD_DIR)/bench_*; do echo "== $$b"; $$b || exit 1; done

format:
	find platform qvn host tests bench tools \( -name '*.cpp' -o -name '*.hpp' \) -print0 | xargs -0 clang-format -i

clean:
	rm -rf $(BUILD_DIR)
