#!/usr/bin/env bash
# Installs the Debian packages the program needs to build and run
# ("run"), and also those its tests need ("test"). Only missing packages
# are installed, so a machine that has them all is left alone.
set -euo pipefail

purpose="${1:-run}"

build_pkgs=(
  build-essential cmake pkg-config
  nlohmann-json3-dev
)
test_pkgs=(
  libgtest-dev libgmock-dev libbenchmark-dev
)

want=("${build_pkgs[@]}")
if [[ "$purpose" == "test" ]]; then
  want+=("${test_pkgs[@]}")
fi

missing=()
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
