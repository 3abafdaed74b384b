#!/usr/bin/env bash
# Configures a build tree: scripts/configure.sh BUILD_DIR [extra cmake arguments...]
# Installs missing dependencies and fetches JUCE first.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build_dir=${1:?build folder}
shift

bash "$here/install-deps.sh"
juce_modules=$(bash "$here/fetch-juce.sh")

generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build_dir" "${generator[@]}" -DJUCE_MODULES_DIR="$juce_modules" "$@"
else
  cmake -S "$root" -B "$build_dir" -DJUCE_MODULES_DIR="$juce_modules" "$@" >/dev/null
fi
