#!/usr/bin/env python3
"""The update engine against real HTTP servers: the fault-injecting test server and nginx, both
serving the same release folder on 127.0.0.1:80 inside a private network namespace.

Each case runs the engine driver (tests/e2e/engine_driver) in a prepared installation folder and
checks its exact output (messages, result and counters), the files on disk and the manifest file.
The last case kills the engine at random moments of a multi-file run and checks that no installed
name ever holds a partial file and that the manifest always loads.

FERNWHEEL_E2E_ENGINE_OPTIONS adds driver options to every run (such as "--transfers 8" or
"--keep-alive"): the same cases must then give the same output and the same files.

In a Windows build the cases run the Windows engine driver under wine, whose lines end in "\r\n"
(read as "\n").
"""

import glob
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

ROOT = "/files"
LIST = "update_list.gz"
IGNORED = ("update_manifest.lst", "update_exclude.lst", "tmp/update.tmp")
STAT_NAMES = ("local_manifest_initial_entry_count", "local_manifest_pruned_entry_count",
              "remote_manifest_entry_count", "exclude_manifest_file_count",
              "expected_download_file_count", "successfully_saved_file_count",
              "failed_download_file_count", "failed_save_file_count",
              "expected_download_byte_count", "current_download_byte_count", "downloaded_bytes",
              "saved_bytes")


CUT_SHORT = "connection closed before the response was complete"
# Wine reads a reset that follows part of an answer as an orderly end most of the time, but not
# always; either way the download failed short of its end and is tried again. Under wine the two
# are one outcome, told as the orderly end, so that runs compare equal.
RESET_UNDER_WINE = ((re.compile(r"^(Error in lumo_http_downloader::download\(\), )blocking read failed.*$"),
                     r"\g<1>" + CUT_SHORT + "."),
                    (re.compile(r": connection reset\.$"), ": " + CUT_SHORT + "."))


def as_one_outcome_under_wine(line):
    if not UNDER_WINE:
        return line
    for pattern, replacement in RESET_UNDER_WINE:
        line = pattern.sub(replacement, line)
    return line


class Run:
    """What one driver run printed: the lines before the result, the result and the counters."""

    def __init__(self, result):
        self.raw = result
        lines = result.stdout.decode("utf-8", "replace").replace("\r\n", "\n").split("\n")
        self.messages, self.result, self.stats = [], None, {}
        for line in lines:
            if self.result is None and line.startswith("result "):
                self.result = int(line.split()[1])
            elif self.result is None:
                self.messages.append(as_one_outcome_under_wine(line))
            elif line:
                name, value = line.split()
                self.stats[name] = int(value)
        self.update_ms = self.stats.pop("update_ms", None)
        self.peak_resident_kib = self.stats.pop("peak_resident_kib", None)


DRIVER_OPTIONS = os.environ.get("FERNWHEEL_E2E_ENGINE_OPTIONS", "").split()
# File requests then ask to keep their connection; the list's does not.
KEEP_ALIVE = "--keep-alive" in DRIVER_OPTIONS


WINDOWS_DRIVER = os.path.join(harness.BINARY_DIR, "tests", "e2e", "engine_driver.exe")
UNDER_WINE = os.path.isfile(WINDOWS_DRIVER)


def driver():
    return harness.require_binary("tests/e2e/engine_driver")


def driver_command():
    """The command that runs the engine driver, and its environment."""
    if UNDER_WINE:
        return harness.program_command(WINDOWS_DRIVER), harness.wine_environment()
    return [driver()], None


def setUpModule():
    if UNDER_WINE:
        harness.start_wine()


def run_engine(install, *options, timeout=60):
    command, environment = driver_command()
    result = harness.run([*command, *DRIVER_OPTIONS, *options, "127.0.0.1", ROOT, LIST], cwd=install,
                         timeout=timeout, input=b"", env=environment)
    if result.timed_out or result.returncode != 0:
        raise AssertionError("engine run failed: %r" % result)
    return Run(result)


def manifest_entries(path):
    """(hash, size, name) of every entry line of a manifest file."""
    entries = []
    with open(path, encoding="utf-8", newline="\n") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            hash_text, size, name = line.lstrip(" \t").split(None, 2)
            entries.append((hash_text, int(size), name.lstrip(" \t")))
    return entries


class Release:
    """A release below site/files with its gzip list, and an installation folder."""

    def __init__(self, work, files=None, extra_entries=()):
        self.work = work
        self.site = os.path.join(work, "site")
        self.folder = os.path.join(self.site, ROOT.strip("/"))
        self.files = harness.make_release(self.folder, files)
        self.entries = harness.release_entries(self.folder) + list(extra_entries)
        harness.write_bytes(os.path.join(self.folder, LIST),
                            harness.gzip_text(harness.manifest_text(self.entries)))
        self.install = os.path.join(work, "install")
        os.makedirs(self.install, exist_ok=True)
        harness.write_bytes(os.path.join(self.install, "update_manifest.lst"), b"")

    def size(self, name):
        return len(self.files[name])

    def missing(self, name):
        return "File '%s' missing, should update." % name


