"""Helpers for end-to-end tests that run real programs against real HTTP servers.

A test script calls enter_private_network() first: unless it already runs in a private network
namespace that it made, the script starts itself again under `unshare` (a new network namespace,
and a new PID namespace so that every process of the test dies with it), then brings the loopback
interface up. Servers listen on 127.0.0.1 port 80 inside that namespace only.

    import harness
    harness.enter_private_network()
    program = harness.require_binary("app/PROGRAM")   # skips the test when it is not built
    with harness.work_folder() as work:
        harness.make_release(work + "/site")
        harness.write_remote_manifest(work + "/site", work + "/site/update.lst.gz")
        with harness.FaultServer(work + "/site", work + "/fault",
                                 faults={"/missing": {"status": 500}}) as server:
            result = harness.run([program], cwd=work + "/install", timeout=30)
            requests = server.requests()       # raw bytes of each request, in order
        with harness.Nginx(work + "/site", work + "/nginx"):
            ...

A script skips (exit status 77, which CTest reports as skipped) with skip(reason).
"""

import atexit
import contextlib
import gzip
import hashlib
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

import nginx

SKIP = 77
ADDRESS = "127.0.0.1"
PORT = 80
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("FERNWHEEL_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
BINARY_DIR = os.environ.get("FERNWHEEL_BINARY_DIR") or os.path.join(SOURCE_DIR, "build")
OUTER_NETNS_VARIABLE = "FERNWHEEL_E2E_OUTER_NETNS"

_running = []


def skip(reason):
    print("SKIP: " + reason, flush=True)
    sys.exit(SKIP)


# ---- network namespace ------------------------------------------------------------------------

def _netns_inode():
    return os.stat("/proc/self/ns/net").st_ino


def in_private_network():
    """True when this process runs in a network namespace made by enter_private_network()."""
    outer = os.environ.get(OUTER_NETNS_VARIABLE)
    return outer is not None and outer != str(_netns_inode())


def enter_private_network():
    """Makes sure the rest of the script runs in its own network namespace with lo up; skips the
    test when that is impossible (not root, no unshare or ip)."""
    if not in_private_network():
        if os.geteuid() != 0:
            skip("end-to-end tests need root for a private network namespace")
        for tool in ("unshare", "ip"):
            if not shutil.which(tool):
                skip("%s is not installed" % tool)
        probe = subprocess.run(["unshare", "--net", "true"], capture_output=True, timeout=10)
        if probe.returncode != 0:
            skip("cannot make a network namespace: " + probe.stderr.decode(errors="replace"))
        os.environ[OUTER_NETNS_VARIABLE] = str(_netns_inode())
        unshare = shutil.which("unshare")
        os.execv(unshare, [unshare, "--net", "--pid", "--fork", "--kill-child",
                           sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:])
    # As PID 1 of its namespace the script gets no default SIGTERM action: end it cleanly.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)


def _require_private_network():
    if not in_private_network():
        raise RuntimeError("servers run only inside the test's private network namespace")


# ---- the updater program's output and manifest ------------------------------------------------

MANIFEST_HEADER = ("# This is an automatically generated file - do not modify\n"
                   "# It contains a list of the files currently managed by the\n"
                   "# updater.  Changing or deleting it may cause your next\n"
                   "# update to download far more things than it needs.\n"
                   "\n")

STATISTICS_FORMATS = (
    "",
    "local_manifest_initial_entry_count: %d",
    "local_manifest_pruned_entry_count:  %d",
    "remote_manifest_entry_count:        %d",
    "",
    "exclude_manifest_file_count         %d",
    "expected_download_file_count:       %d",
    "successfully_saved_file_count:      %d",
    "failed_download_file_count:         %d",
    "failed_save_file_count:             %d",
    "",
    "expected_download_byte_count:       %.0f",
    "current_download_byte_count:        %.0f",
    "downloaded_bytes:                   %.0f",
    "saved_bytes:                        %.0f",
)


def statistics(*values):
    """The statistics block of a verbose run for the twelve counters in record order."""
    values = iter(values)
    return [form % next(values) if form else "" for form in STATISTICS_FORMATS]


def in_byte_order(names):
    return sorted(names, key=lambda name: name.encode("utf-8"))


# ---- programs ---------------------------------------------------------------------------------

def require_binary(*relative_paths):
    """The path of the first of these programs (relative to the build folder) that is built;
    skips the test when none is."""
    for relative in relative_paths:
        path = os.path.join(BINARY_DIR, relative)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    skip("not built yet: " + ", ".join(relative_paths))


def deployment_settings():
    """The host, root path and list name built into this build's programs."""
    settings = {}
    with open(os.path.join(BINARY_DIR, "CMakeCache.txt"), encoding="utf-8") as cache:
        for line in cache:
            match = re.match(r"FERNWHEEL_UPDATE_(HOST|ROOT|LIST):STRING=(.*)$", line.rstrip("\n"))
            if match:
                settings[match.group(1)] = match.group(2)
    return settings["HOST"], settings["ROOT"], settings["LIST"]


WINE_RUN = os.path.join(SOURCE_DIR, "cmake", "wine-run.sh")


def wine_environment(base=None):
    """The environment of a Windows program under wine (base, or this process's environment,
    and a prefix of its own in the build folder, whose server runs in the test's private network
    namespace: it makes the programs' sockets)."""
    environment = dict(os.environ if base is None else base)
    environment["FERNWHEEL_WINEPREFIX"] = os.path.join(BINARY_DIR, "e2e-wine-prefix")
    return environment


def is_windows_program(program):
    return program.endswith(".exe")


def program_command(program, *options):
    """The command that runs a program built here with these options: a Windows one under wine."""
    return ([WINE_RUN] if is_windows_program(program) else []) + [program, *options]


def console_text(output, windows):
    """A program's output as text with "\n" line ends. A Windows console program ends every
    line with "\r\n", which is read as "\n"; a bare "\n" there is an error."""
    text = output.decode("utf-8", "replace")
    if not windows:
        return text
    if "\n" in text.replace("\r\n", ""):
        raise AssertionError("a line of a Windows program ends without \\r: %r" % text)
    return text.replace("\r\n", "\n")


def start_wine():
    """Starts wine's server in this namespace (skips the test without wine). The first run makes
    the prefix, which wine goes on setting up for a while: the bounds of such tests are generous."""
    if not os.path.exists("/usr/bin/wine"):
        skip("wine is not installed")
    atexit.register(stop_wine)
    warm = run([WINE_RUN, "cmd", "/c", "exit"], env=wine_environment(), timeout=300, input=b"")
    if warm.returncode != 0:
        raise AssertionError("wine does not start: %r" % warm)


def stop_wine():
    """Ends wine's server of the tests' prefix with its own stop command, and with it every
    program attached to it (wine's helper services too), and waits until it is gone."""
    environment = dict(os.environ, WINEPREFIX=wine_environment()["FERNWHEEL_WINEPREFIX"])
    for option in ("-k", "-w"):
        subprocess.run(["wineserver", option], env=environment, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def require_tool(name):
    """The path of an installed program; skips the test when it is missing."""
    path = shutil.which(name)
    if not path:
        skip(name + " is not installed")
    return path


class Result:
    def __init__(self, returncode, stdout, stderr, timed_out, seconds):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr
        self.timed_out = timed_out
        self.seconds = seconds

    def __repr__(self):
        return "Result(returncode=%r, timed_out=%r, stdout=%r, stderr=%r)" % (
            self.returncode, self.timed_out, self.stdout[-2000:], self.stderr[-2000:])


def run(argv, cwd=None, timeout=30, input=b"\n", env=None, **popen_options):
    """Runs a program to its end or for at most timeout seconds (then kills it by its PID).
    The default input answers the updater's final wait for the return key. Other keyword
    arguments go to subprocess.Popen (user=, group=, executable=...)."""
    start = time.monotonic()
    process = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, **popen_options)
    try:
        stdout, stderr = process.communicate(input, timeout=timeout)
        timed_out = False
    except subprocess.TimeoutExpired:
        process.kill()
        stdout, stderr = process.communicate(timeout=10)
        timed_out = True
    return Result(process.returncode, stdout, stderr, timed_out, time.monotonic() - start)


def wait_until(predicate, timeout, interval=0.01):
    """Polls predicate until it is true or timeout seconds have passed; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def stop_process(process, grace=5):
    """Stops a started process by its PID: SIGTERM, then SIGKILL after grace seconds."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=grace)
    if process in _running:
        _running.remove(process)


def _stop_all():
    for process in list(_running):
        stop_process(process)


atexit.register(_stop_all)


class _Server:
    """A server process started with start() and stopped with stop() or at the end of a with."""

    def __init__(self, work_dir):
        self.work_dir = os.path.abspath(work_dir)
        self.process = None

    def _launch(self, argv, ready, timeout):
        os.makedirs(self.work_dir, exist_ok=True)
        output_path = os.path.join(self.work_dir, "server.out")
        with open(output_path, "wb") as output:
            self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=output,
                                            stderr=subprocess.STDOUT)
        _running.append(self.process)
        if not wait_until(lambda: self.process.poll() is not None or ready(), timeout) \
                or self.process.poll() is not None:
            self.stop()
            with open(output_path, errors="replace") as output:
                raise RuntimeError("%s did not start:\n%s" % (argv[0], output.read()))

    @property
    def pid(self):
        return self.process.pid

    def stop(self):
        if self.process:
            stop_process(self.process)

    def __enter__(self):
        return self.start()

    def __exit__(self, *_):
        self.stop()


