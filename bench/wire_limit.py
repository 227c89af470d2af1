#!/usr/bin/env python3
"""Runs the speed benchmarks of reused connections, hashing beside the receiving and the
no-change run one after the other, on one build, and prints every ratio measured in this run
together at the end:

  1. bench/transfers_vs_curl.py --keep-alive: 2,000 files of 4 KiB through the latency proxy
     (50 ms round trip), the engine with reused connections and N = 1, 8 and 16 downloads at
     once against one `curl` fetching the URLs in order and `curl -Z --parallel-max 8`;
  2. bench/e2e_signed_vs_unsigned.py --cases large: a 1 GiB download over loopback by the
     updater with release keys against the same updater without;
  3. bench/no_change_floor.py: a run over 100,000 entries that finds nothing to fetch against
     `zcat` of the list, and with the page cache dropped against `find -printf '%s\\n'`;
  4. with --default-build, the default build's figures that must not get worse: the engine
     against curl without reused connections (bench/transfers_vs_curl.py) and a 1 GiB
     download over loopback against curl (bench/e2e_download_vs_curl.py).

Each part runs as root inside a private network namespace of its own. Build first:

    cmake --build build --target engine_driver fernwheel-updater fernwheel-updater-signed
    sudo python3 bench/wire_limit.py --build-dir build [--default-build]
"""

import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def parts(args):
    build = os.path.abspath(args.build_dir)
    common = ["--work-base", args.work_base]
    yield ("reused connections",
           ["transfers_vs_curl.py", "--keep-alive", "--build-dir", build] + common)
    yield ("hashing beside the receiving",
           ["e2e_signed_vs_unsigned.py", "--cases", "large",
            "--unsigned", os.path.join(build, "app", "fernwheel-updater"),
            "--signed", os.path.join(build, "tests", "e2e", "fernwheel-updater-signed"),
            "--root-path", "/vantro"] + common)
    yield ("the no-change floor", ["no_change_floor.py", "--build-dir", build] + common)
    if args.default_build:
        yield ("default build: transfers against curl",
               ["transfers_vs_curl.py", "--build-dir", build] + common)
        yield ("default build: one large download against curl",
               ["e2e_download_vs_curl.py", "--updater", os.path.join(build, "app", "fernwheel-updater"),
                "--root-path", "/vantro"] + common)


def run_part(title, command):
    """Runs one benchmark, echoing its output; returns its output, or raises on failure."""
    print("== " + title, flush=True)
    done = subprocess.run([sys.executable, os.path.join(HERE, command[0])] + command[1:],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    print(done.stdout, end="", flush=True)
    if done.returncode != 0:
        raise SystemExit("%s failed with status %d" % (command[0], done.returncode))
    return done.stdout


def result_table(output):
    """The table a benchmark ends with: its lines from the heading that names a ratio on."""
    lines = output.rstrip("\n").split("\n")
    for index, line in enumerate(lines):
        if "ratio" in line.split():
            return lines[index - 1 if index and not lines[index - 1].startswith(" ") else index:]
    return lines[-3:]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--work-base", default="/var/tmp", help="where the temporary folders go")
    parser.add_argument("--default-build", action="store_true",
                        help="also the default build's figures against curl")
    args = parser.parse_args()
    summaries = [(title, result_table(run_part(title, command))) for title, command in parts(args)]
    print("== every ratio of this run")
    for title, table in summaries:
        print(title + ":")
        for line in table:
            print("  " + line)


if __name__ == "__main__":
    main()
