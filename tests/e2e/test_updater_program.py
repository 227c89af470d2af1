#!/usr/bin/env python3
"""The real fernwheel-updater program against real HTTP servers: nginx and the fault-injecting
test server, both serving a release published with fernwheel-publish on 127.0.0.1:80 inside a
private network namespace.

Each case runs the program as a player would, in a prepared installation folder that is its
current directory, answering the final wait with the return key, and checks its whole output line
by line, its exit status, the files on disk, the manifest file, what the server was asked for and
what the program asked the desktop to open (a stand-in xdg-open first on PATH records it).

The server, root path and list name are this build's deployment settings; the cases need the
host 127.0.0.1.

FERNWHEEL_E2E_PROGRAM_VARIANT names test builds of the programs with other transfer settings
("transfers8" runs tests/e2e/fernwheel-updater-transfers8 instead of the program): the cases must
then give the same output apart from progress dots and percentage lines, the same files and the
same requests, in any order within one run.

In a Windows build the cases run the 32-bit fernwheel-updater.exe under wine (its server started
inside the test's namespace), whose lines end in "\r\n" (read as "\n"); the list is then
written by the test itself, in the form fernwheel-publish gives it. Cases that rest on Linux-only
means are skipped there, each with its reason.
"""

import os
import re
import selectors
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


VARIANT = os.environ.get("FERNWHEEL_E2E_PROGRAM_VARIANT")
PROGRAM = harness.require_binary("tests/e2e/fernwheel-updater-" + VARIANT if VARIANT else "app/fernwheel-updater",
                                  "app/fernwheel-updater.exe")
UNDER_WINE = harness.is_windows_program(PROGRAM)
KEEP_ALIVE = bool(VARIANT) and "keepalive" in VARIANT
PUBLISH = None if UNDER_WINE else harness.require_binary("tools/fernwheel-publish")
WRONG_KEY_PROGRAM = harness.require_binary("tests/app/fernwheel-updater-wrong-key"
                                           + (".exe" if UNDER_WINE else ""))
# Wine sets a new prefix up for a while after its first start.
RUN_TIMEOUT = 120 if UNDER_WINE else 30
HOST, ROOT, LIST = harness.deployment_settings()
if HOST != harness.ADDRESS:
    harness.skip("the program is built for the server %s, not %s" % (HOST, harness.ADDRESS))

MANIFEST = "update_manifest.lst"
EXCLUDE = "update_exclude.lst"
TEMPORARY = "tmp/update.tmp"
NOBODY = 65534

RELEASE = {
    "changelog.txt": b"Vantro 0.9.2\r\n- faster start-up\r\n",
    "vantro.exe": 3000,
    "data/maps/forest.map": 2048,
    "data/empty.dat": b"",
    "data/read me.txt": b"a name with a space\n",
}

WAIT = ["", "Press return to continue."]
CHANGELOG = ["", "Opening changelog for this update."]
UP_TO_DATE = "Everything appears to be up to date already."
SOCKET_STARTUP = "check_socket_stack_startup(), WSAStartup success."
ALREADY_RUNNING = ["", "Sorry, it looks like there's already another updater running."]
FETCH_FAILED = "Error fetching update file '%s' from remote server, aborting update." % LIST
HTTP_FAILED = "Error in lumo_http_downloader::download(), http data fetch failed."
LIST_REFUSED = ("Warning in lumo_http_downloader::callback_message_received(), "
                "download failed in callback mode.")
FILE_REFUSED = ("Warning in lumo_http_downloader::callback_message_received(), "
                "download failed for file '%s'.  Aborting download." % TEMPORARY)
SERVER_LINE = ("Updater got server name '%s', root path '%s', update list file name '%s'."
               % (HOST, ROOT, LIST))


def text(lines):
    """The output that the lines make, each with its line end."""
    return "".join(line + "\n" for line in lines)


PROGRESS = re.compile(r"^(\.+\n?| *[0-9]+\.[0-9]% complete\.\n)", re.MULTILINE)


def without_progress(output):
    """The output without its progress dots and percentage lines, which depend on how the
    downloads interleave."""
    return PROGRESS.sub("", output)


def loaded(count):
    return "Loaded %d entries from current manifest file '%s'." % (count, MANIFEST)


def fetched(count):
    """The lines of a verbose run from the first connection to the remote list's count."""
    return [SOCKET_STARTUP, "..", "Retrieved %d records from remote server." % count]


def missing(name):
    return "File '%s' missing, should update." % name


def url_path(name):
    return ROOT + "/" + name


