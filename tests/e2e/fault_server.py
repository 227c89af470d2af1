#!/usr/bin/env python3
"""A small HTTP/1.1 file server that misbehaves on request, for end-to-end tests.

It serves the files of a folder, answers every connection once and closes it, and records the raw
bytes of every request in a log folder, one file per connection in accept order
("000001.req", "000002.req", ...), written before the response starts.

Faults are given per request path in a JSON file: an object mapping a path to a fault object. The
path is matched as the request line gives it (escapes included), then percent-decoded, then the
key "*" applies to every path without its own entry. A fault object holds:

  "fault"    what to do (default "ok"):
             "ok"        a normal response with Content-Length;
             "chunked"   chunked transfer coding, "chunk" bytes per chunk (default 1000);
             "close"     no Content-Length: the body ends when the server closes;
             "truncate"  the full Content-Length, then only "bytes" body bytes, then an orderly
                         close (default: half the body);
             "reset"     the full Content-Length, then "bytes" body bytes, then a reset (SO_LINGER
                         0 close; default: half the body);
             "garbage"   "text" instead of a response (default "NOT-HTTP garbage\\r\\n\\r\\n"),
                         then an orderly close;
             "silent"    send nothing; keep the connection until the client closes it or "hold"
                         seconds have passed (default 10);
             "drip"      the "ok" response, "piece" bytes (default 1) every "interval" seconds
                         (default 1);
             "endless_head"  the status line, then "filler" (default "X-Filler: endless\r\n")
                         "count" times (default: until the client leaves), then the rest of an
                         "ok" response;
             "endless_body"  the head (with "Content-Length: " and "length" when that is given,
                         else none), the body, then "filler" (default "x") "count" times
                         (default: until the client leaves).
             Texts are sent as latin-1, so "\u0000" to "\u00ff" in the JSON stand for any byte.
  "status"   status code (default 200, or 404 when there is no such file and no "body");
  "version"  protocol text of the status line (default "HTTP/1.1"; "HTTP/1.0" for a 1.0 reply,
             which then carries no "Connection: close" line);
  "body"     text served instead of the file's contents;
  "file"     the path (below the served folder) of a file served instead of the requested one;
  "headers"  list of extra header lines, without line ends;
  "delay"    seconds to wait before the response (any fault);
  "etag", "last_modified"
             validators: sent as "ETag:" and "Last-Modified:" lines with a 200 or 206 answer;
  "ranges"   true: a request with "Range: bytes=N-" gets "206 Partial Content" with
             "Content-Range: bytes N-LAST/TOTAL" and the bytes from N, unless its "If-Range:"
             differs from both validators (then the whole file with 200); N beyond the end
             gets 416. "Range: bytes=N-M" gets the bytes N to M (M cut at the end) the same
             way. The cut of "truncate" and "reset" counts bytes of that body;
  "range_shift"    with "ranges": the 206 is for the bytes from N + this instead (to M + this);
  "range_total"    with "ranges": the 206 claims this total;
  "content_range"  with "ranges": this text as the Content-Range value (bytes from N);
  "length_extra"   with "ranges": the 206's Content-Length claims this many bytes more than the
                   range, whose bytes alone are sent before the answer ends as "fault" says;
  "ignore_if_range" with "ranges": a range is answered with 206 whatever If-Range says.

  "upstream" a port on 127.0.0.1: the request is passed to the server there and its answer is
             relayed back; with "truncate" or "reset", only the first "bytes" bytes of that answer
             (its head included) are relayed before the connection is ended so.

Instead of one fault object, {"sequence": [fault, fault, ...]} gives the fault of each request
to that path in turn; the last one serves every later request.

With --keep-alive K, every connection answers request after request (K at most; 0: no limit)
and is closed orderly after the K-th answer; no answer says "Connection: close". A connection
stays open after an "ok", "chunked" or "drip" answer; every other fault ends it as usual. The
requests are then logged as "CCCCCC-RRRR.req" (connection, then request on it, from 0000), and
these fault fields apply:

  "trailing"     text sent right after the answer, in the same piece, as if a further answer
                 followed unasked;
  "trailing_delay"  with "trailing": the answer goes alone, and the text follows in a piece of
                 its own this many seconds later (the client may have sent its next request);
  "idle_filler"  text sent every 5 ms while the connection waits for its next request (until the
                 client sends or goes, or --idle-close ends the wait).

With --idle-close SECONDS, a connection that waits longer than that for its next request is
closed orderly.

With --max-connections K, a connection that arrives while K are being served is refused at
once: with "503 Service Unavailable" (--over-limit 503, the default) or a reset (--over-limit
reset).

A request path maps to the file at the percent-decoded path below the served folder; the whole
request target is the path (no query is split off). Paths that leave the folder get a 404.

Started as a separate process: writes its PID to --pid-file and creates --ready-file once it is
listening, and exits by itself after --lifetime seconds.
"""

