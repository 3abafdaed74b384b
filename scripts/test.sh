#!/usr/bin/env bash
# Runs every test (CI runs this). Installs what is missing first, so it works on a fresh Debian
# machine.
#  1. The engine, its tests and benchmarks built with AddressSanitizer and
#     UndefinedBehaviorSanitizer; every test through ctest, the end-to-end tests on a JACK server
#     included (they start and stop their own private jackd). Whatever display DISPLAY names is
#     left alone: each interface test process starts and stops an Xvfb of its own, and the
#     application's tests start theirs.
#  2. The concurrency tests built with ThreadSanitizer in a folder of their own; only their binary
#     is built there.
# Any sanitizer report fails the run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build_dir="${LUMBREL_TEST_BUILD:-$root/build-test}"
tsan_dir="${LUMBREL_TSAN_BUILD:-$root/build-tsan}"
jobs=$(nproc)

bash "$here/configure.sh" "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMBREL_SANITIZE=ON
cmake --build "$build_dir" --parallel "$jobs"

export ASAN_OPTIONS="abort_on_error=1:halt_on_error=1:detect_leaks=1:detect_container_overflow=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
(cd "$build_dir" && ctest --output-on-failure --parallel "$jobs" --timeout 600 --no-tests=error)

bash "$here/configure.sh" "$tsan_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMBREL_TSAN=ON -DLUMBREL_BENCH=OFF
cmake --build "$tsan_dir" --parallel "$jobs" --target lumbrel_concurrency_tests

export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1"
(cd "$tsan_dir" && ctest --output-on-failure --parallel "$jobs" --timeout 600 --no-tests=error -R '^Concurrency')
