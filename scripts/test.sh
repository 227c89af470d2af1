#!/usr/bin/env bash
# Builds everything and runs the whole suite: unit tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, the fuzz targets for a bounded time, every test (unit and end to
# end) in the normal build, then the 32-bit and 64-bit Windows builds' tests under wine. Ends
# with ctest's summary of the last Windows build.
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

summarise_ctest() { # dir, ctest args...: runs ctest quietly, prints its summary, and all on failure
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure "$@" >ctest.log 2>&1)
  local rc=$?
  if [ $rc -ne 0 ]; then tail -n 300 "$dir/ctest.log"; else sed -n '/tests passed/,$p' "$dir/ctest.log"; fi
  return $rc
}

echo "== sanitizer build: unit tests"
if configure_and_build build-asan -DFERNWHEEL_SANITIZE=ON -DFERNWHEEL_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug; then
  summarise_ctest build-asan -j "$jobs" -LE 'e2e|fuzz' || status=1
else
  status=1
fi

echo "== fuzz build: bounded fuzz runs"
if configure_and_build build-fuzz -DFERNWHEEL_FUZZ=ON -DFERNWHEEL_TESTS=OFF -DFERNWHEEL_BENCH=OFF \
     -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo; then
  summarise_ctest build-fuzz -L fuzz -j "$jobs" || status=1
else
  status=1
fi

echo "== normal build: all tests"
if configure_and_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo; then
  (cd build && ctest --output-on-failure -j "$jobs") || status=1
else
  status=1
fi

# The Windows programs run under wine: the build's programs and the unit tests in a prefix of
# their own, whose server cmake/wine-run.sh starts detached and keeps running, the end-to-end
# tests in a prefix in each build folder, with a server in each test's namespace. However this
# script ends, the servers of these prefixes end with it, wine's helper services with them.
# The Windows summaries come last, after the time the Windows stage took.
export FERNWHEEL_WINEPREFIX=$PWD/build-wine-prefix
wine_prefixes=("$FERNWHEEL_WINEPREFIX" "$PWD/build-win-i686/e2e-wine-prefix" "$PWD/build-win-x86_64/e2e-wine-prefix")
stop_wine() { # ends each prefix's server and the programs attached to it, and waits for them
  local prefix
  for prefix in "${wine_prefixes[@]}"; do
    [ -d "$prefix" ] || continue
    WINEPREFIX=$prefix wineserver -k 2>/dev/null
    WINEPREFIX=$prefix wineserver -w 2>/dev/null
  done
}
trap stop_wine EXIT
trap 'exit 130' INT TERM
windows_start=$(date +%s)
windows_summaries=()
for target in i686 x86_64; do
  echo "== Windows build ($target, under wine): unit tests"
  if configure_and_build "build-win-$target" --no-warn-unused-cli \
       -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-$target.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo; then
    if ! (cd "build-win-$target" && ctest --output-on-failure -j "$jobs" >ctest.log 2>&1); then
      status=1
      tail -n 300 "build-win-$target/ctest.log"
    fi
    windows_summaries+=("build-win-$target")
  else
    status=1
  fi
done
stop_wine
echo "== Windows builds and their tests took $(($(date +%s) - windows_start)) s"
for dir in "${windows_summaries[@]}"; do
  echo "== $dir:"
  sed -n '/tests passed/,$p' "$dir/ctest.log"
done
exit $status
