#!/usr/bin/env python3
"""Several downloads at once, retries and resumed files: the engine driver with --transfers and
--retries against the fault server and nginx on 127.0.0.1:80 in a private network namespace.

Every case checks the exact output, the files on disk and the requests the server received:
with several downloads at once the output is the output of one download at a time; a file is
only ever installed whole, never spliced from two answers that do not belong together.
"""

import hashlib
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from test_engine_downloads import (CUT_SHORT, IGNORED, LIST, ROOT, UNDER_WINE, Release,  # noqa: E402
                                   manifest_entries, run_engine, setUpModule)  # noqa: F401 (wine)

MIB = 1 << 20
# Under wine a reset after part of an answer is told as the orderly end (see test_engine_downloads).
RESET = CUT_SHORT if UNDER_WINE else "connection reset"
ETAG = '"5f1a-500000"'


def requests_for(requests, name):
    """The raw requests (of those received) for the file, in order."""
    line = b"GET %s/%s " % (ROOT.encode(), name.encode())
    return [r for r in requests if r.startswith(line)]


def range_lines(request):
    """The Range and If-Range lines of a raw request, as text."""
    return [line for line in request.decode("latin-1").split("\r\n")
            if line.startswith(("Range:", "If-Range:"))]


def retry_line(name, try_number, tries, seconds, reason):
    return "Retrying file '%s' in %d s (try %d of %d): %s." % (name, seconds, try_number, tries,
                                                              reason)


def installed(release, name):
    return harness.read_bytes(os.path.join(release.install, name))


def temporary_files(release):
    return sorted(n for n in harness.list_files(release.install) if n.startswith("tmp/"))


