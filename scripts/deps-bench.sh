#!/usr/bin/env bash
# Installs the Debian packages of the benchmarks' peer tools when missing (zsync, casync: the
# delta benchmark runs them side by side with the updater). Not needed to build or test.
set -euo pipefail
here=$(dirname "$0")
exec bash "$here/install-missing.sh" zsync casync nginx-light curl time
