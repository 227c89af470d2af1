#!/usr/bin/env bash
# Builds the updater and the publishing tool, then shows a real update and an incremental one
# against nginx in a private network namespace (needs root for the namespace).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target fernwheel-updater fernwheel-publish >/dev/null
exec python3 scripts/demo.py
