#!/usr/bin/env python3
"""A TCP proxy on 127.0.0.1 that makes a loopback server look one round trip away.

This machine has no traffic shaping, so the delay of a real network is played by the proxy:
every piece of data, in either direction, is passed on half a round trip after it arrived, and
the first bytes a new connection sends wait one round trip more, the time a real connection
spends on its handshake (the proxy itself accepts at once). Pieces keep their order, and the
delay does not limit the throughput: pieces are in flight together, as on a real link. The end
of a stream (and a reset) is passed on the same way, after the data before it.

    latency_proxy.py --listen-port 80 --target-port 8080 --rtt-ms 50 [--pid-file F] [--ready-file F]
                     [--count-file F]

It runs until it is stopped (SIGTERM). With --count-file, it writes there the number of
connections it accepted and of bytes it passed on in each direction so far, as the lines
"connections N", "up N" (client to server) and "down N" (server to client), when it gets SIGUSR1
and when it stops; the file is replaced whole (written aside, then renamed), so a reader never
sees half of it. Counting adds no delay.
"""

import argparse
import asyncio
import collections
import os
import signal
import time

ADDRESS = "127.0.0.1"
PIECE = 1 << 16


class DelayedPipe:
    """Carries one direction of a connection, each piece delayed until its due time."""

    def __init__(self, reader, writer, delay, first_extra, counts, direction):
        self.reader = reader
        self.writer = writer
        self.delay = delay
        self.extra = first_extra
        self.pieces = collections.deque()
        self.ready = asyncio.Event()
        self.last_due = 0.0
        self.counts = counts
        self.direction = direction

    def due(self):
        # A later piece never overtakes an earlier one, even when the first waited longer.
        self.last_due = max(self.last_due, time.monotonic() + self.delay + self.extra)
        self.extra = 0.0
        return self.last_due

    async def read_side(self):
        reset = False
        try:
            while True:
                piece = await self.reader.read(PIECE)
                if not piece:
                    break
                self.pieces.append((self.due(), piece))
                self.ready.set()
        except (ConnectionError, OSError):
            reset = True
        self.pieces.append((self.due(), "reset" if reset else None))
        self.ready.set()

    async def write_side(self):
        while True:
            while not self.pieces:
                self.ready.clear()
                await self.ready.wait()
            due, piece = self.pieces.popleft()
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            try:
                if piece is None:
                    if self.writer.can_write_eof():
                        self.writer.write_eof()
                    return
                if piece == "reset":
                    self.writer.transport.abort()
                    return
                self.writer.write(piece)
                self.counts[self.direction] += len(piece)
                await self.writer.drain()
            except (ConnectionError, OSError):
                return


async def handle(client_reader, client_writer, config, counts):
    counts["connections"] += 1
    try:
        server_reader, server_writer = await asyncio.open_connection(ADDRESS, config.target_port)
    except OSError:
        client_writer.transport.abort()
        return
    half = config.rtt_ms / 2000.0
    upstream = DelayedPipe(client_reader, server_writer, half, config.rtt_ms / 1000.0, counts, "up")
    downstream = DelayedPipe(server_reader, client_writer, half, 0.0, counts, "down")
    await asyncio.gather(upstream.read_side(), upstream.write_side(),
                         downstream.read_side(), downstream.write_side(),
                         return_exceptions=True)
    for writer in (client_writer, server_writer):
        writer.close()


def write_counts(path, counts):
    aside = path + ".part"
    with open(aside, "w") as f:
        f.write("".join("%s %d\n" % item for item in counts.items()))
    os.replace(aside, path)


async def serve(config):
    counts = {"connections": 0, "up": 0, "down": 0}
    server = await asyncio.start_server(lambda r, w: handle(r, w, config, counts), ADDRESS,
                                        config.listen_port, backlog=1024)
    if config.ready_file:
        with open(config.ready_file, "w") as f:
            f.write("ready\n")
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    if config.count_file:
        loop.add_signal_handler(signal.SIGUSR1, write_counts, config.count_file, counts)
    async with server:
        await stop.wait()
    if config.count_file:
        write_counts(config.count_file, counts)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--listen-port", type=int, default=80)
    parser.add_argument("--target-port", type=int, default=8080)
    parser.add_argument("--rtt-ms", type=float, default=50.0)
    parser.add_argument("--pid-file")
    parser.add_argument("--ready-file")
    parser.add_argument("--count-file")
    config = parser.parse_args()
    if config.pid_file:
        with open(config.pid_file, "w") as f:
            f.write("%d\n" % os.getpid())
    asyncio.run(serve(config))


if __name__ == "__main__":
    main()
