#!/usr/bin/env python3
"""The update engine against a server that sends what no honest server sends: bodies of another
size than the list gives, heads without end, bytes one at a time, lists without end, and a host
name that does not resolve.

Each case runs the engine driver in a prepared installation against the fault-injecting server
on 127.0.0.1:80 inside a private network namespace, checks the exact messages, the files on disk
and the manifest, that the run ends quickly and within bounded memory, and that a later run
against a sane server completes the installation.
"""

import os
import sys
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from test_engine_downloads import IGNORED, LIST, ROOT, Release, driver, manifest_entries, run_engine  # noqa: E402

OLD = b"the installed version"
OLD_HASH = "0" * 64
STALL_MS = "1000"  # also the span of the minimum rate: 1,024 bytes in every second
LIST_FAILED = "Error fetching update file '%s' from remote server, aborting update." % LIST
HEAD_TOO_LARGE = "Warning in lumo_http_data_processor_oline::process_data(), message head larger than 65536 bytes."
TOO_SLOW = "Error in lumo_http_downloader::download(), fewer than 1024 bytes received in 1000 ms, giving up."


def download_failed(name):
    return "Unable to update file '%s' - download failed." % name


def install_old_versions(release, names):
    """Each name installed in an old version and recorded as such; returns those entries."""
    entries = [(OLD_HASH, len(OLD), name) for name in names]
    for name in names:
        harness.write_bytes(os.path.join(release.install, name), OLD)
    harness.write_bytes(os.path.join(release.install, "update_manifest.lst"),
                        harness.manifest_text(entries).encode())
    return entries


def release_entries_of(release, *names):
    return [entry for entry in release.entries if entry[2] in names]


class HostileCase(unittest.TestCase):

    def run_against(self, release, faults, *options, timeout=60):
        with harness.FaultServer(release.site, os.path.join(release.work, "fault"), faults) as server:
            start = time.monotonic()
            run = run_engine(release.install, *options, timeout=timeout)
            run.seconds = time.monotonic() - start
            run.requests = server.requests()
        return run

    def check_old_versions_kept(self, release, names, manifest):
        """The old versions of names are installed, the manifest holds exactly these entries and no
        temporary file is left."""
        for name in names:
            self.assertEqual(OLD, harness.read_bytes(os.path.join(release.install, name)), name)
        self.assertEqual(sorted(manifest),
                         sorted(manifest_entries(os.path.join(release.install, "update_manifest.lst"))))
        self.assertFalse(os.path.exists(os.path.join(release.install, "tmp", "update.tmp")))

    def check_converges(self, release):
        """A run against the sane server leaves the installation equal to the release."""
        again = self.run_against(release, {})
        self.assertEqual(0, again.result, again.raw)
        self.assertEqual(0, again.stats["failed_download_file_count"] + again.stats["failed_save_file_count"])
        self.assertEqual([], harness.compare_trees(release.folder, release.install, ignore=(LIST,) + IGNORED))
        self.assertEqual(sorted(release.entries),
                         sorted(manifest_entries(os.path.join(release.install, "update_manifest.lst"))))


