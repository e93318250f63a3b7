# make run   installs the dependencies, builds and starts the application.
# make test  installs the dependencies, builds and runs every test.
# SANITIZE=1 builds with AddressSanitizer and UndefinedBehaviorSanitizer.

BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
ifeq ($(SANITIZE),1)
BUILD_DIR ?= build-sanitize
CMAKE_FLAGS += -DQUORVANE_SANITIZE=ON
else
BUILD_DIR ?= build
endif

.PHONY: all deps configure build run test bench clean

all: build

deps:
	./scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/quorvane

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

bench: build
	for b in $(BUILD_DIR)/bench/*/*_bench; do $$b; done

clean:
	rm -rf build build-sanitize
