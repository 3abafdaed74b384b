#!/usr/bin/env bash
# Builds the engine and its tests with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# every test through ctest. Installs what is missing first, so it works on a fresh Debian machine.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build_dir="${LUMBREL_TEST_BUILD:-$root/build-test}"
jobs=$(nproc)

bash "$here/configure.sh" "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMBREL_SANITIZE=ON
cmake --build "$build_dir" --parallel "$jobs"

# Any sanitizer report fails the run.
export ASAN_OPTIONS="abort_on_error=1:halt_on_error=1:detect_leaks=1:detect_container_overflow=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
cd "$build_dir"
ctest --output-on-failure --parallel "$jobs" --timeout 600
