# Entry points: `make run [FILE=...]` builds and runs a Kestro program,
# `make test` installs what the tests need and runs every test in the three
# configurations (release, ASan+UBSan, aarch64 under qemu) and the worker
# pool's tests under ThreadSanitizer, `make bench` times the benchmark
# programs on a release build.

FILE ?= examples/hello.ks
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: run build test test-release test-asan test-aarch64 test-tsan deps bench clean

build:
	@KESTRO_NO_CROSS=1 bash scripts/install-deps.sh
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKESTRO_TESTS=OFF >/dev/null
	cmake --build build/release -j $(JOBS) --target kestro_host

run: build
	./build/release/kestro $(FILE)

deps:
	bash scripts/install-deps.sh

test: deps test-release test-asan test-aarch64 test-tsan

test-release:
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKESTRO_TESTS=ON >/dev/null
	cmake --build build/release -j $(JOBS)
	cd build/release && ctest --output-on-failure -j $(JOBS)

test-asan:
	cmake -S . -B build/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRO_SANITIZE=ON >/dev/null
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

test-aarch64:
	cmake -S . -B build/aarch64 $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake >/dev/null
	cmake --build build/aarch64 -j $(JOBS)
	cd build/aarch64 && ctest --output-on-failure -j $(JOBS)

# The worker pool's tests under ThreadSanitizer (native build only).
test-tsan:
	cmake -S . -B build/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRO_TSAN=ON -DKESTRO_TESTS=ON >/dev/null
	cmake --build build/tsan -j $(JOBS) --target unit_vm unit_lib
	TSAN_OPTIONS=halt_on_error=1 ./build/tsan/unit_vm --gtest_filter='IoPoolTest.*:KernelTest.*'
	TSAN_OPTIONS=halt_on_error=1 ./build/tsan/unit_lib --gtest_filter='ArrayKernelTest.*'

# The pairs in bench/pairs need hyperfine and lua5.4 (installed when missing).
bench: build
	@KESTRO_NO_CROSS=1 KESTRO_BENCH=1 bash scripts/install-deps.sh
	cmake --build build/release --target map_bench
	./build/release/map_bench
	python3 bench/run.py ./build/release/kestro bench
	python3 bench/json/compare.py ./build/release/kestro
	bash bench/pairs/compare.sh $(CURDIR)/build/release/kestro
	cmake --build build/release --target http_get_bench
	python3 bench/http/compare.py ./build/release/http_get_bench

clean:
	rm -rf build
