#!/usr/bin/env bash
# Installs the Debian packages the program needs to build and run
# ("run": the studio window is Chromium's, the page's symbols need the
# colour emoji font, and its "＋" and "ⓘ" a font that holds them), and also
# those its tests need ("test"; clang and its sanitizer and libFuzzer
# runtimes make the sanitizer build, lld links the test builds fast;
# dpkg-dev and file let cpack work out the package's dependencies). Only
# missing packages are installed, so a machine that has them all is left
# alone.
set -euo pipefail

purpose="${1:-run}"

build_pkgs=(
  build-essential cmake pkg-config dpkg-dev file
  libcpp-httplib-dev libbrotli-dev libssl-dev
  libglib2.0-dev libgtk-3-dev
  libavformat-dev libavcodec-dev libavutil-dev libpulse-dev libmp3lame-dev
  libcurl4-openssl-dev libicu-dev libtag1-dev
  chromium fonts-noto-color-emoji fonts-wqy-microhei
)
test_pkgs=(
  libgtest-dev
  xvfb libx11-dev libxtst-dev libcairo2-dev
  ffmpeg pulseaudio pulseaudio-utils
  icecast2
  nginx libnginx-mod-rtmp libnginx-mod-stream wrk mediainfo
  clang libclang-rt-14-dev lld
  openssl
  tzdata
)

want=("${build_pkgs[@]}")
if [[ "$purpose" == "test" ]]; then
  want+=("${test_pkgs[@]}")
fi

missing=()
# npm installs the page libraries; Node.js may come from another source
# that already bundles it.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

as_root=()
if [[ "$(id -u)" != 0 ]]; then
  as_root=(sudo)
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
