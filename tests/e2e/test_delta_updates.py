#!/usr/bin/env python3
"""Delta updates: an updater built with FERNWHEEL_DELTA builds a changed big file from the version
installed, fetching only the chunks it lacks with single-range requests, against nginx and the
fault server on 127.0.0.1:80 in a private network namespace.

The release of the main case is published with fernwheel-publish --chunks; the other cases write
their chunk lists, good and bad, with the publisher's writer (tests/e2e/write_chunk_list) into
update_chunks/<SHA-256 of the file> beside the list. Every case ends with the new file installed
byte for byte, or the file downloaded whole when the patch cannot be trusted: a missing, malformed
or oversized chunk list, a server that answers a range with the whole file, another range or
another total, a range cut short, chunks whose bytes are not the listed ones, a list that
describes another file, an installed file that is a link, that changes while it is read or that
grows on and on while it is read (the cut ends at the size it had when opened). Each
such case costs the list, the ranges tried and one whole download at most.

Besides: two big files and small ones in one run, a signed release published with --chunks, a
run killed while patching (the installed file stays whole), and a listed name in the chunk lists'
folder refused.

FERNWHEEL_E2E_DELTA_VARIANT=transfers8-retries2 runs the program with eight downloads at once and
two retries (a range cut short is then asked for again, and the patch completes).

In a Windows build the cases run fernwheel-updater-delta.exe under wine (its server started inside
the test's namespace), a few of them: a patched file, a fallback, a run killed while patching and
names that Windows reads as the chunk lists' folder; the others rest on Linux-only means or on
programs only the Linux build makes, and the Linux build runs them all. The chunk lists are then
written by write_chunk_list.exe under wine, the list by the test itself.
"""

import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from test_updater_program import LIST, MANIFEST, PUBLISH, ROOT, UNDER_WINE, Installation, url_path  # noqa: E402

VARIANT = os.environ.get("FERNWHEEL_E2E_DELTA_VARIANT")
PROGRAM = harness.require_binary(*("tests/e2e/fernwheel-updater-delta" + ("-" + VARIANT if VARIANT else "") + suffix
                                   for suffix in ("", ".exe")))
WRITE_CHUNK_LIST = harness.require_binary("tests/e2e/write_chunk_list", "tests/e2e/write_chunk_list.exe")
RETRIES = VARIANT is not None
SIGNED_DELTA = None if UNDER_WINE else harness.require_binary("tests/e2e/fernwheel-updater-signed-delta")
LINUX_ONLY = unittest.skipIf(UNDER_WINE, "the Linux build runs this case; under wine it would only repeat it slowly")

MIB = 1 << 20
BIG = "data/big.pak"
OLD = harness.sample_bytes(12 * MIB, "old big file")
PATCHED = re.compile(r"^Patched file '%s': reused ([0-9]+) of ([0-9]+) bytes, fetched ([0-9]+) bytes in ([0-9]+) "
                     r"requests\.$" % re.escape(BIG), re.MULTILINE)
UNABLE = "Unable to update file"
FALLBACK = "Warning in vnt_file_patch::step(), cannot patch file '%s': %%s, downloading it whole." % BIG


def changed(data):
    """The old file with three 4 KiB overwrites and 1,000 bytes inserted: four changed places."""
    data = bytearray(data)
    for at in (1 * MIB, 5 * MIB, 9 * MIB):
        data[at:at + 4096] = harness.sample_bytes(4096, "edit %d" % at)
    data[7 * MIB:7 * MIB] = harness.sample_bytes(1000, "insertion")
    return bytes(data)


NEW = changed(OLD)
FILES = {BIG: OLD, "readme.txt": b"small files are always fetched whole\n"}


def output_text(result):
    """A run's output with "\n" line ends, on either system."""
    return harness.console_text(result.stdout, UNDER_WINE)


def windows_path(path):
    """The path by which a Windows program under wine reaches the file at path."""
    return "Z:" + path.replace("/", "\\") if UNDER_WINE else path


def access_bytes(log, path):
    """(status, body bytes) of every request for path in nginx's access log."""
    pattern = re.compile(r'"GET %s HTTP/1\.1" ([0-9]+) ([0-9]+)' % re.escape(path))
    return [(int(m.group(1)), int(m.group(2))) for m in pattern.finditer(log)]