import argparse
import fcntl
import http
import io
import json
import os
import re
import select
import socket
import struct
import sys
import threading
import time
import urllib.parse

MAX_REQUEST_BYTES = 1 << 20
READ_TIMEOUT = 10.0
SEND_TIMEOUT = 30.0
DRAIN_TIMEOUT = 2.0
FAULT_KINDS = ("ok", "chunked", "close", "truncate", "reset", "garbage", "silent", "drip", "endless_head",
               "endless_body")
REPEAT_BLOCK = 1 << 16
SIOCOUTQ = 0x5411
ADDRESS = "127.0.0.1"
KEPT_KINDS = ("ok", "chunked", "drip")
IDLE_FILLER_INTERVAL = 0.005

# The connection this thread serves stays open after an answer that allows it (--keep-alive).
_session = threading.local()


def keeps_connection():
    return getattr(_session, "keep", False)


def reason_phrase(status):
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Unknown"


def read_request(conn):
    """The raw bytes of one request: its header block and the body its Content-Length gives."""
    data = b""
    deadline = time.monotonic() + READ_TIMEOUT
    while b"\r\n\r\n" not in data and len(data) < MAX_REQUEST_BYTES:
        conn.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            piece = conn.recv(65536)
        except OSError:
            return data
        if not piece:
            return data
        data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    wanted = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length" and value.strip().isdigit():
            wanted = min(int(value.strip()), MAX_REQUEST_BYTES)
    while len(body) < wanted:
        conn.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            piece = conn.recv(65536)
        except OSError:
            break
        if not piece:
            break
        body += piece
        data += piece
    return data


def request_target(raw):
    parts = raw.split(b"\r\n", 1)[0].split(b" ")
    return parts[1] if len(parts) >= 3 and parts[1] else None


def find_fault(faults, target):
    text = target.decode("latin-1")
    decoded = urllib.parse.unquote_to_bytes(target).decode("utf-8", "replace")
    for key in (text, decoded, "*"):
        if key in faults:
            return faults[key]
    return {}


def request_header(raw, name):
    """The value of the last header line of that name in the raw request, or None."""
    value = None
    for line in raw.split(b"\r\n\r\n", 1)[0].split(b"\r\n")[1:]:
        key, _, rest = line.partition(b":")
        if key.strip().lower() == name.lower():
            value = rest.strip().decode("latin-1")
    return value


def wanted_range(fault, raw):
    """(N, M) of a "Range: bytes=N-M" (M None for "bytes=N-") the server is to honour for this
    request, or None."""
    if not fault.get("ranges"):
        return None
    value = request_header(raw, b"range")
    match = re.fullmatch(r"bytes=([0-9]+)-([0-9]*)", value or "")
    if not match:
        return None
    if_range = request_header(raw, b"if-range")
    validators = (fault.get("etag"), fault.get("last_modified"))
    if if_range is not None and if_range not in validators and not fault.get("ignore_if_range"):
        return None
    return int(match.group(1)), int(match.group(2)) if match.group(2) else None


class SequencedFaults:
    """The fault for each request of a path, stepping through a "sequence" when there is one."""

    def __init__(self, faults):
        self.faults = faults
        self.counts = {}
        self.lock = threading.Lock()

    def next(self, target):
        fault = find_fault(self.faults, target)
        sequence = fault.get("sequence")
        if sequence is None:
            return fault
        with self.lock:
            count = self.counts.get(id(fault), 0)
            self.counts[id(fault)] = count + 1
        return sequence[min(count, len(sequence) - 1)]


def relay(conn, raw, fault):
    """Passes the request to the upstream server and relays its answer, cut as the fault says."""
    kind = fault.get("fault", "ok")
    left = int(fault["bytes"]) if kind in ("truncate", "reset") else None
    with socket.create_connection((ADDRESS, int(fault["upstream"])), timeout=SEND_TIMEOUT) as up:
        up.sendall(raw)
        while left is None or left > 0:
            piece = up.recv(65536 if left is None else min(65536, left))
            if not piece:
                break
            conn.sendall(piece)
            if left is not None:
                left -= len(piece)
    end_connection(conn, kind)


