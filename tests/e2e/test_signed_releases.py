#!/usr/bin/env python3
"""The updater built with release keys (tests/keys release_a and release_b) against the fault
server serving a signed release: every way the signature, the list or a file can be wrong is
refused with its exact message, leaves the installation, "update_manifest.lst" and
"update_release.lst" as they were, and a later run against a good release converges.

With FERNWHEEL_E2E_PROGRAM_VARIANT (see test_updater_program) the cases run the test build
tests/e2e/fernwheel-updater-signed-VARIANT instead.
"""

import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import release_signing  # noqa: E402
from test_updater_program import (CHANGELOG, FETCH_FAILED, HOST, LIST, MANIFEST, NOBODY, RELEASE,  # noqa: E402
                                  SERVER_LINE, TEMPORARY, UP_TO_DATE, VARIANT, WAIT, Installation,
                                  ProgramTest, RunAsNobody, fetched, loaded, missing, text, url_path)

SIGNED_PROGRAM = harness.require_binary("tests/e2e/fernwheel-updater-signed" + ("-" + VARIANT if VARIANT else ""))
RECORD = "update_release.lst"
SIG = LIST + ".sig"

ACCEPTED = "Accepted signed release %d, valid with no expiry."
# The further tries of a failed download in the program these cases run ("...-retries2").
RETRIES = int(re.search(r"retries(\d+)$", VARIANT).group(1)) if VARIANT and "retries" in VARIANT else 0
NO_SIGNATURE = "Error in vnt_updater::check_release(), no signature file '%s' on the server." % SIG
NOT_FETCHED = "Error in vnt_updater::check_release(), signature file '%s' not fetched: %%s." % SIG
MALFORMED = "Error in vnt_updater::check_release(), signature file '%s' malformed." % SIG
NOT_BUILT_IN = "Error in vnt_updater::check_release(), signature not made by a built-in key."
EXPIRED = "Error in vnt_updater::check_release(), release %d expired at %s."
OLDER = "Error in vnt_updater::check_release(), release %d older than the installed release %d."
LIST_HASH = "Error in http_fetch_remote_manifest_data::fetch(), list hash does not match the signature."
LIST_LONGER = ("Error in http_fetch_remote_manifest_data::fetch(), list size does not match the signature "
               "(more than %d bytes).")
RECORD_WITHOUT_NUMBER = ("Warning in vnt_updater::check_release(), '%s' holds no release number; taken as "
                         "no release." % RECORD)
RECORD_UNREADABLE = "Error in vnt_updater::check_release(), unable to read the release record '%s'." % RECORD
ELEVATED_RUN_FAILED = [RECORD_UNREADABLE, "Update failed."] + WAIT
NOT_LISTED_CONTENT = "Unable to update file '%s' - content does not match the list."
DOWNLOAD_FAILED = "Unable to update file '%s' - download failed."
NO_CACHE_LINES = b"Cache-Control: no-cache\r\nPragma: no-cache\r\n\r\n"


def asks_past_caches(request):
    """Whether a raw request ends with the lines that ask caches for a fresh copy."""
    return request.endswith((b"Connection: close\r\n" + NO_CACHE_LINES, b"Connection: keep-alive\r\n" + NO_CACHE_LINES))


def refused_twice(reason):
    """A list that does not match its signature, asked for once more past caches, is refused
    again: the reason for each fetch, then the usual fetch error."""
    return [reason, reason, FETCH_FAILED] + WAIT


class SignedInstallation(Installation):
    """The release published signed; runs use the program with the test keys."""

    release_number = 100
    key = release_signing.key_path("release_a.pem")

    def publish(self):
        result = harness.run([harness.require_binary("tools/fernwheel-publish"), "--sign", self.key,
                              "--release", str(self.release_number), self.release,
                              os.path.join(self.release, LIST)], input=b"")
        if result.returncode != 0:
            raise AssertionError("publishing failed: %r" % result)

    def run(self, *options, program=SIGNED_PROGRAM, **run_options):
        return super().run(*options, program=program, **run_options)

    def list_bytes(self):
        return harness.read_bytes(os.path.join(self.release, LIST))

    def put(self, name, data):
        """Serves data under name below the root (the list, its signature, a file)."""
        harness.write_bytes(os.path.join(self.release, name), data)

    def sign_list(self, list_bytes, release, key=None, expires=0):
        self.put(LIST, list_bytes)
        self.put(SIG, release_signing.signature_file(list_bytes, release, key, expires))


