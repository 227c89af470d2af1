#!/usr/bin/env python3
"""Times the update engine with several downloads at once against curl over a simulated real
network, and prints the ratios measured in this run.

nginx serves the files on 127.0.0.1:8080; bench/latency_proxy.py on 127.0.0.1:80 sits in front
of it and delays every piece by half a round trip (and a new connection's first bytes by one
round trip more), 50 ms round trip by default. Cases:

  1. 2,000 files of 4 KiB: the engine with 16, 8 and 1 downloads at once, each file on its own
     connection (two round trips a file), against `curl -Z --parallel-max 8` on the same list,
     which reuses its connections (one round trip a file). Aim: 16 at most 1.2 times curl.
  2. one 256 MiB file: the engine with 16 downloads at once against 1. Aim: within 1.05.

With --keep-alive the engine runs with reused connections instead (its driver's --keep-alive), so
that each download slot asks for file after file on one connection (one round trip a file), and
the cases are the 2,000 files of 4 KiB:

  3. N = 1 against one `curl` command fetching the same URLs in order (it reuses its connection).
     Aim: at most 1.05 times curl.
  4. N = 8 against `curl -Z --parallel-max 8`. Aim: at most 1.05.
  5. N = 16 against `curl -Z --parallel-max 8`. Aim: at most 0.6.

The engine runs as tests/e2e/engine_driver (build it first) with --transfers N in a fresh
installation folder; every file is compared with the release afterwards.

Every copy, the engine's and curl's, is compared with the release afterwards.

    sudo python3 bench/transfers_vs_curl.py [--build-dir build] [--rtt-ms 50] [--keep-alive]
"""

import argparse
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402

sys.path.insert(0, HERE)
import e2e_download_vs_curl  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "engine"))
from engine_downloads_vs_curl import ROOT, URL, publish, timed  # noqa: E402

NGINX_PORT = 8080


class LatencyProxy(harness._Server):
    """latency_proxy.py on 127.0.0.1:80 in front of 127.0.0.1:NGINX_PORT."""

    def __init__(self, work_dir, rtt_ms):
        super().__init__(work_dir)
        self.rtt_ms = rtt_ms

    def start(self, timeout=10):
        ready = os.path.join(self.work_dir, "ready")
        self._launch([sys.executable, os.path.join(HERE, "latency_proxy.py"),
                      "--listen-port", str(harness.PORT), "--target-port", str(NGINX_PORT),
                      "--rtt-ms", str(self.rtt_ms), "--ready-file", ready],
                     lambda: os.path.exists(ready), timeout)
        return self


def run_engine(args, install, transfers, *options):
    """Seconds of one fresh engine run with that many downloads at once (and the driver's options)."""
    shutil.rmtree(install, ignore_errors=True)
    os.makedirs(install)
    harness.write_bytes(os.path.join(install, "update_manifest.lst"), b"")
    seconds, output = timed([args.driver, "--transfers", str(transfers), *options, "127.0.0.1", ROOT,
                             "update_list.gz"], cwd=install)
    if "result 0" not in output or "failed_download_file_count 0" not in output:
        raise SystemExit("engine run went wrong:\n" + output[-3000:])
    return seconds


def check_copies(release, install, names):
    for name in names:
        if harness.read_bytes(os.path.join(install, name)) != \
                harness.read_bytes(os.path.join(release, name)):
            raise SystemExit("the engine's copy differs: " + name)


def curl_seconds(work, release, names, label, *parallel):
    """Seconds of one curl command fetching every name in order on reused connections."""
    config = os.path.join(work, "curl-%s.conf" % label)
    output = os.path.join(work, "curl-" + label)
    e2e_download_vs_curl.write_curl_config(config, URL + ROOT, names, output,
                                           reuse_connections=True)
    seconds, _ = timed(["curl", "-sS", *parallel, "--create-dirs", "-K", config])
    check_copies(release, output, names)
    shutil.rmtree(output)
    return seconds