class FaultServer(_Server):
    """fault_server.py serving root; faults maps request paths to fault objects (see there);
    max_connections and over_limit refuse connections beyond that many at once; keep_alive (answers
    per connection, 0 no limit) and idle_close (seconds) keep connections open for further requests."""

    def __init__(self, root, work_dir, faults=None, lifetime=120, address=ADDRESS, port=PORT,
                 max_connections=0, over_limit="503", keep_alive=None, idle_close=None):
        super().__init__(work_dir)
        self.keep_alive = keep_alive
        self.idle_close = idle_close
        self.root = root
        self.faults = faults or {}
        self.max_connections = max_connections
        self.over_limit = over_limit
        self.lifetime = lifetime
        self.address = address
        self.port = port
        self.log_dir = os.path.join(self.work_dir, "requests")

    def start(self, timeout=10):
        _require_private_network()
        os.makedirs(self.work_dir, exist_ok=True)
        faults_path = os.path.join(self.work_dir, "faults.json")
        with open(faults_path, "w") as f:
            json.dump(self.faults, f)
        ready_path = os.path.join(self.work_dir, "ready")
        with contextlib.suppress(FileNotFoundError):
            os.unlink(ready_path)
        self._launch([sys.executable, os.path.join(HERE, "fault_server.py"),
                      "--root", self.root, "--log", self.log_dir, "--faults", faults_path,
                      "--address", self.address, "--port", str(self.port),
                      "--pid-file", os.path.join(self.work_dir, "pid"),
                      "--ready-file", ready_path, "--lifetime", str(self.lifetime),
                      "--max-connections", str(self.max_connections),
                      "--over-limit", self.over_limit]
                     + (["--keep-alive", str(self.keep_alive)] if self.keep_alive is not None else [])
                     + (["--idle-close", str(self.idle_close)] if self.idle_close is not None else []),
                     lambda: os.path.exists(ready_path), timeout)
        return self

    def requests(self):
        """The raw bytes of every request received so far, in the order of their connections."""
        if not os.path.isdir(self.log_dir):
            return []
        names = sorted(n for n in os.listdir(self.log_dir) if n.endswith(".req"))
        return [read_bytes(os.path.join(self.log_dir, n)) for n in names]

    def requests_by_connection(self):
        """The raw requests received so far, a list per connection, in the order of connections."""
        if not os.path.isdir(self.log_dir):
            return []
        connections = {}
        for name in sorted(n for n in os.listdir(self.log_dir) if n.endswith(".req")):
            connections.setdefault(name.split("-")[0].split(".")[0], []).append(
                read_bytes(os.path.join(self.log_dir, name)))
        return [connections[key] for key in sorted(connections)]