class SameOutputAsOneAtATime(unittest.TestCase):
    """Runs the same update with one and with eight downloads at once and compares everything."""

    def compare(self, files, faults, *options, first_entries=(), last_entries=(), plant=None):
        results = []
        for transfers in ("1", "8"):
            with harness.work_folder() as work:
                release = Release(work, files)
                if plant:  # what stands in the installation before the run
                    plant(release.install)
                if first_entries or last_entries:  # listed ahead of and behind the release's files
                    harness.write_bytes(os.path.join(release.folder, LIST), harness.gzip_text(
                        harness.manifest_text(list(first_entries) + release.entries
                                              + list(last_entries))))
                with harness.FaultServer(release.site, os.path.join(work, "fault"), faults):
                    run = run_engine(release.install, "-v", "--transfers", transfers, *options)
                results.append((run.messages, run.result, run.stats,
                                harness.snapshot(release.install, ignore=IGNORED),
                                manifest_entries(os.path.join(release.install,
                                                              "update_manifest.lst")),
                                temporary_files(release)))
        for one, eight in zip(*results):
            self.assertEqual(one, eight)
        return results[0]

    def test_slow_first_file_and_fast_later_ones(self):
        files = {"a/first.bin": 3000, "b.bin": 100, "c.bin": 70000, "d.bin": 5, "e.bin": 0}
        messages, result, stats, _, _, temporary = self.compare(
            files, {ROOT + "/a/first.bin": {"delay": 1.5}})
        self.assertEqual(0, result)
        self.assertEqual(5, stats["successfully_saved_file_count"])
        self.assertEqual([], [t for t in temporary if t != "tmp/update.tmp"])
        updating = [m for m in messages if m.startswith("Updating file")]
        self.assertEqual(["Updating file '%s'." % n for n in sorted(files)], updating)

    def test_one_failing_file_in_the_middle(self):
        files = {"a.bin": 100, "b.bin": 4000, "c.bin": 70000, "d.bin": 50, "e.bin": 9}
        faults = {ROOT + "/b.bin": {"fault": "reset", "bytes": 1000},
                  ROOT + "/c.bin": {"status": 404},
                  ROOT + "/a.bin": {"delay": 0.5}}
        messages, result, stats, tree, _, _ = self.compare(files, faults)
        self.assertEqual(0, result)
        self.assertEqual((3, 2), (stats["successfully_saved_file_count"],
                                  stats["failed_download_file_count"]))
        self.assertIn("Unable to update file 'b.bin' - download failed.", messages)
        self.assertLess(messages.index("Unable to update file 'b.bin' - download failed."),
                        messages.index("Unable to update file 'c.bin' - download failed."))
        self.assertNotIn("b.bin", tree)

    def test_a_file_and_then_a_folder_of_its_name(self):
        # "x" is installed first; the folder "x" that "x/y" needs can then not be made, and the
        # download that ran ahead for "x/y" changes nothing.
        x = b"the file x"
        x_hash = hashlib.sha256(x).hexdigest()
        messages, result, stats, tree, _, temporary = self.compare(
            {"x/y": 100, "z.bin": 50}, {ROOT + "/x": {"body": x.decode()}},
            first_entries=[(x_hash, len(x), "x")])
        self.assertEqual(0, result)
        self.assertIn("Unable to update file 'x/y' - cannot create directory.", messages)
        self.assertNotIn("Starting download of file '%s/x/y'." % ROOT, messages)
        self.assertEqual((2, 1), (stats["successfully_saved_file_count"],
                                  stats["failed_save_file_count"]))
        self.assertEqual((len(x), x_hash), tree["x"])
        self.assertEqual([], [t for t in temporary if t != "tmp/update.tmp"])

    def test_a_folder_and_then_a_file_of_its_name(self):
        # "x/y" makes the folder "x"; the file "x" then cannot be put in place, and its bytes do
        # not stay in whichever temporary file they arrived in.
        x = b"the file x"
        x_hash = hashlib.sha256(x).hexdigest()
        messages, result, stats, tree, _, temporary = self.compare(
            {"x/y": 100}, {ROOT + "/x": {"body": x.decode()}}, last_entries=[(x_hash, len(x), "x")])
        self.assertEqual(0, result)
        self.assertIn("Unable to update file 'x' - cannot remove old version.", messages)
        self.assertEqual((1, 1), (stats["successfully_saved_file_count"],
                                  stats["failed_save_file_count"]))
        self.assertIn("x/y", tree)
        self.assertEqual([], temporary)

    def test_a_link_inside_gives_no_second_name_to_a_listed_file(self):
        # "inner" leads to "real" inside the installation: "inner/y.bin" is "real/y.bin", which
        # the list names too. Writing both would leave two manifest lines on one file, one of
        # them claiming bytes that the disk does not hold.
        def plant(install):
            os.makedirs(os.path.join(install, "real"))
            os.symlink("real", os.path.join(install, "inner"))

        files = {"a.bin": 30, "inner/y.bin": 100, "real/y.bin": 60, "z.bin": 50}
        messages, result, stats, tree, entries, temporary = self.compare(files, {}, plant=plant)
        self.assertEqual(0, result)
        self.assertIn("Unable to update file 'inner/y.bin' - unsafe file name.", messages)
        self.assertNotIn("Starting download of file '%s/inner/y.bin'." % ROOT, messages)
        self.assertEqual((3, 1), (stats["successfully_saved_file_count"],
                                  stats["failed_save_file_count"]))
        real = harness.sample_bytes(60, "real/y.bin")
        self.assertEqual((len(real), hashlib.sha256(real).hexdigest()), tree["real/y.bin"])
        self.assertEqual(["a.bin", "real/y.bin", "z.bin"], sorted(name for _, _, name in entries))
        self.assertEqual((hashlib.sha256(real).hexdigest(), 60),
                         [(h, n) for h, n, name in entries if name == "real/y.bin"][0])
        self.assertEqual([], [t for t in temporary if t != "tmp/update.tmp"])

    def test_retries_say_which_file_which_try_and_why(self):
        files = {"a.bin": 100, "b.bin": 4000, "c.bin": 300}
        faults = {ROOT + "/b.bin": {"sequence": [{"status": 503}, {"fault": "reset", "bytes": 10},
                                                 {}]},
                  ROOT + "/c.bin": {"sequence": [{"fault": "truncate", "bytes": 10}, {}]}}
        start = time.monotonic()
        messages, result, stats, _, _, _ = self.compare(files, faults, "--retries", "2")
        self.assertGreaterEqual(time.monotonic() - start, 2 * 3)  # 1 s and 2 s, in both runs
        self.assertEqual(3, stats["successfully_saved_file_count"])
        b_messages = messages[messages.index("Updating file 'b.bin'."):
                              messages.index("Updating file 'c.bin'.")]
        self.assertIn(retry_line("b.bin", 2, 3, 1, "status 503"), b_messages)
        self.assertIn(retry_line("b.bin", 3, 3, 2, RESET), b_messages)
        self.assertIn(retry_line("c.bin", 2, 3, 1, "connection closed before the response was "
                                                   "complete"), messages)