class EngineAgainstBothServers(unittest.TestCase):
    """The same fresh installation and the same follow-up update against each server."""

    def check_fresh_install_and_no_change_run(self, server_class):
        with harness.work_folder() as work:
            release = Release(work)
            with server_class(release.site, os.path.join(work, "server")):
                first = run_engine(release.install)
                self.assertEqual(["6 files to update."], first.messages)
                self.assertEqual(0, first.result)
                total = sum(len(data) for data in release.files.values())
                self.assertEqual(dict(zip(STAT_NAMES, (0, 0, 6, 0, 6, 6, 0, 0, total, total, total,
                                                       total))), first.stats)
                self.assertEqual([], harness.compare_trees(release.folder, release.install,
                                                           ignore=(LIST,) + IGNORED))
                self.assertEqual(sorted(release.entries),
                                 sorted(manifest_entries(os.path.join(release.install,
                                                                      "update_manifest.lst"))))

                again = run_engine(release.install, "-v")
                self.assertEqual(["Loaded 6 entries from current manifest file "
                                  "'update_manifest.lst'.",
                                  "check_socket_stack_startup(), WSAStartup success.",
                                  "Retrieved 6 records from remote server.",
                                  "Everything appears to be up to date already."], again.messages)

                # A new version of one file and a file the installation lost.
                harness.write_bytes(os.path.join(release.folder, "vantro.exe"), b"version two")
                release.files["vantro.exe"] = b"version two"
                os.unlink(os.path.join(release.install, "data", "maps", "second.map"))
                harness.write_remote_manifest(release.folder, os.path.join(release.folder, LIST))
                update = run_engine(release.install)
                self.assertEqual(["2 files to update."], update.messages)
                self.assertEqual((5, 2, 0, 0), (update.stats["local_manifest_pruned_entry_count"],
                                                update.stats["successfully_saved_file_count"],
                                                update.stats["failed_download_file_count"],
                                                update.stats["failed_save_file_count"]))
                self.assertEqual([], harness.compare_trees(release.folder, release.install,
                                                           ignore=(LIST,) + IGNORED))

    def test_fault_server(self):
        self.check_fresh_install_and_no_change_run(harness.FaultServer)

    def test_nginx(self):
        harness.require_tool(harness.nginx.NGINX)
        self.check_fresh_install_and_no_change_run(harness.Nginx)

    def test_nginx_missing_file_and_unsafe_names(self):
        harness.require_tool(harness.nginx.NGINX)
        with harness.work_folder() as work:
            rooted = b"rooted, inside\n"
            extra = [("ab" * 32, 5, "not/on/the/server.bin"), ("ab" * 32, 5, "../outside.txt"),
                     ("ab" * 32, 5, "data\\..\\..\\outside.txt"), ("cd" * 32, len(rooted), "/rooted.txt")]
            release = Release(work, extra_entries=extra)
            # Served, and listed only by its rooted name (another entry of a listed file would be refused).
            harness.write_bytes(os.path.join(release.folder, "rooted.txt"), rooted)
            with harness.Nginx(release.site, os.path.join(work, "nginx")) as server:
                run = run_engine(release.install)
                access = server.access_log()
            self.assertEqual(["10 files to update.",
                              "Unable to update file 'not/on/the/server.bin' - download failed.",
                              "Unable to update file '../outside.txt' - unsafe file name.",
                              "Unable to update file 'data\\..\\..\\outside.txt' - unsafe file name."],
                             run.messages)
            self.assertEqual((7, 1, 2), (run.stats["successfully_saved_file_count"],
                                         run.stats["failed_download_file_count"],
                                         run.stats["failed_save_file_count"]))
            self.assertNotIn("outside", access)
            self.assertFalse(os.path.exists(os.path.join(work, "outside.txt")))
            # The rooted name was fetched without a doubled slash and written inside.
            self.assertIn("GET /files/rooted.txt ", access)
            self.assertNotIn("//", access.replace("http://", ""))
            self.assertEqual(rooted, harness.read_bytes(os.path.join(release.install, "rooted.txt")))


