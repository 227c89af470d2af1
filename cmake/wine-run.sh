#!/usr/bin/env bash
# Runs a Windows program built here under wine: wine-run.sh PROGRAM.exe ARGUMENTS...
#
# The wine prefix is FERNWHEEL_WINEPREFIX, or one kept in the user's cache folder (made on first
# use, which takes some seconds). Wine's server and its helper services must never be started by
# a program whose output is a pipe that someone reads to its end (ctest, a test capturing a
# program's output): they would inherit the pipe and hold it open long after the program ended.
# So the server is started here first, detached, with no pipe, and kept running (with a limited
# stay it would stop the services after each program, and the next program would start them
# again on its own pipe); the helper services are brought up by an empty command with no pipe
# either. `WINEPREFIX=... wineserver -k` ends them all.
set -u
export WINEPREFIX=${FERNWHEEL_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/fernwheel-wine}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=" # no offers to install .NET or Gecko
mkdir -p "$(dirname "$WINEPREFIX")"
(
  flock 9
  # Status 0: a new server was started (an existing one makes it end with 2 at once).
  # The lock descriptor is closed for them: they outlive this script and would keep it locked.
  if setsid wineserver -p </dev/null >/dev/null 2>&1 9>&-; then
    wine cmd /c exit </dev/null >/dev/null 2>&1 9>&-
  fi
) 9>"$WINEPREFIX.lock"
exec wine "$@"