class Installation:
    """A release below site/<root>, published with fernwheel-publish, and installation folders
    that hold an empty manifest. A stand-in xdg-open first on the programs' PATH records the
    folder it was started in and what it was asked to open."""

    def __init__(self, work, files=RELEASE):
        self.work = work
        self.site = os.path.join(work, "site")
        self.release = os.path.join(self.site, ROOT.strip("/"))
        self.files = harness.make_release(self.release, files)
        self.publish()
        self.bin = os.path.join(work, "bin")
        self.opened_record = os.path.join(work, "opened")
        write_script(os.path.join(self.bin, "xdg-open"),
                     'echo "$PWD $*" >> %s\n' % self.opened_record)
        self.install = self.new_folder("install")

    def new_folder(self, name):
        folder = os.path.join(self.work, name)
        harness.write_bytes(os.path.join(folder, MANIFEST), b"")
        return folder

    def publish(self):
        if UNDER_WINE:
            harness.write_remote_manifest(self.release, os.path.join(self.release, LIST))
            return
        result = harness.run([PUBLISH, self.release, os.path.join(self.release, LIST)],
                             input=b"")
        if result.returncode != 0:
            raise AssertionError("publishing failed: %r" % result)

    def change(self, name, data):
        """A new version of one file of the release, published."""
        harness.write_bytes(os.path.join(self.release, name), data)
        self.files[name] = data
        self.publish()

    def environment(self, path=None):
        """The programs' environment: PATH (the stand-ins first), and the sanitizer options of
        a sanitizer build's run."""
        environment = {name: value for name, value in os.environ.items()
                       if name.endswith("SAN_OPTIONS")}
        environment["PATH"] = path or self.bin + ":/usr/bin:/bin"
        if not UNDER_WINE:
            return environment
        environment[OPENED_RECORD_VARIABLE] = self.opened_record
        return harness.wine_environment(environment)

    def run(self, *options, folder=None, program=PROGRAM, **run_options):
        run_options.setdefault("timeout", RUN_TIMEOUT)
        return harness.run(harness.program_command(program, *options), cwd=folder or self.install,
                           env=self.environment(), **run_options)

    def names(self):
        return harness.in_byte_order(self.files)

    def entry(self, name):
        return (harness.hash_text(os.path.join(self.release, name)), len(self.files[name]), name)

    def manifest_file(self, names):
        """The manifest file that records the names, in this order."""
        return harness.MANIFEST_HEADER + harness.manifest_text([self.entry(name) for name in names])

    def download_lines(self, names, refused=()):
        """The lines of a verbose run that downloads the names, in this order; the server
        answers the refused ones with an error status."""
        total = sum(len(self.files[name]) for name in names)
        done = 0
        lines = []
        for name in names:
            done += len(self.files[name])
            lines += ["Updating file '%s'." % name,
                      "Starting download of file '%s'." % url_path(name)]
            if name in refused:
                lines += [FILE_REFUSED, HTTP_FAILED]
            elif self.files[name]:
                # Progress before the body and after its one piece (the files are small); an
                # empty body brings no progress report at all.
                lines.append("..")
            lines.append("Received %10.0f / %10.0f bytes." % (done, total))
            if name in refused:
                lines.append("Unable to update file '%s' - download failed." % name)
        return lines

    def openings(self, count):
        """The recorded openings, once count of them have arrived (the opener is detached)."""
        def read():
            if not os.path.exists(self.opened_record):
                return []
            with open(self.opened_record, encoding="utf-8") as record:
                return [unix_names(line) for line in record.read().splitlines()]
        harness.wait_until(lambda: len(read()) >= count, RUN_TIMEOUT if UNDER_WINE else 5)
        return read()


# Under wine the shell's "open" verb for text files starts a stand-in that records the folder it
# was started in and what it was asked to open in the file this variable names.
OPENED_RECORD_VARIABLE = "FERNWHEEL_E2E_OPENED"
WINDOWS_OPENER = "C:\\fernwheel-e2e-opener.bat"


def install_windows_opener():
    prefix = harness.wine_environment()["FERNWHEEL_WINEPREFIX"]
    harness.write_bytes(os.path.join(prefix, "drive_c", "fernwheel-e2e-opener.bat"),
                        b'@>>"%%%s%%" echo %%CD%% %%~1\r\n' % OPENED_RECORD_VARIABLE.encode())
    for key, value in (("HKLM\\Software\\Classes\\.txt", "txtfile"),
                       ("HKLM\\Software\\Classes\\txtfile\\shell\\open\\command",
                        '"%s" "%%1"' % WINDOWS_OPENER)):
        added = harness.run([harness.WINE_RUN, "reg", "add", key, "/ve", "/d", value, "/f"],
                            env=harness.wine_environment(), timeout=RUN_TIMEOUT, input=b"")
        if added.returncode != 0:
            raise AssertionError("cannot set the stand-in opener: %r" % added)


def opening(folder, name):
    """The record of the opening of name in folder: the Windows shell gives the opener the
    whole path."""
    return "%s %s" % (folder, os.path.join(folder, name) if UNDER_WINE else name)


def unix_names(line):
    """A line the Windows stand-in opener recorded, with its "Z:\\" names as Unix names."""
    return re.sub(r"\bZ:(\\\S*)", lambda match: match.group(1).replace("\\", "/"), line)


def write_script(path, body):
    harness.write_bytes(path, ("#!/bin/sh\n" + body).encode())
    os.chmod(path, 0o755)


def requested_paths(server, checks_content=False):
    """The request paths the server received so far, in order, as the program wrote them. The
    fault server's raw requests are checked byte for byte on the way; a program that checks
    content may also ask past caches, with the two no-cache lines after the usual ones."""
    if isinstance(server, harness.Nginx):
        return re.findall(r'"GET (\S+) HTTP/1\.1"', server.access_log())
    paths = []
    for raw in server.requests():
        path = raw.split(b" ")[1].decode("latin-1")
        expected = [harness.client_request(HOST, path)]
        if KEEP_ALIVE:  # the list asks to close, the files to keep the connection
            expected.append(harness.client_request(HOST, path, keep_alive=True))
        if checks_content:
            expected += [e[:-2] + b"Cache-Control: no-cache\r\nPragma: no-cache\r\n\r\n" for e in expected]
        if raw not in expected:
            raise AssertionError("unexpected request bytes: %r" % raw)
        paths.append(path)
    return paths