class Nginx(_Server):
    """nginx serving root on 127.0.0.1:80, with its config, logs and pid file in work_dir;
    http_extra and location_extra are further directives for its http block and location."""

    def __init__(self, root, work_dir, address=ADDRESS, port=PORT, limit_rate=None, http_extra="",
                 location_extra=""):
        super().__init__(work_dir)
        self.root = root
        self.address = address
        self.port = port
        self.limit_rate = limit_rate
        self.http_extra = http_extra
        self.location_extra = location_extra

    def start(self, timeout=10):
        _require_private_network()
        os.makedirs(self.work_dir, exist_ok=True)
        config = nginx.write_config(self.work_dir, self.root, self.address, self.port,
                                    limit_rate=self.limit_rate, http_extra=self.http_extra,
                                    location_extra=self.location_extra)
        pid_path = os.path.join(self.work_dir, "nginx.pid")
        with contextlib.suppress(FileNotFoundError):
            os.unlink(pid_path)
        # nginx writes its pid file after it has opened its listening sockets.
        self._launch(nginx.command(config), lambda: _read_pid(pid_path) == self.process.pid,
                     timeout)
        return self

    def access_log(self):
        return read_bytes(os.path.join(self.work_dir, "access.log")).decode(errors="replace")


class Varnish(_Server):
    """varnishd on 127.0.0.1:80 (or port) in front of the server on backend_port, with Varnish's
    own defaults, or with the VCL file vcl instead (which names its backend itself). It runs in
    the foreground, as root without a jail and with no management port, its working folder in
    work_dir, its cache in memory: the PID started is the one to stop, and its child process ends
    with it. A restart starts with an empty cache."""

    def __init__(self, work_dir, backend_port=8080, vcl=None, address=ADDRESS, port=PORT):
        super().__init__(work_dir)
        self.backend_port = backend_port
        self.vcl = vcl
        self.address = address
        self.port = port

    def start(self, timeout=30):
        _require_private_network()
        os.makedirs(self.work_dir, exist_ok=True)
        argv = [require_tool("varnishd"), "-F", "-j", "none", "-T", "none",
                "-a", "%s:%d" % (self.address, self.port), "-n", os.path.join(self.work_dir, "state"),
                "-s", "malloc,64m"]
        argv += ["-f", os.path.abspath(self.vcl)] if self.vcl else ["-b", "%s:%d" % (ADDRESS, self.backend_port)]
        self._launch(argv, lambda: accepts_connections(self.address, self.port), timeout)
        return self

    def restart(self):
        """Stops the cache and starts it again, empty: every object purged."""
        self.stop()
        return self.start()