class EngineAgainstFaults(unittest.TestCase):
    """Faults of the test server, one kind per file or per list."""

    def test_file_faults(self):
        old = b"the installed version"
        files = {"chunked.bin": 70000, "close.bin": 5000, "old.bin": 3000, "slow.bin": 100,
                 "missing.bin": 100, "error.bin": 100, "short.bin": 4096, "reset.bin": 70000,
                 "garbage.bin": 100}
        faults = {
            ROOT + "/chunked.bin": {"fault": "chunked", "chunk": 999},
            ROOT + "/close.bin": {"fault": "close"},
            ROOT + "/old.bin": {"version": "HTTP/1.0"},
            ROOT + "/slow.bin": {"delay": 1},
            ROOT + "/missing.bin": {"status": 404, "body": "not here\n"},
            ROOT + "/error.bin": {"status": 500},
            ROOT + "/short.bin": {"fault": "truncate", "bytes": 1000},
            ROOT + "/reset.bin": {"fault": "reset", "bytes": 30000},
            ROOT + "/garbage.bin": {"fault": "garbage"},
        }
        failing = ("error.bin", "garbage.bin", "missing.bin", "reset.bin", "short.bin")
        with harness.work_folder() as work:
            release = Release(work, files)
            manifest = ""
            for name in failing:  # installed in an older version, recorded as such
                harness.write_bytes(os.path.join(release.install, name), old)
                manifest += harness.manifest_text([("0" * 64, len(old), name)])
            harness.write_bytes(os.path.join(release.install, "update_manifest.lst"),
                                manifest.encode())
            with harness.FaultServer(release.site, os.path.join(work, "fault"), faults) as server:
                run = run_engine(release.install)
                requests = server.requests()
            self.assertEqual(["9 files to update."] +
                             ["Unable to update file '%s' - download failed." % name
                              for name in failing], run.messages)
            self.assertEqual(0, run.result)
            self.assertEqual((4, 5, 0), (run.stats["successfully_saved_file_count"],
                                         run.stats["failed_download_file_count"],
                                         run.stats["failed_save_file_count"]))
            for name in failing:
                self.assertEqual(old, harness.read_bytes(os.path.join(release.install, name)), name)
            for name in ("chunked.bin", "close.bin", "old.bin", "slow.bin"):
                self.assertEqual(release.files[name],
                                 harness.read_bytes(os.path.join(release.install, name)), name)
            entries = {e[2]: e for e in manifest_entries(os.path.join(release.install,
                                                                      "update_manifest.lst"))}
            for name in failing:
                self.assertEqual(("0" * 64, len(old), name), entries[name])
            self.assertEqual(harness.client_request("127.0.0.1", ROOT + "/" + LIST), requests[0])
            self.assertEqual(sorted(harness.client_request("127.0.0.1", ROOT + "/" + name, KEEP_ALIVE)
                                    for name in files), sorted(requests[1:]))

    def test_list_faults(self):
        stall = ("Error in lumo_http_downloader::download(), no data moved for 1000 ms, "
                 "giving up.")
        failed = "Error fetching update file '%s' from remote server, aborting update." % LIST
        cases = [
            ({"status": 404}, [failed]),
            ({"status": 500}, [failed]),
            ({"fault": "truncate", "bytes": 40}, [failed]),
            ({"fault": "reset", "bytes": 40}, [failed]),
            ({"fault": "garbage"}, [failed]),
            ({"fault": "silent", "hold": 20}, [stall, failed]),
            ({"body": "this is not compressed\n"}, [failed]),
            ({"fault": "chunked", "chunk": 7}, ["6 files to update."]),
            ({"fault": "close"}, ["6 files to update."]),
            ({"version": "HTTP/1.0"}, ["6 files to update."]),
        ]
        for fault, expected in cases:
            with self.subTest(fault=fault), harness.work_folder() as work:
                release = Release(work)
                with harness.FaultServer(release.site, os.path.join(work, "fault"),
                                         {ROOT + "/" + LIST: fault}):
                    start = time.monotonic()
                    run = run_engine(release.install, "--stall-ms", "1000")
                    seconds = time.monotonic() - start
                self.assertEqual(expected, run.messages)
                if expected == [failed] or stall in expected:
                    self.assertEqual(4, run.result)
                    self.assertEqual(0, run.stats["remote_manifest_entry_count"])
                    self.assertEqual(["update_manifest.lst", "tmp/update.tmp"],
                                     sorted(harness.list_files(release.install), reverse=True))
                    self.assertEqual(b"", harness.read_bytes(os.path.join(release.install,
                                                                          "update_manifest.lst")))
                if stall in expected:
                    self.assertLess(seconds, 10)

    def test_truncated_list_with_a_complete_response(self):
        """A list whose compressed stream is cut short, served whole with its Content-Length."""
        with harness.work_folder() as work:
            release = Release(work)
            path = os.path.join(release.folder, LIST)
            data = harness.read_bytes(path)
            harness.write_bytes(path, data[:len(data) - 12])
            with harness.FaultServer(release.site, os.path.join(work, "fault")):
                run = run_engine(release.install)
            self.assertEqual(["Error fetching update file '%s' from remote server, aborting update."
                              % LIST], run.messages)
            self.assertEqual(4, run.result)

    def test_stalled_file_download(self):
        with harness.work_folder() as work:
            release = Release(work, {"a.bin": 10, "b.bin": 20})
            faults = {ROOT + "/a.bin": {"fault": "silent", "hold": 20}}
            with harness.FaultServer(release.site, os.path.join(work, "fault"), faults):
                run = run_engine(release.install, "--stall-ms", "800")
            self.assertEqual(["2 files to update.",
                              "Error in lumo_http_downloader::download(), no data moved for 800 ms, "
                              "giving up.",
                              "Unable to update file 'a.bin' - download failed."], run.messages)
            self.assertFalse(os.path.exists(os.path.join(release.install, "a.bin")))
            self.assertEqual(release.files["b.bin"],
                             harness.read_bytes(os.path.join(release.install, "b.bin")))