class ProgramTest(unittest.TestCase):
    CHECKS_CONTENT = False  # the program checks content, and may ask past caches

    def assert_run(self, result, lines, status):
        """The run ended by itself with exactly these output lines and this exit status."""
        self.assertFalse(result.timed_out, result)
        expected, output = text(lines), harness.console_text(result.stdout, UNDER_WINE)
        if VARIANT:
            expected, output = without_progress(expected), without_progress(output)
        self.assertEqual(expected, output)
        self.assertEqual(status, result.returncode)

    def assert_requests(self, server, names, earlier=0):
        """After its first `earlier` requests, the server was asked for exactly these files
        (names below the root). nginx logs a request once it has answered it, so its log may
        lag a moment behind the program's end."""
        expected = [harness.escape_path(url_path(name)) for name in names]
        harness.wait_until(lambda: len(requested_paths(server, self.CHECKS_CONTENT)) >= earlier + len(expected), 5)
        requested = requested_paths(server, self.CHECKS_CONTENT)[earlier:]
        if VARIANT:
            expected, requested = sorted(expected), sorted(requested)
        self.assertEqual(expected, requested)


class ProgramAgainstBothServers(ProgramTest):
    """The same runs against each server."""

    def check_fresh_install_repeat_and_change(self, server_class):
        with harness.work_folder() as work:
            setup = Installation(work)
            names = setup.names()
            total = sum(len(data) for data in setup.files.values())
            quiet_folder = setup.new_folder("install-quiet")
            with server_class(setup.site, os.path.join(work, "server")) as server:
                fresh = setup.run("-v")
                self.assert_run(fresh, [SERVER_LINE, loaded(0)] + fetched(5) +
                                [missing(name) for name in names] + ["5 files to update."] +
                                setup.download_lines(names) +
                                ["Saving file manifest due to completion."] +
                                harness.statistics(0, 0, 5, 0, 5, 5, 0, 0, total, total, total, total) +
                                ["5/5 files successfully updated."] + CHANGELOG + WAIT, 0)
                self.assert_requests(server, [LIST] + names)
                self.assertEqual([], harness.compare_trees(setup.release, setup.install,
                                                           ignore=(LIST, MANIFEST)))
                self.assertEqual(harness.in_byte_order(names + [MANIFEST]),
                                 harness.in_byte_order(harness.list_files(setup.install)))
                self.assertTrue(os.path.isdir(os.path.join(setup.install, "tmp")))
                self.assertEqual(setup.manifest_file(reversed(names)),
                                 harness.read_bytes(os.path.join(setup.install, MANIFEST)).decode())

                quiet = setup.run(folder=quiet_folder)
                self.assert_run(quiet, ["5 files to update.", "5/5 files successfully updated."] +
                                CHANGELOG + WAIT, 0)
                self.assertEqual([], harness.compare_trees(setup.install, quiet_folder))
                self.assert_requests(server, [LIST] + names, 6)

                again = setup.run("-v")
                self.assert_run(again, [SERVER_LINE, loaded(5)] + fetched(5) + [UP_TO_DATE] +
                                harness.statistics(5, 5, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0) +
                                [UP_TO_DATE] + WAIT, 0)
                self.assert_run(setup.run(), [UP_TO_DATE] + WAIT, 0)
                self.assert_requests(server, [LIST, LIST], 12)

                old_entry = setup.entry("data/maps/forest.map")
                setup.change("data/maps/forest.map", b"forest v2\n" * 300)
                new_entry = setup.entry("data/maps/forest.map")
                change = setup.run("-v")
                self.assert_run(change, [SERVER_LINE, loaded(5)] + fetched(5) +
                                ["Expected %8d, %s" % new_entry[1::-1],
                                 "Previous %8d, %s - file 'data/maps/forest.map'"
                                 % old_entry[1::-1],
                                 "One file to update."] +
                                setup.download_lines(["data/maps/forest.map"]) +
                                ["Saving file manifest due to completion."] +
                                harness.statistics(5, 5, 5, 0, 1, 1, 0, 0, 3000, 3000, 3000, 3000) +
                                ["1/1 files successfully updated."] + CHANGELOG + WAIT, 0)
                self.assert_requests(server, [LIST, "data/maps/forest.map"], 14)
            self.assertEqual([], harness.compare_trees(setup.release, setup.install,
                                                       ignore=(LIST, MANIFEST)))
            # The entry is replaced where it stood.
            self.assertEqual(setup.manifest_file(reversed(names)),
                             harness.read_bytes(os.path.join(setup.install, MANIFEST)).decode())
            self.assertEqual([opening(folder, "changelog.txt")
                              for folder in (setup.install, quiet_folder, setup.install)],
                             setup.openings(3))

    def check_failures(self, server_class):
        with harness.work_folder() as work:
            setup = Installation(work)
            names = setup.names()
            gone = "data/maps/forest.map"
            os.unlink(os.path.join(setup.release, gone))  # listed, but answered with 404
            total = sum(len(data) for data in setup.files.values())
            kept = [name for name in names if name != gone]
            with server_class(setup.site, os.path.join(work, "server")) as server:
                self.assert_run(setup.run("-v"), [SERVER_LINE, loaded(0)] + fetched(5) +
                                [missing(name) for name in names] + ["5 files to update."] +
                                setup.download_lines(names, refused=(gone,)) +
                                ["Saving file manifest due to completion."] +
                                harness.statistics(0, 0, 5, 0, 5, 4, 1, 0, total, total, total,
                                           total - len(setup.files[gone])) +
                                ["4/5 files successfully updated."] + CHANGELOG + WAIT, 0)
                self.assertFalse(os.path.exists(os.path.join(setup.install, gone)))
                self.assert_run(setup.run(folder=setup.new_folder("install-quiet")),
                                ["5 files to update.",
                                 "Unable to update file '%s' - download failed." % gone,
                                 "4/5 files successfully updated."] + CHANGELOG + WAIT, 0)
                self.assertEqual(setup.manifest_file(reversed(kept)),
                                 harness.read_bytes(os.path.join(setup.install, MANIFEST)).decode())

                os.unlink(os.path.join(setup.release, LIST))
                folder = setup.new_folder("install-no-list")
                self.assert_run(setup.run("-v", folder=folder),
                                [SERVER_LINE, loaded(0), SOCKET_STARTUP, LIST_REFUSED, HTTP_FAILED,
                                 FETCH_FAILED] + WAIT, 1)
                self.assert_run(setup.run(folder=folder), [FETCH_FAILED] + WAIT, 1)
                self.assert_requests(server, [LIST] + names + [LIST] + names + [LIST, LIST])
                # Only the emptied temporary file was made; the manifest is untouched.
                self.assertEqual([TEMPORARY, MANIFEST], harness.list_files(folder))
                self.assertEqual(b"", harness.read_bytes(os.path.join(folder, MANIFEST)))
                self.assertEqual(b"", harness.read_bytes(os.path.join(folder, TEMPORARY)))

    def test_fault_server(self):
        self.check_fresh_install_repeat_and_change(harness.FaultServer)

    def test_nginx(self):
        harness.require_tool(harness.nginx.NGINX)
        self.check_fresh_install_repeat_and_change(harness.Nginx)

    def test_fault_server_failures(self):
        self.check_failures(harness.FaultServer)

    def test_nginx_failures(self):
        harness.require_tool(harness.nginx.NGINX)
        self.check_failures(harness.Nginx)