def accepts_connections(address, port):
    try:
        with socket.create_connection((address, port), timeout=0.5):
            return True
    except OSError:
        return False


def _read_pid(path):
    try:
        return int(read_bytes(path))
    except (OSError, ValueError):
        return None


# ---- files ------------------------------------------------------------------------------------

@contextlib.contextmanager
def work_folder(base=None):
    """A temporary folder, removed with everything in it at the end of the with."""
    path = tempfile.mkdtemp(prefix="fernwheel-e2e-", dir=base)
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_bytes(path, data):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def sample_bytes(size, seed):
    """size reproducible pseudo-random bytes for the seed."""
    return random.Random(seed).randbytes(size)


SAMPLE_RELEASE = {
    "changelog.txt": b"Release notes\r\n",
    "vantro.exe": 200000,
    "data/maps/first.map": 70000,
    "data/maps/second.map": 4096,
    "data/empty.dat": b"",
    "data/read me.txt": b"a name with a space\n",
}


def make_release(folder, files=None):
    """Writes the files of a release below folder: a mapping from relative name to its bytes or
    to a size (then sample bytes seeded by the name). Defaults to SAMPLE_RELEASE. Returns the
    mapping from name to the bytes written."""
    written = {}
    for name, content in (SAMPLE_RELEASE if files is None else files).items():
        data = sample_bytes(content, name) if isinstance(content, int) else content
        write_bytes(os.path.join(folder, name), data)
        written[name] = data
    return written


