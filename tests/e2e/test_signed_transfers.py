#!/usr/bin/env python3
"""Signed releases with several downloads at once and with continued files: the program built with
the test release keys, eight downloads at once and two retries
(tests/e2e/fernwheel-updater-signed-transfers8-retries2) against the fault server.

A file whose bytes differ from the list is refused as it is with one download at a time, with
the same output and the same files; a file continued after a cut connection is installed only
when the bytes it ends up with, those kept from the cut try and those of the continuation, are
the listed file's.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from test_signed_releases import (ACCEPTED, NOT_FETCHED, NOT_LISTED_CONTENT, RECORD, SIG,  # noqa: E402
                                  SIGNED_PROGRAM, SignedInstallation, asks_past_caches, record)
from test_transfers import ETAG, MIB, range_lines  # noqa: E402
from test_updater_program import (FETCH_FAILED, LIST, MANIFEST, SERVER_LINE, WAIT, ProgramTest,  # noqa: E402
                                  fetched, loaded, missing, requested_paths, text, url_path,
                                  without_progress)

TRANSFERS_PROGRAM = harness.require_binary("tests/e2e/fernwheel-updater-signed-transfers8-retries2")
INSTALLATION_OWN = (LIST, SIG, MANIFEST, RECORD)
ASKED_AGAIN = "Asking for file '%s' again past caches: content does not match the list."


def temporary_files(folder):
    return [name for name in harness.list_files(folder) if name.startswith("tmp/")]


class TamperedFileAmongSeveral(ProgramTest):
    FILES = {"a/slow.bin": 3000, "b.bin": 70000, "c.bin": 100, "d/tampered.map": 2048, "e.bin": 5,
             "f.bin": b"", "g.bin": 40000}
    TAMPERED = "d/tampered.map"

    def expected_verbose_lines(self, setup):
        names = setup.names()
        total = sum(len(data) for data in setup.files.values())
        downloads = setup.download_lines(names)
        # The whole file arrives and is hashed; asked for once more past caches, it is the same,
        # and refused.
        received = downloads.index("Updating file '%s'." % self.TAMPERED) + 3
        downloads.insert(received + 1, NOT_LISTED_CONTENT % self.TAMPERED)
        downloads[received:received] = [ASKED_AGAIN % self.TAMPERED, downloads[received - 2], ".."]
        return ([SERVER_LINE, loaded(0)] + fetched(7)[:2] + [ACCEPTED % 100] + fetched(7)[2:] +
                [missing(name) for name in names] + ["7 files to update."] + downloads +
                ["Saving file manifest due to completion."] +
                harness.statistics(0, 0, 7, 0, 7, 6, 1, 0, total, total, total,
                           total - len(setup.files[self.TAMPERED])) +
                ["6/7 files successfully updated."] + WAIT)

    def run_program(self, program):
        """A verbose and a quiet run of the program in two new installations: for each, its output
        without progress, its files, its manifest and release record; and the requests."""
        with harness.work_folder() as work:
            setup = SignedInstallation(work, self.FILES)
            tampered = setup.files[self.TAMPERED]
            setup.put(self.TAMPERED, bytes(b ^ 0x5A for b in tampered))  # same size, other bytes
            # The first file comes late, so that the others (the tampered one too) arrive before
            # their turn.
            faults = {url_path(setup.names()[0]): {"delay": 0.5}}
            outcome = []
            with harness.FaultServer(setup.site, os.path.join(work, "fault"), faults) as server:
                for options, expected in ((["-v"], self.expected_verbose_lines(setup)),
                                          ([], ["7 files to update.", NOT_LISTED_CONTENT % self.TAMPERED,
                                                "6/7 files successfully updated."] + WAIT)):
                    folder = setup.new_folder("install-%d" % len(options))
                    result = setup.run(*options, folder=folder, program=program)
                    self.assertFalse(result.timed_out, result)
                    self.assertEqual(0, result.returncode)
                    output = without_progress(result.stdout.decode())
                    self.assertEqual(without_progress(text(expected)), output)
                    self.assert_installed(setup, folder)
                    outcome.append((output, harness.snapshot(folder),
                                    harness.read_bytes(os.path.join(folder, MANIFEST))))
                requested = sorted(requested_paths(server, checks_content=True))
            self.assertEqual(sorted(2 * [url_path(name) for name in [SIG, LIST] + setup.names() +
                                         [self.TAMPERED]]), requested)
            return outcome, requested

    def assert_installed(self, setup, folder):
        """Every file but the tampered one in place and recorded; nothing left in tmp/."""
        kept = [name for name in setup.names() if name != self.TAMPERED]
        self.assertEqual([], harness.compare_trees(setup.release, folder,
                                                   ignore=INSTALLATION_OWN + (self.TAMPERED,)))
        self.assertFalse(os.path.exists(os.path.join(folder, self.TAMPERED)))
        self.assertEqual(setup.manifest_file(reversed(kept)),
                         harness.read_bytes(os.path.join(folder, MANIFEST)).decode())
        self.assertEqual(b"100\n", record(folder))
        self.assertEqual([], temporary_files(folder))

    def test_refused_with_the_output_and_files_of_one_download_at_a_time(self):
        one, one_requests = self.run_program(SIGNED_PROGRAM)
        eight, eight_requests = self.run_program(TRANSFERS_PROGRAM)
        self.assertEqual(one, eight)
        self.assertEqual(one_requests, eight_requests)


class ContinuedSignedFile(ProgramTest):
    """big.pak's connection is cut after 1.5 MiB; the retry asks for the rest. The fault server
    serves a copy with one byte changed in its first part and one in its rest ("changed") to the
    cut try, to the continuation, or to neither. A spliced file of other content is asked for once
    more, whole and past caches, and answered as the continuation was."""

    BIG = "big.pak"
    SIZE = 3 * MIB + 12345
    CUT = 1536 * 1024
    CHANGED = "/changed/" + BIG

    def check_cut(self, first_file, second_file, accepted, asked_again):
        """One run over an installation that holds an old big.pak; the cut try and the
        continuation served from these files (none: big.pak itself)."""
        with harness.work_folder() as work:
            setup = SignedInstallation(work, {self.BIG: self.SIZE, "small.bin": 100})
            changed = bytearray(setup.files[self.BIG])
            for at in (1000, self.SIZE - 1000):
                changed[at] ^= 1
            harness.write_bytes(os.path.join(setup.site, self.CHANGED.lstrip("/")), bytes(changed))
            old_entry = ("0" * 64, 11, self.BIG)
            harness.write_bytes(os.path.join(setup.install, self.BIG), b"old version")
            harness.write_bytes(os.path.join(setup.install, MANIFEST), harness.manifest_text([old_entry]).encode())
            cut = dict({"fault": "reset", "bytes": self.CUT, "ranges": True, "etag": ETAG}, **first_file)
            rest = dict({"ranges": True, "etag": ETAG}, **second_file)
            faults = {url_path(self.BIG): {"sequence": [cut, rest]}}
            with harness.FaultServer(setup.site, os.path.join(work, "fault"), faults) as server:
                result = setup.run(program=TRANSFERS_PROGRAM)
                line = b"GET %s " % url_path(self.BIG).encode()
                requests = [r for r in server.requests() if r.startswith(line)]
                ranges = [range_lines(r) for r in requests]
            self.assertFalse(result.timed_out, result)
            self.assertEqual(without_progress(text(
                ["2 files to update."] + ([] if accepted else [NOT_LISTED_CONTENT % self.BIG]) +
                ["%d/2 files successfully updated." % (2 if accepted else 1)] + WAIT)),
                without_progress(result.stdout.decode()))
            # Continued, not fetched again; only a spliced file of other content is asked for
            # again, whole.
            self.assertEqual([[], ["Range: bytes=%d-" % self.CUT, "If-Range: " + ETAG]] + ([[]] if asked_again else []),
                             ranges)
            self.assertEqual([False, False] + ([True] if asked_again else []), [asks_past_caches(r) for r in requests])
            self.assertEqual(setup.files[self.BIG] if accepted else b"old version",
                             harness.read_bytes(os.path.join(setup.install, self.BIG)))
            self.assertEqual(harness.MANIFEST_HEADER + harness.manifest_text(
                [setup.entry("small.bin"), setup.entry(self.BIG) if accepted else old_entry]),
                harness.read_bytes(os.path.join(setup.install, MANIFEST)).decode())
            self.assertEqual(b"100\n", record(setup.install))
            self.assertEqual([], temporary_files(setup.install))

    def test_only_the_listed_bytes_are_installed(self):
        for what, first_file, second_file, accepted, asked_again in (
                ("the listed bytes", {}, {}, True, False),
                ("the rest differs, also when asked again", {}, {"file": self.CHANGED}, False, True),
                ("the kept part differs, the file asked again is right", {"file": self.CHANGED}, {}, True, True)):
            with self.subTest(what):
                self.check_cut(first_file, second_file, accepted, asked_again)


class ContinuedLargeSignedFile(ContinuedSignedFile):
    """The same cases with a file hashed mostly beside the receiving, cut in the middle of a read."""

    SIZE = 24 * MIB + 4321
    CUT = 9 * MIB + 777


class SignatureFileRetries(ProgramTest):
    """The signature file is tried again like the list: a 503 and then a reset pass, a 503 that
    stays is named once no try is left."""

    def run_with_signature_faults(self, steps, *options):
        """One run with the fault steps for the signature file: the setup, the run and the request
        paths."""
        with harness.work_folder() as work:
            setup = SignedInstallation(work)
            faults = {url_path(SIG): {"sequence": steps}}
            with harness.FaultServer(setup.site, os.path.join(work, "fault"), faults) as server:
                result = setup.run(*options, program=TRANSFERS_PROGRAM)
                requested = requested_paths(server)
            return setup, result, requested

    def test_passing_failures_are_tried_again(self):
        setup, result, requested = self.run_with_signature_faults(
            [{"status": 503}, {"fault": "reset", "bytes": 10}, {}], "-v")
        self.assertFalse(result.timed_out, result)
        self.assertEqual(0, result.returncode)
        lines = without_progress(result.stdout.decode()).splitlines()
        accepted = lines.index(ACCEPTED % 100)
        self.assertEqual([SERVER_LINE, loaded(0), fetched(5)[0],
                          "Warning in lumo_http_downloader::callback_message_received(), download failed in "
                          "callback mode.",
                          "Error in lumo_http_downloader::download(), http data fetch failed.",
                          "Retrying signature file '%s' in 1 s (try 2 of 3): status 503." % SIG,
                          "Error in lumo_http_downloader::download(), blocking read failed, not all bytes read.",
                          "Retrying signature file '%s' in 2 s (try 3 of 3): connection reset." % SIG],
                         lines[:accepted])
        self.assertEqual([url_path(name) for name in (SIG, SIG, SIG, LIST)], requested[:4])
        self.assertEqual("5/5 files successfully updated.", lines[-5])

    def test_a_failure_that_stays_is_named_when_no_try_is_left(self):
        _, result, requested = self.run_with_signature_faults([{"status": 503}])
        self.assert_run(result, [NOT_FETCHED % "status 503", FETCH_FAILED] + WAIT, 1)
        self.assertEqual(3 * [url_path(SIG)], requested)


if __name__ == "__main__":
    harness.main()
