#!/usr/bin/env python3
"""The updater behind a cache: Varnish (varnishd, started by the test on 127.0.0.1:80 in its
network namespace and stopped by its PID) in front of nginx on 127.0.0.1:8080, as a CDN's edge
stands in front of the release server.

nginx serves the release with the headers that the README recommends (tests/e2e/cdn/
release_headers.nginx: the list and its signature revalidated every time, the files kept long);
Varnish runs with its own defaults, or with the VCL that the README recommends (tests/e2e/cdn/
varnish.vcl: PURGE from the publishing host, and the updater's no-cache request fetched anew).
A file changed at the same size stays in the cache until it is purged: a build without content
checks installs that stale copy; a build with them (FERNWHEEL_VERIFY_FILES, or release keys)
refuses it, asks once more past caches, and converges once the cache gives the new bytes. A list
and a signature from two releases are refused until both are fresh.

With FERNWHEEL_E2E_CACHE_VARIANT=transfers8 the cases run the builds with eight downloads at
once.
"""

import http.client
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from test_signed_releases import (DOWNLOAD_FAILED, LIST_HASH, LIST_LONGER, NOT_LISTED_CONTENT, SIG,  # noqa: E402
                                  SignedInstallation, record, refused_twice)
from test_transfers import MIB, range_lines  # noqa: E402
from test_updater_program import (CHANGELOG, LIST, MANIFEST, UP_TO_DATE, WAIT, Installation, ProgramTest,  # noqa: E402
                                  text, url_path, without_progress)

VARIANT = os.environ.get("FERNWHEEL_E2E_CACHE_VARIANT")
SUFFIX = "-" + VARIANT if VARIANT else ""
PLAIN = harness.require_binary("tests/e2e/fernwheel-updater-transfers8" if VARIANT else "app/fernwheel-updater")
CHECKING = harness.require_binary("tests/e2e/fernwheel-updater-verify" + SUFFIX)
SIGNED = harness.require_binary("tests/e2e/fernwheel-updater-signed" + ("-transfers8-retries2" if VARIANT else ""))
RESUMING = harness.require_binary("tests/e2e/fernwheel-updater-transfers8-retries2")
PUBLISH = harness.require_binary("tools/fernwheel-publish")
harness.require_tool("varnishd")
if LIST != "update_list.gz":
    harness.skip("the recommended headers name the list update_list.gz, not %s" % LIST)

CDN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cdn")
RECOMMENDED_HEADERS = os.path.join(CDN, "release_headers.nginx")
RECOMMENDED_VCL = os.path.join(CDN, "varnish.vcl")
README = os.path.join(harness.SOURCE_DIR, "README.md")
ORIGIN_PORT = 8080
LIST_SHORTER = ("Error in http_fetch_remote_manifest_data::fetch(), list size does not match the signature "
                "(%d bytes, signed %d).")
CHANGED = "data/maps/forest.map"


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def indented(path):
    """The file as a Markdown code block shows it: each line indented by four blanks."""
    return "".join(("    " + line if line.strip() else line) for line in read_text(path).splitlines(True))


def purge(path):
    """A PURGE request through the cache, as an operator sends one: the status."""
    connection = http.client.HTTPConnection(harness.ADDRESS, harness.PORT, timeout=10)
    try:
        connection.request("PURGE", path)
        return connection.getresponse().status
    finally:
        connection.close()


def updated(count):
    """A run that selects count files and puts every one in place."""
    files = "One file" if count == 1 else "%d files" % count
    return ["%s to update." % files, "%d/%d files successfully updated." % (count, count)]


def mismatch_reason(new_list, signed_list):
    """Why a new list is refused under the signature of signed_list."""
    if len(new_list) > len(signed_list):
        return LIST_LONGER % len(signed_list)
    if len(new_list) < len(signed_list):
        return LIST_SHORTER % (len(new_list), len(signed_list))
    return LIST_HASH


class Cached:
    """nginx with the recommended headers on 8080 and Varnish on 80 in front of it, both stopped
    at the end of the with."""

    def __init__(self, test, setup, vcl=None, headers=True):
        self.origin = harness.Nginx(setup.site, os.path.join(setup.work, "nginx"), port=ORIGIN_PORT,
                                    location_extra=indented(RECOMMENDED_HEADERS) if headers else "")
        self.cache = harness.Varnish(os.path.join(setup.work, "varnish"), ORIGIN_PORT, vcl)
        test.addCleanup(self.origin.stop)
        test.addCleanup(self.cache.stop)
        self.origin.start()
        self.cache.start()

    def origin_requests(self, path):
        """How often the cache asked nginx for the path (nginx logs each answered request)."""
        return self.origin.access_log().count("GET %s " % path)


