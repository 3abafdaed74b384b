#!/usr/bin/env bash
# Builds optimised, without sanitizers, and runs the benchmarks.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build_dir="${LUMBREL_BENCH_BUILD:-$root/build-release}"
bash "$here/configure.sh" "$build_dir" -DCMAKE_BUILD_TYPE=Release -DLUMBREL_TESTS=OFF
cmake --build "$build_dir" --parallel "$(nproc)" --target lumbrel_bench
"$build_dir/bench/lumbrel_bench" "$@"