class ManifestFile(ProgramTest):
    def test_a_run_that_puts_no_file_in_place_leaves_the_manifest_file_untouched(self):
        with harness.work_folder() as work:
            setup = Installation(work)
            manifest = os.path.join(setup.install, MANIFEST)
            with harness.FaultServer(setup.site, os.path.join(work, "fault")):
                self.assert_run(setup.run(), ["5 files to update.", "5/5 files successfully updated."] +
                                CHANGELOG + WAIT, 0)
                recorded = harness.read_bytes(manifest)
                # An old time, so that even a rewrite within the same second shows.
                os.utime(manifest, (1000000000, 1000000000))
                before = os.stat(manifest)
                self.assert_run(setup.run(), [UP_TO_DATE] + WAIT, 0)
                setup.change("vantro.exe", b"vantro 2\n")
                os.unlink(os.path.join(setup.release, "vantro.exe"))  # listed, but answered with 404
                self.assert_run(setup.run(), ["One file to update.",
                                              "Unable to update file 'vantro.exe' - download failed.",
                                              "0/1 files successfully updated."] + CHANGELOG + WAIT, 0)
            after = os.stat(manifest)
            self.assertEqual((before.st_ino, before.st_mtime_ns), (after.st_ino, after.st_mtime_ns))
            self.assertEqual(recorded, harness.read_bytes(manifest))


