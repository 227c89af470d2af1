#!/usr/bin/env python3
"""The Windows program built with the test release keys (tests/e2e/fernwheel-updater-signed.exe)
under wine against the fault server: a file large enough to be hashed on the second thread beside
the receiving is installed only when its bytes are the signed list's, a file whose bytes differ
or whose download is cut while it is hashed is never installed, and the program ends (its hashing
thread with it) in every case. The list and its signature are written by the test itself.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import release_signing  # noqa: E402
from test_updater_program_windows import LIST, MANIFEST, ROOT  # noqa: E402

PROGRAM = harness.require_binary("tests/e2e/fernwheel-updater-signed.exe")
BIG = "data/big.pak"
SMALL = "readme.txt"
FILES = {BIG: harness.sample_bytes(6 << 20, "hashed on the second thread"), SMALL: b"small\n"}


class SignedHashingUnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.start_wine()

    def setUp(self):
        context = harness.work_folder()
        self.work = context.__enter__()
        self.addCleanup(context.__exit__, None, None, None)
        self.site = os.path.join(self.work, "site")
        release = os.path.join(self.site, ROOT.strip("/"))
        harness.make_release(release, FILES)
        list_bytes = harness.gzip_text(harness.manifest_text(harness.release_entries(release)))
        harness.write_bytes(os.path.join(release, LIST), list_bytes)
        harness.write_bytes(os.path.join(release, LIST + ".sig"), release_signing.signature_file(list_bytes, 100))
        harness.write_bytes(os.path.join(self.site, "tampered.pak"), FILES[BIG][:-1] + b"\0")
        self.install = os.path.join(self.work, "install")
        harness.write_bytes(os.path.join(self.install, MANIFEST), b"")

    def run_against(self, faults):
        with harness.FaultServer(self.site, os.path.join(self.work, "server"), faults):
            result = harness.run(harness.program_command(PROGRAM), cwd=self.install, env=harness.wine_environment(),
                                 timeout=120)
        self.assertFalse(result.timed_out, result)
        self.assertEqual(0, result.returncode, result)
        return harness.console_text(result.stdout, True)

    def test_big_file_installed_only_with_the_signed_bytes(self):
        big = ROOT + "/" + BIG
        cases = [
            # name, faults on the big file, line of its refusal (None: installed)
            ("listed bytes", {}, None),
            ("other bytes", {"file": "tampered.pak"}, "content does not match the list"),
            ("cut while hashed", {"fault": "truncate", "bytes": 3 << 20}, "download failed"),
        ]
        for name, fault, refusal in cases:
            with self.subTest(name):
                for leftover in (BIG, SMALL, MANIFEST):
                    path = os.path.join(self.install, leftover)
                    if os.path.exists(path):
                        os.remove(path)
                harness.write_bytes(os.path.join(self.install, MANIFEST), b"")
                output = self.run_against({big: fault} if fault else {})
                installed = os.path.join(self.install, BIG)
                self.assertEqual(FILES[SMALL], harness.read_bytes(os.path.join(self.install, SMALL)))
                if refusal is None:
                    self.assertIn("2/2 files successfully updated.", output)
                    self.assertEqual(FILES[BIG], harness.read_bytes(installed))
                else:
                    self.assertIn("Unable to update file '%s' - %s." % (BIG, refusal), output)
                    self.assertFalse(os.path.exists(installed), output)
                    self.assertNotIn(BIG, harness.read_bytes(os.path.join(self.install, MANIFEST)).decode())
                self.assertEqual([], [n for n in harness.list_files(self.install) if n.startswith("tmp/")])


if __name__ == "__main__":
    harness.main()
