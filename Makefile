# The two commands of the README: `make run` and `make test`. `make build` is their shared step.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps configure build test run clean format format-check

deps:
	@scripts/install-deps

configure: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then cmake -S . -B $(BUILD) -G Ninja; fi

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build format-check
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

run: build
	@scripts/run $(BUILD)

clean:
	rm -rf $(BUILD)

format: deps
	@scripts/format

format-check: deps
	@scripts/format --check