class SizeRule(HostileCase):
    """The listed size is the size of the file."""

    def test_a_body_of_another_size_than_listed_is_never_installed(self):
        ten = b"0123456789"
        files = {"chunked_long.bin": ten, "coded.bin": ten, "doubled.bin": ten, "empty.bin": ten,
                 "endless.bin": ten, "long.bin": ten, "right.bin": ten, "short.bin": ten}
        faults = {
            ROOT + "/chunked_long.bin": {"fault": "chunked", "body": "x" * 5000, "chunk": 7},
            # The raw chunk framing is not decoded: its 10 bytes come with 10 bytes of framing.
            ROOT + "/coded.bin": {"fault": "chunked", "headers": ["Transfer-Encoding: gzip, chunked"]},
            ROOT + "/doubled.bin": {"headers": ["Content-Length: 4"]},  # the later line counts
            ROOT + "/empty.bin": {"body": ""},
            # 1.5 GB announced; the run must stop at the 11th byte.
            ROOT + "/endless.bin": {"fault": "endless_body", "length": 1500000000},
            ROOT + "/long.bin": {"body": "01234567890"},
            ROOT + "/short.bin": {"fault": "close", "body": "0123"},
        }
        failing = sorted(name for name in files if name != "right.bin")
        with harness.work_folder() as work:
            release = Release(work, files)
            manifest = install_old_versions(release, failing)
            run = self.run_against(release, faults)
            self.assertEqual(["8 files to update."] + [download_failed(name) for name in failing], run.messages)
            self.assertEqual((1, 7, 0), (run.stats["successfully_saved_file_count"],
                                         run.stats["failed_download_file_count"],
                                         run.stats["failed_save_file_count"]))
            self.assertLess(run.seconds, 20)
            self.assertEqual(ten, harness.read_bytes(os.path.join(release.install, "right.bin")))
            self.check_old_versions_kept(release, failing, manifest + release_entries_of(release, "right.bin"))
            self.check_converges(release)

    def test_the_size_rule_messages_in_a_verbose_run(self):
        files = {"long.bin": b"0123456789", "short.bin": b"0123456789"}
        faults = {ROOT + "/long.bin": {"fault": "endless_body"},
                  ROOT + "/short.bin": {"body": "0123"}}
        with harness.work_folder() as work:
            release = Release(work, files)
            run = self.run_against(release, faults, "-v")
            self.assertIn("Warning in lumo_http_downloader::callback_content_data_received(), body longer than "
                          "the expected 10 bytes.  Bailing.", run.messages)
            self.assertIn("Error in lumo_http_downloader::download(), body of 4 bytes, expected 10.", run.messages)
            self.assertEqual([download_failed("long.bin"), download_failed("short.bin")],
                             [m for m in run.messages if m.startswith("Unable")])
            self.assertEqual(["update_manifest.lst"], harness.list_files(release.install))


class HeldForEver(HostileCase):
    """Heads without end and bytes that trickle: each fails quickly with its own message."""

    CASES = [
        ("endless header lines", {"fault": "endless_head"}, [HEAD_TOO_LARGE]),
        ("200,000 cookies", {"headers": ["Cookie: c%d=v%d" % (i, i) for i in range(200000)]},
         [HEAD_TOO_LARGE]),
        # 17 bytes of status line, then 15 bytes a line: 4,367 lines fit in the head.
        ("a million warnings", {"fault": "endless_head", "filler": "Connection: x\r\n", "count": 1000000},
         ["Warning in lumo_http_data_processor_oline::header_line_parse(), got questionable Connection: line: "
          "Connection: x"] * 4367 + [HEAD_TOO_LARGE]),
        ("one byte every 0.3 s", {"fault": "drip", "interval": 0.3}, [TOO_SLOW]),
        ("20 bytes every 0.1 s", {"fault": "drip", "piece": 20, "interval": 0.1}, [TOO_SLOW]),
    ]

    def test_the_list(self):
        for label, fault, messages in self.CASES:
            with self.subTest(label), harness.work_folder() as work:
                release = Release(work)
                run = self.run_against(release, {ROOT + "/" + LIST: fault}, "--stall-ms", STALL_MS)
                self.assertEqual(messages + [LIST_FAILED], run.messages)
                self.assertEqual(4, run.result)
                self.assertLess(run.seconds, 10)
                self.assertEqual(b"", harness.read_bytes(os.path.join(release.install, "update_manifest.lst")))
                self.check_converges(release)

    def test_a_file(self):
        for label, fault, messages in self.CASES:
            with self.subTest(label), harness.work_folder() as work:
                release = Release(work, {"a.bin": 5000, "b.bin": 100})
                manifest = install_old_versions(release, ["a.bin"])
                run = self.run_against(release, {ROOT + "/a.bin": fault}, "--stall-ms", STALL_MS)
                self.assertEqual(["2 files to update."] + messages + [download_failed("a.bin")], run.messages)
                self.assertLess(run.seconds, 10)
                self.assertEqual(release.files["b.bin"], harness.read_bytes(os.path.join(release.install, "b.bin")))
                self.check_old_versions_kept(release, ["a.bin"], manifest + release_entries_of(release, "b.bin"))
                self.check_converges(release)

    def test_a_fast_enough_trickle_completes(self):
        """2,000 bytes a second for 1.5 s: above the minimum over every span."""
        with harness.work_folder() as work:
            release = Release(work, {"a.bin": 3000})
            run = self.run_against(release, {ROOT + "/a.bin": {"fault": "drip", "piece": 200, "interval": 0.1}},
                                   "--stall-ms", STALL_MS)
            self.assertEqual(["One file to update."], run.messages)
            self.assertEqual(release.files["a.bin"], harness.read_bytes(os.path.join(release.install, "a.bin")))


