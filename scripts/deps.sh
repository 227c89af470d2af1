#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and the demo need, when missing, and
# then those of the Windows builds (scripts/deps-windows.sh).
set -euo pipefail
here=$(dirname "$0")
bash "$here/install-missing.sh" cmake g++ make clang libclang-rt-14-dev zlib1g-dev libssl-dev openssl \
  libgtest-dev libbenchmark-dev python3 nginx-light varnish curl iproute2 util-linux strace
exec bash "$here/deps-windows.sh"