def open_file(root, target):
    """The served file for a request target, opened for reading, or None."""
    relative = urllib.parse.unquote_to_bytes(target).lstrip(b"/")
    root_bytes = os.fsencode(os.path.realpath(root))
    path = os.path.realpath(os.path.join(root_bytes, relative))
    if os.path.commonpath([root_bytes, path]) != root_bytes or not os.path.isfile(path):
        return None
    return open(path, "rb")


def body_length(body):
    body.seek(0, os.SEEK_END)
    length = body.tell()
    body.seek(0)
    return length


def header_block(fault, status, framing_lines):
    version = fault.get("version", "HTTP/1.1")
    lines = ["%s %d %s" % (version, status, reason_phrase(status))]
    lines += framing_lines
    if version != "HTTP/1.0" and not keeps_connection():
        lines.append("Connection: close")
    if status in (200, 206):
        lines += validator_lines(fault)
    lines += fault.get("headers", [])
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def wait_until_sent(conn, bound):
    """Waits (bounded) until the peer has acknowledged every byte sent, so that a reset that
    follows cannot overtake them."""
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        queued = struct.unpack("i", fcntl.ioctl(conn.fileno(), SIOCOUTQ, b"\0\0\0\0"))[0]
        if queued == 0:
            return
        time.sleep(0.005)


def close_orderly(conn):
    """Ends our side with a FIN and waits (bounded) for the peer to close, so that bytes the peer
    still sends cannot turn our close into a reset."""
    try:
        conn.shutdown(socket.SHUT_WR)
        conn.settimeout(DRAIN_TIMEOUT)
        while conn.recv(65536):
            pass
    except OSError:
        pass
    conn.close()


def hold_silently(conn, bound):
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        conn.settimeout(max(0.01, min(0.5, deadline - time.monotonic())))
        try:
            if not conn.recv(65536):
                return
        except socket.timeout:
            continue
        except OSError:
            return


def validator_lines(fault):
    lines = []
    if "etag" in fault:
        lines.append("ETag: " + fault["etag"])
    if "last_modified" in fault:
        lines.append("Last-Modified: " + fault["last_modified"])
    return lines


def send_range(conn, fault, body, wanted):
    """A 206 (or a 416) for the wanted (first, last) bytes of body (last None: to the end), as the
    fault shapes it."""
    start, last = wanted
    total = body_length(body)
    if start >= total:
        conn.sendall(header_block(fault, 416, ["Content-Range: bytes */%d" % total,
                                               "Content-Length: 0"]))
        close_orderly(conn)
        return
    shift = int(fault.get("range_shift", 0))
    start = min(total - 1, max(0, start + shift))
    last = total - 1 if last is None else min(total - 1, max(start, last + shift))
    claimed = fault.get("content_range",
                        "bytes %d-%d/%d" % (start, last, fault.get("range_total", total)))
    length = last + 1 - start
    conn.sendall(header_block(fault, 206, ["Content-Range: " + claimed,
                                           "Content-Length: %d" % (length + int(fault.get("length_extra", 0)))]))
    send_body(conn, fault, body, start, length)