@unittest.skipIf(UNDER_WINE, "permission bits are Linux's; a Windows file takes its folder's access rules")
class ProgramsStayExecutable(ProgramTest):
    """The list carries no permission bits: a file that replaces an installed one keeps that
    file's bits; a new one is a program (0755) when it starts with an ELF header or "#!" and a data
    file (0644) otherwise, less the umask the program runs under."""

    UMASK = 0o027

    def test_replaced_and_new_programs_stay_executable_and_data_files_do_not_become_so(self):
        program = harness.read_bytes(PROGRAM)
        release = {"fernwheel-updater": program + b"\0release 2\n",  # still runs
                   "bin/vantro": b"\x7fELF client 2\n",
                   "start.sh": b"#!/bin/sh\necho started 2\n",
                   "data/level.dat": b"\x7fELF-looking level 2\n",
                   "tools/map-editor": b"\x7fELF editor\n",
                   "tools/run-editor.sh": b"#!/bin/sh\necho editor\n",
                   "data/notes.txt": b"# notes\n"}
        installed = {"fernwheel-updater": (program, 0o755),
                     "bin/vantro": (b"\x7fELF client 1\n", 0o750),
                     "start.sh": (b"#!/bin/sh\necho started 1\n", 0o700),
                     "data/level.dat": (b"level 1\n", 0o600)}
        expected_modes = {"fernwheel-updater": 0o755, "bin/vantro": 0o750, "start.sh": 0o700,
                          "data/level.dat": 0o600, "tools/map-editor": 0o750,
                          "tools/run-editor.sh": 0o750, "data/notes.txt": 0o640}
        with harness.work_folder() as work:
            setup = Installation(work, release)
            for name, (data, mode) in installed.items():
                harness.write_bytes(os.path.join(setup.install, name), data)
                os.chmod(os.path.join(setup.install, name), mode)
            updater = os.path.join(setup.install, "fernwheel-updater")
            with harness.FaultServer(setup.site, os.path.join(work, "fault")):
                self.assert_run(setup.run(program=updater, umask=self.UMASK),
                                ["7 files to update.", "7/7 files successfully updated."] + WAIT, 0)
                self.assertEqual([], harness.compare_trees(setup.release, setup.install,
                                                           ignore=(LIST, MANIFEST)))
                modes = {name: os.stat(os.path.join(setup.install, name)).st_mode & 0o7777
                         for name in release}
                self.assertEqual({name: oct(mode) for name, mode in expected_modes.items()},
                                 {name: oct(mode) for name, mode in modes.items()})
                # The replaced updater starts again from the installation, and so do the scripts.
                self.assert_run(setup.run(program=updater, umask=self.UMASK), [UP_TO_DATE] + WAIT, 0)
            for script, output in (("start.sh", b"started 2\n"), ("tools/run-editor.sh", b"editor\n")):
                result = harness.run([os.path.join(setup.install, script)], input=b"")
                self.assertEqual((0, output), (result.returncode, result.stdout), result)


class ProgramAgainstTheFaultServer(ProgramTest):
    """The installation's own files, the exclude list, and a second updater."""

    def test_missing_manifest_file_stops_the_run_before_any_request(self):
        with harness.work_folder() as work:
            setup = Installation(work)
            os.unlink(os.path.join(setup.install, MANIFEST))
            with harness.FaultServer(setup.site, os.path.join(work, "fault")) as server:
                self.assert_run(setup.run("-v"), [SERVER_LINE, "Error loading manifest file '%s', "
                                                  "aborting update." % MANIFEST] + WAIT, 1)
                self.assertEqual([], server.requests())
            self.assertEqual([TEMPORARY], harness.list_files(setup.install))

    def test_excluded_files_are_neither_requested_nor_installed(self):
        with harness.work_folder() as work:
            setup = Installation(work)
            names = setup.names()
            excluded = ["vantro.exe", "data/read me.txt"]
            harness.write_bytes(os.path.join(setup.install, EXCLUDE),
                                b"# kept by the player\r\nvantro.exe\r\n\r\n  data/read me.txt\r\n")
            wanted = [name for name in names if name not in excluded]
            total = sum(len(setup.files[name]) for name in wanted)
            with harness.FaultServer(setup.site, os.path.join(work, "fault")) as server:
                verbose = setup.run("-v")
                quiet_folder = setup.new_folder("install-quiet")
                harness.write_bytes(os.path.join(quiet_folder, EXCLUDE), b"vantro.exe\n")
                quiet = setup.run(folder=quiet_folder)
                self.assert_requests(server, [LIST] + wanted + [LIST] +
                                     [name for name in names if name != "vantro.exe"])
            judged = [missing(name) if name in wanted else "Skipping file '%s'." % name
                      for name in names]
            self.assert_run(verbose, [SERVER_LINE, loaded(0),
                                      "Loaded 2 entries from current exclude manifest file '%s'."
                                      % EXCLUDE] + fetched(5) + judged + ["3 files to update."] +
                            setup.download_lines(wanted) +
                            ["Saving file manifest due to completion."] +
                            harness.statistics(0, 0, 5, 2, 3, 3, 0, 0, total, total, total, total) +
                            ["3/3 files successfully updated."] + CHANGELOG + WAIT, 0)
            self.assert_run(quiet, ["Skipping file 'vantro.exe'.", "4 files to update.",
                                    "4/4 files successfully updated."] + CHANGELOG + WAIT, 0)
            self.assertEqual(harness.in_byte_order(wanted + [EXCLUDE, MANIFEST]),
                             harness.in_byte_order(harness.list_files(setup.install)))
            self.assertEqual(setup.manifest_file(reversed(wanted)),
                             harness.read_bytes(os.path.join(setup.install, MANIFEST)).decode())

    def test_a_second_updater_is_refused_while_the_first_runs(self):
        with harness.work_folder() as work:
            setup = Installation(work)
            # A late refusal, which no try repeats.
            faults = {url_path(LIST): {"delay": 2, "status": 404}}
            with harness.FaultServer(setup.site, os.path.join(work, "fault"), faults) as server:
                first = subprocess.Popen(harness.program_command(PROGRAM), cwd=setup.install,
                                         env=setup.environment(),
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.DEVNULL)
                try:
                    # Once the list is asked for, the first holds the lock and waits.
                    self.assertTrue(harness.wait_until(lambda: server.requests(), 10))
                    second = setup.run(folder=setup.new_folder("install-second"))
                    first_output, _ = first.communicate(b"\n", timeout=RUN_TIMEOUT if UNDER_WINE else 20)
                finally:
                    harness.stop_process(first)
                requests = server.requests()
            self.assert_run(second, ALREADY_RUNNING + WAIT, 1)
            self.assertEqual(1, len(requests))
            self.assertEqual(text([FETCH_FAILED] + WAIT), harness.console_text(first_output, UNDER_WINE))
            self.assertEqual(1, first.returncode)


