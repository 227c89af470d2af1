#!/usr/bin/env python3
"""Reused connections: the engine driver with --keep-alive against the fault server in its
keep-alive mode and nginx with keepalive_requests 3, on 127.0.0.1:80 in a private network
namespace.

Every case runs the same update with and without --keep-alive, one download at a time and eight,
and checks that the output, the counters, the files and the manifest are the same; then that
each connection carried the requests it may: the list (and nothing else) on a connection of its
own saying "Connection: close", every file request saying "Connection: keep-alive", and never more
connections for the files than downloads at once, plus one for each connection the server ended.
"""

import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from test_engine_downloads import (CUT_SHORT, IGNORED, LIST, ROOT, Release, manifest_entries,  # noqa: E402
                                   run_engine, setUpModule)  # noqa: F401 (wine)

FILES = {"a.bin": 3000, "b/c.bin": 100, "d.bin": 70000, "e.bin": 0, "f.bin": 5000, "g.bin": 1,
         "h.bin": 9000}
COUNT = len(FILES)


def outcome(release, run):
    return (run.messages, run.result, run.stats, harness.snapshot(release.install, ignore=IGNORED),
            sorted(manifest_entries(os.path.join(release.install, "update_manifest.lst"))))


class KeepAliveCase(unittest.TestCase):
    maxDiff = None

    def run_both(self, start_server, transfers, *options, files=FILES, faults=None):
        """Runs the update without and with --keep-alive, each on a fresh installation and server;
        returns both outcomes and the keep-alive run's requests, a list per connection."""
        results = []
        for keep_alive in ((), ("--keep-alive",)):
            with harness.work_folder() as work:
                release = Release(work, files)
                with start_server(release.site, os.path.join(work, "server"), faults or {}) as server:
                    run = run_engine(release.install, "-v", "--transfers", str(transfers), *options,
                                     *keep_alive)
                    results.append(outcome(release, run))
                    connections = server.requests_by_connection() if keep_alive else None
        self.assertEqual(results[0], results[1])
        return results[1], connections

    def assert_requests(self, connections):
        """The list alone on the first connection, asked with "close"; every file asked with
        "keep-alive"."""
        self.assertEqual([harness.client_request("127.0.0.1", ROOT + "/" + LIST)], connections[0])
        for requests in connections[1:]:
            for raw in requests:
                path = raw.split(b" ")[1].decode("latin-1")
                self.assertEqual(harness.client_request("127.0.0.1", path, keep_alive=True), raw)

    def file_requests(self, connections):
        return sum(len(requests) for requests in connections[1:])


def fault_server(**settings):
    def start(root, work_dir, faults):
        return harness.FaultServer(root, work_dir, faults, **settings)
    return start


