# make run   installs the dependencies, builds and starts the application.
# make test  installs the dependencies, builds and runs every test.
# SANITIZE=1 builds with AddressSanitizer and UndefinedBehaviorSanitizer.
# make fuzz FUZZ=1 [FUZZ_SECONDS=n] builds the libFuzzer targets with clang in
# build-fuzz and runs the fuzzers (the codec's text reader, the event stream,
# the video client's readers of outside text, the request-id readers).

BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
ifneq ($(filter fuzz,$(MAKECMDGOALS)),)
FUZZ = 1
endif
ifeq ($(FUZZ),1)
BUILD_DIR ?= build-fuzz
CMAKE_FLAGS += -DQUORVANE_FUZZ=ON -DQUORVANE_BENCH=OFF -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
endif
FUZZ_SECONDS ?= 60
ifeq ($(SANITIZE),1)
BUILD_DIR ?= build-sanitize
CMAKE_FLAGS += -DQUORVANE_SANITIZE=ON
else
BUILD_DIR ?= build
endif

.PHONY: all deps configure build run test check format bench fuzz clean

all: build

deps:
	./scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/quorvane

FORMAT_FILES = $(shell find src tests bench fuzz \( -name '*.cpp' -o -name '*.hpp' \) -print)

format:
	clang-format -i $(FORMAT_FILES)

# Conventions the build enforces: no library includes from one above it.
check:
	./scripts/check-layering

test: check build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

bench: build
	for b in $(BUILD_DIR)/bench/*/*_bench; do $$b; done

fuzz: configure
	cmake --build $(BUILD_DIR) --target codec_text_fuzz sse_stream_fuzz video_client_fuzz request_id_fuzz -j $(JOBS)
	mkdir -p fuzz-out/codec_text fuzz-out/sse_stream fuzz-out/video_client fuzz-out/request_id
	./$(BUILD_DIR)/fuzz/codec_text_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
		-dict=fuzz/codec_text.dict -artifact_prefix=fuzz-out/ fuzz-out/codec_text fuzz/corpus/codec_text
	./$(BUILD_DIR)/fuzz/net/sse_stream_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
		-artifact_prefix=fuzz-out/ fuzz-out/sse_stream fuzz/corpus/sse_stream
	./$(BUILD_DIR)/fuzz/video/video_client_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
		-artifact_prefix=fuzz-out/ fuzz-out/video_client fuzz/corpus/video_client
	./$(BUILD_DIR)/fuzz/net/request_id_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
		-artifact_prefix=fuzz-out/ fuzz-out/request_id

clean:
	rm -rf build build-sanitize build-fuzz
