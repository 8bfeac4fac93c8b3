# The two commands a newcomer needs: `make run` and `make test`. Both do the whole set-up first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: setup configure build run test fuzz bench clean

setup:
	@bash scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@$(BUILD_DIR)/bin/kestrivon-ppk

# Every test: unit, front-end and end-to-end tests, then each fuzz target for a few seconds and a PPK
# run with the engine built with the sanitizers (their own clang tree).
test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)
	@cmake -S . -B build-fuzz -G Ninja -DKESTRIVON_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build-fuzz -j $(JOBS)
	@cd build-fuzz && ctest --output-on-failure -j $(JOBS) -L 'fuzz|sanitizer'

# Long fuzzing runs (each target FUZZ_SECONDS seconds); CI runs each target briefly inside `make test`.
FUZZ_SECONDS ?= 300
fuzz: setup
	@cmake -S . -B build-fuzz -G Ninja -DKESTRIVON_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build-fuzz -j $(JOBS)
	@bash scripts/run-fuzzers.sh build-fuzz $(FUZZ_SECONDS)

bench: build
	@bash bench/run.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) build-fuzz
