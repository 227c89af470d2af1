#!/usr/bin/env python3
"""Updates a big file that changed in a few places, with the updater's delta updates and with
the peer tools, over a simulated real network, and prints bytes on the wire, wall times and the
ratios measured in this run.

nginx serves a site on 127.0.0.1:8080, each response at most 100 Mbit/s (limit_rate, which
nginx applies per request); bench/latency_proxy.py on 127.0.0.1:80 sits in front of it with a
50 ms round trip and counts the bytes it passes on in each direction: those are the bytes on the
wire below (HTTP headers and bodies, without TCP/IP framing). Cases, S = --size-mib MiB of
random bytes (the updater refuses files of 2 GiB or more, so S is at most 2047 MiB):

  edits   the old file S; the new one has ten 4 KiB overwrites at random places, one 1 MiB
          insertion and one 64 KiB deletion (S + 960 KiB);
  one     the old file S; the new one has one 4 KiB overwrite;
  append  the old file is the first S - 1 MiB of the new one, which is S.

Each case is updated by:

  full     curl downloading the new file whole;
  zsync    `zsync -i OLD URL.zsync`, its control file made by `zsyncmake` (default block size);
  casync   `casync extract --seed=OLD URL.caibx`, index and chunk store made by `casync make`;
  updater  the updater program of a build with -DFERNWHEEL_DELTA=ON (--build-dir) in a fresh
           installation that holds the old file, recorded in its manifest, the new release
           published with `fernwheel-publish --chunks`. The case is skipped, with the reason,
           when that program or the publisher's --chunks is missing.

Every result is compared with the new file. For the updater, its peak memory (the largest
resident set) and the speed of its first read of the installed file (cutting and hashing it,
measured from the bytes it has read, polled from /proc) are printed too. The peers are
installed by scripts/deps-bench.sh. On a 2-core machine, --size-mib 256 takes about 2 minutes;
the default size about 25 minutes (each full download takes about 3 minutes, casync's index and
its extraction minutes more) and about 12 GiB of disk in the work folder at once.

    sudo python3 bench/delta_vs_peers.py [--build-dir build-delta] [--size-mib 2047]
                                         [--work-base /var/tmp] [--rtt-ms 50]
"""

import argparse
import hashlib
import http.client
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402

sys.path.insert(0, HERE)
from transfers_vs_curl import NGINX_PORT, LatencyProxy  # noqa: E402

KIB = 1 << 10
MIB = 1 << 20
GIB = 1 << 30
URL = "http://%s" % harness.ADDRESS
NAME = "game.pak"
MANIFEST = "update_manifest.lst"
LIMIT_RATE = "12500000"  # bytes a second: 100 Mbit/s
RUN_LIMIT = 3600
# The aim's allowance: what fetching one changed place may cost, and the chunk list per GiB.
PLACE_ALLOWANCE = 128 * KIB
LIST_ALLOWANCE_PER_GIB = MIB
PATCHED = re.compile(r"Patched file '[^']*': reused (\d+) of (\d+) bytes, "
                     r"fetched (\d+) bytes in (\d+) requests\.")


# ---- files ------------------------------------------------------------------------------------

