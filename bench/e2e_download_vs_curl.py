#!/usr/bin/env python3
"""Times curl (and zcat) against the updater on the same downloads from a local nginx.

Runs as root inside a private network namespace (it starts itself again under unshare), serves a
temporary folder on disk with nginx on 127.0.0.1:80 and times:

  1. one large file (1 GiB by default);
  2. 2,000 files of 4 KiB, curl fetching them all from one process with a new connection each;
  3. a gzip manifest of 100,000 entries: zcat of the file, and curl piped into zcat.

With --updater, the same cases are run with the updater program in a fresh installation folder
(an empty "update_manifest.lst"); for case 3 the installation already holds every listed file, so
the run only fetches, inflates and compares the manifest. The updater must be built with a
deployment block naming 127.0.0.1 and the --root-path and --list-name given here. The ratio
printed is the updater's time divided by curl's (for case 3, by curl | zcat).

    sudo python3 bench/e2e_download_vs_curl.py [--updater "build/app/fernwheel_updater"]
"""

import argparse
import filecmp
import hashlib
import os
import shlex
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402

URL = "http://127.0.0.1"
RUN_LIMIT = 1800


def timed(argv, cwd=None, shell=False, input=b""):
    os.sync()  # so that writing back earlier files does not slow this run down
    start = time.perf_counter()
    result = subprocess.run(argv, cwd=cwd, shell=shell, input=input, capture_output=True,
                            timeout=RUN_LIMIT)
    seconds = time.perf_counter() - start
    if result.returncode != 0:
        raise SystemExit("%s failed (%d):\n%s%s" % (argv, result.returncode,
                                                    result.stdout.decode(errors="replace")[-3000:],
                                                    result.stderr.decode(errors="replace")[-3000:]))
    return seconds


def write_large_file(path, mib):
    block = harness.sample_bytes(1 << 20, "large")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(block)


def publish(release, manifest_path, entries):
    harness.write_bytes(manifest_path, harness.gzip_text(harness.manifest_text(entries)))


def run_updater(updater, install, local_entries=()):
    """Times the updater in an installation whose manifest lists local_entries."""
    harness.write_bytes(os.path.join(install, "update_manifest.lst"),
                        harness.manifest_text(local_entries).encode())
    return timed(updater, cwd=install, input=b"\n")


def check_same(release, install, names):
    for name in names:
        if not filecmp.cmp(os.path.join(release, name), os.path.join(install, name),
                           shallow=False):
            raise SystemExit("downloaded file differs: " + name)


def case_large(args, work, release, url_root):
    name = "large/game.pak"
    write_large_file(os.path.join(release, name), args.large_mib)
    publish(release, os.path.join(release, args.list_name),
            [(harness.hash_text(os.path.join(release, name)), args.large_mib << 20, name)])
    target = os.path.join(work, "curl", "game.pak")
    os.makedirs(os.path.dirname(target), exist_ok=True)
    curl = timed(["curl", "-sS", "-o", target, url_root + "/" + name])
    if os.path.getsize(target) != args.large_mib << 20:
        raise SystemExit("curl fetched a short file")
    os.unlink(target)
    updater = None
    if args.updater:
        install = os.path.join(work, "install-large")
        updater = run_updater(args.updater, install)
        check_same(release, install, [name])
        shutil.rmtree(install)
    os.unlink(os.path.join(release, name))
    return ("one %d MiB file" % args.large_mib, curl, updater)