class Release:
    """A release with the old big file, published; the installation holds the old files (unrecorded
    by the manifest, or installed by a first run); then the new big file is published, with its
    chunk list unless told otherwise."""

    def __init__(self, test, work):
        self.test = test
        self.setup = Installation(work, dict(FILES))
        self.chunk_folder = os.path.join(self.setup.release, "update_chunks")

    def hold_old_files(self):
        for name, data in FILES.items():
            harness.write_bytes(os.path.join(self.setup.install, name), data)

    def publish_new(self, data=NEW):
        self.setup.change(BIG, data)

    def publish_with_chunks(self):
        """The release published as an operator does it, the chunk lists written by the publisher
        (under wine, where the publisher is not built, the big file's chunk list)."""
        if UNDER_WINE:
            self.write_chunk_list()
            return
        result = harness.run([PUBLISH, "--chunks", self.setup.release, os.path.join(self.setup.release, LIST)],
                             input=b"")
        self.test.assertEqual(0, result.returncode, result)

    def chunk_list_path(self):
        return os.path.join(self.chunk_folder, harness.hash_text(os.path.join(self.setup.release, BIG)))

    def write_chunk_list(self, of=None, content=None):
        """The chunk list of the published big file: of the file at path of (default: itself), or
        content as it is."""
        path = self.chunk_list_path()
        os.makedirs(self.chunk_folder, exist_ok=True)
        if content is not None:
            harness.write_bytes(path, content)
            return
        source = of or os.path.join(self.setup.release, BIG)
        result = harness.run(harness.program_command(WRITE_CHUNK_LIST, windows_path(source), windows_path(path)),
                             input=b"", env=harness.wine_environment() if UNDER_WINE else None,
                             timeout=120 if UNDER_WINE else 30)
        self.test.assertEqual(0, result.returncode, result)

    def good_chunk_list(self):
        return harness.read_bytes(self.chunk_list_path())

    def run(self):
        return self.setup.run("-v", program=PROGRAM)

    def assert_installed(self, result):
        self.test.assertFalse(result.timed_out, result)
        output = output_text(result)
        self.test.assertEqual(0, result.returncode, output)
        self.test.assertNotIn(UNABLE, output)
        self.test.assertEqual(NEW, harness.read_bytes(os.path.join(self.setup.install, BIG)))
        recorded = r"(?m)^%s +%d %s$" % (harness.hash_text(os.path.join(self.setup.release, BIG)), len(NEW),
                                         re.escape(BIG))
        self.test.assertRegex(harness.read_bytes(os.path.join(self.setup.install, MANIFEST)).decode(), recorded)
        self.test.assertFalse(os.path.exists(os.path.join(self.setup.install, "tmp", "update.tmp.1")))
        return output


