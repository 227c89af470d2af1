#!/usr/bin/env bash
# Builds the updater and the publishing tool, then shows a real update and an incremental one
# against nginx in a private network namespace (needs root for the namespace). Then a second
# build of the updater that carries a release key made here shows a signed release verified and
# a tampered file refused.
#
# With --windows the updaters shown are the 32-bit Windows programs (build-win-i686/ and
# build-win-i686-signed/), run under wine; the publishing tool stays the Linux one.
set -euo pipefail
cd "$(dirname "$0")/.."
windows=
if [ "${1:-}" = --windows ]; then
  windows=1
elif [ $# -gt 0 ]; then
  echo "usage: $0 [--windows]" >&2
  exit 2
fi
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The updater shown checks every file against the list (FERNWHEEL_VERIFY_FILES=ON), as a game served
# through a cache should; the build's test tree defines it beside the default program.
# The last part shows delta updates with the test tree's program built with them (FERNWHEEL_DELTA).
cmake --build build -j "$(nproc)" --target fernwheel-updater-verify fernwheel-updater-delta fernwheel-publish \
  >/dev/null
if [ -n "$windows" ]; then
  cmake --no-warn-unused-cli -S . -B build-win-i686 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build-win-i686 -j "$(nproc)" --target fernwheel-updater-verify fernwheel-updater-delta \
    >/dev/null 2>build-win-i686.log \
    || { cat build-win-i686.log >&2; exit 1; }
fi

key_dir=$(mktemp -d)
trap 'rm -rf "$key_dir"' EXIT
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$key_dir/release_key.pem" 2>/dev/null
openssl pkey -in "$key_dir/release_key.pem" -pubout -out "$key_dir/release_key_public.pem"
cmake -S . -B build-signed -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERNWHEEL_TESTS=OFF -DFERNWHEEL_BENCH=OFF \
      -DFERNWHEEL_RELEASE_KEYS="$key_dir/release_key_public.pem" >/dev/null
cmake --build build-signed -j "$(nproc)" --target fernwheel-updater >/dev/null
if [ -n "$windows" ]; then
  cmake --no-warn-unused-cli -S . -B build-win-i686-signed -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERNWHEEL_TESTS=OFF \
        -DFERNWHEEL_RELEASE_KEYS="$key_dir/release_key_public.pem" >/dev/null
  cmake --build build-win-i686-signed -j "$(nproc)" --target fernwheel-updater >/dev/null \
    2>build-win-i686-signed.log || { cat build-win-i686-signed.log >&2; exit 1; }
fi
FERNWHEEL_DEMO_KEY_DIR="$key_dir" FERNWHEEL_DEMO_WINDOWS="$windows" python3 scripts/demo.py
