# The two commands of the README: `make run` and `make test`. `make build` is their shared step.
BUILD ?= build
SANITIZE_BUILD ?= build-san
JOBS ?= $(shell nproc)
# Tests running at once: most of a test's time is spent waiting on processes, sockets and
# deadlines, so the suite runs more tests than there are cores.
TEST_JOBS ?= $(shell echo $$(( 4 * $(JOBS) )))

.PHONY: deps configure build test build-sanitize test-sanitize fuzz run clean format format-check soak

deps:
	@scripts/install-deps

configure: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then cmake -S . -B $(BUILD) -G Ninja; fi

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build format-check
	@cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 600

# The whole suite built with AddressSanitizer and UndefinedBehaviorSanitizer, in its own folder.
build-sanitize: deps
	@if [ ! -f $(SANITIZE_BUILD)/build.ninja ]; then \
	  cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DKX_SANITIZE=ON \
	    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++; fi
	@cmake --build $(SANITIZE_BUILD) -j $(JOBS)

test-sanitize: build-sanitize
	@cd $(SANITIZE_BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 600

# The libFuzzer programs (clang++, instrumented libraries), each run once over its seeds; `make
# test` replays the same seeds through the ordinary libraries without building them.
fuzz: configure
	@cmake --build $(BUILD) -j $(JOBS) --target fuzz

# Running needs the two programs only; `make build` and `make test` build the rest.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target kxmd velmserv
	@scripts/run $(BUILD)

# The hostile fixture with fresh seeds for MINUTES minutes, each seed printed; a failing seed
# replays with HOSTILE_SEED=<seed>.
MINUTES ?= 30
soak: build
	@scripts/hostile-soak $(BUILD) $(MINUTES)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)

format: deps
	@scripts/format

format-check: deps
	@scripts/format --check

# The core, transport, messaging, receiving, daemon and API tests built with ThreadSanitizer (clang),
# in their own folder. Not part of `make test`.
TSAN_BUILD ?= build-tsan
TSAN_TESTS ?= ^(transport|messaging|receiving|daemon|core|api)\.
.PHONY: test-tsan
test-tsan: deps
	@if [ ! -f $(TSAN_BUILD)/build.ninja ]; then \
	  cmake -S . -B $(TSAN_BUILD) -G Ninja -DKX_SANITIZE_THREAD=ON \
	    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++; fi
	@cmake --build $(TSAN_BUILD) -j $(JOBS)
	@cd $(TSAN_BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 600 -R '$(TSAN_TESTS)'
