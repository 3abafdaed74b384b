#!/usr/bin/env bash
# Builds Lumbrel in Release (installing what is missing from Debian's packages first) and starts it.
# Arguments are ignored by the application. LUMBREL_RUN_BUILD overrides the build folder.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build_dir="${LUMBREL_RUN_BUILD:-$root/build-release}"

# What is missing is installed first, so that the virtual display the message below names is there.
bash "$here/install-deps.sh"

# The window needs an X display (Wayland desktops provide one through XWayland).
if [ -z "${DISPLAY:-}" ]; then
  echo "Lumbrel needs a display: no DISPLAY is set (without a desktop, run it on a virtual one: xvfb-run -a -s '-screen 0 1920x1080x24' scripts/run.sh)." >&2
  exit 1
fi

bash "$here/configure.sh" "$build_dir" -DCMAKE_BUILD_TYPE=Release -DLUMBREL_TESTS=OFF -DLUMBREL_BENCH=OFF
cmake --build "$build_dir" --parallel "$(nproc)" --target Lumbrel
exec "$build_dir/Lumbrel"
