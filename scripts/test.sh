#!/usr/bin/env bash
# Builds everything and runs the whole suite: unit tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, the fuzz targets for a bounded time, then every test (unit and end
# to end) in the normal build. Ends with ctest's summary of the normal build.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh || exit 1
jobs=$(nproc)
status=0

configure_and_build() { # dir, cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" "$@" >/dev/null && cmake --build "$dir" -j "$jobs" >/dev/null 2>"$dir.log" \
    || { cat "$dir.log" >&2; return 1; }
}

echo "== sanitizer build: unit tests"
if configure_and_build build-asan -DFERNWHEEL_SANITIZE=ON -DFERNWHEEL_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug; then
  (cd build-asan && ctest --output-on-failure -j "$jobs" -LE 'e2e|fuzz' | tail -n 5) || status=1
else
  status=1
fi

echo "== fuzz build: bounded fuzz runs"
if configure_and_build build-fuzz -DFERNWHEEL_FUZZ=ON -DFERNWHEEL_TESTS=OFF -DFERNWHEEL_BENCH=OFF \
     -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo; then
  (cd build-fuzz && ctest --output-on-failure -L fuzz | tail -n 5) || status=1
else
  status=1
fi

echo "== normal build: all tests"
if configure_and_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo; then
  (cd build && ctest --output-on-failure -j "$jobs") || status=1
else
  status=1
fi
exit $status
