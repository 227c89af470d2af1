#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and the demo need, when missing, and
# then those of the Windows builds (scripts/deps-windows.sh).
set -euo pipefail
packages=(cmake g++ make clang libclang-rt-14-dev zlib1g-dev libssl-dev openssl libgtest-dev
          libbenchmark-dev python3 nginx-light curl iproute2 util-linux)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]}; run as root (or install them) first" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
exec bash "$(dirname "$0")/deps-windows.sh"
