#!/usr/bin/env bash
# Fetches the JUCE 8.0.6 module sources that Debian ships (package juce-modules-source-data,
# suite trixie) into a cache folder outside the repository and prints that folder's modules path.
#
# The package is downloaded with apt itself (so apt checks the archive's signature) through a
# temporary sources list that names suite trixie on the mirror this machine already uses.
set -euo pipefail

version="8.0.6+ds-2"
cache_root="${LUMBREL_JUCE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/lumbrel/juce-$version}"
modules="$cache_root/usr/share/juce/modules"

if [ -f "$modules/juce_core/juce_core.h" ] && [ -f "$cache_root/.complete" ]; then
  echo "$modules"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The mirror URI of the machine's own Debian sources (deb822 or one-line format).
mirror=""
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  uri=$(awk '/^URIs:/ { print $2; exit }' "$f")
  if [ -n "$uri" ] && grep -q "^Suites:.*bookworm\b\|^Suites:.*trixie\b\|^Suites:.*bookworm-updates" "$f" \
     && ! echo "$uri" | grep -q security; then
    mirror="$uri"; break
  fi
done
if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
  mirror=$(awk '$1 == "deb" && $0 !~ /security/ { for (i = 2; i <= NF; i++) if ($i ~ /^(https?|file):/) { print $i; exit } }' /etc/apt/sources.list)
fi
if [ -z "$mirror" ]; then
  echo "fetch-juce: no Debian mirror found in the apt sources" >&2
  exit 1
fi

keyring=/usr/share/keyrings/debian-archive-keyring.gpg
cat > "$work/trixie.sources" <<SRC
Types: deb
URIs: $mirror
Suites: trixie
Components: main
Signed-By: $keyring
SRC

mkdir -p "$work/lists/partial" "$work/cache/archives/partial"
apt_opts=(
  -o Dir::Etc::SourceList="$work/trixie.sources"
  -o Dir::Etc::SourceParts=/dev/null
  -o Dir::State::Lists="$work/lists"
  -o Dir::Cache="$work/cache"
  -o APT::Sandbox::User=root
)
apt-get "${apt_opts[@]}" update -qq >&2
(cd "$work" && apt-get "${apt_opts[@]}" download "juce-modules-source-data=$version" >&2)

deb=$(ls "$work"/juce-modules-source-data_*_all.deb)
rm -rf "$cache_root"
mkdir -p "$cache_root"
dpkg -x "$deb" "$cache_root"
touch "$cache_root/.complete"
echo "$modules"
