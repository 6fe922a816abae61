# The two commands of the README: `make run` and `make test`.
BUILD      ?= build
BENCH_DIR  ?= build-release
JOBS       ?= $(shell nproc)
PORT       ?= 8090
CMAKE_GEN  := -G Ninja

ASAN_DIR   ?= $(BUILD)-asan

.PHONY: run test build asan deps bench configure clean peers

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Test >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/bin/orvantix --port $(PORT)

# The server once more with AddressSanitizer, for the shutdown test.
asan: deps
	@cmake -S . -B $(ASAN_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Test -DOX_SANITIZE=address >/dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS) --target orvantix

# Independent codecs that the protocol tests check ours against: npm packages
# pinned by their package-lock.json, installed once.
peers: deps
	@[ -d tests/peers/sparkplug/node_modules ] || npm ci --prefix tests/peers/sparkplug --no-audit --no-fund
	@[ -d tests/peers/mcprotocol/node_modules ] || npm ci --prefix tests/peers/mcprotocol --no-audit --no-fund
	@[ -d tests/peers/enip/node_modules ] || npm ci --prefix tests/peers/enip --no-audit --no-fund
	@[ -d tests/peers/snap7/node_modules ] || npm ci --prefix tests/peers/snap7 --no-audit --no-fund

test: build asan peers
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench:
	@scripts/install-deps --bench
	@cmake -S . -B $(BENCH_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BENCH_DIR) -j $(JOBS) --target orvantix benchmarks
	@for b in $(BENCH_DIR)/bin/*_bench; do echo "== $$b"; $$b || exit 1; done

clean:
	rm -rf $(BUILD) $(BENCH_DIR) $(ASAN_DIR)
