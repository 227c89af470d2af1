#!/usr/bin/env python3
"""The data of every file a manifest save records is on the disk before the save: the engine
driver runs under strace against the fault server on 127.0.0.1:80 in a private network
namespace, and the order of its renames and syncs is read from the trace.

A power cut may lose what the file system still holds in memory; a manifest that reached the disk
naming a new hash for a file whose bytes did not would never be repaired, since installed files
are never hashed again. One syncfs before each save, rather than one flush per file, keeps runs of
many small files fast.
"""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from test_engine_downloads import ROOT, LIST, Release, driver  # noqa: E402

# A successful call of the traced kinds: its name and its arguments.
TRACED_CALL = re.compile(r"^(?:\d+ +)?(rename|renameat|renameat2|syncfs)\((.*)\) += 0$")


def events(trace):
    """The renames of downloads ("file") and of the manifest ("manifest") and the syncs ("sync"),
    in the order they were made."""
    found = []
    for line in trace.splitlines():
        match = TRACED_CALL.match(line)
        if not match:
            continue
        call, arguments = match.groups()
        if call == "syncfs":
            found.append("sync")
        elif '"update_manifest.lst.tmp"' in arguments:
            found.append("manifest")
        elif "update.tmp" in arguments:
            found.append("file")
    return found


class DataReachesTheDiskBeforeTheManifest(unittest.TestCase):

    def test_one_sync_before_each_save_that_records_files(self):
        strace = harness.require_tool("strace")
        # The second file's answer takes some 16 s, so that a checkpoint save falls while it
        # arrives.
        files = {"a.bin": 100, "b.bin": 300, "c.bin": 100}
        faults = {ROOT + "/b.bin": {"fault": "drip", "piece": 25, "interval": 1}}
        for transfers in ("1", "8"):
            with harness.work_folder() as work:
                release = Release(work, files)
                trace_path = os.path.join(work, "trace")
                with harness.FaultServer(release.site, os.path.join(work, "fault"), faults):
                    result = harness.run([strace, "-f", "-qq", "-o", trace_path, "-e",
                                          "trace=rename,renameat,renameat2,syncfs", driver(), "-v",
                                          "--transfers", transfers, "127.0.0.1", ROOT, LIST],
                                         cwd=release.install, timeout=60, input=b"")
                self.assertEqual(0, result.returncode, result)
                output = result.stdout.decode()
                self.assertIn("Saving file manifest.\n", output)
                self.assertIn("successfully_saved_file_count 3\n", output)
                with open(trace_path, encoding="utf-8", errors="replace") as trace:
                    self.assertEqual(["file", "sync", "manifest", "file", "file", "sync", "manifest"],
                                     events(trace.read()), transfers)


if __name__ == "__main__":
    harness.main()