def write_small_files(release, count, kib):
    """Writes count files of kib KiB below release; returns their names and list entries."""
    names = ["small/%03d/%05d.bin" % (i // 100, i) for i in range(count)]
    entries = []
    for i, name in enumerate(names):
        data = harness.sample_bytes(kib << 10, i)
        harness.write_bytes(os.path.join(release, name), data)
        entries.append((hashlib.sha256(data).hexdigest(), len(data), name))
    return names, entries


def write_curl_config(config, url_root, names, output, reuse_connections=False):
    """A curl config that fetches every name below url_root into output, a connection each
    unless reuse_connections."""
    with open(config, "w") as f:
        if not reuse_connections:
            f.write('header = "Connection: close"\n')
        for name in names:
            f.write('url = "%s/%s"\noutput = "%s"\n' % (url_root, name, os.path.join(output, name)))


def case_small(args, work, release, url_root):
    names, entries = write_small_files(release, args.small_count, args.small_kib)
    publish(release, os.path.join(release, args.list_name), entries)
    config = os.path.join(work, "curl-small.conf")
    write_curl_config(config, url_root, names, os.path.join(work, "curl-small"))
    curl = timed(["curl", "-sS", "--create-dirs", "-K", config])
    check_same(release, os.path.join(work, "curl-small"), names)
    updater = None
    if args.updater:
        install = os.path.join(work, "install-small")
        updater = run_updater(args.updater, install)
        check_same(release, install, names)
    return ("%d files of %d KiB" % (args.small_count, args.small_kib), curl, updater)


def case_manifest(args, work, release, url_root):
    entries = [("%064x" % i, 0, "m/%03d/%06d.dat" % (i // 1000, i)) for i in range(args.entries)]
    manifest = os.path.join(release, args.list_name)
    publish(release, manifest, entries)
    zcat = timed("zcat %s >/dev/null" % shlex.quote(manifest), shell=True)
    piped = timed("curl -sS %s | zcat >/dev/null"
                  % shlex.quote(url_root + "/" + args.list_name), shell=True)
    updater = None
    if args.updater:
        install = os.path.join(work, "install-manifest")
        for _, _, name in entries:
            harness.write_bytes(os.path.join(install, name), b"")
        updater = run_updater(args.updater, install, entries)
    return [("zcat of a %d-entry manifest" % args.entries, zcat, None),
            ("curl | zcat of the same manifest", piped, updater)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--updater", help="updater command line (run in the installation folder)")
    parser.add_argument("--root-path", default="/files",
                        help="root path on the server, as the updater's deployment block names it")
    parser.add_argument("--list-name", default="update_list.gz",
                        help="update list name, as the updater's deployment block names it")
    parser.add_argument("--large-mib", type=int, default=1024)
    parser.add_argument("--small-count", type=int, default=2000)
    parser.add_argument("--small-kib", type=int, default=4)
    parser.add_argument("--entries", type=int, default=100000)
    parser.add_argument("--work-base", default="/var/tmp", help="where the temporary folder goes")
    args = parser.parse_args()
    harness.require_tool("curl")
    harness.require_tool("zcat")
    harness.require_tool(harness.nginx.NGINX)
    harness.enter_private_network()
    if args.updater:
        args.updater = shlex.split(args.updater)
        if os.sep in args.updater[0]:
            args.updater[0] = os.path.abspath(args.updater[0])
        if not shutil.which(args.updater[0]):
            print("no updater at %s: timing curl and zcat only" % args.updater[0])
            args.updater = None

    rows = []
    with harness.work_folder(args.work_base) as work:
        site = os.path.join(work, "site")
        release = os.path.join(site, args.root_path.strip("/"))
        os.makedirs(release, exist_ok=True)
        url_root = URL + "/" + args.root_path.strip("/") if args.root_path.strip("/") else URL
        with harness.Nginx(site, os.path.join(work, "nginx")):
            rows.append(case_large(args, work, release, url_root))
            rows.append(case_small(args, work, release, url_root))
            rows += case_manifest(args, work, release, url_root)

    print("%-36s %10s %12s %8s" % ("case", "curl (s)", "updater (s)", "ratio"))
    for label, reference, updater in rows:
        if updater is None:
            print("%-36s %10.3f %12s %8s" % (label, reference, "-", "-"))
        else:
            print("%-36s %10.3f %12.3f %8.2f" % (label, reference, updater, updater / reference))


if __name__ == "__main__":
    main()
