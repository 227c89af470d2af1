#!/usr/bin/env python3
"""Self-test of the end-to-end harness: every fault of the fault server, the request log and
nginx, checked with curl and with raw sockets inside a private network namespace."""

import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

URL = "http://127.0.0.1"
CURL_PARTIAL_FILE = 18
CURL_OPERATION_TIMEDOUT = 28
CURL_RECV_ERROR = 56

RANGED_BODY = "".join(chr(48 + i % 10) for i in range(100))

FAULTS = {
    "/changelog.txt": {"status": 404},
    "/error": {"status": 500},
    "/data/maps/first.map": {"fault": "chunked", "chunk": 1000},
    "/data/maps/second.map": {"fault": "close"},
    "/truncated": {"fault": "truncate", "bytes": 1000, "body": "x" * 4096},
    "/reset": {"fault": "reset", "bytes": 1000, "body": "y" * 70000},
    "/garbage": {"fault": "garbage", "text": "SSH-2.0-nothing like HTTP\r\n"},
    "/old": {"version": "HTTP/1.0", "body": "one point oh\n"},
    "/slow": {"delay": 1, "body": "late\n"},
    "/silent": {"fault": "silent", "hold": 0.5},
    "/data/read%20me.txt": {"headers": ["X-Matched: escaped"]},
    "/redirect": {"status": 301, "headers": ["Location: /vantro.exe"], "body": ""},
    "/ranged": {"ranges": True, "etag": '"v1"', "last_modified": "Tue, 02 Jan 2024 03:04:05 GMT",
                "body": RANGED_BODY},
    "/ranged-cut": {"ranges": True, "fault": "reset", "bytes": 10, "body": RANGED_BODY},
    "/ranged-shift": {"ranges": True, "range_shift": 5, "body": RANGED_BODY},
    "/ranged-total": {"ranges": True, "range_total": 99, "body": RANGED_BODY},
    "/ranged-text": {"ranges": True, "content_range": "bytes garbage", "body": RANGED_BODY},
    "/ranged-ignore": {"ranges": True, "etag": '"v2"', "ignore_if_range": True,
                       "body": RANGED_BODY},
    "/sequence": {"sequence": [{"status": 503}, {"fault": "truncate", "bytes": 3, "body": "abcdef"},
                               {"body": "abcdef"}]},
}


class Curl:
    def __init__(self, returncode, body, headers, status, size, version, seconds):
        self.returncode = returncode
        self.body = body
        self.headers = headers
        self.status = status
        self.size = size
        self.version = version
        self.seconds = seconds


def curl(work, path, *options, max_time=5):
    body_path = os.path.join(work, "curl.body")
    header_path = os.path.join(work, "curl.headers")
    for path_to_clear in (body_path, header_path):
        harness.write_bytes(path_to_clear, b"")
    result = harness.run(["curl", "-sS", "--max-time", str(max_time), "-o", body_path,
                          "-D", header_path, "-w", "%{http_code} %{size_download} "
                          "%{http_version} %{time_total}", *options, URL + path],
                         input=b"", timeout=max_time + 5)
    status, size, version, seconds = result.stdout.decode().split()
    return Curl(result.returncode, harness.read_bytes(body_path),
                harness.read_bytes(header_path).decode("latin-1"), int(status), int(size),
                version, float(seconds))


def range_request(path, start, if_range=None):
    """The updater's request for path with "Range: bytes=start-" (and "If-Range:")."""
    lines = "Range: bytes=%d-\r\n" % start
    if if_range is not None:
        lines += "If-Range: %s\r\n" % if_range
    return harness.client_request("127.0.0.1", path).replace(
        b"\r\nContent-Length: 0", ("\r\n" + lines + "Content-Length: 0").encode(), 1)


def fetch_file(test, work, files, name, *options):
    """Fetches /name with curl, checks that it came whole with status 200; returns the reply."""
    reply = curl(work, "/" + harness.escape_path(name), *options)
    test.assertEqual((reply.returncode, reply.status), (0, 200))
    test.assertEqual(reply.body, files[name])
    return reply


def exchange(request, timeout=5):
    """Sends request bytes and returns (every byte received until the server closes, the error
    that ended the connection or None)."""
    received = b""
    with socket.create_connection((harness.ADDRESS, harness.PORT), timeout=timeout) as s:
        s.sendall(request)
        try:
            while True:
                piece = s.recv(65536)
                if not piece:
                    return received, None
                received += piece
        except OSError as error:
            return received, error


