#!/usr/bin/env bash
# Installs, from Debian 12's packages, everything Pellago Zip builds with, runs on,
# and tests against. Safe to run again: apt skips what is already there.
set -euo pipefail

say() { printf '[install-deps] %s\n' "$*"; }

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then exec sudo -E bash "$0" "$@"; fi
  say "run this as root (it calls apt-get)"; exit 1
fi

export DEBIAN_FRONTEND=noninteractive

# libunrar and rar live in Debian's non-free component. Add it in a sources
# entry of its own, only when no configured bookworm source already has it.
nonfree_list=/etc/apt/sources.list.d/pellago-nonfree.sources
has_nonfree() {
  grep -qrhsE '^[^#]*(Components:.*\bnon-free\b|deb .*bookworm.* non-free( |$))' \
    /etc/apt/sources.list /etc/apt/sources.list.d/ >/dev/null 2>&1
}
if ! has_nonfree; then
  say "adding Debian's non-free component for bookworm ($nonfree_list)"
  cat > "$nonfree_list" <<SRC
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: non-free
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
else
  say "non-free component already configured"
fi

packages=(
  # build tools
  build-essential g++ cmake ninja-build pkg-config git ccache
  # the fuzz targets: clang with libFuzzer and the sanitizer runtimes
  clang-16 libclang-rt-16-dev
  # engine libraries
  zlib1g-dev libbz2-dev liblzma-dev libzstd-dev libssl-dev libunrar-dev
  libdeflate-dev libicu-dev libbrotli-dev nlohmann-json3-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # window; the web view's media stack for previews of audio and video
  libgtk-3-dev libwebkit2gtk-4.1-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav gstreamer1.0-gl
  # desktop install: icons rendered from the SVG logo, cache refresh, checks
  libgdk-pixbuf-2.0-dev librsvg2-common gtk-update-icon-cache desktop-file-utils libglib2.0-bin
  # headless window tests
  xvfb xauth dbus-daemon dbus-x11 webkit2gtk-driver python3-selenium xdotool x11-utils
  imagemagick nodejs
  # peer tools that make and check test archives, and the benchmarks' peers
  7zip p7zip-full rar unrar zip unzip libarchive-tools xz-utils zstd bzip2 gzip pigz tar
  python3 python3-py7zr python3-zstandard
)

# Only a machine that lacks something refreshes the package lists.
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  say "every package is installed"
  exit 0
fi
say "updating package lists"
apt-get update -qq
say "installing: ${missing[*]}"
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
say "done"