def output_line(raw):
    """One whole output line, read up to its "\n", as text without its line end."""
    return harness.console_text(raw + b"\n", UNDER_WINE)[:-1]


def run_with_timed_lines(argv, cwd, env, timeout):
    """Runs a program with the return key as its input and reads its output as it comes.
    Returns the exit status and (seconds since the start, line) for every output line."""
    start = time.monotonic()
    process = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    process.stdin.write(b"\n")
    process.stdin.close()
    lines, pending = [], b""
    try:
        with selectors.DefaultSelector() as selector:
            selector.register(process.stdout, selectors.EVENT_READ)
            deadline = start + timeout
            while time.monotonic() < deadline:
                if not selector.select(deadline - time.monotonic()):
                    continue
                data = os.read(process.stdout.fileno(), 65536)
                if not data:
                    break
                arrived = time.monotonic() - start
                pending += data
                *complete, pending = pending.split(b"\n")
                lines += [(arrived, output_line(line)) for line in complete]
        process.wait(timeout=max(0.1, deadline - time.monotonic()))
    finally:
        harness.stop_process(process)
        process.stdout.close()
    return process.returncode, lines


@unittest.skipIf(VARIANT, "how many progress lines appear depends on how the downloads interleave")
class Progress(ProgramTest):
    """A run over a slow server: without -v it shows how far it got, now and then; with -v it
    shows dots instead."""

    INTERVAL = 3.0
    SLACK = 0.1  # two lines can arrive a little closer together than they were printed

    def test_percentage_lines_at_most_every_three_seconds_and_not_at_the_start(self):
        files = {"pack/%d.dat" % i: 1000 for i in range(8)}
        with harness.work_folder() as work:
            setup = Installation(work, files)
            faults = {url_path(name): {"delay": 0.9} for name in files}
            with harness.FaultServer(setup.site, os.path.join(work, "fault"), faults):
                status, lines = run_with_timed_lines(harness.program_command(PROGRAM), setup.install,
                                                     setup.environment(), timeout=30)
                # Half of the installation lost: four files again, over three seconds.
                lost = setup.names()[:4]
                for name in lost:
                    os.unlink(os.path.join(setup.install, name))
                verbose = setup.run("-v")
        self.assertEqual(0, status)
        percentages = [(seconds, line) for seconds, line in lines if line.endswith("% complete.")]
        self.assertEqual(["8 files to update."] + [line for _, line in percentages] +
                         ["8/8 files successfully updated."] + WAIT, [line for _, line in lines])
        self.assertGreaterEqual(len(percentages), 2, lines)
        values = []
        for _, line in percentages:
            value = float(line[:-len("% complete.")])
            self.assertEqual("%5.1f%% complete." % value, line)
            values.append(value)
        self.assertEqual(sorted(values), values)
        self.assertGreater(values[0], 0)
        self.assertLessEqual(values[-1], 100)
        self.assertGreaterEqual(percentages[0][0], self.INTERVAL, lines)
        for (earlier, _), (later, _) in zip(percentages, percentages[1:]):
            self.assertGreaterEqual(later - earlier, self.INTERVAL - self.SLACK, lines)
        # The lines come while the run goes on, not all at its end.
        self.assertLess(percentages[0][0], lines[-1][0] - 2, lines)

        self.assert_run(verbose, [SERVER_LINE, loaded(8),
                                  "Some files were deleted.  Only 4 entries remain."] + fetched(8) +
                        [missing(name) for name in lost] + ["4 files to update."] +
                        setup.download_lines(lost) + ["Saving file manifest due to completion."] +
                        harness.statistics(8, 4, 8, 0, 4, 4, 0, 0, 4000, 4000, 4000, 4000) +
                        ["4/4 files successfully updated."] + WAIT, 0)
        self.assertGreater(verbose.seconds, self.INTERVAL)


def lines_until(process, last_line, timeout):
    """The output lines of a running program up to and including last_line, read as they come
    (bounded by timeout seconds); fewer when the line does not come in time."""
    lines, pending = [], b""
    deadline = time.monotonic() + timeout
    with selectors.DefaultSelector() as selector:
        selector.register(process.stdout, selectors.EVENT_READ)
        while last_line not in lines and time.monotonic() < deadline:
            if not selector.select(deadline - time.monotonic()):
                continue
            data = os.read(process.stdout.fileno(), 65536)
            if not data:
                break
            pending += data
            *complete, pending = pending.split(b"\n")
            lines += [output_line(line) for line in complete]
    return lines