class Retries(unittest.TestCase):
    def run_with_faults(self, files, faults, *options, max_connections=0, over_limit="503"):
        """(the run, the raw requests received, what differs between release and installation)."""
        with harness.work_folder() as work:
            release = Release(work, files)
            with harness.FaultServer(release.site, os.path.join(work, "fault"), faults,
                                     max_connections=max_connections,
                                     over_limit=over_limit) as server:
                run = run_engine(release.install, *options, timeout=120)
                requests = server.requests()
            return run, requests, harness.compare_trees(release.folder, release.install,
                                                        ignore=(LIST,) + IGNORED)

    def test_only_transient_failures_are_tried_again(self):
        files = {"gone.bin": 10, "busy.bin": 10, "teapot.bin": 10, "garbage.bin": 10}
        faults = {ROOT + "/gone.bin": {"status": 404},
                  ROOT + "/busy.bin": {"status": 503},
                  ROOT + "/teapot.bin": {"status": 418},
                  ROOT + "/garbage.bin": {"fault": "garbage"}}
        run, requests, _ = self.run_with_faults(files, faults, "--retries", "1", "--transfers", "4")
        self.assertEqual(4, run.stats["failed_download_file_count"])
        self.assertEqual(["4 files to update."] +
                         ["Unable to update file '%s' - download failed." % n for n in sorted(files)],
                         run.messages)
        self.assertEqual(2, len(requests_for(requests, "busy.bin")))
        for name in ("gone.bin", "teapot.bin", "garbage.bin"):
            self.assertEqual(1, len(requests_for(requests, name)), name)

    def test_stalled_try_is_tried_again(self):
        faults = {ROOT + "/a.bin": {"sequence": [{"fault": "silent", "hold": 20}, {}]}}
        run, _, differences = self.run_with_faults({"a.bin": 10, "b.bin": 20}, faults, "-v",
                                                   "--stall-ms", "500", "--retries", "1")
        self.assertIn(retry_line("a.bin", 2, 2, 1, "no data moved"), run.messages)
        self.assertEqual(2, run.stats["successfully_saved_file_count"])
        self.assertEqual([], differences)

    def test_the_list_fetch_is_tried_again(self):
        faults = {ROOT + "/" + LIST: {"sequence": [{"status": 502}, {"fault": "reset", "bytes": 5},
                                                   {}]}}
        run, _, _ = self.run_with_faults(None, faults, "-v", "--retries", "2")
        self.assertEqual(0, run.result)
        self.assertIn("Retrying update file '%s' in 1 s (try 2 of 3): status 502." % LIST,
                      run.messages)
        self.assertIn("Retrying update file '%s' in 2 s (try 3 of 3): %s." % (LIST, RESET),
                      run.messages)
        self.assertEqual(6, run.stats["successfully_saved_file_count"])
        run, _, _ = self.run_with_faults(None, faults, "--retries", "1")
        self.assertEqual(4, run.result)
        self.assertEqual(["Error fetching update file '%s' from remote server, aborting update."
                          % LIST], run.messages)

    def test_refused_connections_fail_without_retries_and_arrive_with_them(self):
        files = {"f%02d.bin" % i: 20000 for i in range(10)}
        faults = {"*": {"delay": 0.3}}
        for over_limit in ("503", "reset"):
            with self.subTest(over_limit=over_limit):
                start = time.monotonic()
                run, _, _ = self.run_with_faults(files, faults, "--transfers", "8",
                                                 max_connections=2, over_limit=over_limit)
                self.assertLess(time.monotonic() - start, 30)
                self.assertGreater(run.stats["failed_download_file_count"], 0)
                self.assertEqual(10, run.stats["failed_download_file_count"] +
                                 run.stats["successfully_saved_file_count"])
                run, _, differences = self.run_with_faults(files, faults, "--transfers", "8",
                                                           "--retries", "5", max_connections=2,
                                                           over_limit=over_limit)
                self.assertEqual(10, run.stats["successfully_saved_file_count"], run.messages)
                self.assertEqual([], differences)

    def test_nginx_limit_conn_with_and_without_retries(self):
        harness.require_tool(harness.nginx.NGINX)
        # Large enough that the loopback buffers do not take a whole file at once, so that the
        # rate limit keeps each connection open for a while.
        files = {"f%02d.bin" % i: 4 * MIB for i in range(8)}
        limit = dict(http_extra="    limit_conn_zone $binary_remote_addr zone=per_client:1m;\n",
                     location_extra="            limit_conn per_client 2;\n"
                                    "            limit_rate 8m;\n")
        for options, every_file in (((), False), (("--retries", "5"), True)):
            with self.subTest(options=options), harness.work_folder() as work:
                release = Release(work, files)
                with harness.Nginx(release.site, os.path.join(work, "nginx"), **limit):
                    run = run_engine(release.install, "--transfers", "8", *options, timeout=120)
                saved = run.stats["successfully_saved_file_count"]
                self.assertEqual(8, saved + run.stats["failed_download_file_count"])
                self.assertEqual(every_file, saved == 8, run.messages)


