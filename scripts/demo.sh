#!/usr/bin/env bash
# Builds the updater and the publishing tool, then shows a real update and an incremental one
# against nginx in a private network namespace (needs root for the namespace). Then a second
# build of the updater that carries a release key made here shows a signed release verified and
# a tampered file refused.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target fernwheel-updater fernwheel-publish >/dev/null

key_dir=$(mktemp -d)
trap 'rm -rf "$key_dir"' EXIT
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$key_dir/release_key.pem" 2>/dev/null
openssl pkey -in "$key_dir/release_key.pem" -pubout -out "$key_dir/release_key_public.pem"
cmake -S . -B build-signed -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERNWHEEL_TESTS=OFF -DFERNWHEEL_BENCH=OFF \
      -DFERNWHEEL_RELEASE_KEYS="$key_dir/release_key_public.pem" >/dev/null
cmake --build build-signed -j "$(nproc)" --target fernwheel-updater >/dev/null
FERNWHEEL_DEMO_KEY_DIR="$key_dir" python3 scripts/demo.py
