#!/usr/bin/env bash
# Times the project's 8-track mix render against a comparable sox chain on the same eight
# 60-second mono takes (48 kHz, 24 bit), both pinned to one core, and prints both times and
# their ratio. Builds the render program optimised first (same folder as scripts/bench.sh).
#
#   scripts/bench-vs-sox.sh [RUNS]      RUNS per side, default 3; the best run of each counts
#
# LUMBREL_BENCH_BUILD: build folder (default build-release); LUMBREL_BENCH_CORE: the core to pin
# to (default 2).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build_dir="${LUMBREL_BENCH_BUILD:-$root/build-release}"
core="${LUMBREL_BENCH_CORE:-2}"
runs="${1:-3}"

bash "$here/configure.sh" "$build_dir" -DCMAKE_BUILD_TYPE=Release -DLUMBREL_TESTS=OFF
cmake --build "$build_dir" --parallel "$(nproc)" --target lumbrel_render_files
render="$build_dir/bench/lumbrel_render_files"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Eight different takes: a tone with a few partials and some pink noise at a slowly changing level.
takes=()
for i in 0 1 2 3 4 5 6 7; do
  f=$((110 * (i + 1)))
  sox -q -n -r 48000 -b 24 -c 1 "$work/take$i.wav" \
      synth 60 sine "$f" sine "$((f * 2 + 3))" pinknoise \
      remix 1v0.3,2v0.1,3v0.08 tremolo 0.$((i + 2)) 40
  takes+=("$work/take$i.wav")
done

# Per take: high-pass, low shelf, mid peak, high shelf, compressor, overdrive and a balance pan
# into stereo; then the mix, a bus compressor, a bass shelf and a normalise.
sox_inputs=()
for i in 0 1 2 3 4 5 6 7; do
  left=$(awk -v i="$i" 'BEGIN { p = -0.7 + 0.2 * i; printf "%.3f", (p <= 0 ? 1 : 1 - p) * 0.6 }')
  right=$(awk -v i="$i" 'BEGIN { p = -0.7 + 0.2 * i; printf "%.3f", (p >= 0 ? 1 : 1 + p) * 0.6 }')
  sox_inputs+=("|sox -q ${takes[$i]} -p highpass 60 bass 2 120 equalizer 2500 1q -2.5 treble 1.5 8000 \
compand 0.002,0.05 -40,-40,-20,-24,0,-16 overdrive 4 remix 1v$left 1v$right")
done

run_sox() {
  taskset -c "$core" sox -q -m "${sox_inputs[@]}" -b 24 "$work/sox-mix.wav" \
      compand 0.01,0.2 6:-70,-60,-20 -5 bass 2 65 gain -n -0.3
}

# The render program times the render itself (from the start of the job to its completion), after
# the takes' waveform overviews, which the program builds in the background, are done.
run_render() {
  # The framework's device probing complains about the missing sound card on stderr: keep
  # that out of the way unless the render fails.
  taskset -c "$core" "$render" "$work/render-mix.wav" "${takes[@]}" 2>"$work/render.err" \
      | awk '/^render / { print $2 }' || { cat "$work/render.err" >&2; return 1; }
}

seconds_of() {
  local start end
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}

best_sox=""
best_render=""
for ((r = 1; r <= runs; r++)); do
  s=$(seconds_of run_sox)
  p=$(run_render)
  echo "run $r: sox ${s} s, render ${p} s"
  best_sox=$(awk -v a="$best_sox" -v b="$s" 'BEGIN { print (a == "" || b < a) ? b : a }')
  best_render=$(awk -v a="$best_render" -v b="$p" 'BEGIN { print (a == "" || b < a) ? b : a }')
done

awk -v s="$best_sox" -v p="$best_render" -v core="$core" 'BEGIN {
  printf "core %s, best of the runs:\n", core
  printf "  sox chain : %.3f s  (%.1fx real time, whole command)\n", s, 60 / s
  printf "  render    : %.3f s  (%.1fx real time)\n", p, 60 / p
  printf "  render is %.2fx the speed of sox\n", s / p
}'