class AgainstTheFaultServer(KeepAliveCase):
    def check(self, settings, transfers, most_file_connections, *options, faults=None,
              failed=(), file_requests=COUNT):
        (messages, result, stats, _, _), connections = self.run_both(
            fault_server(**settings), transfers, *options, faults=faults)
        self.assertEqual(0, result)
        self.assertEqual(COUNT - len(failed), stats["successfully_saved_file_count"])
        for name in failed:
            self.assertIn("Unable to update file '%s' - download failed." % name, messages)
        self.assert_requests(connections)
        self.assertEqual(file_requests, self.file_requests(connections))
        self.assertLessEqual(len(connections) - 1, most_file_connections)
        return connections

    def test_one_connection_for_every_file(self):
        for transfers in (1, 8):
            with self.subTest(transfers=transfers):
                connections = self.check({"keep_alive": 0}, transfers, transfers)
                if transfers == 1:
                    self.assertEqual(COUNT, len(connections[1]))

    def test_server_closes_after_each_answer(self):
        for transfers in (1, 8):
            with self.subTest(transfers=transfers):
                self.check({"keep_alive": 1}, transfers, COUNT)

    def test_server_closes_after_every_second_answer(self):
        for transfers in (1, 8):
            with self.subTest(transfers=transfers):
                connections = self.check({"keep_alive": 2}, transfers, COUNT)
                self.assertTrue(all(len(c) <= 2 for c in connections[1:]))

    def test_server_closes_idle_connections(self):
        # Each file waits 0.3 s after the last one: every kept connection has been closed by then.
        for transfers in (1, 8):
            with self.subTest(transfers=transfers):
                self.check({"keep_alive": 0, "idle_close": 0.1}, transfers, COUNT, "--pause-ms", "300")

    def test_server_cuts_a_body(self):
        # The cut file fails as it would on a connection of its own; the next one gets a new one.
        faults = {ROOT + "/d.bin": {"fault": "truncate", "bytes": 1000}}
        for transfers in (1, 8):
            with self.subTest(transfers=transfers):
                connections = self.check({"keep_alive": 0}, transfers, transfers + 1, faults=faults,
                                         failed=("d.bin",))
                cut = [c for c in connections[1:] if c[-1].split(b" ")[1] == (ROOT + "/d.bin").encode()]
                self.assertEqual(1, len(cut))

    def test_a_retry_after_a_cut_body_is_on_a_new_connection(self):
        faults = {ROOT + "/d.bin": {"sequence": [{"fault": "truncate", "bytes": 1000}, {}]}}
        connections = self.check({"keep_alive": 0}, 1, 2, "--retries", "1", faults=faults,
                                 file_requests=COUNT + 1)
        d_requests = [i for i, c in enumerate(connections) for r in c
                      if r.split(b" ")[1] == (ROOT + "/d.bin").encode()]
        self.assertEqual(2, len(d_requests))
        self.assertNotEqual(d_requests[0], d_requests[1])

    def test_bytes_after_an_answer_never_reach_the_next_file(self):
        # The file whose answer they followed is kept whole; its connection closes.
        faults = {ROOT + "/a.bin": {"trailing": "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nbogus"},
                  ROOT + "/e.bin": {"trailing": "garbage\r\n"}}
        for transfers in (1, 8):
            with self.subTest(transfers=transfers):
                connections = self.check({"keep_alive": 0}, transfers, transfers + 2, faults=faults)
                for name in ("a.bin", "e.bin"):
                    after = [c for c in connections[1:]
                             if c[-1].split(b" ")[1] == (ROOT + "/" + name).encode()]
                    self.assertEqual(1, len(after), name)

    def test_bytes_after_an_answer_that_come_after_the_next_request(self):
        # They arrive where the next answer should begin: the request goes again on a new
        # connection, without a message, and every file is installed as without reused connections.
        for trailing in ("garbage\r\n", "\r\n", "x"):
            with self.subTest(trailing=trailing):
                faults = {ROOT + "/a.bin": {"trailing": trailing, "trailing_delay": 1}}
                connections = self.check({"keep_alive": 0}, 1, 2, faults=faults, file_requests=COUNT + 1)
                # The connection ends with the request after the one for a.bin.
                paths = [[r.split(b" ")[1] for r in c] for c in connections[1:]]
                followed = [p for p in paths if (ROOT + "/a.bin").encode() in p]
                self.assertEqual(1, len(followed), paths)
                self.assertEqual((ROOT + "/a.bin").encode(), followed[0][-2], paths)

    def test_a_server_that_keeps_talking_on_an_idle_connection(self):
        # It is never read from: the next file takes a new connection, and the run ends at once.
        faults = {"*": {"idle_filler": "x" * 1000}}
        start = time.monotonic()
        self.check({"keep_alive": 0}, 1, COUNT, "--pause-ms", "50", faults=faults)
        self.assertLess(time.monotonic() - start, 30)


def nginx_with_three_requests_a_connection(root, work_dir, _faults):
    return harness.Nginx(root, work_dir, http_extra=(
        "    keepalive_requests 3;\n"
        "    log_format connections '$connection $request';\n"
        "    access_log %s/connections.log connections;\n" % os.path.abspath(work_dir)))


class AgainstNginx(KeepAliveCase):
    def test_keepalive_requests_3(self):
        for transfers in (1, 8):
            with self.subTest(transfers=transfers):
                self.run_both_and_count(transfers)

    def run_both_and_count(self, transfers):
        results = []
        for keep_alive in ((), ("--keep-alive",)):
            with harness.work_folder() as work:
                release = Release(work, FILES)
                server_dir = os.path.join(work, "server")
                with nginx_with_three_requests_a_connection(release.site, server_dir, None):
                    run = run_engine(release.install, "-v", "--transfers", str(transfers), *keep_alive)
                    log_path = os.path.join(server_dir, "connections.log")
                    harness.wait_until(lambda: len(harness.read_bytes(log_path).splitlines()) >= COUNT + 1, 5)
                    lines = harness.read_bytes(log_path).decode().splitlines()
                results.append(outcome(release, run))
        self.assertEqual(results[0], results[1])
        self.assertEqual(0, results[1][1])
        self.assertEqual(COUNT, results[1][2]["successfully_saved_file_count"])
        connections = {}
        for line in lines:
            number, request = line.split(" ", 1)
            connections.setdefault(number, []).append(request)
        file_connections = [c for c in connections.values() if not any(LIST in r for r in c)]
        self.assertTrue(all(len(c) <= 3 for c in file_connections))
        if transfers == 1:
            self.assertEqual((COUNT + 2) // 3, len(file_connections))


if __name__ == "__main__":
    harness.main()