def small_files(args, release):
    names, entries = e2e_download_vs_curl.write_small_files(release, args.small_count,
                                                            args.small_kib)
    publish(release, entries)
    return names


def case_small(args, work, release):
    names = small_files(args, release)
    curl = curl_seconds(work, release, names, "small", "-Z", "--parallel-max", "8")
    install = os.path.join(work, "install-small")
    rows = []
    for transfers, aim in ((16, "1.2x"), (8, "-"), (1, "-")):
        seconds = run_engine(args, install, transfers)
        check_copies(release, install, names)
        rows.append(("%d files of %d KiB, N = %d" % (args.small_count, args.small_kib, transfers),
                     "curl -Z", curl, seconds, aim))
    shutil.rmtree(os.path.join(release, "small"))
    return rows


def case_keep_alive(args, work, release):
    names = small_files(args, release)
    in_order = curl_seconds(work, release, names, "in-order")
    parallel = curl_seconds(work, release, names, "parallel", "-Z", "--parallel-max", "8")
    install = os.path.join(work, "install-small")
    rows = []
    for transfers, reference_name, reference, aim in ((1, "curl", in_order, "1.05x"),
                                                      (8, "curl -Z", parallel, "1.05x"),
                                                      (16, "curl -Z", parallel, "0.6x")):
        seconds = run_engine(args, install, transfers, "--keep-alive")
        check_copies(release, install, names)
        rows.append(("%d files of %d KiB, N = %d" % (args.small_count, args.small_kib, transfers),
                     reference_name, reference, seconds, aim))
    return rows


def case_large(args, work, release):
    name = "large/game.pak"
    path = os.path.join(release, name)
    e2e_download_vs_curl.write_large_file(path, args.large_mib)
    publish(release, [(harness.hash_text(path), args.large_mib << 20, name)])
    install = os.path.join(work, "install-large")
    one = run_engine(args, install, 1)
    check_copies(release, install, [name])
    sixteen = run_engine(args, install, 16)
    check_copies(release, install, [name])
    shutil.rmtree(install)
    return [("one %d MiB file, N = 16" % args.large_mib, "N = 1", one, sixteen, "1.05x")]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--rtt-ms", type=float, default=50.0)
    parser.add_argument("--small-count", type=int, default=2000)
    parser.add_argument("--small-kib", type=int, default=4)
    parser.add_argument("--large-mib", type=int, default=256)
    parser.add_argument("--work-base", default="/var/tmp", help="where the temporary folder goes")
    parser.add_argument("--keep-alive", action="store_true",
                        help="the cases of reused connections instead")
    args = parser.parse_args()
    args.driver = os.path.abspath(os.path.join(args.build_dir, "tests", "e2e", "engine_driver"))
    if not os.access(args.driver, os.X_OK):
        raise SystemExit("build the engine driver first: " + args.driver)
    for tool in ("curl", harness.nginx.NGINX):
        harness.require_tool(tool)
    harness.enter_private_network()

    rows = []
    with harness.work_folder(args.work_base) as work:
        site = os.path.join(work, "site")
        release = os.path.join(site, ROOT.strip("/"))
        os.makedirs(release, exist_ok=True)
        with harness.Nginx(site, os.path.join(work, "nginx"), port=NGINX_PORT), \
                LatencyProxy(os.path.join(work, "proxy"), args.rtt_ms):
            if args.keep_alive:
                rows += case_keep_alive(args, work, release)
            else:
                rows += case_small(args, work, release)
                rows += case_large(args, work, release)

    print("round trip %.0f ms through the latency proxy%s"
          % (args.rtt_ms, ", reused connections" if args.keep_alive else ""))
    print("%-34s %-8s %9s %11s %7s %6s" % ("case", "ref", "ref (s)", "engine (s)", "ratio", "aim"))
    for label, reference_name, reference, engine, aim in rows:
        print("%-34s %-8s %9.3f %11.3f %7.2f %6s" % (label, reference_name, reference, engine,
                                                    engine / reference, aim))


if __name__ == "__main__":
    main()