class BehindACache(ProgramTest):
    def setUp(self):
        context = harness.work_folder()
        self.work = context.__enter__()
        self.addCleanup(context.__exit__, None, None, None)

    def assert_output(self, result, lines, status):
        self.assertFalse(result.timed_out, result)
        self.assertEqual(without_progress(text(lines)), without_progress(result.stdout.decode()))
        self.assertEqual(status, result.returncode)

    def installed(self, setup, name, folder=None):
        return harness.read_bytes(os.path.join(folder or setup.install, name))

    def manifest(self, setup, folder=None):
        return harness.read_bytes(os.path.join(folder or setup.install, MANIFEST)).decode()

    def install_through(self, setup, program):
        """A first run installs the whole release (the cache keeps every file), a second finds
        nothing to do."""
        count = len(setup.files)
        self.assert_output(setup.run(program=program), updated(count) + CHANGELOG + WAIT, 0)
        self.assertEqual([], harness.compare_trees(setup.release, setup.install, ignore=(LIST, SIG, MANIFEST,
                                                                                      "update_release.lst")))
        self.assert_output(setup.run(program=program), [UP_TO_DATE] + WAIT, 0)

    def change_in_place(self, setup, changes_from=False):
        """CHANGED gets other bytes of the same size and the release is published again; with
        changes_from, the paths that fernwheel-publish names for the purge."""
        old = setup.files[CHANGED]
        new = bytes(b ^ 0x5A for b in old)
        harness.write_bytes(os.path.join(setup.release, CHANGED), new)
        setup.files[CHANGED] = new
        list_path = os.path.join(setup.release, LIST)
        options = ["--changes-from", list_path] if changes_from else []
        result = harness.run([PUBLISH] + options + [setup.release, list_path], input=b"")
        self.assertEqual(0, result.returncode, result)
        return old, result.stdout.decode().splitlines()

    def test_fresh_install_and_second_run(self):
        for program in (PLAIN, CHECKING):
            with self.subTest(os.path.basename(program)):
                setup = Installation(os.path.join(self.work, os.path.basename(program)))
                cached = Cached(self, setup)
                self.install_through(setup, program)
                # The list is asked of nginx on each run; a file only once.
                self.assertEqual(2, cached.origin_requests(url_path(LIST)))
                self.assertEqual(1, cached.origin_requests(url_path(CHANGED)))
                cached.cache.stop()
                cached.origin.stop()

    def test_without_content_checks_a_stale_copy_is_installed_unless_purged(self):
        setup = Installation(self.work)
        cached = Cached(self, setup, RECOMMENDED_VCL)
        self.install_through(setup, PLAIN)
        old, _ = self.change_in_place(setup)
        # Only the list is fresh: the old bytes are installed and recorded under the new hash.
        # This is what the content checks are for.
        self.assert_output(setup.run(program=PLAIN), updated(1) + CHANGELOG + WAIT, 0)
        self.assertEqual(old, self.installed(setup, CHANGED))
        self.assertIn("%s %10d %s\n" % setup.entry(CHANGED), self.manifest(setup))
        # Purged by the paths that the publisher names, the next change reaches a new player
        # and this one alike, with the default build.
        _, paths = self.change_in_place(setup, changes_from=True)
        self.assertEqual([CHANGED, LIST], paths)
        for path in paths:
            self.assertEqual(200, purge(url_path(path)))
        fresh = setup.new_folder("fresh")
        count = len(setup.files)
        for folder, lines in ((setup.install, updated(1)), (fresh, updated(count))):
            self.assert_output(setup.run(folder=folder, program=PLAIN), lines + CHANGELOG + WAIT, 0)
            self.assertEqual(setup.files[CHANGED], self.installed(setup, CHANGED, folder))
            self.assertIn("%s %10d %s\n" % setup.entry(CHANGED), self.manifest(setup, folder))

    def test_with_content_checks_and_varnish_defaults_a_stale_copy_is_refused_until_purged(self):
        setup = Installation(self.work)
        cached = Cached(self, setup)
        self.install_through(setup, CHECKING)
        old, _ = self.change_in_place(setup)
        manifest = self.manifest(setup)
        # Varnish by default answers the no-cache request from its copy too: refused, untouched.
        self.assert_output(setup.run(program=CHECKING),
                           ["One file to update.", NOT_LISTED_CONTENT % CHANGED, "0/1 files successfully updated."]
                           + CHANGELOG + WAIT, 0)
        self.assertEqual(old, self.installed(setup, CHANGED))
        self.assertEqual(manifest, self.manifest(setup))
        self.assertEqual(1, cached.origin_requests(url_path(CHANGED)))
        self.assertFalse(os.path.exists(os.path.join(setup.install, "tmp", "update.tmp.1")))
        # After the purge (here: the cache restarted empty) the next run converges.
        cached.cache.restart()
        self.assert_output(setup.run(program=CHECKING), updated(1) + CHANGELOG + WAIT, 0)
        self.assertEqual(setup.files[CHANGED], self.installed(setup, CHANGED))
        self.assertIn("%s %10d %s\n" % setup.entry(CHANGED), self.manifest(setup))

    def test_with_content_checks_and_the_recommended_vcl_the_second_request_converges(self):
        setup = Installation(self.work)
        cached = Cached(self, setup, RECOMMENDED_VCL)
        self.install_through(setup, CHECKING)
        self.change_in_place(setup)
        result = setup.run("-v", program=CHECKING)
        self.assertEqual(0, result.returncode, result)
        output = without_progress(result.stdout.decode()).splitlines()
        asked = "Asking for file '%s' again past caches: content does not match the list." % CHANGED
        self.assertIn(asked, output)
        self.assertNotIn(NOT_LISTED_CONTENT % CHANGED, output)
        self.assertIn("1/1 files successfully updated.", output)
        self.assertEqual(setup.files[CHANGED], self.installed(setup, CHANGED))
        self.assertIn("%s %10d %s\n" % setup.entry(CHANGED), self.manifest(setup))
        # The stale copy from the cache, then the fresh one that the no-cache request fetched.
        self.assertEqual(2, cached.origin_requests(url_path(CHANGED)))
        self.assert_output(setup.run(program=CHECKING), [UP_TO_DATE] + WAIT, 0)

    def test_a_stale_copy_of_another_size_is_asked_past_caches_only_by_a_build_that_checks(self):
        """Most changed files change size too: the cache's old copy is refused for its size, and a
        build that checks content asks once more past caches as for a copy of other content."""
        setup = Installation(self.work)
        cached = Cached(self, setup, RECOMMENDED_VCL)
        plain = setup.new_folder("plain")
        self.assert_output(setup.run(folder=plain, program=PLAIN), updated(len(setup.files)) + CHANGELOG + WAIT, 0)
        self.install_through(setup, CHECKING)
        old = setup.files[CHANGED]
        setup.change(CHANGED, old + b"longer now")
        # The default build asks only as it always did: refused, from the cache's copy alone.
        manifest = self.manifest(setup, plain)
        self.assert_output(setup.run(folder=plain, program=PLAIN),
                           ["One file to update.", DOWNLOAD_FAILED % CHANGED, "0/1 files successfully updated."]
                           + CHANGELOG + WAIT, 0)
        self.assertEqual(old, self.installed(setup, CHANGED, plain))
        self.assertEqual(manifest, self.manifest(setup, plain))
        self.assertEqual(1, cached.origin_requests(url_path(CHANGED)))
        result = setup.run("-v", program=CHECKING)
        self.assertEqual(0, result.returncode, result)
        output = without_progress(result.stdout.decode()).splitlines()
        self.assertIn("Asking for file '%s' again past caches: size does not match the list." % CHANGED, output)
        self.assertIn("1/1 files successfully updated.", output)
        self.assertEqual(setup.files[CHANGED], self.installed(setup, CHANGED))
        self.assertIn("%s %10d %s\n" % setup.entry(CHANGED), self.manifest(setup))
        self.assertEqual(2, cached.origin_requests(url_path(CHANGED)))

    def signed_release_with_a_stale_signature(self, vcl):
        """Release 100 installed; the cache (without the recommended headers) then holds only
        release 100's signature when release 101 is published."""
        setup = SignedInstallation(self.work)
        cached = Cached(self, setup, vcl, headers=False)
        self.install_through(setup, SIGNED)
        cached.cache.restart()
        connection = http.client.HTTPConnection(harness.ADDRESS, harness.PORT, timeout=10)
        connection.request("GET", url_path(SIG))
        self.assertIn(b"release 100\n", connection.getresponse().read())
        connection.close()
        old_list = setup.list_bytes()
        setup.release_number = 101
        setup.change(CHANGED, b"release 101\n")
        return setup, cached, mismatch_reason(setup.list_bytes(), old_list)

    def test_a_list_and_a_signature_of_two_releases_are_refused_until_both_are_fresh(self):
        setup, cached, reason = self.signed_release_with_a_stale_signature(None)
        before = harness.snapshot(setup.install)
        self.assert_output(setup.run(program=SIGNED), refused_twice(reason), 1)
        self.assertEqual([], harness.diff_snapshots(before, harness.snapshot(setup.install)))
        self.assertEqual(b"100\n", record(setup.install))
        cached.cache.restart()
        self.assert_output(setup.run(program=SIGNED), updated(1) + CHANGELOG + WAIT, 0)
        self.assertEqual(b"101\n", record(setup.install))
        self.assertEqual(b"release 101\n", self.installed(setup, CHANGED))

    def test_with_the_recommended_vcl_a_stale_signature_is_fetched_anew_at_once(self):
        setup, _, reason = self.signed_release_with_a_stale_signature(RECOMMENDED_VCL)
        self.assert_output(setup.run(program=SIGNED), [reason] + updated(1) + CHANGELOG + WAIT, 0)
        self.assertEqual(b"101\n", record(setup.install))
        self.assertEqual(b"release 101\n", self.installed(setup, CHANGED))
        # Release 102, and only the list purged (as an operator purges "the index"): with -v the
        # run says why it asks again.
        setup.release_number = 102
        setup.change(CHANGED, b"release 102\n")
        self.assertEqual(200, purge(url_path(LIST)))
        result = setup.run("-v", program=SIGNED)
        self.assertEqual(0, result.returncode, result)
        output = without_progress(result.stdout.decode()).splitlines()
        asked = "Asking for update file '%s' again past caches: it does not match its signature." % LIST
        self.assertIn(asked, output)
        self.assertIn("Accepted signed release 102, valid with no expiry.", output)
        self.assertLess(output.index(asked), output.index("Accepted signed release 102, valid with no expiry."))
        self.assertEqual(b"102\n", record(setup.install))
        self.assertEqual(b"release 102\n", self.installed(setup, CHANGED))

    def test_a_file_cut_on_the_way_is_continued_from_the_cache(self):
        """The fault server on port 80 relays big.pak's requests to the cache on 6081 and cuts the
        first answer after 1.5 MiB; the next try asks the cache for the rest."""
        big = "big.pak"
        setup = Installation(self.work, {big: 3 * MIB + 12345, "small.bin": 100})
        origin = harness.Nginx(setup.site, os.path.join(self.work, "nginx"), port=ORIGIN_PORT,
                               location_extra=indented(RECOMMENDED_HEADERS))
        cache = harness.Varnish(os.path.join(self.work, "varnish"), ORIGIN_PORT, port=6081)
        relay = {"upstream": 6081}
        faults = {url_path(big): {"sequence": [dict(relay, fault="reset", bytes=1536 * 1024), relay]}}
        server = harness.FaultServer(setup.site, os.path.join(self.work, "fault"), faults)
        for started in (origin, cache, server):
            self.addCleanup(started.stop)
            started.start()
        self.assert_output(setup.run(program=RESUMING), updated(2) + WAIT, 0)
        self.assertEqual(setup.files[big], self.installed(setup, big))
        line = b"GET %s " % url_path(big).encode()
        ranges = [range_lines(raw) for raw in server.requests() if raw.startswith(line)]
        self.assertEqual(2, len(ranges), ranges)
        self.assertEqual([], ranges[0])
        self.assertEqual(2, len(ranges[1]), ranges)
        self.assertTrue(ranges[1][0].startswith("Range: bytes="), ranges)
        self.assertTrue(ranges[1][1].startswith("If-Range: \""), ranges)
        # The cache fetched the file from nginx once, whole.
        self.assertEqual(1, origin.access_log().count("GET %s " % url_path(big)))

    def test_the_readme_shows_the_recommended_configuration_as_tested(self):
        readme = read_text(README)
        for path in (RECOMMENDED_HEADERS, RECOMMENDED_VCL):
            self.assertIn(indented(path), readme, path)


if __name__ == "__main__":
    harness.main()
