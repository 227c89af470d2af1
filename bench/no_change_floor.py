#!/usr/bin/env python3
"""Times the updater program's run that finds nothing to fetch against the tools that merely read
what such a run must read, and prints the two ratios measured in this run:

  1. warm page cache: the updater against `zcat` of the same list (aim: at most 2.0x);
  2. after dropping the page cache before each command: the updater against
     `find . -printf '%s\\n'` over the installation (aim: at most 1.3x).

The installation is a tree of small files in nested folders, as a game's data is laid out; it is
published with fernwheel-publish, and its manifest is written as a complete install would leave
it. nginx serves the list from disk on 127.0.0.1:80 inside a private network namespace. The
updater is the program built in --build-dir (its deployment block names 127.0.0.1, the root path
and the list name of that build), run in the installation folder with its plain output; its
closing wait for the return key is answered on its input.

    sudo python3 bench/no_change_floor.py [--build-dir build] [--files 100000] [--folders 1000]
"""

import argparse
import os
import shlex
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402

sys.path.insert(0, HERE)
from e2e_download_vs_curl import timed  # noqa: E402

RUN_LIMIT = 600
NOTHING_TO_FETCH = "Everything appears to be up to date already."


def drop_page_cache():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as control:
        control.write("3\n")


def file_name(index, files, folders):
    """Names like a game's data: ten areas of folders, each folder holding files/folders files."""
    per_folder = max(1, files // folders)
    folder = index // per_folder
    return "data/area%02d/pack%04d/asset_%06d.dat" % (folder % 10, folder, index)


def make_tree(install, files, folders):
    for index in range(files):
        # Small files of differing sizes, as a game's many little assets are.
        harness.write_bytes(os.path.join(install, file_name(index, files, folders)),
                            harness.sample_bytes(1 + index % 200, index))


def write_installed_manifest(install, list_path):
    """The manifest a run that put every listed file in place leaves behind."""
    listed = subprocess.run(["zcat", list_path], capture_output=True, check=True).stdout
    harness.write_bytes(os.path.join(install, "update_manifest.lst"),
                        harness.MANIFEST_HEADER.encode() + listed)


def check_up_to_date(updater, install):
    result = harness.run([updater, "-v"], cwd=install, timeout=RUN_LIMIT)
    output = result.stdout.decode(errors="replace")
    if result.returncode != 0 or NOTHING_TO_FETCH not in output:
        raise SystemExit("the installation is not up to date:\n" + output[-3000:])


def timed_cold(argv, cwd=None, shell=False, input=b""):
    """The time of one run after the page cache was dropped."""
    drop_page_cache()
    return timed(argv, cwd=cwd, shell=shell, input=input)


def best_of(repeat, reference, updater):
    """The shortest of repeat runs of each, alternating: the machine may be shared, and the
    best run is the one least disturbed."""
    references, updaters = [], []
    for _ in range(repeat):
        references.append(reference())
        updaters.append(updater())
    return min(references), min(updaters)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--files", type=int, default=100000)
    parser.add_argument("--folders", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=3, help="runs of each; the best counts")
    parser.add_argument("--work-base", default="/var/tmp", help="where the temporary folder goes")
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)
    os.environ["FERNWHEEL_BINARY_DIR"] = build
    harness.BINARY_DIR = build
    updater = os.path.join(build, "app", "fernwheel-updater")
    publisher = os.path.join(build, "tools", "fernwheel-publish")
    for program in (updater, publisher):
        if not os.access(program, os.X_OK):
            raise SystemExit("build it first: " + program)
    for tool in ("zcat", "find", harness.nginx.NGINX):
        harness.require_tool(tool)
    host, root, list_name = harness.deployment_settings()
    if host != "127.0.0.1":
        raise SystemExit("the updater in %s is built for %s, not 127.0.0.1" % (build, host))
    harness.enter_private_network()

    os.makedirs(args.work_base, exist_ok=True)
    with harness.work_folder(args.work_base) as work:
        site = os.path.join(work, "site")
        release = os.path.join(site, root.strip("/"))
        list_path = os.path.join(release, list_name)
        install = os.path.join(work, "install")
        make_tree(install, args.files, args.folders)
        os.makedirs(release, exist_ok=True)
        subprocess.run([publisher, install, list_path], check=True, capture_output=True,
                       timeout=RUN_LIMIT)
        write_installed_manifest(install, list_path)
        with harness.Nginx(site, os.path.join(work, "nginx")):
            check_up_to_date(updater, install)
            zcat, warm = best_of(
                args.repeat,
                lambda: timed("zcat %s >/dev/null" % shlex.quote(list_path), shell=True),
                lambda: timed([updater], cwd=install, input=b"\n"))
            find, cold = best_of(
                args.repeat,
                lambda: timed_cold("find . -printf '%s\\n' >/dev/null", cwd=install, shell=True),
                lambda: timed_cold([updater], cwd=install, input=b"\n"))
            # Nothing was fetched in between: the runs timed did what was meant.
            check_up_to_date(updater, install)

    print("no-change run over %d files in %d folders" % (args.files, args.folders))
    print("%-34s %10s %12s %8s %6s" % ("case", "ref (s)", "updater (s)", "ratio", "aim"))
    print("%-34s %10.3f %12.3f %8.2f %6s" % ("warm cache, against zcat", zcat, warm, warm / zcat,
                                              "2.0x"))
    print("%-34s %10.3f %12.3f %8.2f %6s" % ("dropped cache, against find", find, cold,
                                              cold / find, "1.3x"))


if __name__ == "__main__":
    main()
