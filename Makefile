# Lightbox: `make run` and `make test` do all set-up on a fresh Debian 12 machine.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
TSAN_BUILD ?= build-tsan
PREFIX ?= /usr/local

.PHONY: all deps configure build run test test-sanitize test-tsan fuzz fuzz-ci screenshot install docs clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@if [ -x $(BUILD)/lightbox ]; then $(BUILD)/lightbox $(ARGS); else $(BUILD)/lightbox-probe --help; fi

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-sanitize: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLIGHTBOX_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

# The threaded parts under ThreadSanitizer: the strip's workers, the dispatch's async mode, the GIF composite
# cache and the parallel decodes.
TSAN_TESTS ?= Strip|Dispatch|Gif|Parallel|Async|Thread|Drop|Browser|Documents|Video|ViewerActions
TSAN_TARGETS ?= test_tests_gui test_src_io test_src_image test_src_formats_gif test_src_os test_src_formats_tiff \
  test_src_formats_dicom test_src_formats_psd test_src_formats_ljpeg test_src_formats_video test_src_api \
  test_src_formats_jpeg2000 test_src_formats_png
test-tsan: deps
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLIGHTBOX_TSAN=ON >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TARGETS)
	@cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/scripts/tsan.supp \
	  ctest --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)'

fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DLIGHTBOX_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz-ci: fuzz
	@bash scripts/fuzz-ci.sh $(FUZZ_BUILD)

screenshot: build
	@bash scripts/screenshot.sh $(BUILD)

# The browser, the probe tool, the .desktop file, the icon and the AppStream metainfo under $(PREFIX)
# (sudo for a system prefix), beside the library: liblightbox.so, include/lightbox/, the CMake package,
# lightbox.pc and the Python module; DESTDIR stages them for packaging.
install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

# The library's API reference (Doxygen) in $(BUILD)/docs/html.
docs: configure
	@cmake --build $(BUILD) --target docs

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(TSAN_BUILD)
