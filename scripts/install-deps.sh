#!/usr/bin/env bash
# Installs, from Debian's packages, every tool and library that building and testing needs.
# Only what is missing is installed, so a prepared machine is left alone.
#   scripts/install-deps.sh        what the build and the tests need
#   scripts/install-deps.sh fuzz   that, and clang with libFuzzer for scripts/fuzz.sh
set -euo pipefail

# sox is the reference chain that scripts/bench-vs-sox.sh times the mix render against, and the
# reference resampler that bench/SampleRateConverterBench.cpp times the import conversion against.
# libsoxr-dev is the resampling library that the import conversion runs on.
#
# libjack-jackd2-0 is the JACK client library that JUCE loads at run time (dlopen of
# libjack.so.0); jackd2 is the server that the end-to-end tests start. The application's
# end-to-end test drives the window on Xvfb with xdotool, checks the recorded files with sox's
# soxi and takes its screenshot with imagemagick's import. Every end-to-end test that opens a
# dialog runs twice, on the bare X server and under openbox, a window manager as on a desktop.
packages=(
  build-essential cmake ninja-build pkg-config ccache
  libasound2-dev libjack-jackd2-dev
  libx11-dev libxext-dev libxrandr-dev libxinerama-dev libxcursor-dev
  libfreetype-dev libfontconfig-dev
  libflac-dev libvorbis-dev libogg-dev libpng-dev libjpeg-dev zlib1g-dev
  libsoxr-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  jackd2 libjack-jackd2-0 xvfb xauth xdotool sox imagemagick openbox
  fonts-dejavu-core
)
if [ "${1:-}" = "fuzz" ]; then
  packages+=(clang libclang-rt-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" != "0" ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
# jackd2 asks whether to enable real-time scheduling; answer no without a prompt.
echo "jackd2 jackd/tweak_rt_limits boolean false" | "${sudo_cmd[@]}" debconf-set-selections
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