def stored_deflate_block(data):
    """A deflate block that stores data as it is (not the last block)."""
    return b"\x00" + len(data).to_bytes(2, "little") + (len(data) ^ 0xFFFF).to_bytes(2, "little") + data


def gzip_lines(line, count):
    """count copies of line, gzip-wrapped, compressed piece by piece."""
    compressor = zlib.compressobj(6, zlib.DEFLATED, 31)
    block = line * 65536
    pieces = [compressor.compress(block) for _ in range(count // 65536)]
    pieces.append(compressor.compress(line * (count % 65536)))
    pieces.append(compressor.flush())
    return b"".join(pieces)


def gzip_pieces(pieces):
    """The pieces one after another, gzip-wrapped, compressed fast piece by piece."""
    compressor = zlib.compressobj(1, zlib.DEFLATED, 31)
    return b"".join([compressor.compress(piece) for piece in pieces] + [compressor.flush()])


def flushed_deflate_blocks(data):
    """data as deflate blocks that refer to nothing before them and are not the last: any number
    of copies of them one after another is a deflate stream that has not ended."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    return compressor.compress(data) + compressor.flush(zlib.Z_FULL_FLUSH)


ENTRY_BYTES_LIMIT = ("Error in http_fetch_remote_manifest_data::add_text(), the entries of the list take more "
                     "than 402653184 bytes.")
ENTRY_LIMIT = "Error in http_fetch_remote_manifest_data::add_text(), more than 2097152 entries in the list."
PEAK_BOUND_KIB = 512 * 1024


class MemoryBounds(HostileCase):
    """Lists that would fill memory: too many entries, too many bytes, endless bytes after them."""

    def test_entry_limit(self):
        with harness.work_folder() as work:
            release = Release(work, {"a.bin": b"x"})
            entry = harness.manifest_text(release.entries).encode()
            harness.write_bytes(os.path.join(release.install, "a.bin"), b"x")
            harness.write_bytes(os.path.join(release.install, "update_manifest.lst"), entry)
            path = os.path.join(release.folder, LIST)
            harness.write_bytes(path, gzip_lines(entry, 2097152))
            at_limit = self.run_against(release, {})
            self.assertEqual([], at_limit.messages)
            self.assertEqual(0, at_limit.result)
            self.assertEqual(2097152, at_limit.stats["remote_manifest_entry_count"])
            harness.write_bytes(path, gzip_lines(entry, 2097153))
            beyond = self.run_against(release, {})
            self.assertEqual([ENTRY_LIMIT, LIST_FAILED], beyond.messages)
            self.assertEqual(4, beyond.result)
            for run in (at_limit, beyond):
                self.assertLess(run.peak_resident_kib, PEAK_BOUND_KIB)
            self.assertEqual(entry, harness.read_bytes(os.path.join(release.install, "update_manifest.lst")))

    def test_bytes_after_the_compressed_list(self):
        too_many = ("Error in http_fetch_remote_manifest_data::download_data_callback(), more than 65536 bytes "
                    "after the end of the compressed list.")
        cases = [(65536, ["6 files to update."]), (65537, [too_many, LIST_FAILED]), (None, [too_many, LIST_FAILED])]
        for count, messages in cases:
            with self.subTest(count=count), harness.work_folder() as work:
                release = Release(work)
                fault = {"fault": "endless_body", "filler": "\u0000", "count": count}
                run = self.run_against(release, {ROOT + "/" + LIST: fault})
                self.assertEqual(messages, run.messages)
                self.assertLess(run.seconds, 10)
                if count is not None:
                    self.check_converges(release)

    def test_compressed_list_larger_than_256_mib(self):
        comment = b"#" + b"c" * 4094 + b"\n"
        fault = {"fault": "endless_body", "body": "\u0078\u0001",  # a zlib header, then stored blocks
                 "filler": stored_deflate_block(comment).decode("latin-1")}
        with harness.work_folder() as work:
            release = Release(work)
            run = self.run_against(release, {ROOT + "/" + LIST: fault}, timeout=120)
            self.assertEqual(["Error in http_fetch_remote_manifest_data::download_data_callback(), compressed "
                              "list larger than 268435456 bytes.", LIST_FAILED], run.messages)
            self.assertLess(run.peak_resident_kib, 64 * 1024)
            self.check_converges(release)


class ListMemory(HostileCase):
    """Whatever the list holds, the run's peak memory stays under 512 MiB; a real list of two
    million files fits."""

    def run_list(self, body, *options):
        with harness.work_folder() as work:
            release = Release(work)
            harness.write_bytes(os.path.join(release.folder, LIST), body)
            run = self.run_against(release, {}, *options, timeout=120)
        print("peak resident memory %d KiB, %.1f s" % (run.peak_resident_kib, run.seconds))
        self.assertLess(run.peak_resident_kib, PEAK_BOUND_KIB)
        return run

    def test_lists_that_would_fill_memory_fail_at_once(self):
        """2,097,152 entries with 930-character names and a bad line at the end fail at the bound,
        long before the end; 20,000,000 short lines fail at the entry limit."""
        cases = [
            ("930-character names",
             lambda: gzip_pieces([(b"0" * 64 + b" 1 " + b"n" * 930 + b"\n") * 65536] * 32 + [b"a bad line\n"]),
             ENTRY_BYTES_LIMIT),
            ("20,000,000 short lines",
             lambda: gzip_pieces([b"0123456789 1 a\n" * 1000000] * 20), ENTRY_LIMIT),
        ]
        for label, body, message in cases:
            with self.subTest(label):
                run = self.run_list(body())
                self.assertEqual([message, LIST_FAILED], run.messages)
                self.assertEqual(4, run.result)

    def test_a_gibibyte_of_comments(self):
        """16 copies of 64 MiB of comment lines, about 88 KiB each compressed: nothing to keep (160
        copies, 10 GiB, keep the same few MiB, but take minutes)."""
        comments = (b"#" + b"c" * 4094 + b"\n") * 16384  # 64 MiB
        fault = {"fault": "endless_body", "body": "\u0078\u0001",  # a zlib header
                 "filler": flushed_deflate_blocks(comments).decode("latin-1"), "count": 16}
        with harness.work_folder() as work:
            release = Release(work)
            run = self.run_against(release, {ROOT + "/" + LIST: fault}, timeout=300)
        print("peak resident memory %d KiB, %.1f s" % (run.peak_resident_kib, run.seconds))
        self.assertEqual([LIST_FAILED], run.messages)
        self.assertEqual(4, run.result)
        self.assertLess(run.peak_resident_kib, 64 * 1024)

    def test_two_million_files_with_100_character_names_fit(self):
        """The list is taken whole and every file selected; the run then ends at the temporary
        file, which cannot be made where a file named "tmp" stands. So does the most the bounds
        let through: 2,097,152 entries of 94-character names (192 bytes each on a 64-bit system)."""
        def lines(first, count, name_length):
            filler = b"x" * (name_length - 9)
            return b"".join(b"%064x 1 d%07d/%s\n" % (number, number, filler)
                            for number in range(first, min(first + 100000, count)))
        for count, name_length in ((2000000, 100), (2097152, 94)):
            with self.subTest(count=count, name_length=name_length), harness.work_folder() as work:
                release = Release(work)
                harness.write_bytes(os.path.join(release.folder, LIST),
                                    gzip_pieces(lines(first, count, name_length) for first in range(0, count, 100000)))
                harness.write_bytes(os.path.join(release.install, "tmp"), b"")
                run = self.run_against(release, {}, timeout=120)
                print("peak resident memory %d KiB, %.1f s" % (run.peak_resident_kib, run.seconds))
                self.assertEqual(["%d files to update." % count, "Temporary file unwriteable."], run.messages)
                self.assertEqual(5, run.result)
                self.assertEqual(count, run.stats["remote_manifest_entry_count"])
                self.assertLess(run.peak_resident_kib, PEAK_BOUND_KIB)


class UnresolvableHost(HostileCase):
    """No address, no connection: never to 0.0.0.0, which Linux takes for this machine."""

    def test_no_connection_without_an_address(self):
        cases = [("fernwheel-updates.invalid",
                  "Error in lumo_http_downloader::set_connection(), unable to resolve host name "
                  "'fernwheel-updates.invalid'."),
                 ("0.0.0.0", "Error in lumo_http_downloader::download(), connect failed.")]
        for host, message in cases:
            with self.subTest(host), harness.work_folder() as work:
                release = Release(work)
                with harness.FaultServer(release.site, os.path.join(work, "fault")) as server:
                    result = harness.run([driver(), host, ROOT, LIST], cwd=release.install, timeout=30, input=b"")
                    requests = server.requests()
                self.assertEqual([message, LIST_FAILED, "result 4"],
                                 result.stdout.decode().split("\n")[:3])
                self.assertEqual([], requests)
                self.assertEqual(b"", harness.read_bytes(os.path.join(release.install, "update_manifest.lst")))


if __name__ == "__main__":
    harness.main()