class OutputThroughAPipe(ProgramTest):
    """A launcher reads the output through a pipe and may close the program at any time."""

    def test_every_line_reaches_the_pipe_when_it_is_printed(self):
        with harness.work_folder() as work:
            setup = Installation(work)
            names = setup.names()
            held = url_path(names[0])
            started = "Starting download of file '%s'." % held
            runs = [(["-v"], [SERVER_LINE, loaded(0)] + fetched(5) + [missing(name) for name in names] +
                     ["5 files to update.", "Updating file '%s'." % names[0], started]),
                    ([], ["5 files to update."])]
            # The first file never comes: the run waits there until it is stopped.
            faults = {held: {"fault": "silent", "hold": 30}}
            with harness.FaultServer(setup.site, os.path.join(work, "fault"), faults):
                for options, expected in runs:
                    folder = setup.new_folder("install-%d" % len(options))
                    process = subprocess.Popen(harness.program_command(PROGRAM, *options), cwd=folder,
                                               env=setup.environment(), stdin=subprocess.PIPE,
                                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                    try:
                        lines = lines_until(process, expected[-1], 15)
                        self.assertIsNone(process.poll())
                    finally:
                        harness.stop_process(process)  # as a closed launcher would
                        process.stdin.close()
                        process.stdout.close()
                    self.assertEqual(expected, lines)


class RunAsNobody:
    """Runs a copy of a program as a standard user (nobody) in the installation of self.setup,
    made in self.work. A stand-in pkexec first on PATH records how it was started and then runs
    the program it was given, without raising any rights, with its output in a file of its own."""

    def copy_program_for_nobody(self, program):
        os.chmod(self.work, 0o755)  # the program's copy, stubs and records must reach nobody
        self.program = os.path.join(self.setup.bin, "fernwheel-updater")
        shutil.copyfile(program, self.program)
        os.chmod(self.program, 0o755)
        self.records = os.path.join(self.work, "records")
        os.makedirs(self.records)
        os.chmod(self.records, 0o777)
        write_script(os.path.join(self.setup.bin, "pkexec"),
                     'echo "$PWD|$*" > %(r)s/arguments\n'
                     'shift\n'
                     'echo | "$@" > %(r)s/copy.out 2>&1\n'
                     'echo $? > %(r)s/copy.status\n' % {"r": self.records})

    def run_as_nobody(self, *options, path=None):
        with harness.FaultServer(self.setup.site, os.path.join(self.work, "fault")):
            # Started by name through PATH, as a player would.
            return harness.run(["fernwheel-updater", *options], cwd=self.setup.install,
                               env=self.setup.environment(path or self.setup.bin),
                               executable=self.program,
                               user=NOBODY, group=NOBODY, extra_groups=[])

    def record(self, name):
        path = os.path.join(self.records, name)
        return harness.read_bytes(path).decode() if os.path.exists(path) else None


@unittest.skipIf(UNDER_WINE, "a run as another user and a stand-in pkexec: Linux only (the Windows "
                             "re-launch is tested with a stand-in program in the unit tests)")
class UnwriteableInstallation(ProgramTest, RunAsNobody):
    """A standard user's run in an installation folder that only root may write."""

    WARNINGS = ["Warning - failed to set download target directory to pwd.",
                "Warning - failed to set temporary download file '%s'." % TEMPORARY]
    NOT_WRITEABLE = ["5 files to update.", "Temporary file unwriteable."]

    def setUp(self):
        self.work = self.enterContext(harness.work_folder())
        self.setup = Installation(self.work)
        os.chmod(os.path.join(self.setup.install, MANIFEST), 0o644)
        os.chmod(self.setup.install, 0o755)
        self.copy_program_for_nobody(PROGRAM)
        self.before = harness.snapshot(self.setup.install)

    def selection(self, verbose):
        """What a verbose run says before it counts the files to update."""
        if not verbose:
            return []
        return [loaded(0)] + fetched(5) + [missing(name) for name in self.setup.names()]

    def failed_run(self, verbose):
        return (([SERVER_LINE] if verbose else []) + self.WARNINGS + self.selection(verbose) +
                self.NOT_WRITEABLE + ["Update failed."] + WAIT)

    def test_without_admin_option_the_program_starts_itself_again_through_pkexec(self):
        for verbose in (False, True):
            with self.subTest(verbose=verbose):
                for name in os.listdir(self.records):
                    os.unlink(os.path.join(self.records, name))
                result = self.run_as_nobody(*(["-v"] if verbose else []))
                self.assert_run(result, ([SERVER_LINE] if verbose else []) +
                                self.selection(verbose) + self.NOT_WRITEABLE +
                                (["Trying to get admin permissions."] if verbose else []), 1)
                self.assertEqual("%s|--keep-cwd %s %s\n" % (self.setup.install, self.program,
                                                            "-a -v" if verbose else "-a"),
                                 self.record("arguments"))
                # The copy took the lock over, met the same folder and ended before this one.
                self.assertEqual(text(self.failed_run(verbose)), self.record("copy.out"))
                self.assertEqual("1\n", self.record("copy.status"))
                self.assertEqual(self.before, harness.snapshot(self.setup.install))

    def test_with_admin_option_the_program_warns_and_fails(self):
        self.assert_run(self.run_as_nobody("-a"), self.failed_run(False), 1)
        self.assertIsNone(self.record("arguments"))
        self.assertEqual(self.before, harness.snapshot(self.setup.install))
        self.assertFalse(os.path.exists(os.path.join(self.setup.install, "tmp")))

    def test_without_pkexec_the_failed_start_is_reported(self):
        result = self.run_as_nobody(path=os.path.join(self.work, "no-such-folder"))
        self.assert_run(result, self.NOT_WRITEABLE +
                        ["Error in lumo_win32_exec_with_admin_permissions(), There is no "
                         "application associated with the given file name extension."], 1)
        self.assertEqual(self.before, harness.snapshot(self.setup.install))

    def test_a_dismissed_approval_ends_the_run_without_the_wait(self):
        write_script(os.path.join(self.setup.bin, "pkexec"),
                     'echo "$PWD|$*" > %s/arguments\nexit 126\n' % self.records)
        result = self.run_as_nobody()
        self.assert_run(result, self.NOT_WRITEABLE +
                        ["Error in lumo_win32_exec_with_admin_permissions(), The operating system "
                         "denied access to the specified file."], 1)
        self.assertEqual("%s|--keep-cwd %s -a\n" % (self.setup.install, self.program),
                         self.record("arguments"))
        self.assertEqual(self.before, harness.snapshot(self.setup.install))

    def test_a_manifest_file_it_may_not_write_ends_the_run_at_once(self):
        os.chown(self.setup.install, NOBODY, NOBODY)  # the folder is its own, the manifest not
        self.assert_run(self.run_as_nobody(),
                        ["5 files to update.",
                         "Error in vnt_file_manifest::save_file() - unable to save file '%s'."
                         % MANIFEST,
                         "Error - unable to save manifest file.  Bailing out."], 1)
        # The files are in place; the manifest, not saved, makes the next run fetch them again.
        self.assertEqual([], harness.compare_trees(self.setup.release, self.setup.install,
                                                   ignore=(LIST, MANIFEST)))
        self.assertEqual(b"", harness.read_bytes(os.path.join(self.setup.install, MANIFEST)))


class FailedSaveWithTransfers(ProgramTest):
    """A manifest save that fails while a later download runs ahead of its turn ends the run with
    the messages of one download at a time."""

    def run_both(self, options):
        if VARIANT or UNDER_WINE:
            self.skipTest("compares this build's own programs with one and eight downloads at once")
        eight = harness.require_binary("tests/e2e/fernwheel-updater-transfers8")
        # a goes in place at once; b's answer comes after the 10 s of a checkpoint save, so that
        # one download at a time saves while b arrives, while c, running ahead with eight, reports
        # its trickle all along and makes the save there.
        faults = {url_path("b.bin"): {"delay": 15},
                  url_path("c.bin"): {"fault": "drip", "piece": 100, "interval": 0.5}}
        runs = []
        for program in (PROGRAM, eight):
            with harness.work_folder() as work:
                setup = Installation(work, {"a.bin": 100, "b.bin": 1000, "c.bin": 20000})
                os.makedirs(os.path.join(setup.install, MANIFEST + ".tmp", "held"))
                with harness.FaultServer(setup.site, os.path.join(work, "fault"), faults):
                    result = setup.run(*options, program=program)
                self.assertFalse(result.timed_out, result)
                self.assertEqual(setup.files["a.bin"], harness.read_bytes(os.path.join(setup.install, "a.bin")))
                self.assertFalse(os.path.exists(os.path.join(setup.install, "b.bin")))
                self.assertEqual(b"", harness.read_bytes(os.path.join(setup.install, MANIFEST)))
                runs.append((without_progress(harness.console_text(result.stdout, False)), result.returncode))
        return runs

    def test_the_save_error_and_the_bail_out_are_shown_as_with_one_download(self):
        save_failed = ["Error in vnt_file_manifest::save_file() - unable to save file '%s'." % MANIFEST,
                       "Error - unable to save manifest file.  Bailing out."]
        one, eight = self.run_both(())
        self.assertEqual((text(["3 files to update."] + save_failed), 1), one)
        self.assertEqual(one, eight)

    def test_in_a_verbose_run_too(self):
        one, eight = self.run_both(("-v",))
        self.assertTrue(one[0].endswith("Starting download of file '%s'.\nSaving file manifest.\n"
                                        "Error in vnt_file_manifest::save_file() - unable to save file '%s'.\n"
                                        "Error - unable to save manifest file.  Bailing out.\n"
                                        % (url_path("b.bin"), MANIFEST)), one[0])
        self.assertEqual(1, one[1])
        self.assertEqual(one, eight)


class WrongDeploymentKey(ProgramTest):
    def test_a_block_under_other_key_material_is_refused_before_anything_is_touched(self):
        with harness.work_folder() as work:
            setup = Installation(work)
            harness.write_bytes(os.path.join(setup.install, EXCLUDE), b"vantro.exe\n")
            before = harness.snapshot(setup.install)
            with harness.FaultServer(setup.site, os.path.join(work, "fault")) as server:
                for options in ((), ("-v",)):
                    self.assert_run(setup.run(*options, program=WRONG_KEY_PROGRAM),
                                    ["Segmentation fault.  Attempting to bail."] + WAIT, 1)
                self.assertEqual([], server.requests())
            self.assertEqual(before, harness.snapshot(setup.install))
            self.assertFalse(os.path.exists(os.path.join(setup.install, "tmp")))


def setUpModule():
    if UNDER_WINE:
        harness.start_wine()
        install_windows_opener()


if __name__ == "__main__":
    harness.main()