class ResumedFiles(unittest.TestCase):
    SIZE = 5 * MIB + 12345

    def resume_case(self, faults, *options, files=None, transfers="8", served=None):
        """(release files, installed big.pak, run, Range lines of each big.pak request, files
        in tmp/ with their sizes) of one run over an installation holding an old big.pak; served
        maps further paths below the site to their bytes."""
        with harness.work_folder() as work:
            release = Release(work, files or {"big.pak": self.SIZE, "small.bin": 100})
            for path, data in (served or {}).items():
                harness.write_bytes(os.path.join(release.site, path), data)
            harness.write_bytes(os.path.join(release.install, "big.pak"), b"old version")
            harness.write_bytes(os.path.join(release.install, "update_manifest.lst"),
                                harness.manifest_text([("0" * 64, 11, "big.pak")]).encode())
            with harness.FaultServer(release.site, os.path.join(work, "fault"), faults) as server:
                run = run_engine(release.install, "--transfers", transfers, "-v", *options,
                                 timeout=120)
                requests = requests_for(server.requests(), "big.pak")
            temporary = [(name, os.path.getsize(os.path.join(release.install, name)))
                         for name in temporary_files(release)]
            return (release.files["big.pak"], installed(release, "big.pak"), run,
                    [range_lines(r) for r in requests], temporary)

    def test_cut_several_times_continues_the_file(self):
        cuts = [{"fault": "reset", "bytes": 1536 * 1024},
                {"fault": "truncate", "bytes": MIB + 7},
                {"fault": "reset", "bytes": 2 * MIB}, {}]
        for step in cuts:
            step.update({"ranges": True, "etag": ETAG})
        expected, big, run, ranges, temporary = self.resume_case(
            {ROOT + "/big.pak": {"sequence": cuts}}, "--retries", "3")
        self.assertEqual(expected, big)
        first, second, third = 1536 * 1024, 1536 * 1024 + MIB + 7, 1536 * 1024 + 3 * MIB + 7
        self.assertEqual([[], ["Range: bytes=%d-" % first, "If-Range: " + ETAG],
                          ["Range: bytes=%d-" % second, "If-Range: " + ETAG],
                          ["Range: bytes=%d-" % third, "If-Range: " + ETAG]], ranges)
        self.assertEqual([], [t for t in temporary if t[0] != "tmp/update.tmp"])

    def test_last_modified_is_the_validator_without_an_etag(self):
        stamp = "Tue, 02 Jan 2024 03:04:05 GMT"
        cuts = [{"fault": "reset", "bytes": 2 * MIB, "ranges": True, "last_modified": stamp},
                {"ranges": True, "last_modified": stamp}]
        expected, big, run, ranges, _ = self.resume_case({ROOT + "/big.pak": {"sequence": cuts}},
                                                         "--retries", "1")
        self.assertEqual(expected, big)
        self.assertEqual([[], ["Range: bytes=%d-" % (2 * MIB), "If-Range: " + stamp]], ranges)

    def test_short_cut_or_no_validator_starts_again(self):
        for first in ({"fault": "reset", "bytes": MIB - 1, "ranges": True, "etag": ETAG},
                      {"fault": "reset", "bytes": 3 * MIB, "ranges": True}):
            with self.subTest(first=first):
                expected, big, run, ranges, _ = self.resume_case(
                    {ROOT + "/big.pak": {"sequence": [first, {"ranges": True, "etag": ETAG}]}},
                    "--retries", "1")
                self.assertEqual(expected, big)
                self.assertEqual([[], []], ranges)

    def test_a_whole_answer_to_a_range_request_starts_the_file_again(self):
        cuts = [{"fault": "reset", "bytes": 2 * MIB, "ranges": True, "etag": ETAG},
                {"ranges": True, "etag": '"changed"'}]
        expected, big, run, ranges, _ = self.resume_case({ROOT + "/big.pak": {"sequence": cuts}},
                                                         "--retries", "1")
        self.assertEqual(expected, big)
        self.assertEqual(["Range: bytes=%d-" % (2 * MIB), "If-Range: " + ETAG], ranges[1])

    def test_bad_range_answers_never_splice(self):
        first = {"fault": "reset", "bytes": 2 * MIB, "ranges": True, "etag": ETAG}
        for bad in ({"range_shift": 100}, {"range_shift": -100}, {"range_total": self.SIZE + 1},
                    {"content_range": "bytes 2097152-*/*"},
                    {"etag": '"changed"', "ignore_if_range": True}):
            bad = dict(bad, ranges=True, **({} if "etag" in bad else {"etag": ETAG}))
            with self.subTest(bad=bad):
                # The bad answer fails the try; the next one asks for the whole file.
                expected, big, run, ranges, temporary = self.resume_case(
                    {ROOT + "/big.pak": {"sequence": [first, bad, {}]}}, "--retries", "2")
                self.assertEqual(expected, big)
                self.assertEqual([[], ["Range: bytes=%d-" % (2 * MIB), "If-Range: " + ETAG], []],
                                 ranges)
                self.assertIn(retry_line("big.pak", 3, 3, 2, "bad answer to a range request"),
                              run.messages)
                # Without a try left, the file fails and the installed version stays.
                expected, big, run, ranges, temporary = self.resume_case(
                    {ROOT + "/big.pak": {"sequence": [first, bad]}}, "--retries", "1")
                self.assertEqual(b"old version", big)
                self.assertIn("Unable to update file 'big.pak' - download failed.", run.messages)
                self.assertEqual([], [t for t in temporary if t[1] > 0])

    def test_an_answer_of_another_version_never_splices(self):
        """The cut try's 200 carried only Last-Modified; the server answers the range request with
        a 206 of the next version's bytes that names that version in its validators (or names none):
        the try fails, and the next one fetches the whole file. One download at a time and eight."""
        stamp = "Tue, 02 Jan 2024 03:04:05 GMT"
        size, cut = 2000000, 1200000
        files = {"big.pak": size, "small.bin": 100}
        served = {"v2/big.pak": harness.sample_bytes(size, "v2")}
        first = {"fault": "reset", "bytes": cut, "ranges": True, "last_modified": stamp}
        for validators in ({"etag": '"v2"'}, {"etag": '"v2"', "last_modified": stamp},
                           {"last_modified": "Wed, 03 Jan 2024 03:04:05 GMT"}, {}):
            second = dict(validators, ranges=True, ignore_if_range=True, file="/v2/big.pak")
            for transfers in ("1", "8"):
                with self.subTest(validators=validators, transfers=transfers):
                    expected, big, run, ranges, temporary = self.resume_case(
                        {ROOT + "/big.pak": {"sequence": [first, second, {}]}}, "--retries", "2",
                        files=files, transfers=transfers, served=served)
                    self.assertEqual(expected, big)
                    self.assertEqual([[], ["Range: bytes=%d-" % cut, "If-Range: " + stamp], []], ranges)
                    self.assertIn(retry_line("big.pak", 3, 3, 2, "bad answer to a range request"),
                                  run.messages)
                    self.assertEqual([], [t for t in temporary if t[0] != "tmp/update.tmp"])
        # Without a try left, the file fails and the installed version stays.
        expected, big, run, ranges, temporary = self.resume_case(
            {ROOT + "/big.pak": {"sequence": [first, dict(second, etag='"v2"')]}}, "--retries", "1",
            files=files, served=served)
        self.assertEqual(b"old version", big)
        self.assertIn("Unable to update file 'big.pak' - download failed.", run.messages)
        self.assertEqual([], [t for t in temporary if t[1] > 0])

    def test_nginx_ranges_through_a_cutting_relay(self):
        harness.require_tool(harness.nginx.NGINX)
        with harness.work_folder() as work:
            release = Release(work, {"big.pak": self.SIZE, "small.bin": 100})
            relay = [{"upstream": 8080, "fault": "reset", "bytes": 1536 * 1024},
                     {"upstream": 8080, "fault": "truncate", "bytes": 2 * MIB},
                     {"upstream": 8080}]
            with harness.Nginx(release.site, os.path.join(work, "nginx"), port=8080), \
                    harness.FaultServer(release.site, os.path.join(work, "fault"),
                                        {ROOT + "/big.pak": {"sequence": relay}}) as server:
                run = run_engine(release.install, "-v", "--transfers", "8", "--retries", "2",
                                 timeout=120)
                ranges = [range_lines(r) for r in requests_for(server.requests(), "big.pak")]
            self.assertEqual(0, run.stats["failed_download_file_count"], run.messages)
            self.assertEqual(release.files["big.pak"], installed(release, "big.pak"))
            self.assertEqual(3, len(ranges))
            starts = [int(re.match(r"Range: bytes=(\d+)-", r[0]).group(1)) for r in ranges[1:]]
            self.assertTrue(MIB < starts[0] < starts[1] < self.SIZE, starts)
            for lines in ranges[1:]:
                self.assertTrue(lines[1].startswith('If-Range: "'), lines)


if __name__ == "__main__":
    harness.main()
