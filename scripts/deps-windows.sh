#!/usr/bin/env bash
# Installs what the Windows builds need, when missing: the mingw-w64 cross compilers, zlib for
# them, GoogleTest's sources and wine (32-bit and 64-bit) to run the results.
set -euo pipefail
exec bash "$(dirname "$0")/install-missing.sh" g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix \
  libz-mingw-w64-dev googletest wine wine64 wine32:i386