class KilledEngine(unittest.TestCase):
    """kill -9 at random moments of a multi-file run, 20 times."""

    ROUNDS = 20

    def test_kill_never_leaves_a_partial_installed_file_or_a_broken_manifest(self):
        harness.require_tool(harness.nginx.NGINX)
        names = ["pack/%02d.dat" % i for i in range(24)]
        files = {name: 256 * 1024 * (1 + i % 6) for i, name in enumerate(names)}
        rng = random.Random(20240601)
        with harness.work_folder() as work:
            release = Release(work, files)
            old = {name: harness.sample_bytes(len(release.files[name]) // 2 + 1, "old" + name)
                   for name in names}
            pristine = os.path.join(work, "pristine")
            for name, data in old.items():
                harness.write_bytes(os.path.join(pristine, name), data)
            harness.write_bytes(os.path.join(pristine, "update_manifest.lst"), harness.manifest_text(
                [(harness.hash_text(os.path.join(pristine, n)), len(old[n]), n) for n in names])
                .encode())
            new_hashes = {n: harness.hash_text(os.path.join(release.folder, n)) for n in names}
            old_hashes = {n: harness.hash_text(os.path.join(pristine, n)) for n in names}
            with harness.Nginx(release.site, os.path.join(work, "nginx")):
                install = release.install
                shutil.rmtree(install)
                shutil.copytree(pristine, install)
                whole_run = None
                for _ in range(2):  # the quicker of two, so that most kills land inside a run
                    shutil.rmtree(install)
                    shutil.copytree(pristine, install)
                    start = time.monotonic()
                    run_engine(install)
                    seconds = time.monotonic() - start
                    whole_run = seconds if whole_run is None else min(whole_run, seconds)
                killed_mid_run = 0
                for round_number in range(self.ROUNDS):
                    shutil.rmtree(install)
                    shutil.copytree(pristine, install)
                    command, environment = driver_command()
                    process = subprocess.Popen([*command, *DRIVER_OPTIONS, "127.0.0.1", ROOT, LIST],
                                               cwd=install, env=environment,
                                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL)
                    time.sleep(rng.uniform(0.0, whole_run))
                    if process.poll() is None:
                        killed_mid_run += 1
                    process.send_signal(signal.SIGKILL)
                    process.wait(timeout=10)
                    for name in names:
                        digest = harness.hash_text(os.path.join(install, name))
                        self.assertIn(digest, (old_hashes[name], new_hashes[name]),
                                      "round %d: %s is partial" % (round_number, name))
                    # A recorded new version is in place; an old record only costs a refetch.
                    for hash_text, size, name in manifest_entries(os.path.join(
                            install, "update_manifest.lst")):
                        self.assertIn(hash_text, (old_hashes[name], new_hashes[name]))
                        if hash_text == new_hashes[name]:
                            self.assertEqual(new_hashes[name],
                                             harness.hash_text(os.path.join(install, name)))
                    # The manifest loads, and the next run completes the installation.
                    after = run_engine(install)
                    self.assertEqual(0, after.result, after.raw)
                    # A kill between the writeability probe's creation and its removal leaves
                    # the probe behind: harmless, and not part of the installation.
                    for probe in glob.glob(os.path.join(install, "xx??????.qqq")):
                        os.unlink(probe)
                    self.assertEqual([], harness.compare_trees(release.folder, install,
                                                               ignore=(LIST,) + IGNORED +
                                                               ("update_manifest.lst.tmp",)))
                self.assertGreaterEqual(killed_mid_run, self.ROUNDS // 4)


if __name__ == "__main__":
    harness.main()