def send_body(conn, fault, body, offset, length):
    """length bytes of body from offset, cut and ended as the fault says."""
    kind = fault.get("fault", "ok")
    count = length
    if kind in ("truncate", "reset"):
        count = max(0, min(length, int(fault.get("bytes", length // 2))))
    if count:
        conn.sendfile(body, offset, count)
    end_connection(conn, kind)


def end_connection(conn, kind):
    if keeps_connection() and kind in KEPT_KINDS:
        _session.open = True
        return
    if kind == "reset":
        wait_until_sent(conn, DRAIN_TIMEOUT)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
    else:
        close_orderly(conn)


def send_repeated(conn, text, count):
    """Sends text count times (None: until the peer goes away), in large blocks."""
    data = text.encode("latin-1")
    per_block = max(1, REPEAT_BLOCK // len(data))
    block = data * per_block
    left = count
    try:
        while left is None or left > 0:
            times = per_block if left is None else min(per_block, left)
            conn.sendall(block if times == per_block else data * times)
            if left is not None:
                left -= times
    except OSError:
        return False
    return True


def send_dripping(conn, data, piece, interval):
    for start in range(0, len(data), piece):
        try:
            conn.sendall(data[start:start + piece])
        except OSError:
            return
        time.sleep(interval)


def send_response(conn, fault, body, status, wanted=None):
    kind = fault.get("fault", "ok")
    length = body_length(body)
    if wanted is not None and status == 200 and kind in ("ok", "truncate", "reset"):
        send_range(conn, fault, body, wanted)
        return
    if kind == "drip":
        data = header_block(fault, status, ["Content-Length: %d" % length]) + body.read()
        send_dripping(conn, data, max(1, int(fault.get("piece", 1))), float(fault.get("interval", 1)))
    elif kind == "endless_head":
        block = header_block(fault, status, ["Content-Length: %d" % length])
        status_line, _, rest = block.partition(b"\r\n")
        conn.sendall(status_line + b"\r\n")
        if not send_repeated(conn, fault.get("filler", "X-Filler: endless\r\n"), fault.get("count")):
            conn.close()
            return
        conn.sendall(rest)
        conn.sendfile(body)
    elif kind == "endless_body":
        framing = ["Content-Length: %d" % fault["length"]] if "length" in fault else []
        conn.sendall(header_block(fault, status, framing))
        conn.sendfile(body)
        if not send_repeated(conn, fault.get("filler", "x"), fault.get("count")):
            conn.close()
            return
    elif kind == "garbage":
        conn.sendall(fault.get("text", "NOT-HTTP garbage\r\n\r\n").encode("latin-1"))
    elif kind == "chunked":
        conn.sendall(header_block(fault, status, ["Transfer-Encoding: chunked"]))
        size = max(1, int(fault.get("chunk", 1000)))
        while True:
            piece = body.read(size)
            if not piece:
                break
            conn.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
        conn.sendall(b"0\r\n\r\n")
    elif kind == "close":
        conn.sendall(header_block(fault, status, []))
        conn.sendfile(body)
    else:
        framing = ["Content-Length: %d" % length]
        conn.sendall(header_block(fault, status, framing))
        send_body(conn, fault, body, 0, length)
        return
    end_connection(conn, kind)


def serve_connection(conn, number, config, deadline):
    if config.keep_alive < 0:
        serve_request(conn, "%06d" % number, config, deadline)
    else:
        serve_kept_connection(conn, number, config, deadline)


def serve_kept_connection(conn, number, config, deadline):
    _session.keep = True
    answers = 0
    while time.monotonic() < deadline:
        _session.open = False
        # Corked, so that an answer and the bytes after it leave together, as one piece.
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
        fault = serve_request(conn, "%06d-%04d" % (number, answers), config, deadline)
        answers += 1
        if not _session.open:
            return
        try:
            if fault.get("trailing_delay"):
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 0)
                time.sleep(fault["trailing_delay"])
            if fault.get("trailing"):
                conn.sendall(fault["trailing"].encode("latin-1"))
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 0)
            if (config.keep_alive and answers >= config.keep_alive) or \
                    not wait_for_request(conn, config.idle_close, fault.get("idle_filler"), deadline):
                close_orderly(conn)
                return
        except OSError:
            conn.close()
            return


def wait_for_request(conn, idle_close, filler, deadline):
    """Waits while the connection is idle: True when the next request begins, False when the
    client went away or the wait is over. Sends filler meanwhile, never blocking on it."""
    limit = deadline if idle_close is None else min(deadline, time.monotonic() + idle_close)
    while time.monotonic() < limit:
        wait = IDLE_FILLER_INTERVAL if filler else min(0.2, limit - time.monotonic())
        ready, _, _ = select.select([conn], [], [], max(0.0, wait))
        if ready:
            try:
                return conn.recv(1, socket.MSG_PEEK) != b""
            except OSError:
                return False
        if filler:
            conn.settimeout(0)
            try:
                conn.send(filler.encode("latin-1"))
            except BlockingIOError:
                pass
            conn.settimeout(SEND_TIMEOUT)
    return False


def serve_request(conn, name, config, deadline):
    """Answers one request on conn (logged as name); the fault used, or None."""
    try:
        raw = read_request(conn)
        temporary = os.path.join(config.log, name + ".tmp")
        with open(temporary, "wb") as log:
            log.write(raw)
        os.replace(temporary, os.path.join(config.log, name + ".req"))
        target = request_target(raw)
        if target is None:
            conn.settimeout(SEND_TIMEOUT)
            conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            close_orderly(conn)
            return None
        fault = config.faults.next(target)
        time.sleep(max(0.0, min(float(fault.get("delay", 0)), deadline - time.monotonic())))
        if "upstream" in fault:
            conn.settimeout(SEND_TIMEOUT)
            relay(conn, raw, fault)
            return fault
        if fault.get("fault") == "silent":
            bound = min(float(fault.get("hold", 10)), deadline - time.monotonic())
            hold_silently(conn, bound)
            conn.close()
            return fault
        body = None if "body" in fault else open_file(config.root, fault.get("file", target))
        status = fault.get("status", 404 if body is None and "body" not in fault else 200)
        if body is None:
            text = fault.get("body", "%d %s\n" % (status, reason_phrase(status)))
            body = io.BytesIO(text.encode("utf-8"))
        with body:
            conn.settimeout(SEND_TIMEOUT)
            send_response(conn, fault, body, status, wanted_range(fault, raw))
        return fault
    except OSError as error:
        print("connection %s: %s" % (name, error), file=sys.stderr, flush=True)
        _session.open = False
        conn.close()
        return None


class ConnectionLimit:
    """Counts the connections being served; enter() fails when the limit is reached."""

    def __init__(self, limit):
        self.limit = limit
        self.count = 0
        self.lock = threading.Lock()

    def enter(self):
        with self.lock:
            if self.limit and self.count >= self.limit:
                return False
            self.count += 1
            return True

    def leave(self):
        with self.lock:
            self.count -= 1


def serve_and_leave(conn, number, config, deadline, serving):
    try:
        serve_connection(conn, number, config, deadline)
    finally:
        serving.leave()


def refuse_connection(conn, how):
    """Refuses a connection over the limit as a busy server does (the request is not logged)."""
    try:
        if how == "reset":
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()
            return
        conn.settimeout(SEND_TIMEOUT)
        read_request(conn)
        conn.sendall(b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                     b"Connection: close\r\n\r\n")
        close_orderly(conn)
    except OSError:
        conn.close()


def load_faults(path):
    if not path:
        return {}
    with open(path, encoding="utf-8") as f:
        faults = json.load(f)
    for key, fault in faults.items():
        for step in fault.get("sequence", [fault]):
            if step.get("fault", "ok") not in FAULT_KINDS:
                raise SystemExit("unknown fault %r for %r" % (step.get("fault"), key))
    return faults


def write_file(path, text):
    if path:
        with open(path, "w") as f:
            f.write(text)


def main():
    parser = argparse.ArgumentParser(description="HTTP/1.1 test server with fault injection")
    parser.add_argument("--root", required=True, help="folder whose files are served")
    parser.add_argument("--log", required=True, help="folder that receives the raw requests")
    parser.add_argument("--faults", help="JSON file: request path -> fault")
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=80)
    parser.add_argument("--pid-file")
    parser.add_argument("--ready-file")
    parser.add_argument("--lifetime", type=float, default=120.0, help="seconds before exiting")
    parser.add_argument("--max-connections", type=int, default=0,
                        help="connections served at once; more are refused (0: no limit)")
    parser.add_argument("--keep-alive", type=int, default=-1,
                        help="answers per connection (0: no limit; -1: one, then close)")
    parser.add_argument("--idle-close", type=float, default=None,
                        help="seconds a kept connection may wait for its next request")
    parser.add_argument("--over-limit", choices=("503", "reset"), default="503",
                        help="how a connection over the limit is refused")
    config = parser.parse_args()
    config.faults = SequencedFaults(load_faults(config.faults))
    deadline = time.monotonic() + config.lifetime
    os.makedirs(config.log, exist_ok=True)
    write_file(config.pid_file, "%d\n" % os.getpid())

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((config.address, config.port))
    listener.listen(64)
    write_file(config.ready_file, "ready\n")

    serving = ConnectionLimit(config.max_connections)
    number = 0
    while time.monotonic() < deadline:
        listener.settimeout(max(0.01, min(0.2, deadline - time.monotonic())))
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        number += 1
        if not serving.enter():
            threading.Thread(target=refuse_connection, args=(conn, config.over_limit),
                             daemon=True).start()
            continue
        threading.Thread(target=serve_and_leave, args=(conn, number, config, deadline, serving),
                         daemon=True).start()
    listener.close()


if __name__ == "__main__":
    main()
