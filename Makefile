# Two commands do all the set-up on a fresh Debian 12 machine:
#   make run    install what is missing, build, start the application
#   make test   install what is missing, build and run the whole suite: a normal build,
#               an AddressSanitizer + UndefinedBehaviorSanitizer build, and the
#               concurrency tests under ThreadSanitizer
JOBS ?= $(shell nproc)
CMAKE_COMMON = -G Ninja -DOSTRILO_WERROR=ON
CTEST = ctest --output-on-failure --no-tests=error -j $(JOBS)

.PHONY: deps build run test test-release test-asan test-tsan test-fuzz bench clean

deps:
	@bash scripts/install-deps.sh

build/release/build.ninja:
	cmake -S . -B build/release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo
build/asan/build.ninja:
	cmake -S . -B build/asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DOSTRILO_SANITIZE=address,undefined
build/tsan/build.ninja:
	cmake -S . -B build/tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DOSTRILO_SANITIZE=thread -DOSTRILO_BUILD_UI=OFF

# The application alone: the test suite is built by the test targets.
build: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target ostrilo-manager

run: build
	./scripts/run-app.sh build/release

test-release: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS)
	cd build/release && $(CTEST)

test-asan: deps build/asan/build.ninja
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 $(CTEST)

test-tsan: deps build/tsan/build.ninja
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp halt_on_error=1" setarch -R $(CTEST) -L concurrency

# The OCP.1 decoder under libFuzzer (clang) for a bounded time.
test-fuzz: deps
	bash tests/fuzz/run.sh build/fuzz 30

# ctest closes the run, so its summary is the last thing CI prints.
test: test-release test-asan test-fuzz test-tsan

# Benchmarks measure the optimisation the application runs with (make run).
bench: deps
	cmake -S . -B build/bench $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTRILO_BUILD_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	./scripts/run-bench.sh build/bench

clean:
	rm -rf build