def receive_all(connection):
    received = b""
    while True:
        piece = connection.recv(65536)
        if not piece:
            return received
        received += piece


def dechunk(data):
    """Checks chunked framing and returns (payload, chunk sizes)."""
    payload, sizes = b"", []
    while True:
        size_line, _, data = data.partition(b"\r\n")
        size = int(size_line, 16)
        sizes.append(size)
        if size == 0:
            if data != b"\r\n":
                raise ValueError("bad last chunk: %r" % data)
            return payload, sizes
        if data[size:size + 2] != b"\r\n":
            raise ValueError("chunk of %d bytes not followed by CR LF" % size)
        payload += data[:size]
        data = data[size + 2:]


class FaultServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work_context = harness.work_folder()
        cls.work = cls.work_context.__enter__()
        cls.site = os.path.join(cls.work, "site")
        cls.files = harness.make_release(cls.site)
        harness.write_bytes(os.path.join(cls.work, "secret"), b"outside the served folder\n")
        cls.server = harness.FaultServer(cls.site, os.path.join(cls.work, "fault"),
                                         faults=FAULTS, lifetime=60).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.work_context.__exit__(None, None, None)

    def test_plain_response_has_content_length_and_the_file(self):
        reply = fetch_file(self, self.work, self.files, "vantro.exe")
        self.assertIn("Content-Length: 200000\r\n", reply.headers)
        self.assertIn("Connection: close\r\n", reply.headers)

    def test_status_faults(self):
        for path, status in (("/changelog.txt", 404), ("/error", 500), ("/not/there", 404)):
            with self.subTest(path=path):
                reply = curl(self.work, path)
                self.assertEqual((reply.returncode, reply.status), (0, status))
                self.assertIn("Content-Length: %d\r\n" % len(reply.body), reply.headers)

    def test_extra_headers_and_empty_body(self):
        reply = curl(self.work, "/redirect")
        self.assertEqual((reply.status, reply.body), (301, b""))
        self.assertIn("Location: /vantro.exe\r\n", reply.headers)
        self.assertIn("Content-Length: 0\r\n", reply.headers)

    def test_chunked_body(self):
        reply = fetch_file(self, self.work, self.files, "data/maps/first.map")
        self.assertIn("Transfer-Encoding: chunked\r\n", reply.headers)
        self.assertNotIn("Content-Length", reply.headers)
        raw = curl(self.work, "/data/maps/first.map", "--raw")
        payload, sizes = dechunk(raw.body)
        self.assertEqual(payload, self.files["data/maps/first.map"])
        self.assertEqual(sizes, [1000] * 70 + [0])

    def test_body_ended_by_close(self):
        reply = fetch_file(self, self.work, self.files, "data/maps/second.map")
        self.assertNotIn("Content-Length", reply.headers)
        self.assertNotIn("Transfer-Encoding", reply.headers)

    def test_body_cut_short_by_close_or_reset(self):
        # path, announced length, body byte, curl's error, how the raw connection ended
        for path, length, byte, curl_error, ending in (
                ("/truncated", 4096, b"x", CURL_PARTIAL_FILE, type(None)),
                ("/reset", 70000, b"y", CURL_RECV_ERROR, ConnectionResetError)):
            with self.subTest(path=path):
                reply = curl(self.work, path)
                self.assertEqual(reply.returncode, curl_error)
                self.assertIn("Content-Length: %d\r\n" % length, reply.headers)
                self.assertEqual(reply.body, byte * 1000)
                received, error = exchange(harness.client_request("127.0.0.1", path))
                self.assertIsInstance(error, ending)
                self.assertTrue(received.endswith(b"\r\n\r\n" + byte * 1000))

    def test_garbage_instead_of_status_line(self):
        reply = curl(self.work, "/garbage")
        self.assertNotEqual(reply.returncode, 0)
        received, error = exchange(harness.client_request("127.0.0.1", "/garbage"))
        self.assertEqual((received, error), (b"SSH-2.0-nothing like HTTP\r\n", None))

    def test_http_1_0_reply(self):
        reply = curl(self.work, "/old")
        # curl shows HTTP/1.0 as "1"
        self.assertEqual((reply.returncode, reply.status, reply.version), (0, 200, "1"))
        self.assertEqual(reply.body, b"one point oh\n")
        received, _ = exchange(harness.client_request("127.0.0.1", "/old"))
        self.assertEqual(received, b"HTTP/1.0 200 OK\r\nContent-Length: 13\r\n\r\none point oh\n")

    def test_delay_before_response(self):
        reply = curl(self.work, "/slow")
        self.assertEqual((reply.returncode, reply.body), (0, b"late\n"))
        self.assertGreaterEqual(reply.seconds, 1.0)

    def test_silent_accept(self):
        reply = curl(self.work, "/silent", max_time=0.3)
        self.assertEqual((reply.returncode, reply.size), (CURL_OPERATION_TIMEDOUT, 0))
        # A client that keeps waiting sees the connection closed once the hold is over.
        start = time.monotonic()
        received, error = exchange(harness.client_request("127.0.0.1", "/silent"))
        self.assertEqual((received, error), (b"", None))
        self.assertGreaterEqual(time.monotonic() - start, 0.5)
        self.assertEqual(curl(self.work, "/vantro.exe").status, 200)

    def test_raw_requests_are_recorded_in_order(self):
        request = harness.client_request("127.0.0.1", "/data/read me.txt")
        self.assertTrue(request.startswith(b"GET /data/read%20me.txt HTTP/1.1\r\n"))
        received, _ = exchange(request)
        self.assertIn(b"\r\nX-Matched: escaped\r\n", received)
        self.assertTrue(received.endswith(b"\r\n\r\na name with a space\n"))
        curl(self.work, "/data/empty.dat")
        last_two = self.server.requests()[-2:]
        self.assertEqual(last_two[0], request)
        self.assertTrue(last_two[1].startswith(
            b"GET /data/empty.dat HTTP/1.1\r\nHost: 127.0.0.1\r\n"), last_two[1])
        self.assertTrue(last_two[1].endswith(b"\r\n\r\n"))

    def test_request_body_is_recorded_and_bad_request_refused(self):
        request = b"PUT /x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
        received, _ = exchange(request)
        self.assertTrue(received.startswith(b"HTTP/1.1 404 Not Found\r\n"))
        self.assertEqual(self.server.requests()[-1], request)
        received, _ = exchange(b"\r\n\r\n")
        self.assertTrue(received.startswith(b"HTTP/1.1 400 Bad Request\r\n"))

    def test_ranges_honoured_or_whole_file_for_another_validator(self):
        body = RANGED_BODY.encode()
        head = (b"Content-Length: %d\r\nConnection: close\r\nETag: \"v1\"\r\n"
                b"Last-Modified: Tue, 02 Jan 2024 03:04:05 GMT\r\n\r\n")
        whole = b"HTTP/1.1 200 OK\r\n" + head % 100 + body
        part = b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 40-99/100\r\n" + head % 60 \
            + body[40:]
        for request, expected in (
                (harness.client_request("127.0.0.1", "/ranged"), whole),
                (range_request("/ranged", 40), part),
                (range_request("/ranged", 40, '"v1"'), part),
                (range_request("/ranged", 40, "Tue, 02 Jan 2024 03:04:05 GMT"), part),
                (range_request("/ranged", 40, '"v0"'), whole),
                (range_request("/ranged", 100), b"HTTP/1.1 416 Requested Range Not Satisfiable\r\n"
                 b"Content-Range: bytes */100\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")):
            with self.subTest(request=request):
                self.assertEqual(exchange(request), (expected, None))

    def test_wrong_range_answers(self):
        body = RANGED_BODY.encode()
        for path, if_range, content_range, start in (
                ("/ranged-shift", None, b"bytes 45-99/100", 45),
                ("/ranged-total", None, b"bytes 40-99/99", 40),
                ("/ranged-text", None, b"bytes garbage", 40),
                ("/ranged-ignore", '"v1"', b"bytes 40-99/100", 40)):
            with self.subTest(path=path):
                received, error = exchange(range_request(path, 40, if_range))
                self.assertIsNone(error)
                self.assertTrue(received.startswith(b"HTTP/1.1 206 Partial Content\r\n"
                                                    b"Content-Range: " + content_range + b"\r\n"),
                                received)
                self.assertTrue(received.endswith(b"\r\n\r\n" + body[start:]))
        received, error = exchange(range_request("/ranged-cut", 30))
        self.assertIsInstance(error, ConnectionResetError)
        self.assertIn(b"\r\nContent-Range: bytes 30-99/100\r\nContent-Length: 70\r\n", received)
        self.assertTrue(received.endswith(b"\r\n\r\n" + body[30:40]))

    def test_sequence_serves_each_request_in_turn(self):
        received = [exchange(harness.client_request("127.0.0.1", "/sequence"))[0]
                    for _ in range(4)]
        self.assertTrue(received[0].startswith(b"HTTP/1.1 503 Service Unavailable\r\n"))
        self.assertTrue(received[1].startswith(b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n"))
        self.assertTrue(received[1].endswith(b"\r\n\r\nabc"))
        self.assertEqual(received[2:], [b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n"
                                        b"Connection: close\r\n\r\nabcdef"] * 2)

    def test_paths_outside_the_folder_are_not_served(self):
        for path in ("/../secret", "/%2e%2e/secret", "/data/../../secret"):
            with self.subTest(path=path):
                self.assertEqual(curl(self.work, path, "--path-as-is").status, 404)


class FaultServerLifetimeTest(unittest.TestCase):
    def test_default_fault_and_bounded_lifetime(self):
        with harness.work_folder() as work:
            server = harness.FaultServer(work, os.path.join(work, "fault"),
                                         faults={"*": {"status": 503}}, lifetime=1.5)
            with server:
                self.assertEqual(curl(work, "/anything").status, 503)
                self.assertEqual(harness.read_bytes(os.path.join(server.work_dir, "pid")),
                                 b"%d\n" % server.pid)
                self.assertTrue(harness.wait_until(lambda: server.process.poll() is not None, 5))
                self.assertEqual(server.process.returncode, 0)
            refused = harness.run(["curl", "-sS", "--max-time", "2", URL + "/"], input=b"")
            self.assertEqual(refused.returncode, 7)  # could not connect: the port is free


class FaultServerConnectionLimitTest(unittest.TestCase):
    def test_connections_over_the_limit_are_refused(self):
        for over_limit in ("503", "reset"):
            with self.subTest(over_limit=over_limit), harness.work_folder() as work:
                server = harness.FaultServer(work, os.path.join(work, "fault"), lifetime=10,
                                             faults={"*": {"delay": 1, "body": "late\n"}},
                                             max_connections=1, over_limit=over_limit)
                with server:
                    with socket.create_connection((harness.ADDRESS, harness.PORT)) as held:
                        held.sendall(harness.client_request("127.0.0.1", "/a"))
                        harness.wait_until(lambda: server.requests(), 5)
                        try:
                            received, error = exchange(harness.client_request("127.0.0.1", "/b"))
                        except ConnectionResetError as reset_at_once:  # may come during the connect
                            received, error = b"", reset_at_once
                        if over_limit == "503":
                            self.assertEqual((received, error), (
                                b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                                b"Connection: close\r\n\r\n", None))
                        else:
                            self.assertEqual(received, b"")
                            self.assertIsInstance(error, ConnectionResetError)
                        self.assertTrue(receive_all(held).endswith(b"\r\n\r\nlate\n"))
                    # Once the first is served, the next connection is served again.
                    self.assertTrue(harness.wait_until(lambda: served_whole("/c"), 5))
                    self.assertFalse([r for r in server.requests() if b" /b " in r])


def served_whole(path):
    try:
        return exchange(harness.client_request("127.0.0.1", path))[0].endswith(b"\r\n\r\nlate\n")
    except OSError:
        return False


class FaultServerRelayTest(unittest.TestCase):
    def test_answers_of_an_upstream_server_relayed_whole_or_cut(self):
        harness.require_tool(harness.nginx.NGINX)
        with harness.work_folder() as work:
            site = os.path.join(work, "site")
            files = harness.make_release(site)
            faults = {"/vantro.exe": {"sequence": [{"upstream": 8080, "fault": "reset", "bytes": 500},
                                                   {"upstream": 8080}]}}
            with harness.Nginx(site, os.path.join(work, "nginx"), port=8080, http_extra="    etag on;\n"), \
                    harness.FaultServer(site, os.path.join(work, "fault"), faults):
                request = harness.client_request("127.0.0.1", "/vantro.exe")
                cut, error = exchange(request)
                self.assertIsInstance(error, ConnectionResetError)
                self.assertEqual(len(cut), 500)
                whole, error = exchange(request)
                self.assertIsNone(error)
                self.assertTrue(whole.startswith(b"HTTP/1.1 200 OK\r\n"))
                self.assertTrue(whole.endswith(b"\r\n\r\n" + files["vantro.exe"]))
                self.assertTrue(whole.startswith(cut))
                ranged, error = exchange(range_request("/vantro.exe", 1000))
                self.assertTrue(ranged.startswith(b"HTTP/1.1 206 Partial Content\r\n"), ranged[:200])
                self.assertIn(b"\r\nContent-Range: bytes 1000-199999/200000\r\n", ranged)
                self.assertTrue(ranged.endswith(b"\r\n\r\n" + files["vantro.exe"][1000:]))


class NginxTest(unittest.TestCase):
    def test_serves_the_same_folder(self):
        with harness.work_folder() as work:
            site = os.path.join(work, "site")
            files = harness.make_release(site)
            entries = harness.write_remote_manifest(site, os.path.join(site, "update.lst.gz"))
            with harness.Nginx(site, os.path.join(work, "nginx")) as server:
                for name in ("vantro.exe", "data/maps/first.map", "data/empty.dat",
                             "data/read me.txt"):
                    with self.subTest(name=name):
                        reply = fetch_file(self, work, files, name)
                        self.assertIn("Content-Length: %d\r\n" % len(files[name]),
                                      reply.headers)
                self.assertEqual(curl(work, "/not/there").status, 404)
                manifest = curl(work, "/update.lst.gz")
                self.assertEqual(manifest.body,
                                 harness.read_bytes(os.path.join(site, "update.lst.gz")))
                self.assertEqual(len(entries), len(files))
                self.assertIn('"GET /vantro.exe HTTP/1.1" 200 200000', server.access_log())
            self.assertIsNotNone(server.process.returncode)
            refused = harness.run(["curl", "-sS", "--max-time", "2", URL + "/"], input=b"")
            self.assertEqual(refused.returncode, 7)


class HelperTest(unittest.TestCase):
    def test_manifest_lines_and_wrappers(self):
        entries = [("0123456789abcdef", 5, "a b.txt"), ("fedcba9876", 1234567890, "d/e")]
        text = harness.manifest_text(entries)
        self.assertEqual(text, "0123456789abcdef          5 a b.txt\n"
                               "fedcba9876 1234567890 d/e\n")
        self.assertEqual(harness.gzip_text(text)[:2], b"\x1f\x8b")
        self.assertEqual(harness.gzip_text(text), harness.gzip_text(text.encode()))
        zcat = subprocess.run(["zcat"], input=harness.gzip_text(text), capture_output=True)
        self.assertEqual(zcat.stdout.decode(), text)
        self.assertEqual(harness.zlib_text(text)[:1], b"\x78")

    def test_remote_manifest_lists_the_release(self):
        with harness.work_folder() as work:
            files = harness.make_release(work, {"b.bin": 3, "a/x y.txt": b"hello"})
            entries = harness.write_remote_manifest(work, os.path.join(work, "list.gz"))
            self.assertEqual(entries, [
                ("2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824", 5,
                 "a/x y.txt"),
                (harness.hash_text(os.path.join(work, "b.bin")), 3, "b.bin")])
            self.assertEqual(len(files["b.bin"]), 3)

    def test_tree_comparison(self):
        with harness.work_folder() as work:
            harness.make_release(work + "/one", {"same": b"1", "changed": b"2", "gone": b""})
            harness.make_release(work + "/two", {"same": b"1", "changed": b"3", "new": b""})
            self.assertEqual(harness.compare_trees(work + "/one", work + "/two"),
                             ["differs: changed (size 1, expected 1)", "missing: gone",
                              "unexpected: new"])
            self.assertEqual(harness.compare_trees(work + "/one", work + "/one"), [])

    def test_run_is_bounded(self):
        result = harness.run(["sleep", "10"], timeout=0.2)
        self.assertTrue(result.timed_out)
        self.assertLess(result.seconds, 5)
        echo = harness.run(["cat"], input=b"typed\n")
        self.assertEqual((echo.returncode, echo.stdout, echo.timed_out), (0, b"typed\n", False))

    def test_request_escaping(self):
        self.assertEqual(harness.escape_path("/a b/%?#\x7f\u00e9"), "/a%20b/%?#%7f%c3%a9")
        self.assertEqual(harness.client_request("h", ""),
                         b"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n"
                         b"Accept-Encoding: identity\r\nConnection: close\r\n\r\n")


if __name__ == "__main__":
    harness.require_tool("curl")
    harness.require_tool("zcat")
    harness.require_tool(harness.nginx.NGINX)
    harness.main()