def peak_resident_kib(pid):
    """The peak resident size of a running program (0 once it is gone)."""
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def record(folder):
    path = os.path.join(folder, RECORD)
    return harness.read_bytes(path) if os.path.exists(path) else None


class SignedReleases(ProgramTest):
    CHECKS_CONTENT = True

    def setUp(self):
        self.work_context = harness.work_folder()
        self.work = self.work_context.__enter__()
        self.setup = SignedInstallation(self.work)
        self.server = harness.FaultServer(self.setup.site, os.path.join(self.work, "server")).start()

    def tearDown(self):
        self.server.stop()
        self.work_context.__exit__(None, None, None)

    def restart_server(self, faults):
        """A new fault server with these faults in place of the running one."""
        self.server.stop()
        folder = os.path.join(self.work, "server-%d" % len(os.listdir(self.work)))
        self.server = harness.FaultServer(self.setup.site, folder, faults).start()

    def install_release(self):
        """The first run installs release 100 and records it."""
        names = self.setup.names()
        total = sum(len(data) for data in self.setup.files.values())
        self.assert_run(self.setup.run("-v"),
                        [SERVER_LINE, loaded(0)] + fetched(5)[:2] + [ACCEPTED % 100] + fetched(5)[2:] +
                        [missing(name) for name in names] + ["5 files to update."] +
                        self.setup.download_lines(names) + ["Saving file manifest due to completion."] +
                        harness.statistics(0, 0, 5, 0, 5, 5, 0, 0, total, total, total, total) +
                        ["5/5 files successfully updated."] + CHANGELOG + WAIT, 0)
        self.assert_requests(self.server, [SIG, LIST] + names)
        self.assertEqual(b"100\n", record(self.setup.install))

    def assert_refused(self, reason, lines=None):
        """A run against what the server holds now is refused before any file is fetched: the
        reason, the usual fetch error, and nothing in the installation changed."""
        before = harness.snapshot(self.setup.install, ignore=(TEMPORARY,))
        requests = len(self.server.requests())
        result = self.setup.run()
        self.assert_run(result, lines or [reason, FETCH_FAILED] + WAIT, 1)
        # Only the empty temporary file is made at the start of every run, as without keys.
        self.assertEqual([], harness.diff_snapshots(before, harness.snapshot(self.setup.install,
                                                                            ignore=(TEMPORARY,))))
        self.assertEqual(b"100\n", record(self.setup.install))
        paths = [raw.split(b" ")[1].decode() for raw in self.server.requests()[requests:]]
        self.assertTrue(all(path.endswith((SIG, LIST)) for path in paths), paths)
        return result

    def run_watched(self, sample):
        """Runs the signed program in the installation and calls sample(pid) until it ends (30
        seconds at most): its output lines, exit status and seconds."""
        start = time.monotonic()
        with subprocess.Popen([SIGNED_PROGRAM], cwd=self.setup.install, env=self.setup.environment(),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE) as process:
            process.stdin.write(b"\n")
            process.stdin.close()
            while process.poll() is None and time.monotonic() < start + 30:
                sample(process.pid)
            harness.stop_process(process)
            output = process.stdout.read().decode()
        return output.splitlines(), process.returncode, time.monotonic() - start

    def assert_converges(self, release, key, changed):
        """A good release published afterwards is installed by the next run."""
        self.setup.release_number = release
        self.setup.key = key
        self.setup.change(changed, b"version %d\n" % release)
        self.assert_run(self.setup.run(), ["One file to update.", "1/1 files successfully updated."] +
                        CHANGELOG + WAIT, 0)
        self.assertEqual([], harness.compare_trees(self.setup.release, self.setup.install,
                                                   ignore=(LIST, SIG, MANIFEST, RECORD)))
        self.assertEqual(self.setup.manifest_file(self.manifest_order()),
                         harness.read_bytes(os.path.join(self.setup.install, MANIFEST)).decode())
        self.assertEqual(b"%d\n" % release, record(self.setup.install))

    def manifest_order(self):
        """Names in the order the manifest file keeps them: the first run recorded each at the
        front, later runs replace entries in place."""
        return list(reversed(self.setup.names()))

    def test_bad_signatures_and_lists_are_refused_before_anything_is_fetched(self):
        self.install_release()
        good_list = self.setup.list_bytes()
        good_sig = harness.read_bytes(os.path.join(self.setup.release, SIG))
        lines = release_signing.signed_lines(good_list, 100)
        signature = release_signing.signature_line(lines, release_signing.key_path("release_a.pem"))
        expired_at = int(time.time()) - 60
        changed_list = bytearray(good_list)
        changed_list[4] ^= 1  # the gzip header's time stamp: the list still inflates to the same lines
        cases = [
            ("no signature file", None, good_list, NO_SIGNATURE),
            ("signature file of 1 MiB", good_sig + b"x" * (1 << 20), good_list, MALFORMED),
            ("extra line", lines + b"comment x\n" + signature, good_list, MALFORMED),
            ("missing line", lines.replace(b"expires 0\n", b"") + signature, good_list, MALFORMED),
            ("negative release", lines.replace(b"release 100", b"release -100") + signature, good_list, MALFORMED),
            ("20-digit release", lines.replace(b"release 100", b"release 10000000000000000000") + signature,
             good_list, MALFORMED),
            ("bad base64", lines + signature.replace(b"signature ", b"signature *"), good_list, MALFORMED),
            ("signature changed by one byte", good_sig.replace(b"release 100", b"release 109"), good_list,
             NOT_BUILT_IN),
            ("key not built in", release_signing.signature_file(good_list, 100,
                                                                release_signing.key_path("release_other.pem")),
             good_list, NOT_BUILT_IN),
            ("expired", release_signing.signature_file(good_list, 100, expires=expired_at), good_list,
             EXPIRED % (100, time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(expired_at)))),
            ("older release", release_signing.signature_file(good_list, 99), good_list, OLDER % (99, 100)),
            ("list changed by one byte", good_sig, bytes(changed_list), LIST_HASH),
        ]
        for what, sig, list_bytes, reason in cases:
            with self.subTest(what):
                if sig is None:
                    os.unlink(os.path.join(self.setup.release, SIG))
                else:
                    self.setup.put(SIG, sig)
                self.setup.put(LIST, list_bytes)
                earlier = len(self.server.requests())
                self.assert_refused(reason, refused_twice(reason) if reason == LIST_HASH else None)
                # Only a list that does not match its signature is asked for again, with the
                # signature, past caches.
                asked = [asks_past_caches(raw) for raw in self.server.requests()[earlier:]]
                self.assertEqual([False, False, True, True] if reason == LIST_HASH else [False] * len(asked), asked)
        self.setup.put(SIG, good_sig)
        self.setup.put(LIST, good_list)
        self.assert_run(self.setup.run(), ["Everything appears to be up to date already."] + WAIT, 0)
        # The same release again is fine; a release signed with the second built-in key too.
        self.assert_converges(101, release_signing.key_path("release_b.pem"), "vantro.exe")

    def test_a_signature_file_that_does_not_arrive_is_named_by_what_happened(self):
        self.install_release()
        for what, fault, reason, transient in (
                ("busy", {"status": 503}, "status 503", True),
                ("reset", {"fault": "reset", "bytes": 10}, "connection reset", True),
                ("refused", {"status": 403}, "status 403", False)):
            with self.subTest(what):
                self.restart_server({url_path(SIG): fault})
                self.assert_refused(NOT_FETCHED % reason)
                # Tried again like the list when the program has retries.
                self.assert_requests(self.server, [SIG] * (1 + RETRIES if transient else 1))
        self.restart_server({})
        self.assert_run(self.setup.run(), [UP_TO_DATE] + WAIT, 0)

    def test_a_release_record_that_cannot_be_read_is_met_like_an_unwritable_installation(self):
        self.install_release()
        path = os.path.join(self.setup.install, RECORD)
        os.unlink(path)
        os.mkdir(path)
        self.setup.release_number = 101
        self.setup.change("vantro.exe", b"version 101\n")
        before = harness.snapshot(self.setup.install, ignore=(TEMPORARY,))
        # Run as root, the program asks for no elevated copy: it stops at once.
        for options in ((), ("-a",)):
            with self.subTest(options=options):
                requests = len(self.server.requests())
                self.assert_run(self.setup.run(*options), ELEVATED_RUN_FAILED, 1)
                self.assert_requests(self.server, [SIG], requests)
        self.assertEqual([], harness.diff_snapshots(before, harness.snapshot(self.setup.install,
                                                                            ignore=(TEMPORARY,))))
        self.assertTrue(os.path.isdir(path))

    def test_a_release_record_that_holds_no_number_counts_as_none_and_is_rewritten(self):
        self.install_release()
        harness.write_bytes(os.path.join(self.setup.install, RECORD), b"garbage\n")
        self.assert_run(self.setup.run(),
                        [RECORD_WITHOUT_NUMBER, "Everything appears to be up to date already."] + WAIT, 0)
        self.assertEqual(b"100\n", record(self.setup.install))
        self.assertFalse(os.path.exists(os.path.join(self.setup.install, RECORD + ".tmp")))

    def test_a_list_longer_than_its_signature_is_stopped_at_once(self):
        self.install_release()
        good_list = self.setup.list_bytes()
        junk = harness.sample_bytes(64 << 20, "junk")
        self.setup.put(LIST, good_list + junk)
        self.setup.put(SIG, release_signing.signature_file(good_list, 100))
        self.assert_refused(LIST_LONGER % len(good_list), refused_twice(LIST_LONGER % len(good_list)))
        # Watched on a run of its own: fast, and the body was not kept in memory (the peak resident
        # size of the program itself, which exec starts afresh, polled while it runs).
        peak = {"kib": 0}

        def sample(pid):
            peak["kib"] = max(peak["kib"], peak_resident_kib(pid))
        lines, status, seconds = self.run_watched(sample)
        self.assertEqual(refused_twice(LIST_LONGER % len(good_list)), lines)
        self.assertEqual(1, status)
        self.assertLess(seconds, 5)
        self.assertLess(peak["kib"], 32 << 10)
        self.assert_converges(101, release_signing.key_path("release_a.pem"), "changelog.txt")

    def assert_file_refused(self, name, message, requested=True):
        """The list is accepted but the one changed file is refused: its installed version and its
        manifest line stay."""
        before = harness.snapshot(self.setup.install, ignore=(RECORD, TEMPORARY))
        manifest = harness.read_bytes(os.path.join(self.setup.install, MANIFEST))
        requests = len(self.server.requests())
        self.assert_run(self.setup.run(), ["One file to update.", message % name,
                                           "0/1 files successfully updated."] + CHANGELOG + WAIT, 0)
        after = harness.snapshot(self.setup.install, ignore=(RECORD, TEMPORARY))
        self.assertEqual([], harness.diff_snapshots(before, after))
        self.assertEqual(manifest, harness.read_bytes(os.path.join(self.setup.install, MANIFEST)))
        # A refused download is deleted; without one, only the empty file every run starts with.
        temporary = os.path.join(self.setup.install, TEMPORARY)
        if requested:
            self.assertFalse(os.path.exists(temporary))
        else:
            self.assertEqual(b"", harness.read_bytes(temporary))
        # A whole file of other content is asked for once more, past caches, before it is refused.
        self.assert_requests(self.server, [SIG, LIST] + ([name, name] if requested else []), requests)
        self.assertEqual([False, False] + ([False, True] if requested else []),
                         [asks_past_caches(raw) for raw in self.server.requests()[requests:]])

    def test_files_whose_content_does_not_match_the_list_are_refused(self):
        self.install_release()
        name = "data/maps/forest.map"
        good = self.setup.files[name]
        self.setup.release_number = 101
        self.setup.change(name, b"v2" * 1024)
        # Same size, other bytes.
        self.setup.put(name, b"v3" * 1024)
        self.assert_file_refused(name, NOT_LISTED_CONTENT)
        self.assertEqual(b"101\n", record(self.setup.install))
        self.assertEqual(good, harness.read_bytes(os.path.join(self.setup.install, name)))
        # A hash text that is not a SHA-256 in a signed list: the file is not even asked for.
        entries = [self.setup.entry(other) for other in self.setup.names() if other != name]
        entries.append(("a9993e364706816aba3e25717850c26c9cd0d89d", len(self.setup.files[name]), name))
        self.setup.sign_list(harness.gzip_text(harness.manifest_text(entries)), 102)
        self.assert_file_refused(name, NOT_LISTED_CONTENT, requested=False)
        self.assertEqual(good, harness.read_bytes(os.path.join(self.setup.install, name)))
        self.assert_converges(103, release_signing.key_path("release_a.pem"), name)

    def test_a_large_file_of_other_content_is_refused_whichever_piece_differs(self):
        """Most of a large file is hashed beside the receiving: a byte changed in the part hashed
        as it arrives, in the middle or in the very last piece is refused all the same."""
        self.install_release()
        name = "data/maps/forest.map"
        good = self.setup.files[name]
        size = (24 << 20) + 4321
        release = 101
        for what, at in (("first byte", 0), ("a middle byte", size // 2 + 1), ("last byte", size - 1)):
            with self.subTest(what):
                self.setup.release_number = release
                listed = harness.sample_bytes(size, "large %d" % release)
                self.setup.change(name, listed)
                tampered = bytearray(listed)
                tampered[at] ^= 1
                self.setup.put(name, bytes(tampered))
                self.assert_file_refused(name, NOT_LISTED_CONTENT)
                self.assertEqual(good, harness.read_bytes(os.path.join(self.setup.install, name)))
                self.assertEqual(b"%d\n" % release, record(self.setup.install))
                release += 1
        self.setup.change(name, harness.sample_bytes(size, "large listed"))
        self.setup.release_number = release
        self.setup.publish()
        self.assert_run(self.setup.run(), ["One file to update.", "1/1 files successfully updated."] +
                        CHANGELOG + WAIT, 0)
        self.assertEqual(self.setup.files[name], harness.read_bytes(os.path.join(self.setup.install, name)))
        self.assertEqual(b"%d\n" % release, record(self.setup.install))

    def test_a_file_body_longer_than_listed_never_grows_the_temporary_file_beyond_it(self):
        self.install_release()
        name = "vantro.exe"
        self.setup.release_number = 101
        self.setup.change(name, b"v2" * 5000)
        self.setup.put(name, b"v2" * 5000 + harness.sample_bytes(32 << 20, "more"))
        temporary = os.path.join(self.setup.install, TEMPORARY)
        largest = {"bytes": 0}

        def sample(_):
            try:
                size = os.path.getsize(temporary)
            except OSError:  # not there (yet, or any more)
                return
            largest["bytes"] = max(largest["bytes"], size)
        lines, status, _ = self.run_watched(sample)
        self.assertEqual(["One file to update.", DOWNLOAD_FAILED % name, "0/1 files successfully updated."] +
                         CHANGELOG + WAIT, lines)
        self.assertEqual(0, status)
        self.assertLessEqual(largest["bytes"], 10000 + 65536)
        self.assertFalse(os.path.exists(temporary))
        self.assert_converges(102, release_signing.key_path("release_a.pem"), name)


class UnreadableReleaseRecord(ProgramTest, RunAsNobody):
    """The player's installation, whose release record holds release 200 but may be read by root
    only (the elevated copy wrote it); the server offers signed release 100."""

    def setUp(self):
        self.work = self.enterContext(harness.work_folder())
        self.setup = SignedInstallation(self.work)
        self.copy_program_for_nobody(SIGNED_PROGRAM)
        self.record_path = os.path.join(self.setup.install, RECORD)
        harness.write_bytes(self.record_path, b"200\n")
        os.chmod(self.record_path, 0o600)
        for path in (self.setup.install, os.path.join(self.setup.install, MANIFEST)):
            os.chown(path, NOBODY, NOBODY)
        self.before = harness.snapshot(self.setup.install)

    def assert_untouched(self):
        self.assertEqual([], harness.diff_snapshots(self.before, harness.snapshot(self.setup.install,
                                                                                 ignore=(TEMPORARY,))))
        status = os.stat(self.record_path)
        self.assertEqual((0, 0o600), (status.st_uid, status.st_mode & 0o777))

    def test_without_admin_option_the_program_starts_itself_again_through_pkexec(self):
        self.assert_run(self.run_as_nobody(), [RECORD_UNREADABLE], 1)
        self.assertEqual("%s|--keep-cwd %s -a\n" % (self.setup.install, self.program), self.record("arguments"))
        # The copy, no more privileged here, met the same record.
        self.assertEqual(text(ELEVATED_RUN_FAILED), self.record("copy.out"))
        self.assertEqual("1\n", self.record("copy.status"))
        self.assert_untouched()

    def test_with_admin_option_the_run_stops_with_nothing_touched(self):
        self.assert_run(self.run_as_nobody("-a"), ELEVATED_RUN_FAILED, 1)
        self.assertIsNone(self.record("arguments"))
        self.assert_untouched()


if __name__ == "__main__":
    harness.main()
