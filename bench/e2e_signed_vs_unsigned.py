#!/usr/bin/env python3
"""Times the updater with release keys against the same updater without, on the same downloads
from a local nginx, in one run:

  1. one large file (1 GiB by default) fetched into a fresh installation: the signed build also
     fetches the signature, hashes the list and computes the file's SHA-256 as it writes it;
     with --limit-rate, the same file once more from an nginx that sends at most that rate (a
     player's real link: "125m" is 1 Gbit/s);
  2. a no-change run over a list of 100,000 entries (every file installed and recorded): the
     signed build's extra cost is the signature fetch and check and the list's hash. The list
     holds random SHA-256 texts, so it compresses as a real one. Each program runs --repeat times,
     alternating; the fastest runs are compared (other load on the machine only adds time).
     bench/manifest/bench_release_check times the same work in process.

Runs as root inside a private network namespace (it starts itself again under unshare) and serves
a temporary folder on disk with nginx on 127.0.0.1:80. Both programs must name 127.0.0.1, the
--root-path and the --list-name given here; the signed one must carry the public half of --key.
The build makes such a pair (the test keys of tests/keys):

    sudo python3 bench/e2e_signed_vs_unsigned.py --unsigned build/app/fernwheel-updater \\
        --signed build/tests/e2e/fernwheel-updater-signed --root-path /vantro

A Windows build's pair (".exe") runs under wine, with the prefix of the harness
(FERNWHEEL_BINARY_DIR/e2e-wine-prefix, whose server this script starts and stops). --cases large
times the large file only.
"""

import argparse
import hashlib
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402
import release_signing  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_download_vs_curl import check_same, run_updater, write_large_file  # noqa: E402


def publish_signed(release, list_name, entries, key, release_number):
    """Writes the list of the entries and its signature file into release."""
    data = harness.gzip_text(harness.manifest_text(entries))
    harness.write_bytes(os.path.join(release, list_name), data)
    harness.write_bytes(os.path.join(release, list_name + ".sig"),
                        release_signing.signature_file(data, release_number, key))


LARGE = "large/game.pak"


def publish_large(args, release):
    write_large_file(os.path.join(release, LARGE), args.large_mib)
    entries = [(harness.hash_text(os.path.join(release, LARGE)), args.large_mib << 20, LARGE)]
    publish_signed(release, args.list_name, entries, args.key, 1)


def case_large(args, work, release, label="one %d MiB file (s)"):
    name = LARGE
    times = {}
    for program in ("unsigned", "signed") * args.large_repeat:  # alternating; the fastest run counts
        install = os.path.join(work, "install-large")
        seconds = run_updater(harness.program_command(getattr(args, program)), install)
        check_same(release, install, [name])
        shutil.rmtree(install)
        times[program] = min(times.get(program, seconds), seconds)
    return (label % args.large_mib, times["unsigned"], times["signed"])


def case_no_change(args, work, release):
    entries = [(hashlib.sha256(b"%d" % i).hexdigest(), 0, "m/%03d/%06d.dat" % (i // 1000, i))
               for i in range(args.entries)]
    publish_signed(release, args.list_name, entries, args.key, 2)
    install = os.path.join(work, "install-manifest")
    for _, _, name in entries:
        harness.write_bytes(os.path.join(install, name), b"")
    times = {"unsigned": [], "signed": []}
    for _ in range(args.repeat):
        for label in ("unsigned", "signed"):
            times[label].append(run_updater(harness.program_command(getattr(args, label)), install, entries))
    return ("no-change run, %d entries (ms)" % args.entries,
            min(times["unsigned"]) * 1000, min(times["signed"]) * 1000)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--unsigned", required=True, help="the updater built without release keys")
    parser.add_argument("--signed", required=True, help="the updater built with the key's public half")
    parser.add_argument("--key", default=release_signing.key_path("release_a.pem"),
                        help="the private key that signs the releases")
    parser.add_argument("--root-path", default="/vantro")
    parser.add_argument("--list-name", default="update_list.gz")
    parser.add_argument("--large-mib", type=int, default=1024)
    parser.add_argument("--large-repeat", type=int, default=2, help="runs of each program on the large file")
    parser.add_argument("--limit-rate", help="also time the large file at this nginx limit_rate, e.g. 125m")
    parser.add_argument("--entries", type=int, default=100000)
    parser.add_argument("--repeat", type=int, default=15)
    parser.add_argument("--work-base", default="/var/tmp", help="where the temporary folder goes")
    parser.add_argument("--cases", choices=("all", "large"), default="all")
    args = parser.parse_args()
    args.unsigned = os.path.abspath(args.unsigned)
    args.signed = os.path.abspath(args.signed)
    harness.require_tool(harness.nginx.NGINX)
    harness.require_tool("openssl")
    harness.enter_private_network()
    if harness.is_windows_program(args.unsigned) or harness.is_windows_program(args.signed):
        os.environ["FERNWHEEL_WINEPREFIX"] = harness.wine_environment()["FERNWHEEL_WINEPREFIX"]
        harness.start_wine()
    rows = []
    with harness.work_folder(args.work_base) as work:
        site = os.path.join(work, "site")
        release = os.path.join(site, args.root_path.strip("/"))
        os.makedirs(release, exist_ok=True)
        publish_large(args, release)
        with harness.Nginx(site, os.path.join(work, "nginx")):
            rows.append(case_large(args, work, release))
        if args.limit_rate:
            with harness.Nginx(site, os.path.join(work, "nginx-limited"), limit_rate=args.limit_rate):
                rows.append(case_large(args, work, release, "one %%d MiB file at %s/s (s)" % args.limit_rate))
        os.unlink(os.path.join(release, LARGE))
        if args.cases == "all":
            with harness.Nginx(site, os.path.join(work, "nginx-list")):
                rows.append(case_no_change(args, work, release))
    print("%-36s %10s %10s %8s %10s" % ("case", "unsigned", "signed", "ratio", "added"))
    for label, unsigned, signed in rows:
        print("%-36s %10.3f %10.3f %8.3f %10.3f" % (label, unsigned, signed, signed / unsigned, signed - unsigned))


if __name__ == "__main__":
    main()
