#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing (as root or through sudo).
set -euo pipefail
PACKAGES=(build-essential cmake ninja-build pkg-config git tzdata
          libgtest-dev libgmock-dev libbenchmark-dev libexpat1-dev libssl-dev libtinyxml-dev
          clang-14 libclang-rt-14-dev ccache systemd)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
