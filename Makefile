# corvel: `make run` builds and starts the desktop program, `make server`
# the headless server; `make test` installs what is missing and runs every
# test, built with sanitizers and built for release.
JOBS ?= $(shell nproc)
TEST_DIR := build/test
RELEASE_DIR := build/release
RELEASE_TEST_DIR := build/release-test
WORKSPACE ?= .
ARGS ?=
# Build settings (CMake cache variables such as the sign-in client id or the
# update address) that every build folder is configured with: set SETTINGS in
# local.mk beside this file, or on the command line.
-include local.mk
SETTINGS ?=

# Configures build folder $(1) with CMake options $(2) and SETTINGS, only when
# the folder is new or its options changed: CMake re-runs itself when its own
# files change.
define configure
	@mkdir -p $(1); want='$(2) $(SETTINGS)'; \
	if [ ! -f $(1)/build.ninja ] || [ "$$(cat $(1)/.corvel-options 2>/dev/null)" != "$$want" ]; then \
	  cmake -S . -B $(1) -G Ninja $(2) $(SETTINGS) >/dev/null && printf '%s' "$$want" > $(1)/.corvel-options; \
	fi
endef

.PHONY: all deps test test-sanitized test-release build-test build-release-test configure-release release run server bench clean

all: release

deps:
	@bash scripts/install-deps

# The benchmarks are built by `make release` and `make bench`, not here:
# they were an eighth of this build's CPU. The sanitizer build optimises at
# -Og: it compiled in three quarters of the CPU that -O1 took, and its tests
# ran as fast.
build-test: deps
	$(call configure,$(TEST_DIR),-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-Og -g" -DCORVEL_SANITIZE=ON -DCORVEL_TESTS=ON -DCORVEL_DESKTOP_TESTS=OFF -DCORVEL_BENCH=OFF)
	@cmake --build $(TEST_DIR) -j $(JOBS)

# Tests that start Chromium run at most this many at once (one per three
# cores, at least two): a browser's launch has a time limit of its own.
CHROMIUM_SLOTS ?= $(shell n=$$(( $(JOBS) / 3 )); [ $$n -ge 2 ] || n=2; echo $$n)

# Runs every test of build folder $(1). Tests read and write the user's
# folders through XDG: they point at a folder of the build, so no test sees
# or changes the real configuration. A failing test's output is printed
# whole. Sanitizer reports go to files in $(1)/sanitizer, named after the
# program and its process id, whichever process wrote them (a test, or a
# program it started whose standard error it kept or dropped); the run
# prints every one at its end.
sanitizer-log = log_path=$(abspath $(1))/sanitizer/report:log_exe_name=1
define run-tests
	@rm -rf $(1)/xdg $(1)/sanitizer && mkdir -p $(1)/xdg/config $(1)/xdg/cache $(1)/sanitizer
	@printf '{"version":{"major":1,"minor":0},"local":[{"chromium":[{"id":"0","slots":%d}]}]}\n' \
	  $(CHROMIUM_SLOTS) > $(1)/resources.json
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:$(call sanitizer-log,$(1)) UBSAN_OPTIONS=print_stacktrace=1:$(call sanitizer-log,$(1)) \
	  XDG_CONFIG_HOME=$(abspath $(1))/xdg/config XDG_CACHE_HOME=$(abspath $(1))/xdg/cache \
	  ctest --test-dir $(1) -j $(JOBS) --output-on-failure --timeout 300 \
	  --resource-spec-file $(abspath $(1))/resources.json; status=$$?; \
	  for report in $(1)/sanitizer/*; do \
	    [ -f "$$report" ] || continue; \
	    echo "== sanitizer report $$(basename "$$report") (program.pid)"; cat "$$report"; \
	  done; exit $$status
endef

# Two builds, each running the tests its kind serves. With sanitizers (memory,
# threads, undefined behaviour): the packages' own tests and the
# cross-package tests. Built as `make run` and `make server` build the
# programs users start (Release), where timing and optimisation differ: the
# cross-package tests again and the whole-program desktop tests, whose
# windows, browsers and X servers run at the speed users see.
test: test-sanitized test-release

test-sanitized: build-test
	$(call run-tests,$(TEST_DIR))

build-release-test: deps
	$(call configure,$(RELEASE_TEST_DIR),-DCMAKE_BUILD_TYPE=Release -DCORVEL_TESTS=ON -DCORVEL_PACKAGE_TESTS=OFF -DCORVEL_BENCH=OFF)
	@cmake --build $(RELEASE_TEST_DIR) -j $(JOBS)

test-release: build-release-test
	$(call run-tests,$(RELEASE_TEST_DIR))

configure-release: deps
	$(call configure,$(RELEASE_DIR),-DCMAKE_BUILD_TYPE=Release -DCORVEL_TESTS=OFF -DCORVEL_BENCH=ON)

release: configure-release
	@cmake --build $(RELEASE_DIR) -j $(JOBS)

# The desktop with every program it starts (the computer-use helper).
run: configure-release
	@cmake --build $(RELEASE_DIR) -j $(JOBS) --target corvel corvel-computer-helper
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