def write_random_file(path, size, seed):
    """size bytes of a fast reproducible random stream (AES-CTR of zeros)."""
    key = hashlib.sha256(b"%d" % seed).hexdigest()[:32]
    with open(path, "wb") as output:
        cipher = subprocess.Popen(["openssl", "enc", "-aes-128-ctr", "-nosalt", "-K", key,
                                   "-iv", "0" * 32, "-in", "/dev/zero"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        left = size
        while left:
            block = cipher.stdout.read(min(left, 16 * MIB))
            output.write(block)
            left -= len(block)
        cipher.kill()
        cipher.wait()


def copy_range(source, output, length):
    while length:
        block = source.read(min(length, 16 * MIB))
        if not block:
            raise SystemExit("the old file ended early")
        output.write(block)
        length -= len(block)


def write_edited_file(old, new, edits, rng):
    """The old file with edits, (offset in the old file, kind, length) in offset order:
    "overwrite" and "insert" put random bytes there, "delete" leaves length bytes out."""
    size = os.path.getsize(old)
    with open(old, "rb") as source, open(new, "wb") as output:
        at = 0
        for offset, kind, length in edits:
            copy_range(source, output, offset - at)
            output.write(rng.randbytes(length) if kind != "delete" else b"")
            at = offset + (0 if kind == "insert" else length)
            source.seek(at)
        copy_range(source, output, size - at)


def spread_edits(size, kinds, rng):
    """Each edit at a random place in its own stretch of the file, in offset order, so that no
    two touch."""
    stretch = size // len(kinds)
    order = list(kinds)
    rng.shuffle(order)
    edits = []
    for index, (kind, length) in enumerate(order):
        edits.append((index * stretch + rng.randrange(stretch - 2 * MIB), kind, length))
    return edits


def copy_head(source, target, length):
    with open(source, "rb") as f, open(target, "wb") as output:
        copy_range(f, output, length)


# ---- the cases --------------------------------------------------------------------------------

class Case:
    """old and new file paths, the changed bytes (new content) and places it has."""

    def __init__(self, label, old, new, changed_bytes, places):
        self.label = label
        self.old = old
        self.new = new
        self.changed_bytes = changed_bytes
        self.places = places
        self.new_size = os.path.getsize(new)
        self.new_hash = harness.hash_text(new)
        self.old_hash = harness.hash_text(old)

    def aim_bytes(self):
        return (self.changed_bytes + PLACE_ALLOWANCE * self.places
                + LIST_ALLOWANCE_PER_GIB * self.new_size / GIB)


def make_cases(args, files):
    """Yields each case with its files in files/, removing them after the case."""
    rng = random.Random(args.seed)
    size = args.size_mib * MIB
    base = os.path.join(files, "base")
    write_random_file(base, size, args.seed)
    edited = os.path.join(files, "edited")
    kinds = [("overwrite", 4 * KIB)] * 10 + [("insert", MIB), ("delete", 64 * KIB)]
    write_edited_file(base, edited, spread_edits(size, kinds, rng), rng)
    yield Case("edits", base, edited, 10 * 4 * KIB + MIB, 12)
    os.unlink(edited)
    one = os.path.join(files, "one")
    write_edited_file(base, one, spread_edits(size, [("overwrite", 4 * KIB)], rng), rng)
    yield Case("one", base, one, 4 * KIB, 1)
    os.unlink(one)
    head = os.path.join(files, "head")
    copy_head(base, head, size - MIB)
    yield Case("append", head, base, MIB, 1)
    os.unlink(head)
    os.unlink(base)


# ---- runs -------------------------------------------------------------------------------------

class Run:
    """One program's run under /usr/bin/time: wall seconds, exit status, output, peak resident
    KiB, CPU seconds, and (seconds, bytes read) samples of its reading when asked for."""

    def __init__(self, argv, cwd, stdin=b"", sample_reads=False):
        self.argv = argv
        output_path = os.path.join(cwd, ".run-output")
        input_path = os.path.join(cwd, ".run-input")
        usage_path = os.path.join(cwd, ".run-usage")
        harness.write_bytes(input_path, stdin)
        os.sync()  # so that writing back earlier files does not slow this run down
        self.samples = []
        with open(input_path, "rb") as given, open(output_path, "wb") as output:
            start = time.perf_counter()
            process = subprocess.Popen(["/usr/bin/time", "-f", "%M %U %S", "-o", usage_path]
                                       + argv, cwd=cwd, stdin=given, stdout=output,
                                       stderr=subprocess.STDOUT)
            sampler = threading.Thread(target=self.sample, args=(process.pid, start))
            if sample_reads:
                sampler.start()
            try:
                self.returncode = process.wait(timeout=RUN_LIMIT)
            except subprocess.TimeoutExpired:
                process.kill()
                self.returncode = process.wait()
            self.seconds = time.perf_counter() - start
        if sample_reads:
            sampler.join()
        self.output = harness.read_bytes(output_path).decode(errors="replace")
        with open(usage_path) as f:
            fields = f.read().split()[-3:]
        self.peak_kib = int(fields[0])
        self.cpu_seconds = float(fields[1]) + float(fields[2])
        for path in (output_path, input_path, usage_path):
            os.unlink(path)

    def sample(self, timer_pid, start):
        """Polls the bytes read by the program (the child of /usr/bin/time) until it ends."""
        pid = harness.wait_until(lambda: program_pid(timer_pid), 10, interval=0.001)
        while pid:
            try:
                with open("/proc/%s/io" % pid) as f:
                    read = int(f.read().split("rchar:")[1].split()[0])
            except (OSError, IndexError, ValueError):
                return
            self.samples.append((time.perf_counter() - start, read))
            time.sleep(0.005)

    def check(self):
        if self.returncode != 0:
            raise SystemExit("%s failed (%d):\n%s" % (self.argv, self.returncode,
                                                      self.output[-3000:]))
        return self


def children(pid):
    """The process numbers of pid's children, as /proc names them."""
    try:
        with open("/proc/%s/task/%s/children" % (pid, pid)) as f:
            return f.read().split()
    except OSError:
        return []


def program_pid(timer_pid):
    """The /proc number of the child of our child timer_pid. The benchmark runs in a PID
    namespace of its own while /proc is the outer one's, so the numbers differ: our children are
    found from /proc/self and told apart by their last NSpid (their number in here)."""
    for pid in children(os.readlink("/proc/self")):
        try:
            with open("/proc/%s/status" % pid) as f:
                numbers = f.read().split("NSpid:")[1].split("\n")[0].split()
        except (OSError, IndexError):
            continue
        if numbers[-1] == str(timer_pid):
            return (children(pid) or [None])[0]
    return None


def first_pass_speed(samples, size):
    """Bytes a second of the first read of size bytes, from the samples' 5% and 95% marks:
    None when the run never read that much."""
    def when(mark):
        return next((seconds for seconds, read in samples if read >= mark), None)
    start, end = when(0.05 * size), when(0.95 * size)
    if start is None or end is None or end <= start:
        return None
    return 0.9 * size / (end - start)


class Wire:
    """The proxy's byte counts, read by asking it for them (SIGUSR1), and nginx's request count
    (its access log's lines)."""

    def __init__(self, proxy, count_file, nginx):
        self.proxy = proxy
        self.count_file = count_file
        self.nginx = nginx

    def read(self):
        if os.path.exists(self.count_file):
            os.unlink(self.count_file)
        os.kill(self.proxy.pid, signal.SIGUSR1)
        if not harness.wait_until(lambda: os.path.exists(self.count_file), 10):
            raise SystemExit("the latency proxy wrote no counts")
        with open(self.count_file) as f:
            counts = {name: int(value) for name, value in (line.split() for line in f)}
        counts["requests"] = self.nginx.access_log().count("\n")
        return counts

    def measure(self, action):
        """(result of action, counts during it: connections, up, down, requests)."""
        before = self.read()
        result = action()
        after = self.read()
        return result, {name: after[name] - before[name] for name in after}


def check_proxy(wire, site):
    """Two ranges of one file over one connection through the proxy: byte for byte, one
    connection counted, and every byte counted."""
    data = random.Random(7).randbytes(300 * KIB)
    harness.write_bytes(os.path.join(site, "probe.bin"), data)

    def fetch():
        connection = http.client.HTTPConnection(harness.ADDRESS, harness.PORT, timeout=30)
        received = 0
        for first, last in ((1000, 1999), (200 * KIB, 300 * KIB - 1)):
            connection.request("GET", "/probe.bin",
                               headers={"Range": "bytes=%d-%d" % (first, last)})
            response = connection.getresponse()
            body = response.read()
            if response.status != 206 or body != data[first:last + 1]:
                raise SystemExit("a range through the proxy came back wrong (%d)" % response.status)
            received += len(body)
        connection.close()
        return received

    received, counts = wire.measure(fetch)
    if counts["connections"] != 1 or counts["requests"] != 2 or counts["down"] <= received:
        raise SystemExit("the proxy's counts are off: %r for %d body bytes" % (counts, received))
    os.unlink(os.path.join(site, "probe.bin"))


def same_file(path, case, tool):
    if harness.hash_text(path) != case.new_hash:
        raise SystemExit("%s's result differs from the new file (%s)" % (tool, case.label))


def run_full(case, env):
    target = os.path.join(env.scratch, "full")
    run = Run(["curl", "-sS", "--fail", "-o", target, env.new_url], env.scratch).check()
    same_file(target, case, "curl")
    os.unlink(target)
    return run


def run_zsync(case, env):
    control = os.path.join(env.peers, NAME + ".zsync")
    Run(["zsyncmake", "-u", env.new_url, "-o", control, case.new], env.scratch).check()
    target = os.path.join(env.scratch, "zsync-out")
    run = env.wire.measure(lambda: Run(["zsync", "-q", "-i", case.old, "-o", target,
                                        env.peers_url + "/" + NAME + ".zsync"],
                                       env.scratch).check())
    same_file(target, case, "zsync")
    os.unlink(target)
    os.unlink(control)
    return run


def run_casync(case, env):
    index = os.path.join(env.peers, NAME + ".caibx")
    store = os.path.join(env.peers, NAME + ".castr")
    Run(["casync", "make", "--store=" + store, index, case.new], env.scratch).check()
    target = os.path.join(env.scratch, "casync-out")
    run = env.wire.measure(lambda: Run(["casync", "extract", "--seed=" + case.old,
                                        "--store=%s/%s.castr" % (env.peers_url, NAME),
                                        "%s/%s.caibx" % (env.peers_url, NAME), target],
                                       env.scratch).check())
    same_file(target, case, "casync")
    os.unlink(target)
    os.unlink(index)
    shutil.rmtree(store)
    return run


# ---- the updater ------------------------------------------------------------------------------

def updater_settings(build_dir):
    """(program, publisher, None) of a delta build, or (None, None, reason) to skip it."""
    program = os.path.join(build_dir, "app", "fernwheel-updater")
    publisher = os.path.join(build_dir, "tools", "fernwheel-publish")
    for path in (program, publisher):
        if not os.access(path, os.X_OK):
            return None, None, "not built: " + path
    cache = os.path.join(build_dir, "CMakeCache.txt")
    with open(cache, encoding="utf-8") as f:
        if not re.search(r"^FERNWHEEL_DELTA:BOOL=(ON|1|TRUE|YES)$", f.read(), re.MULTILINE | re.I):
            return None, None, "%s is not configured with -DFERNWHEEL_DELTA=ON" % build_dir
    usage = subprocess.run([publisher], capture_output=True, text=True, timeout=30)
    if "--chunks" not in usage.stdout + usage.stderr:
        return None, None, "%s has no --chunks option" % publisher
    return program, publisher, None


def deployment(build_dir):
    """The host, root and list name built into the build's programs; the defaults without one."""
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        return harness.ADDRESS, "/vantro", "update_list.gz"
    harness.BINARY_DIR = build_dir
    return harness.deployment_settings()


def publish(env, case):
    """The new file as the release, published with chunk lists when the updater runs."""
    shutil.rmtree(env.release, ignore_errors=True)
    os.makedirs(env.release)
    os.link(case.new, os.path.join(env.release, NAME))
    if env.publisher:
        Run([env.publisher, "--chunks", env.release, os.path.join(env.release, env.list_name)],
            env.scratch).check()


def run_updater(case, env):
    install = os.path.join(env.scratch, "install")
    shutil.rmtree(install, ignore_errors=True)
    os.makedirs(install)
    shutil.copyfile(case.old, os.path.join(install, NAME))
    recorded = harness.manifest_text([(case.old_hash, os.path.getsize(case.old), NAME)])
    harness.write_bytes(os.path.join(install, MANIFEST),
                        (harness.MANIFEST_HEADER + recorded).encode())
    run, counts = env.wire.measure(lambda: Run([env.program, "-v"], install, stdin=b"\n",
                                                sample_reads=True))
    # A failed update is reported with the others' figures rather than ending the benchmark.
    run.failure = None
    if run.returncode != 0:
        run.failure = "exit status %d" % run.returncode
    elif harness.hash_text(os.path.join(install, NAME)) != case.new_hash:
        run.failure = "the installed file differs from the new one"
    shutil.rmtree(install)
    return run, counts


# ---- the report -------------------------------------------------------------------------------

def ratio(value, reference):
    return "%.3fx" % (value / reference) if reference else "-"


def report_case(case, results, lines):
    lines.append("")
    lines.append("case %s: old %d bytes, new %d bytes, %d changed bytes at %d places"
                 % (case.label, os.path.getsize(case.old), case.new_size, case.changed_bytes,
                    case.places))
    lines.append("  %-8s %14s %12s %12s %6s %6s %9s %10s" % (
        "tool", "wire bytes", "down", "up", "conns", "reqs", "seconds", "peak KiB"))
    for tool, (run, counts) in results.items():
        lines.append("  %-8s %14d %12d %12d %6d %6d %9.2f %10d" % (
            tool, counts["up"] + counts["down"], counts["down"], counts["up"],
            counts["connections"], counts["requests"], run.seconds, run.peak_kib))
    peers = [tool for tool in ("zsync", "casync") if tool in results]

    def wire(tool):
        return results[tool][1]["up"] + results[tool][1]["down"]
    best_bytes = min(peers, key=wire)
    best_time = min(peers, key=lambda tool: results[tool][0].seconds)
    full = results["full"][0].seconds
    for tool in peers:
        lines.append("  %s: time %s of the full download, bytes %s of the aim (%d bytes)"
                     % (tool, ratio(results[tool][0].seconds, full),
                        ratio(wire(tool), case.aim_bytes()), case.aim_bytes()))
    if "updater" not in results:
        return
    run, counts = results["updater"]
    if run.failure:
        lines.append("  updater FAILED (%s); its output ends:" % run.failure)
        lines.extend("    " + line for line in run.output.splitlines()[-20:])
        return
    patched = PATCHED.search(run.output)
    lines.append("  updater: " + (patched.group(0) if patched
                                  else "no patch line: the file was downloaded whole?"))
    lines.append("  updater bytes %s of the aim (%d bytes: changed + 128 KiB a place + 1 MiB/GiB)"
                 % (ratio(wire("updater"), case.aim_bytes()), case.aim_bytes()))
    lines.append("  updater bytes %s of the best peer's (%s)"
                 % (ratio(wire("updater"), wire(best_bytes)), best_bytes))
    lines.append("  updater time %s of the full download (aim 0.1x), %s of the best peer's "
                 "(%s; aim 0.5x)" % (ratio(run.seconds, full),
                                     ratio(run.seconds, results[best_time][0].seconds), best_time))
    speed = first_pass_speed(run.samples, os.path.getsize(case.old))
    lines.append("  updater first read of the installed file (cut and hash): %s; CPU %.2f s; "
                 "peak memory %.1f MiB (aim < 32)"
                 % ("%.2f GB/s" % (speed / 1e9) if speed else "not measured", run.cpu_seconds,
                    run.peak_kib / 1024.0))


class Environment:
    pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(HERE, "..", "build-delta"))
    parser.add_argument("--size-mib", type=int, default=2047)
    parser.add_argument("--rtt-ms", type=float, default=50.0)
    parser.add_argument("--seed", type=int, default=18)
    parser.add_argument("--work-base", default="/var/tmp", help="where the temporary folder goes")
    args = parser.parse_args()
    if not 32 <= args.size_mib <= 2047:
        raise SystemExit("--size-mib must be 32 to 2047: "
                         "the updater refuses files of 2 GiB or more")
    build_dir = os.path.abspath(args.build_dir)
    for tool in ("curl", "openssl", "zsync", "zsyncmake", "casync", "/usr/bin/time",
                 harness.nginx.NGINX):
        harness.require_tool(tool)
    harness.enter_private_network()

    env = Environment()
    host, root, env.list_name = deployment(build_dir)
    env.program, env.publisher, skip_reason = updater_settings(build_dir)
    if not skip_reason and host != harness.ADDRESS:
        env.program, env.publisher = None, None
        skip_reason = "the updater is built for the server %s, not %s" % (host, harness.ADDRESS)
    lines = ["round trip %.0f ms through the latency proxy, %s bytes/s per response (nginx "
             "limit_rate); files of %d MiB" % (args.rtt_ms, LIMIT_RATE, args.size_mib)]
    if skip_reason:
        lines.append("updater case skipped: " + skip_reason)
    print("\n".join(lines), flush=True)
    started = time.monotonic()
    with harness.work_folder(args.work_base) as work:
        site = os.path.join(work, "site")
        env.release = os.path.join(site, root.strip("/"))
        env.peers = os.path.join(site, "peers")
        env.scratch = os.path.join(work, "scratch")
        files = os.path.join(work, "files")
        for folder in (env.release, env.peers, env.scratch, files):
            os.makedirs(folder, exist_ok=True)
        env.new_url = URL + root + "/" + NAME
        env.peers_url = URL + "/peers"
        count_file = os.path.join(work, "proxy-counts")
        with harness.Nginx(site, os.path.join(work, "nginx"), port=NGINX_PORT,
                           limit_rate=LIMIT_RATE) as nginx, \
                LatencyProxy(os.path.join(work, "proxy"), args.rtt_ms, count_file) as proxy:
            env.wire = Wire(proxy, count_file, nginx)
            check_proxy(env.wire, site)
            for case in make_cases(args, files):
                publish(env, case)
                results = {"full": env.wire.measure(lambda: run_full(case, env)),
                           "zsync": run_zsync(case, env), "casync": run_casync(case, env)}
                if env.program:
                    results["updater"] = run_updater(case, env)
                lines = []
                report_case(case, results, lines)
                print("\n".join(lines), flush=True)
    print("\n(benchmark run took %.0f s)" % (time.monotonic() - started))


if __name__ == "__main__":
    main()