class DeltaUpdates(unittest.TestCase):
    def setUp(self):
        context = harness.work_folder()
        self.work = context.__enter__()
        self.addCleanup(context.__exit__, None, None, None)

    def nginx(self, release):
        # A second log names each request's connection.
        work = os.path.join(self.work, "nginx")
        self.connections_log = os.path.join(work, "connections.log")
        server = harness.Nginx(release.setup.site, work,
                               http_extra="    log_format connections '$connection \"$request\" $status';\n"
                                          "    access_log %s connections;\n" % self.connections_log)
        self.addCleanup(server.stop)
        return server.start()

    def fault_server(self, release, faults):
        server = harness.FaultServer(release.setup.site, os.path.join(self.work, "faults"), faults)
        self.addCleanup(server.stop)
        return server.start()

    def test_changed_big_file_is_patched_with_a_few_ranges(self):
        release = Release(self, self.work)
        server = self.nginx(release)
        # A first run installs the old release whole; the changed file is then patched.
        first = release.run()
        self.assertEqual(0, first.returncode, first)
        self.assertNotRegex(output_text(first), PATCHED)
        release.publish_new()
        release.publish_with_chunks()
        log_before = len(server.access_log())
        connections_before = len(harness.read_bytes(self.connections_log).decode().splitlines())
        output = release.assert_installed(release.run())
        match = PATCHED.search(output)
        self.assertIsNotNone(match, output)
        reused, size, fetched, requests = (int(g) for g in match.groups())
        self.assertEqual(len(NEW), size)
        self.assertGreater(reused, len(NEW) - 2 * MIB)
        self.assertLess(fetched, 2 * MIB)
        # Held chunks between two fetched ones may be fetched with them, never copied as well.
        self.assertGreaterEqual(reused + fetched, size)
        self.assertLessEqual(requests, 4)  # one per changed place at most
        # On the wire: the chunk list and the ranges, every one a 206, far below the file's size.
        log = server.access_log()[log_before:]
        answers = access_bytes(log, url_path(BIG))
        self.assertEqual(requests, len(answers), log)
        self.assertEqual({206}, {status for status, _ in answers}, log)
        self.assertEqual(fetched, sum(length for _, length in answers))
        chunk_list = access_bytes(log, ROOT + "/update_chunks/" + harness.hash_text(
            os.path.join(release.setup.release, BIG)))
        self.assertEqual([(200, len(release.good_chunk_list()))], chunk_list)
        self.assertLess(fetched + chunk_list[0][1], len(NEW) // 20)
        # The chunk list and every range go over one reused connection.
        lines = harness.read_bytes(self.connections_log).decode().splitlines()[connections_before:]
        patch_lines = [line for line in lines if url_path(BIG) in line or "/update_chunks/" in line]
        self.assertEqual(requests + 1, len(patch_lines), lines)
        self.assertEqual(1, len({line.split()[0] for line in patch_lines}), lines)
        # Nothing left to do afterwards.
        again = release.run()
        self.assertNotIn("Updating file", output_text(again))

    def test_fallbacks_end_in_the_new_file_downloaded_whole(self):
        big = url_path(BIG)
        not_as_asked = "range not answered as asked"
        cases = [
            # name, faults, chunk list ("good", "none", bytes, "old": the old file's...), why not patched
            ("no chunk list", {"*": {"ranges": True}}, "none", "no chunk list"),
            ("malformed chunk list", {"*": {"ranges": True}}, b"FWCHUNK1" + b"\0" * 100, "bad chunk list"),
            ("chunk list longer than the file allows", {"*": {"ranges": True}}, "oversized", "chunk list too long"),
            ("list of another file", {"*": {"ranges": True}}, "old", "fetched chunk does not match its hash"),
            # Every chunk checks out, but two are in each other's place: the whole file does not.
            ("list of chunks in another order", {"*": {"ranges": True}}, "swapped",
             "new file does not match the list"),
            ("range answered with the whole file", {}, "good", not_as_asked),
            ("another range", {big: {"ranges": True, "range_shift": 1}, "*": {"ranges": True}}, "good", not_as_asked),
            ("another total", {big: {"ranges": True, "range_total": len(NEW) + 1}, "*": {"ranges": True}},
             "good", not_as_asked),
            ("range cut short", {big: {"sequence": [{"ranges": True, "fault": "truncate", "bytes": 1000},
                                                    {"ranges": True}]}, "*": {"ranges": True}},
             "good", None if RETRIES else "range request failed"),
            ("chunks of other bytes", {big: {"sequence": [{"ranges": True, "file": "wrong/big.pak"}, {}]},
                                       "*": {"ranges": True}}, "good", "fetched chunk does not match its hash"),
        ]
        if UNDER_WINE:
            cases = [case for case in cases if case[0] in ("no chunk list", "chunks of other bytes")]
        for name, faults, chunk_list, refusal in cases:
            patched = refusal is None
            with self.subTest(name), harness.work_folder() as work:
                release = Release(self, work)
                release.hold_old_files()
                release.publish_new()
                harness.write_bytes(os.path.join(release.setup.site, "wrong", "big.pak"),
                                    harness.sample_bytes(len(NEW), "wrong"))
                if chunk_list == "old":
                    old = os.path.join(work, "old.pak")
                    harness.write_bytes(old, OLD + b"\0" * (len(NEW) - len(OLD)))
                    release.write_chunk_list(of=old)
                elif chunk_list == "oversized":
                    release.write_chunk_list()
                    good = release.good_chunk_list()
                    release.write_chunk_list(content=good + b"\0" * (36 * (len(NEW) // 16384 + 2)))
                elif chunk_list == "swapped":
                    release.write_chunk_list()
                    good = release.good_chunk_list()
                    release.write_chunk_list(content=good[:20] + good[56:92] + good[20:56] + good[92:])
                elif chunk_list != "none":
                    release.write_chunk_list(content=None if chunk_list == "good" else chunk_list)
                server = harness.FaultServer(release.setup.site, os.path.join(work, "faults"), faults)
                try:
                    server.start()
                    output = release.assert_installed(release.run())
                    requests = [r for r in server.requests() if r.startswith(b"GET %s " % big.encode())]
                finally:
                    server.stop()
                self.assertEqual(patched, PATCHED.search(output) is not None, output)
                if refusal:
                    self.assertIn(FALLBACK % refusal, output)
                whole = [r for r in requests if b"\r\nRange:" not in r]
                self.assertEqual(0 if patched else 1, len(whole), output)
                # The ranges tried before the fallback: at most one per changed place, and their retries.
                self.assertLessEqual(len(requests) - len(whole), 4 * (3 if RETRIES else 1))
                for request in requests:
                    self.assertNotRegex(request.decode("latin-1"), r"Range: bytes=[0-9]+-[0-9]*,")

    def test_chunks_held_near_2_gib_of_the_installed_file_are_reused(self):
        """An installed version of almost 2 GiB (a hole, cheap on disk, then the old bytes) whose
        held chunks end just short of 2 GiB: they are read from there, on a system whose long is
        32-bit too."""
        release = Release(self, self.work)
        release.publish_new()
        release.write_chunk_list()
        installed = os.path.join(release.setup.install, BIG)
        os.makedirs(os.path.dirname(installed), exist_ok=True)
        with open(installed, "wb") as f:
            f.seek((2 << 30) - 4096 - len(OLD))
            f.write(OLD)
        self.nginx(release)
        output = release.assert_installed(release.run())
        match = PATCHED.search(output)
        self.assertIsNotNone(match, output)
        self.assertGreater(int(match.group(1)), len(NEW) - 2 * MIB)

    @LINUX_ONLY
    def test_range_answer_that_ends_badly_after_its_chunks(self):
        """The last range of the file arrives whole, but its answer claims more bytes than the range
        and the connection then ends: every chunk of the range is in and checked, so the patch goes
        on, with no further request (none beyond the file's last chunk)."""
        release = Release(self, self.work)
        release.hold_old_files()
        new = OLD[:-5000] + harness.sample_bytes(1000, "tail edit") + OLD[-4000:]
        release.publish_new(new)
        release.write_chunk_list()
        big = url_path(BIG)
        server = self.fault_server(release, {big: {"ranges": True, "length_extra": 1000}, "*": {"ranges": True}})
        result = release.run()
        output = result.stdout.decode(errors="replace")
        self.assertEqual(0, result.returncode, output)
        self.assertEqual(new, harness.read_bytes(os.path.join(release.setup.install, BIG)))
        match = PATCHED.search(output)
        self.assertIsNotNone(match, output)
        ranges = [r for r in server.requests() if r.startswith(b"GET %s " % big.encode())]
        self.assertEqual(1, len(ranges), ranges)
        self.assertEqual(1, int(match.group(4)))
        self.assertRegex(ranges[0].decode("latin-1"), r"\r\nRange: bytes=[0-9]+-%d\r\n" % (len(new) - 1))

    @LINUX_ONLY
    def test_range_refused_for_a_passing_reason_is_a_failed_try(self):
        """A range answered "503 Service Unavailable" failed for a passing reason, as a broken
        connection does: with retries it is asked for again as a try and the patch completes;
        without, the file is downloaded whole."""
        release = Release(self, self.work)
        release.hold_old_files()
        release.publish_new()
        release.write_chunk_list()
        big = url_path(BIG)
        server = self.fault_server(release, {big: {"sequence": [{"status": 503, "body": "busy"}, {"ranges": True}]},
                                             "*": {"ranges": True}})
        output = release.assert_installed(release.run())
        requests = [r for r in server.requests() if r.startswith(b"GET %s " % big.encode())]
        whole = [r for r in requests if b"\r\nRange:" not in r]
        if RETRIES:
            self.assertIn("Retrying range of file '%s' in 1 s (try 2 of 3): status 503." % BIG, output)
            self.assertRegex(output, PATCHED)
            self.assertEqual([], whole)
        else:
            self.assertIn(FALLBACK % "range request failed", output)
            self.assertEqual(1, len(whole))

    @LINUX_ONLY
    def test_stale_copy_of_a_replaced_file_is_never_installed(self):
        """A cache that still serves the old bytes of the file (same size) under its address, with
        the new list and chunk list: the ranges bring chunks of other bytes, and the whole download
        that follows brings the old file. It is checked against the listed SHA-256 like the patch
        would have been: refused, the installed file and the manifest stay as they were."""
        release = Release(self, self.work)
        release.hold_old_files()
        new = bytearray(OLD)
        for at in (1 * MIB, 5 * MIB):
            new[at:at + 4096] = harness.sample_bytes(4096, "same size edit %d" % at)
        release.publish_new(bytes(new))
        release.write_chunk_list()
        harness.write_bytes(os.path.join(release.setup.site, "stale", "big.pak"), OLD)
        big = url_path(BIG)
        server = self.fault_server(release, {big: {"ranges": True, "file": "stale/big.pak"}, "*": {"ranges": True}})
        result = release.run()
        output = result.stdout.decode(errors="replace")
        self.assertFalse(result.timed_out, result)
        self.assertIn(FALLBACK % "fetched chunk does not match its hash", output)
        self.assertIn("Unable to update file '%s' - content does not match the list." % BIG, output)
        self.assertEqual(OLD, harness.read_bytes(os.path.join(release.setup.install, BIG)))
        self.assertNotIn(harness.hash_text(os.path.join(release.setup.release, BIG)),
                         harness.read_bytes(os.path.join(release.setup.install, MANIFEST)).decode())
        requests = [r for r in server.requests() if r.startswith(b"GET %s " % big.encode())]
        self.assertEqual(1, len([r for r in requests if b"\r\nRange:" not in r]), requests)

    @LINUX_ONLY
    def test_two_big_files_and_small_ones_in_one_run(self):
        """Two patched files and small downloads in one run (at once with eight transfers): each
        file's lines in list order, each big file patched on its own slot."""
        release = Release(self, self.work)
        second = "data/second.pak"
        second_old = harness.sample_bytes(9 * MIB, "second old")
        second_new = second_old[:4 * MIB] + b"inserted" + second_old[4 * MIB:]
        small = {"data/small%d.txt" % i: b"small file %d\n" % i for i in range(6)}
        for name, data in [(second, second_old)] + sorted(small.items()):
            harness.write_bytes(os.path.join(release.setup.release, name), data)
            harness.write_bytes(os.path.join(release.setup.install, name), data + b"old")
        release.hold_old_files()
        harness.write_bytes(os.path.join(release.setup.release, second), second_new)
        release.publish_new()
        release.publish_with_chunks()
        self.nginx(release)
        output = release.assert_installed(release.run())
        self.assertEqual(second_new, harness.read_bytes(os.path.join(release.setup.install, second)))
        for name, data in small.items():
            self.assertEqual(data, harness.read_bytes(os.path.join(release.setup.install, name)))
        patched = re.findall(r"^Patched file '([^']+)'", output, re.MULTILINE)
        self.assertEqual([BIG, second], patched, output)
        updating = re.findall(r"^Updating file '([^']+)'", output, re.MULTILINE)
        self.assertEqual(sorted(updating, key=lambda name: name.encode()), updating)
        self.assertIn("%d/%d files successfully updated." % (len(updating), len(updating)), output)

    @unittest.skipIf(UNDER_WINE, "the Windows build makes no signed delta test program")
    def test_signed_release_published_with_chunks_is_patched(self):
        """A release signed and published with --chunks: the list is checked by its signature, the
        patched file by the signed list's SHA-256."""
        from test_signed_releases import SignedInstallation  # the Linux build's signed test programs

        class SignedWithChunks(SignedInstallation):
            def publish(self):
                result = harness.run([PUBLISH, "--sign", self.key, "--release", str(self.release_number), "--chunks",
                                      self.release, os.path.join(self.release, LIST)], input=b"")
                if result.returncode != 0:
                    raise AssertionError("publishing failed: %r" % result)

        setup = SignedWithChunks(self.work, dict(FILES))
        for name, data in FILES.items():
            harness.write_bytes(os.path.join(setup.install, name), data)
        setup.release_number += 1
        setup.change(BIG, NEW)
        server = harness.Nginx(setup.site, os.path.join(self.work, "nginx"))
        self.addCleanup(server.stop)
        server.start()
        result = setup.run("-v", program=SIGNED_DELTA)
        output = result.stdout.decode(errors="replace")
        self.assertEqual(0, result.returncode, output)
        self.assertRegex(output, PATCHED)
        self.assertEqual(NEW, harness.read_bytes(os.path.join(setup.install, BIG)))

    @unittest.skipIf(UNDER_WINE, "wine shows a Linux link as the file it points to")
    def test_installed_link_is_not_read(self):
        release = Release(self, self.work)
        release.publish_new()
        release.write_chunk_list()
        outside = os.path.join(self.work, "outside.pak")
        harness.write_bytes(outside, OLD)
        os.makedirs(os.path.join(release.setup.install, "data"), exist_ok=True)
        os.symlink(outside, os.path.join(release.setup.install, BIG))
        server = self.nginx(release)
        output = release.assert_installed(release.run())
        self.assertNotRegex(output, PATCHED)
        self.assertFalse(os.path.islink(os.path.join(release.setup.install, BIG)))
        self.assertEqual(OLD, harness.read_bytes(outside))
        self.assertNotIn("update_chunks", server.access_log())

    @LINUX_ONLY
    def test_installed_file_changed_while_read(self):
        """The first range is held back by the server while the test overwrites held bytes of the
        installed file: the copy of those chunks no longer has their SHA-256."""
        release = Release(self, self.work)
        release.hold_old_files()
        release.publish_new()
        release.write_chunk_list()
        big = url_path(BIG)
        server = self.fault_server(release, {big: {"sequence": [{"ranges": True, "delay": 3}, {"ranges": True}]},
                                             "*": {"ranges": True}})
        installed = os.path.join(release.setup.install, BIG)
        process = subprocess.Popen(harness.program_command(PROGRAM, "-v"), cwd=release.setup.install,
                                   env=release.setup.environment(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT)
        self.addCleanup(harness.stop_process, process)
        self.assertTrue(harness.wait_until(lambda: any(b"\r\nRange:" in r for r in server.requests()), 20))
        with open(installed, "r+b") as f:
            f.seek(10 * MIB)
            f.write(b"\xff" * 4096)
        output, _ = process.communicate(b"\n", timeout=60)
        output = output.decode(errors="replace")
        self.assertEqual(0, process.returncode, output)
        self.assertIn(FALLBACK % "installed file changed while read", output)
        self.assertEqual(NEW, harness.read_bytes(installed))

    @LINUX_ONLY
    def test_installed_file_growing_while_read(self):
        """Another user makes the installed file grow on and on (by a GiB, sparse, every 0.1 s)
        once the program has opened it: the cut ends at the size the file had then, and the
        patch completes from the old chunks while the file still grows."""
        release = Release(self, self.work)
        release.hold_old_files()
        release.publish_new()
        release.write_chunk_list()
        chunk_list = ROOT + "/update_chunks/" + harness.hash_text(os.path.join(release.setup.release, BIG))
        server = self.fault_server(release, {chunk_list: {"delay": 2}, "*": {"ranges": True}})
        installed = os.path.join(release.setup.install, BIG)
        # The old file itself grows, never the new one put in its place.
        old_file = os.open(installed, os.O_WRONLY)
        self.addCleanup(os.close, old_file)
        process = subprocess.Popen(harness.program_command(PROGRAM, "-v"), cwd=release.setup.install,
                                   env=release.setup.environment(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT)
        self.addCleanup(harness.stop_process, process)
        self.addCleanup(process.stdout.close)
        process.stdin.write(b"\n")
        process.stdin.close()
        self.assertTrue(harness.wait_until(lambda: any(b"/update_chunks/" in r for r in server.requests()), 20))
        size = len(OLD)
        for _ in range(300):  # 30 s at most
            size += 1 << 30
            os.ftruncate(old_file, size)
            if harness.wait_until(lambda: process.poll() is not None, 0.1):
                break
        self.assertIsNotNone(process.poll(), "still cutting a file of %d GiB" % (size >> 30))
        output = process.stdout.read().decode(errors="replace")
        self.assertEqual(0, process.returncode, output)
        self.assertRegex(output, PATCHED)
        self.assertEqual(NEW, harness.read_bytes(installed))

    @LINUX_ONLY
    def test_huge_sparse_installed_file_is_read_only_as_far_as_a_listed_size_goes(self):
        """Another user pads the installed file to 1 TiB (sparse, no disk used): the cut stops where
        no listed version can reach (2 GiB) and the patch completes from the old chunks in front."""
        release = Release(self, self.work)
        release.hold_old_files()
        release.publish_new()
        release.write_chunk_list()
        installed = os.path.join(release.setup.install, BIG)
        os.truncate(installed, 1 << 40)
        self.fault_server(release, {"*": {"ranges": True}})
        started = time.monotonic()
        output = release.assert_installed(release.run())
        self.assertLess(time.monotonic() - started, 120, output)
        self.assertRegex(output, PATCHED)

    def test_killed_while_patching_leaves_the_old_file_whole(self):
        """A run killed (SIGKILL) while a range is under way leaves the installed file as it was;
        the next run patches it."""
        release = Release(self, self.work)
        release.hold_old_files()
        release.publish_new()
        release.write_chunk_list()
        big = url_path(BIG)
        server = self.fault_server(release, {big: {"sequence": [{"ranges": True}, {"ranges": True, "delay": 30},
                                                                {"ranges": True}]},
                                             "*": {"ranges": True}})
        installed = os.path.join(release.setup.install, BIG)
        process = subprocess.Popen(harness.program_command(PROGRAM, "-v"), cwd=release.setup.install,
                                   env=release.setup.environment(), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(harness.stop_process, process)
        ranges = lambda: sum(b"\r\nRange:" in r for r in server.requests())  # noqa: E731
        self.assertTrue(harness.wait_until(lambda: ranges() >= 2, 120 if UNDER_WINE else 20))
        process.kill()
        process.wait(timeout=10)
        process.stdin.close()
        self.assertEqual(OLD, harness.read_bytes(installed))
        output = release.assert_installed(release.run())
        self.assertRegex(output, PATCHED)

    def test_listed_name_in_the_chunk_lists_folder_is_refused(self):
        """Names of the chunk lists' folder are refused, with those that Windows reads as that
        folder: another letter case, a trailing dot, the folder's short (8.3) names."""
        names = [
            # listed name, refused on Linux, refused on Windows
            ("update_chunks/notes.txt", True, True),
            ("UPDATE_CHUNKS/x", False, True),
            ("update_chunks./x", False, True),
            ("UPDATE~1/x", False, True),
            ("update~2/x", False, True),
            ("UP3F2A~1/x", False, True),
            ("UPDATE~/x", False, False),
            ("UPDATE~1.TXT", False, False),
            ("data/UPDATE~1/x", False, False),
        ]
        release = Release(self, self.work)
        # The publisher refuses such names: the list is written by hand.
        for name, _, _ in names:
            harness.write_bytes(os.path.join(release.setup.release, name), b"not a chunk list")
        harness.write_remote_manifest(release.setup.release, os.path.join(release.setup.release, LIST))
        self.nginx(release)
        output = output_text(release.run())
        for name, on_linux, on_windows in names:
            refused = on_windows if UNDER_WINE else on_linux
            line = "Unable to update file '%s' - unsafe file name." % name
            self.assertEqual(refused, line in output, output)
            self.assertEqual(not refused, os.path.isfile(os.path.join(release.setup.install, name)), name)
        self.assertFalse(os.path.exists(os.path.join(release.setup.install, "update_chunks")))
        self.assertEqual(OLD, harness.read_bytes(os.path.join(release.setup.install, BIG)))

def setUpModule():
    if UNDER_WINE:
        harness.start_wine()


if __name__ == "__main__":
    harness.main()
