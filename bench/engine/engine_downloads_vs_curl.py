#!/usr/bin/env python3
"""Times the update engine against curl (and zcat) on the same work, served by nginx from disk
inside a private network namespace, and prints the ratios measured in this run:

  1. one 1 GiB file: the engine's fresh run against `curl -o`;
  2. 2,000 files of 4 KiB: the engine's fresh run against one curl process fetching them all,
     a new connection each;
  3. a no-change run over a 100,000-entry remote list (every file present and recorded in the
     local manifest) against `zcat` of the same list.

The engine runs as tests/e2e/engine_driver (build it first) in a fresh installation folder.
The peak memory (resident set) of each engine run, as the driver reports it, is printed too: it
must not grow with the size of the file.

    sudo python3 bench/engine/engine_downloads_vs_curl.py [--build-dir build]
"""

import argparse
import os
import shlex
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import harness  # noqa: E402

sys.path.insert(0, os.path.join(HERE, ".."))
import e2e_download_vs_curl  # noqa: E402

URL = "http://127.0.0.1"
ROOT = "/files"
LIST = "update_list.gz"
RUN_LIMIT = 1800


def timed(argv, cwd=None, shell=False):
    """(seconds, output) of one run, which must succeed."""
    os.sync()  # so that writing back earlier files does not slow this run down
    start = time.perf_counter()
    result = subprocess.run(argv, cwd=cwd, shell=shell, stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=RUN_LIMIT)
    seconds = time.perf_counter() - start
    if result.returncode != 0:
        raise SystemExit("%s failed (%d):\n%s%s" % (argv, result.returncode,
                                                     result.stdout.decode(errors="replace")[-3000:],
                                                     result.stderr.decode(errors="replace")[-3000:]))
    return seconds, result.stdout.decode(errors="replace")


def run_engine(args, install, local_entries=()):
    os.makedirs(install, exist_ok=True)
    harness.write_bytes(os.path.join(install, "update_manifest.lst"),
                        harness.manifest_text(local_entries).encode())
    seconds, output = timed([args.driver, "127.0.0.1", ROOT, LIST], cwd=install)
    if "result 0" not in output or "failed_download_file_count 0" not in output:
        raise SystemExit("engine run went wrong:\n" + output[-3000:])
    return (seconds, int(output.split("peak_resident_kib ")[1].split()[0]),
            int(output.split("update_ms ")[1].split()[0]) / 1000.0)


def publish(release, entries):
    harness.write_bytes(os.path.join(release, LIST),
                        harness.gzip_text(harness.manifest_text(entries)))


def best_of(args, reference, engine):
    """The shortest of args.repeat runs of each, alternating: (reference s, engine s, highest
    peak KiB, shortest time inside update() s).
    The machine may be shared, so the best run is the one least disturbed."""
    references, engines, peaks, updates = [], [], [], []
    for _ in range(args.repeat):
        references.append(reference())
        seconds, peak, update = engine()
        engines.append(seconds)
        peaks.append(peak)
        updates.append(update)
    return min(references), min(engines), max(peaks), min(updates)


def case_large(args, work, release):
    name = "large/game.pak"
    path = os.path.join(release, name)
    e2e_download_vs_curl.write_large_file(path, args.large_mib)
    digest = harness.hash_text(path)
    publish(release, [(digest, args.large_mib << 20, name)])
    target = os.path.join(work, "curl-large.pak")
    install = os.path.join(work, "install-large")

    def curl():
        seconds, _ = timed(["curl", "-sS", "-o", target, URL + ROOT + "/" + name])
        os.unlink(target)
        return seconds

    def engine():
        shutil.rmtree(install, ignore_errors=True)
        result = run_engine(args, install)
        if harness.hash_text(os.path.join(install, name)) != digest:
            raise SystemExit("the engine's copy of the large file differs")
        shutil.rmtree(install)
        return result

    times = best_of(args, curl, engine)
    os.unlink(path)
    return ("one %d MiB file" % args.large_mib, "curl", 1.1) + times


def case_small(args, work, release):
    names, entries = e2e_download_vs_curl.write_small_files(release, args.small_count, args.small_kib)
    publish(release, entries)
    config = os.path.join(work, "curl-small.conf")
    output = os.path.join(work, "curl-small")
    e2e_download_vs_curl.write_curl_config(config, URL + ROOT, names, output)
    install = os.path.join(work, "install-small")

    def curl():
        shutil.rmtree(output, ignore_errors=True)
        return timed(["curl", "-sS", "--create-dirs", "-K", config])[0]

    def engine():
        shutil.rmtree(install, ignore_errors=True)
        result = run_engine(args, install)
        for name in names:
            if harness.read_bytes(os.path.join(install, name)) != \
                    harness.read_bytes(os.path.join(release, name)):
                raise SystemExit("the engine's copy differs: " + name)
        return result

    return ("%d files of %d KiB" % (args.small_count, args.small_kib), "curl", 1.3) + \
        best_of(args, curl, engine)


def case_no_change(args, work, release):
    entries = [("%064x" % i, 0, "m/%03d/%06d.dat" % (i // 1000, i)) for i in range(args.entries)]
    publish(release, entries)
    list_path = os.path.join(release, LIST)
    install = os.path.join(work, "install-manifest")
    for _, _, name in entries:
        harness.write_bytes(os.path.join(install, name), b"")
    return ("no-change run, %d entries" % args.entries, "zcat", 3.0) + best_of(
        args, lambda: timed("zcat %s >/dev/null" % shlex.quote(list_path), shell=True)[0],
        lambda: run_engine(args, install, entries))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(HERE, "..", "..", "build"))
    parser.add_argument("--large-mib", type=int, default=1024)
    parser.add_argument("--small-count", type=int, default=2000)
    parser.add_argument("--small-kib", type=int, default=4)
    parser.add_argument("--entries", type=int, default=100000)
    parser.add_argument("--repeat", type=int, default=3, help="runs of each; the best counts")
    parser.add_argument("--work-base", default="/var/tmp", help="where the temporary folder goes")
    args = parser.parse_args()
    args.driver = os.path.abspath(os.path.join(args.build_dir, "tests", "e2e", "engine_driver"))
    if not os.access(args.driver, os.X_OK):
        raise SystemExit("build the engine driver first: " + args.driver)
    for tool in ("curl", "zcat", harness.nginx.NGINX):
        harness.require_tool(tool)
    harness.enter_private_network()

    rows = []
    with harness.work_folder(args.work_base) as work:
        site = os.path.join(work, "site")
        release = os.path.join(site, ROOT.strip("/"))
        os.makedirs(release, exist_ok=True)
        with harness.Nginx(site, os.path.join(work, "nginx")):
            rows.append(case_large(args, work, release))
            rows.append(case_small(args, work, release))
            rows.append(case_no_change(args, work, release))

    print("%-30s %-5s %10s %10s %7s %6s %14s" % ("case", "ref", "ref (s)", "engine (s)", "ratio",
                                                 "aim", "engine peak"))
    for label, reference_name, aim, reference, engine, peak, _ in rows:
        print("%-30s %-5s %10.3f %10.3f %7.2f %6s %11d KiB" % (
            label, reference_name, reference, engine, engine / reference, "%.1fx" % aim, peak))
    _, _, _, zcat, whole, _, update = rows[2]
    print("no-change run: %.3f s in all (aim: under 0.5 s); of that %.3f s in update(), the fetch, "
          "inflation, parsing and comparison, %.2f times zcat (aim: 3x); the rest is loading the "
          "local manifest and checking every recorded file on disk" % (whole, update, update / zcat))

if __name__ == "__main__":
    main()
