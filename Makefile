# make run   installs the dependencies, builds and starts the application.
# make test  installs the dependencies, builds and runs every test.
# make soak  runs the stress tests at length: QUORVANE_SOAK_ROUNDS rounds each
#            (SOAK_ROUNDS, 100 by default) where make test runs a few.
# SANITIZE=1 builds with AddressSanitizer and UndefinedBehaviorSanitizer.
# make fuzz FUZZ=1 [FUZZ_SECONDS=n] builds the libFuzzer targets with clang in
# build-fuzz and runs each fuzzer of FUZZERS for FUZZ_SECONDS.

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

.PHONY: all deps configure build run test soak check format bench fuzz clean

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

# Conventions the build enforces (scripts/check-layering, its own test runs
# under ctest): every library of src/ is on one floor of scripts/layers; its
# DEPS are all on lower floors; its files include headers only of itself and
# of what its DEPS reach, never another library's internal/ headers; inside a
# library the includes form no circle (foo.hpp with foo.cpp counting as one).
# Every codec includer names the lighter codec header it needs
# (scripts/codec-includes fixes it). No file of src/ outside the file library
# reads a named file with a stream, fopen or a bare open (scripts/check-file-reads
# lists the few that keep one, with the reason), and none touches the file
# system at all (std::filesystem, a stat, mkdir, unlink, rename, flock...)
# but through the file library, which declares each touch blocking
# (scripts/check-file-touches lists the few that keep one, with the reason).
# No file of src/ outside the counted layer reads a network answer or curl's output whole into a plain
# buffer, no file of src/ai or src/midjourney a reference picture outside
# the provider kit's counted pieces, and no file of src/packages a package or
# an exported file outside its counted reads (scripts/check-whole-reads lists the few
# that keep one, with the reason). No file of src/ outside src/base waits with the standard library's
# condition variables, futures or sleeps, which do not say they may block
# (scripts/check-waits lists the few that keep one, declared). No file of
# src/ outside src/sqlite runs a write statement outside the writer gate
# (scripts/check-writes lists the few that keep one, with the reason). No file of
# src/ outside the codec parses JSON text into a tree that is not counted in
# the memory budget before it is built (scripts/check-parses lists the files
# that read only the core's own text, or text already counted). And every
# source file is in the one layout (make format applies it).
check: deps
	./scripts/codec-includes --check
	./scripts/check-layering
	./scripts/check-file-reads
	./scripts/check-file-touches
	./scripts/check-whole-reads
	./scripts/check-waits
	./scripts/check-writes
	./scripts/check-parses
	@clang-format --dry-run --Werror $(FORMAT_FILES) && echo "check-format: every source file is in the layout"

# A sanitizer build's tests keep their children's logs in sanitizer-reports
# (tests/children_sanitizer_reports.cpp): a log holding a report (not only
# the runtime's warnings) fails the run, shown whole.
test: check build
	rm -rf $(BUILD_DIR)/sanitizer-reports
	cd $(BUILD_DIR) && { ctest --output-on-failure -j $(JOBS) --timeout 300; status=$$?; \
	  reports=$$(grep -lE 'ERROR: |runtime error:' sanitizer-reports/* 2>/dev/null); \
	  for f in $$reports; do echo "== sanitizer report of a child: $$f"; cat "$$f"; done; \
	  if [ -n "$$reports" ]; then exit 1; fi; exit $$status; }

# The stress tests (label "soak") read their number of rounds from
# QUORVANE_SOAK_ROUNDS, which also lifts their limit: at length they take
# many times their usual time.
SOAK_ROUNDS ?= 100
soak: build
	cd $(BUILD_DIR) && QUORVANE_SOAK_ROUNDS=$(SOAK_ROUNDS) ctest --output-on-failure -L soak

bench: build
	for b in $(BUILD_DIR)/bench/*/*_bench; do $$b; done

# Each entry is fuzz/<entry>_fuzz in the build; its corpus is fuzz/corpus/<name>
# and its dictionary, when there is one, fuzz/<name>.dict.
FUZZERS = \
    codec_text \
    codec_in_place \
    codec_kept \
    codec_shape_scan \
    net/sse_stream \
    net/request_id \
    net/compatible_response \
    video/mvdance/video_client \
    video/mvdance/task_answers \
    video/mvdance/media_probe \
    video/mvdance/snapshot_validation \
    history/history_cursor \
    storage/core_schema \
    ai/newapi_result \
    ai/grsai_answers \
    ai/bltcy_links \
    ai/chat_chunk \
    video/seedance/ark_answer \
    video/gpt_best/gpt_best_answers \
    midjourney/midjourney_answer \
    textgen/commerce_ad_stream \
    textgen/storyboard_reply \
    system/system_text \
    system/remote_target \
    system/audio_probe \
    image/base64 \
    image/png_metadata \
    image/image_header \
    editor_bridge/bridge_request \
    extensions/reply_lines \
    app/event_queue \
    app/stdio_lines \
    runtime_packages/runtime_package_archive \
    packages/pipeline_manifest \
    packages/script_project_package \
    dreamina/dreamina_answers

# Every target runs whatever an earlier one found, each with its own artifact
# folder (fuzz-out/artifacts/<name>/); the run fails at the end naming each
# target that found a fault.
fuzz: configure
	cmake --build $(BUILD_DIR) --target $(foreach f,$(FUZZERS),$(notdir $(f))_fuzz) -j $(JOBS)
	@failed=""; for f in $(FUZZERS); do \
		n=$$(basename $$f); mkdir -p fuzz-out/$$n fuzz-out/artifacts/$$n fuzz/corpus/$$n; \
		dict=""; if [ -f fuzz/$$n.dict ]; then dict="-dict=fuzz/$$n.dict"; fi; \
		echo "fuzz: $$n"; \
		ASAN_SYMBOLIZER_PATH=$$(command -v llvm-symbolizer-16 || true) \
		./$(BUILD_DIR)/fuzz/$${f}_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 $$dict \
			-artifact_prefix=fuzz-out/artifacts/$$n/ fuzz-out/$$n fuzz/corpus/$$n || failed="$$failed $$n"; \
	done; \
	if [ -n "$$failed" ]; then echo "fuzz: faults found by:$$failed (inputs in fuzz-out/artifacts/<name>/)"; exit 1; fi; \
	echo "fuzz: no target found a fault"

clean:
	rm -rf build build-sanitize build-fuzz
