# corvel: `make run` builds and starts the desktop program, `make server`
# the headless server; `make test` installs what
# is missing, builds with sanitizers and runs every test.
JOBS ?= $(shell nproc)
TEST_DIR := build/test
RELEASE_DIR := build/release
WORKSPACE ?= .
ARGS ?=

.PHONY: all deps test build-test configure-release release run server bench clean

all: release

deps:
	@bash scripts/install-deps

# The benchmarks are compiled here too (never run: CTest holds none of
# them), so that one that stops compiling fails the build.
build-test: deps
	@cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
	  -DCORVEL_SANITIZE=ON -DCORVEL_TESTS=ON -DCORVEL_BENCH=ON >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS)

# Tests that start Chromium run at most this many at once (one per three
# cores, at least two): a browser's launch has a time limit of its own.
CHROMIUM_SLOTS ?= $(shell n=$$(( $(JOBS) / 3 )); [ $$n -ge 2 ] || n=2; echo $$n)

# Tests read and write the user's folders through XDG: point them at a folder
# of the build, so no test sees or changes the real configuration.
test: build-test
	@rm -rf $(TEST_DIR)/xdg && mkdir -p $(TEST_DIR)/xdg/config $(TEST_DIR)/xdg/cache
	@printf '{"version":{"major":1,"minor":0},"local":[{"chromium":[{"id":"0","slots":%d}]}]}\n' \
	  $(CHROMIUM_SLOTS) > $(TEST_DIR)/resources.json
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  XDG_CONFIG_HOME=$(abspath $(TEST_DIR))/xdg/config XDG_CACHE_HOME=$(abspath $(TEST_DIR))/xdg/cache \
	  ctest --test-dir $(TEST_DIR) -j $(JOBS) --output-on-failure --timeout 300 \
	  --resource-spec-file $(abspath $(TEST_DIR))/resources.json

configure-release: deps
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCORVEL_TESTS=OFF -DCORVEL_BENCH=ON >/dev/null

release: configure-release
	@cmake --build $(RELEASE_DIR) -j $(JOBS)

run: configure-release
	@cmake --build $(RELEASE_DIR) -j $(JOBS) --target corvel
	@$(RELEASE_DIR)/corvel -workspace "$(WORKSPACE)" $(ARGS)

server: configure-release
	@cmake --build $(RELEASE_DIR) -j $(JOBS) --target corvel-server
	@$(RELEASE_DIR)/corvel-server -workspace "$(WORKSPACE)" $(ARGS)

# Every benchmark in turn; each prints its ratios. A benchmark that fails
# does not stop the others: they are named at the end and the run fails.
bench: release
	@bash scripts/install-deps --bench
	@failed=""; for b in $(RELEASE_DIR)/*_bench; do \
	  [ -x "$$b" ] || continue; echo "== $$(basename $$b)"; \
	  "$$b" || failed="$$failed $$(basename $$b)"; \
	done; if [ -n "$$failed" ]; then echo "failed:$$failed"; exit 1; fi

clean:
	rm -rf build