def hash_text(path):
    """The hash text published for a file: the SHA-256 of its contents in lower-case hex."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def list_files(folder):
    """Relative names ("/"-separated) of every regular file below folder, sorted."""
    names = []
    for directory, subdirectories, files in os.walk(folder):
        subdirectories.sort()
        for name in files:
            path = os.path.join(directory, name)
            if os.path.isfile(path):
                names.append(os.path.relpath(path, folder).replace(os.sep, "/"))
    return sorted(names)


def manifest_text(entries):
    """Manifest lines for (hash text, size, name) entries."""
    return "".join("%s %10d %s\n" % entry for entry in entries)


def gzip_text(text):
    """The text (str or bytes) in a gzip wrapper, reproducibly (no time stamp)."""
    data = text.encode("utf-8") if isinstance(text, str) else text
    return gzip.compress(data, mtime=0)


def zlib_text(text):
    """The text (str or bytes) in a zlib wrapper."""
    return zlib.compress(text.encode("utf-8") if isinstance(text, str) else text)


def release_entries(folder, skip_names=()):
    """(hash text, size, name) for every file below folder except skip_names, sorted by name."""
    entries = []
    for name in list_files(folder):
        if name not in skip_names:
            path = os.path.join(folder, name)
            entries.append((hash_text(path), os.path.getsize(path), name))
    return entries


def write_remote_manifest(folder, manifest_path):
    """Writes the gzip-wrapped manifest of the files below folder to manifest_path (which may lie
    inside folder; it is left out of the list). Returns the entries written."""
    skip_names = ()
    if os.path.abspath(manifest_path).startswith(os.path.abspath(folder) + os.sep):
        skip_names = (os.path.relpath(manifest_path, folder).replace(os.sep, "/"),)
    entries = release_entries(folder, skip_names)
    write_bytes(manifest_path, gzip_text(manifest_text(entries)))
    return entries


def snapshot(folder, ignore=()):
    """{relative name: (size, hash text)} of every file below folder except the ignored names."""
    return {name: (os.path.getsize(os.path.join(folder, name)),
                   hash_text(os.path.join(folder, name)))
            for name in list_files(folder) if name not in ignore}


def diff_snapshots(expected, actual):
    """Readable differences between two snapshots; empty when they are equal."""
    differences = []
    for name in sorted(set(expected) | set(actual)):
        if name not in actual:
            differences.append("missing: " + name)
        elif name not in expected:
            differences.append("unexpected: " + name)
        elif expected[name] != actual[name]:
            differences.append("differs: %s (size %d, expected %d)"
                               % (name, actual[name][0], expected[name][0]))
    return differences


def compare_trees(expected_folder, actual_folder, ignore=()):
    """Differences between the files below two folders; empty when they hold the same files."""
    return diff_snapshots(snapshot(expected_folder, ignore), snapshot(actual_folder, ignore))


# ---- what the updater sends -------------------------------------------------------------------

def escape_path(path):
    """The request path as the updater writes it: bytes outside "!" to "~" as lower-case %xx."""
    data = path.encode("utf-8") if isinstance(path, str) else path
    return "".join(chr(b) if 0x21 <= b <= 0x7E else "%%%02x" % b for b in data)


def client_request(host, path, keep_alive=False):
    """The exact bytes of the GET request the updater sends for host and path (asking to keep the
    connection with keep_alive)."""
    return ("GET %s HTTP/1.1\r\nHost: %s\r\nContent-Length: 0\r\n"
            "Accept-Encoding: identity\r\nConnection: %s\r\n\r\n"
            % (escape_path(path or "/"), host, "keep-alive" if keep_alive else "close")).encode("latin-1")


# ---- running the tests ------------------------------------------------------------------------

def main():
    """Runs the unittest cases of the calling script inside its private network namespace."""
    enter_private_network()
    unittest.main(module="__main__")
