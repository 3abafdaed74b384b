#!/usr/bin/env bash
# Builds the project's own fuzz targets with clang's libFuzzer and runs one of them. Not part of
# scripts/test.sh (tests/HostileFileTest.cpp keeps what fuzzing found as regression inputs).
#   scripts/fuzz.sh [take|project] [seconds] [more libFuzzer arguments...]
# "take" fuzzes the take check and the readers behind it, "project" the "project.json" loader.
# The corpus grows in build-fuzz/corpus-<target>, seeded from tests/data; inputs that crash are
# written to build-fuzz/ as crash-*, leak-*, timeout-* or oom-* files.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build_dir="${LUMBREL_FUZZ_BUILD:-$root/build-fuzz}"
which=${1:-take}
seconds=${2:-60}
shift $(( $# > 2 ? 2 : $# ))

case "$which" in
  take) target=lumbrel_fuzz_take_file_check; seeds=("$root/tests/data/hostile") ;;
  project) target=lumbrel_fuzz_project_load; seeds=("$root/tests/data/hostile") ;;
  *) echo "usage: scripts/fuzz.sh [take|project] [seconds] [libFuzzer arguments...]" >&2; exit 2 ;;
esac

bash "$here/install-deps.sh" fuzz
export CC=clang CXX=clang++
bash "$here/configure.sh" "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMBREL_FUZZ=ON \
  -DLUMBREL_TESTS=OFF -DLUMBREL_BENCH=OFF
cmake --build "$build_dir" --parallel "$(nproc)" --target "$target"

corpus="$build_dir/corpus-$which"
mkdir -p "$corpus"
cd "$build_dir"
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:detect_container_overflow=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
"$build_dir/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 "$@" "$corpus" "${seeds[@]}"
