# Pellix build entry points.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)

.PHONY: deps build build-asan run test test-plain test-asan bench clean

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLIX_SANITIZE=ON

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# Opens Pellix on the user's library (installs what is missing and builds first).
run:
	$(if $(DISPLAY)$(WAYLAND_DISPLAY),,$(error make run needs a display: neither DISPLAY nor WAYLAND_DISPLAY is set))
	@$(MAKE) --no-print-directory build
	$(BUILD)/src/bin/pellix_app

test-plain: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

test: test-plain test-asan

bench: build
	cmake --build $(BUILD) --target benches -j $(JOBS)
	scripts/run-benches $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
