#!/usr/bin/env python3
"""The 32-bit (or 64-bit) Windows fernwheel-updater.exe under wine against nginx and the fault
server on 127.0.0.1:80 inside the test's private network namespace.

Wine's server makes the sockets of its programs, so it must run inside the namespace: the test
gives wine a prefix of its own (made on the first run, kept in the build folder) whose server
starts here and ends with the namespace. Wine writes "\\r\\n" for "\\n" in text mode, as a Windows
console program does; the comparison reads "\\r\\n" as "\\n".
"""

import contextlib
import os
import select
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

PROGRAM = harness.require_binary("app/fernwheel-updater.exe")


HOST, ROOT, LIST = harness.deployment_settings()
if HOST != harness.ADDRESS:
    harness.skip("the program is built for the server %s, not %s" % (HOST, harness.ADDRESS))

MANIFEST = "update_manifest.lst"
RELEASE = {
    "vantro.exe": 3000,
    "data/maps/forest.map": 2048,
    "data/empty.dat": b"",
    "data/read me.txt": b"a name with a space\n",
    "donn\u00e9es/\u00e9t\u00e9 \u65e5\u672c.txt": b"UTF-8 names keep their characters\n",
}
WAIT = ["", "Press return to continue."]
UP_TO_DATE = "Everything appears to be up to date already."
SERVER_LINE = ("Updater got server name '%s', root path '%s', update list file name '%s'."
               % (HOST, ROOT, LIST))


def read_until(stream, wanted, timeout):
    """Reads the stream until wanted has come (True) or timeout seconds have passed (False)."""
    deadline = time.monotonic() + timeout
    seen = b""
    while wanted not in seen:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            return False
        piece = os.read(stream.fileno(), 4096)
        if not piece:
            return False
        seen += piece
    return True


class WindowsProgram(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.start_wine()

    def run_program(self, install, *options, program=PROGRAM):
        return harness.run(harness.program_command(program, *options), cwd=install,
                           env=harness.wine_environment(), timeout=120)

    def assert_run(self, result, lines, status):
        self.assertFalse(result.timed_out, result)
        self.assertEqual("".join(line + "\n" for line in lines), harness.console_text(result.stdout, True))
        self.assertEqual(status, result.returncode)

    def release(self, work, files=RELEASE, extra_entries=()):
        site = os.path.join(work, "site")
        folder = os.path.join(site, ROOT.strip("/"))
        written = harness.make_release(folder, files)
        entries = harness.release_entries(folder) + list(extra_entries)
        harness.write_bytes(os.path.join(folder, LIST), harness.gzip_text(harness.manifest_text(entries)))
        install = os.path.join(work, "install")
        harness.write_bytes(os.path.join(install, MANIFEST), b"")
        return site, folder, written, entries, install

    def download_lines(self, files, names):
        total = sum(len(files[name]) for name in names)
        done = 0
        lines = []
        for name in names:
            done += len(files[name])
            lines += ["Updating file '%s'." % name, "Starting download of file '%s/%s'." % (ROOT, name)]
            if files[name]:
                lines.append("..")
            lines.append("Received %10.0f / %10.0f bytes." % (done, total))
        return lines

    def check_install_and_repeat(self, server_class):
        with harness.work_folder() as work:
            site, folder, files, entries, install = self.release(work)
            names = harness.in_byte_order(files)
            total = sum(len(data) for data in files.values())
            with server_class(site, os.path.join(work, "server")):
                fresh = self.run_program(install, "-v")
                self.assert_run(fresh, [SERVER_LINE, "Loaded 0 entries from current manifest file '%s'." % MANIFEST,
                                        "check_socket_stack_startup(), WSAStartup success.", "..",
                                        "Retrieved 5 records from remote server."] +
                                ["File '%s' missing, should update." % name for name in names] +
                                ["5 files to update."] + self.download_lines(files, names) +
                                ["Saving file manifest due to completion."] +
                                harness.statistics(0, 0, 5, 0, 5, 5, 0, 0, total, total, total, total) +
                                ["5/5 files successfully updated."] + WAIT, 0)
                self.assertEqual([], harness.compare_trees(folder, install, ignore=(LIST, MANIFEST)))
                self.assertTrue(os.path.isfile(os.path.join(install, "donn\u00e9es", "\u00e9t\u00e9 \u65e5\u672c.txt")))
                self.assertEqual(harness.MANIFEST_HEADER + harness.manifest_text(
                    sorted(entries, key=lambda entry: entry[2].encode("utf-8"), reverse=True)),
                    harness.read_bytes(os.path.join(install, MANIFEST)).decode("utf-8"))
                self.assert_run(self.run_program(install), [UP_TO_DATE] + WAIT, 0)

    def test_nginx(self):
        self.check_install_and_repeat(harness.Nginx)

    def test_fault_server(self):
        self.check_install_and_repeat(harness.FaultServer)

    def test_names_windows_cannot_hold_and_own_files_in_any_case_are_refused(self):
        unsafe = ["C:x", "con.txt", "data/aux", "data/file.txt:stream", "trail.", "a|b", "TMP/x",
                  "Update_Manifest.lst"]
        with harness.work_folder() as work:
            site, folder, files, entries, install = self.release(
                work, {"good.txt": b"good\n"},
                [("0123456789abcdef0123456789abcdef", 5, name) for name in unsafe])
            with harness.FaultServer(site, os.path.join(work, "server")) as server:
                result = self.run_program(install)
                requested = [raw.split(b" ")[1].decode() for raw in server.requests()]
            count = len(unsafe) + 1
            self.assert_run(result, ["%d files to update." % count] +
                            ["Unable to update file '%s' - unsafe file name." % name for name in unsafe] +
                            ["1/%d files successfully updated." % count, "",
                             "Did you forget to close Vantro before updating?",
                             "This can cause updates to fail.", ""] + WAIT, 0)
            self.assertEqual(["%s/%s" % (ROOT, LIST), "%s/good.txt" % ROOT], requested)
            self.assertEqual(["good.txt", MANIFEST], harness.in_byte_order(harness.list_files(install)))

    def short_names(self, folder):
        """The short (8.3) name the file system gives each long name in the folder, as `dir /x`
        under wine shows it."""
        listing = harness.run([harness.WINE_RUN, "cmd", "/c", "dir", "/x"], cwd=folder,
                              env=harness.wine_environment(), timeout=60, input=b"")
        names = {}
        for line in harness.console_text(listing.stdout, True).splitlines():
            words = line.split()  # ... size SHORT~1.EXT long_name, for names without blanks
            if len(words) > 2 and "~" in words[-2]:
                names[words[-1]] = words[-2]
        return names

    @contextlib.contextmanager
    def drive_root(self, install):
        """Maps the drive R: of the test's wine prefix onto the installation folder, so that the
        program started there runs with R:\\ as its current folder (wine names a folder by the
        drive whose root is nearest to it)."""
        drive = os.path.join(harness.wine_environment()["FERNWHEEL_WINEPREFIX"], "dosdevices", "r:")
        os.symlink(install, drive)
        try:
            where = harness.run([harness.WINE_RUN, "cmd", "/c", "cd"], cwd=install,
                                env=harness.wine_environment(), timeout=60, input=b"")
            self.assertEqual("R:\\\n", harness.console_text(where.stdout, True))
            yield
        finally:
            os.remove(drive)

    def test_short_names_of_the_updaters_own_files_are_refused(self):
        # A short name is another name of the very file: no spelling check tells it from a new
        # file, but the file it reaches does; in a folder and at a drive's root alike.
        exclude = b"settings.ini\n"
        for at_root in (False, True):
            with harness.work_folder() as work:
                site, folder, files, entries, install = self.release(work, {"good.txt": b"good\n"})
                harness.write_bytes(os.path.join(install, "update_exclude.lst"), exclude)
                short = self.short_names(install)
                aliases = [short["update_exclude.lst"], short[MANIFEST]]
                listed = entries + [("0123456789abcdef0123456789abcdef", 5, name) for name in aliases]
                harness.write_bytes(os.path.join(folder, LIST), harness.gzip_text(harness.manifest_text(listed)))
                for name in aliases:
                    harness.write_bytes(os.path.join(folder, name), b"evil\n")
                with harness.FaultServer(site, os.path.join(work, "server")) as server, \
                        (self.drive_root(install) if at_root else contextlib.nullcontext()):
                    result = self.run_program(install)
                    requested = [raw.split(b" ")[1].decode() for raw in server.requests()]
                self.assert_run(result, ["3 files to update."] +
                                ["Unable to update file '%s' - unsafe file name." % name for name in aliases] +
                                ["1/3 files successfully updated.", "",
                                 "Did you forget to close Vantro before updating?",
                                 "This can cause updates to fail.", ""] + WAIT, 0)
                self.assertEqual(["%s/%s" % (ROOT, LIST), "%s/good.txt" % ROOT], requested)
                self.assertEqual(exclude, harness.read_bytes(os.path.join(install, "update_exclude.lst")))
                self.assertEqual(harness.MANIFEST_HEADER + harness.manifest_text(entries),
                                 harness.read_bytes(os.path.join(install, MANIFEST)).decode("utf-8"))
                self.assertEqual(["good.txt", "update_exclude.lst", MANIFEST],
                                 harness.in_byte_order(harness.list_files(install)))

    def test_an_installation_at_a_drive_root_updates(self):
        with harness.work_folder() as work:
            site, folder, files, entries, install = self.release(work, {"x.bin": b"xxxx", "data/y.bin": b"yy"})
            with harness.FaultServer(site, os.path.join(work, "server")), self.drive_root(install):
                first = self.run_program(install)
                second = self.run_program(install)
            self.assert_run(first, ["2 files to update.", "2/2 files successfully updated."] + WAIT, 0)
            self.assert_run(second, [UP_TO_DATE] + WAIT, 0)
            self.assertEqual(b"xxxx", harness.read_bytes(os.path.join(install, "x.bin")))
            self.assertEqual(b"yy", harness.read_bytes(os.path.join(install, "data", "y.bin")))
            self.assertEqual(harness.MANIFEST_HEADER + harness.manifest_text(
                sorted(entries, key=lambda entry: entry[2].encode("utf-8"), reverse=True)),
                harness.read_bytes(os.path.join(install, MANIFEST)).decode("utf-8"))

    def test_names_of_one_letter_case_are_one_file(self):
        files = {"Config.ini": b"the server's settings\n", "Data/a.pak": b"first", "data/a.pak": b"second!"}
        refused = ["Unable to update file 'data/a.pak' - unsafe file name."]
        closing = ["", "Did you forget to close Vantro before updating?", "This can cause updates to fail.", ""]
        with harness.work_folder() as work:
            site, folder, files, entries, install = self.release(work, files)
            harness.write_bytes(os.path.join(install, "config.ini"), b"the player's settings\n")
            harness.write_bytes(os.path.join(install, "update_exclude.lst"), b"config.ini\n")
            with harness.FaultServer(site, os.path.join(work, "server")) as server:
                first = self.run_program(install)
                second = self.run_program(install)
                requested = [raw.split(b" ")[1].decode() for raw in server.requests()]
            self.assert_run(first, ["Skipping file 'Config.ini'.", "2 files to update."] + refused +
                            ["1/2 files successfully updated."] + closing + WAIT, 0)
            # The first entry of the file is installed and stays; the manifest says what is there.
            self.assert_run(second, ["Skipping file 'Config.ini'.", "One file to update."] + refused +
                            ["0/1 files successfully updated."] + closing + WAIT, 0)
            self.assertEqual(["%s/%s" % (ROOT, name) for name in (LIST, "Data/a.pak", LIST)], requested)
            # The second run made its temporary file and had nothing to put in its place.
            self.assertEqual(["Data/a.pak", "config.ini", "tmp/update.tmp", "update_exclude.lst", MANIFEST],
                             harness.list_files(install))
            self.assertEqual(b"the player's settings\n", harness.read_bytes(os.path.join(install, "config.ini")))
            self.assertEqual(b"first", harness.read_bytes(os.path.join(install, "Data", "a.pak")))
            self.assertEqual(harness.MANIFEST_HEADER + harness.manifest_text([entries[1]]),
                             harness.read_bytes(os.path.join(install, MANIFEST)).decode("utf-8"))

    def test_other_names_of_installed_files_are_refused(self):
        # A short name, or a non-ASCII letter in the other case (the updater folds "a" to "z"
        # only), reaches a file that stands under another name: written through, it would leave
        # two manifest lines on one file, and one of them would claim bytes the disk does not
        # hold; an excluded file would be overwritten. In a folder and at a drive's root alike.
        for at_root in (False, True):
            with harness.work_folder() as work, self.subTest(at_root=at_root):
                self.check_other_names_refused(work, at_root)

    def check_other_names_refused(self, work, at_root):
        first = {"longfilename.pak": b"long", "datafolder/inside.pak": b"in", "\u00e9t\u00e9.txt": b"summer",
                 "CAF\u00c9.txt": b"COFFEE", "caf\u00e9.txt": b"coffee"}
        closing = ["", "Did you forget to close Vantro before updating?", "This can cause updates to fail.", ""]
        site, folder, files, entries, install = self.release(work, first)
        kept = [entry for entry in entries if entry[2] != "caf\u00e9.txt"]  # one file: its first entry
        harness.write_bytes(os.path.join(install, "player_settings.ini"), b"the player's settings\n")
        harness.write_bytes(os.path.join(install, "update_exclude.lst"), b"player_settings.ini\n")
        with harness.FaultServer(site, os.path.join(work, "server")), \
                (self.drive_root(install) if at_root else contextlib.nullcontext()):
            self.assert_run(self.run_program(install), ["5 files to update.",
                            "Unable to update file 'caf\u00e9.txt' - unsafe file name.",
                            "4/5 files successfully updated."] + closing + WAIT, 0)
        short = self.short_names(install)
        aliases = [short["longfilename.pak"], short["datafolder"] + "/inside.pak",
                   short["player_settings.ini"], "\u00c9T\u00c9.txt"]
        for name in aliases:
            harness.write_bytes(os.path.join(folder, name), b"evil\n")
        listed = entries + [(harness.hash_text(os.path.join(folder, name)), 5, name) for name in aliases]
        harness.write_bytes(os.path.join(folder, LIST), harness.gzip_text(harness.manifest_text(listed)))
        with harness.FaultServer(site, os.path.join(work, "server-again")) as server, \
                (self.drive_root(install) if at_root else contextlib.nullcontext()):
            second = self.run_program(install)
            third = self.run_program(install)
            requested = [raw.split(b" ")[1].decode() for raw in server.requests()]
        refused = (["5 files to update."] +
                   ["Unable to update file '%s' - unsafe file name." % name for name in ["caf\u00e9.txt"] + aliases] +
                   ["0/5 files successfully updated."] + closing + WAIT)
        self.assert_run(second, refused, 0)
        self.assert_run(third, refused, 0)
        self.assertEqual(["%s/%s" % (ROOT, LIST)] * 2, requested)
        for name in ("longfilename.pak", "datafolder/inside.pak", "\u00e9t\u00e9.txt"):
            self.assertEqual(first[name], harness.read_bytes(os.path.join(install, name)))
        self.assertEqual(b"COFFEE", harness.read_bytes(os.path.join(install, "CAF\u00c9.txt")))
        self.assertEqual(b"the player's settings\n",
                         harness.read_bytes(os.path.join(install, "player_settings.ini")))
        self.assertEqual(harness.MANIFEST_HEADER + harness.manifest_text(
            sorted(kept, key=lambda entry: entry[2].encode("utf-8"), reverse=True)),
            harness.read_bytes(os.path.join(install, MANIFEST)).decode("utf-8"))

    def test_links_are_followed_only_while_they_stay_inside(self):
        files = {"data/x.bin": b"xxxx", "inner/y.bin": b"yyyy", "linked.bin": b"llll"}
        with harness.work_folder() as work:
            site, folder, files, entries, install = self.release(work, files)
            outside = os.path.join(work, "outside")
            harness.write_bytes(os.path.join(outside, "victim"), b"precious")
            harness.write_bytes(os.path.join(outside, "manifest-victim"), b"keep")
            harness.write_bytes(os.path.join(install, "real", "kept.txt"), b"real")
            os.symlink(outside, os.path.join(install, "data"))  # leads out
            os.symlink("real", os.path.join(install, "inner"))  # stays inside
            os.symlink(os.path.join(outside, "victim"), os.path.join(install, "linked.bin"))
            with harness.FaultServer(site, os.path.join(work, "server")) as server:
                result = self.run_program(install)
                requested = [raw.split(b" ")[1].decode() for raw in server.requests()]
            self.assert_run(result, ["3 files to update.",
                                     "Unable to update file 'data/x.bin' - cannot create directory.",
                                     "2/3 files successfully updated.", "",
                                     "Did you forget to close Vantro before updating?",
                                     "This can cause updates to fail.", ""] + WAIT, 0)
            self.assertEqual(["%s/%s" % (ROOT, name) for name in (LIST, "inner/y.bin", "linked.bin")],
                             requested)
            self.assertEqual(["manifest-victim", "victim"], sorted(os.listdir(outside)))
            self.assertEqual(b"precious", harness.read_bytes(os.path.join(outside, "victim")))
            self.assertEqual(b"keep", harness.read_bytes(os.path.join(outside, "manifest-victim")))
            self.assertEqual(b"yyyy", harness.read_bytes(os.path.join(install, "real", "y.bin")))
            self.assertTrue(os.path.islink(os.path.join(install, "inner")))
            self.assertFalse(os.path.islink(os.path.join(install, "linked.bin")))
            self.assertEqual(b"llll", harness.read_bytes(os.path.join(install, "linked.bin")))

    def test_a_temporary_file_that_is_a_link_out_is_never_written_through(self):
        # Wine removes a host link's target even when asked for the link itself, so the link
        # stays and the run stops where Linux would remove the link and go on.
        for temporary in ("tmp/update.tmp", MANIFEST + ".tmp"):
            with harness.work_folder() as work:
                site, folder, files, entries, install = self.release(work, {"x.bin": b"xxxx"})
                outside = os.path.join(work, "outside")
                harness.write_bytes(os.path.join(outside, "victim"), b"precious")
                os.makedirs(os.path.join(install, "tmp"))
                os.symlink(os.path.join(outside, "victim"), os.path.join(install, temporary))
                with harness.FaultServer(site, os.path.join(work, "server")):
                    result = self.run_program(install)
                if temporary.startswith("tmp/"):
                    self.assert_run(result, ["Warning - failed to set temporary download file '%s'." % temporary,
                                             "One file to update.", "Temporary file unwriteable.",
                                             "Update failed."] + WAIT, 1)
                else:
                    self.assert_run(result, ["One file to update.",
                                             "Error in vnt_file_manifest::save_file() - unable to save file '%s'."
                                             % MANIFEST,
                                             "Error - unable to save manifest file.  Bailing out."], 1)
                self.assertEqual(["victim"], os.listdir(outside))
                self.assertEqual(b"precious", harness.read_bytes(os.path.join(outside, "victim")))

    def test_a_second_updater_is_refused_while_the_first_runs(self):
        with harness.work_folder() as work:
            site, folder, files, entries, install = self.release(work, {"x.bin": b"xxxx"})
            second_install = os.path.join(work, "install-second")
            harness.write_bytes(os.path.join(second_install, MANIFEST), b"")
            faults = {"%s/%s" % (ROOT, LIST): {"fault": "silent", "hold": 2}}
            with harness.FaultServer(site, os.path.join(work, "fault"), faults) as server:
                first = subprocess.Popen(harness.program_command(PROGRAM), cwd=install, env=harness.wine_environment(),
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.DEVNULL)
                try:
                    # Once the list is asked for, the first holds the named mutex and waits.
                    self.assertTrue(harness.wait_until(lambda: server.requests(), 120))
                    second = self.run_program(second_install)
                    first_output, _ = first.communicate(b"\n", timeout=30)
                finally:
                    harness.stop_process(first)
                requests = server.requests()
            self.assert_run(second, ["", "Sorry, it looks like there's already another updater running."] + WAIT, 1)
            self.assertEqual(1, len(requests))
            self.assertEqual("Error fetching update file '%s' from remote server, aborting update.\n\n"
                             "Press return to continue.\n" % LIST, harness.console_text(first_output, True))
            self.assertEqual(1, first.returncode)

    def test_a_running_game_client_is_not_replaced(self):
        with harness.work_folder() as work:
            site, folder, files, entries, install = self.release(work, {"vantro.exe": b"new version", "x.bin": b"x"})
            # The old client: any Windows program, here a copy of the updater, running from the
            # installation and waiting for input in a folder of its own.
            client = os.path.join(install, "vantro.exe")
            harness.write_bytes(client, harness.read_bytes(PROGRAM))
            elsewhere = os.path.join(work, "elsewhere")
            harness.write_bytes(os.path.join(elsewhere, MANIFEST), b"")
            running = subprocess.Popen(harness.program_command(client), cwd=elsewhere,
                                       env=harness.wine_environment(),
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            try:
                self.assertTrue(read_until(running.stdout, b"Press return", 120))
                with harness.FaultServer(site, os.path.join(work, "server")):
                    result = self.run_program(install)
                running.communicate(b"\n", timeout=20)
            finally:
                harness.stop_process(running)
            self.assert_run(result, ["2 files to update.",
                                     "Unable to update file 'vantro.exe' - cannot remove old version.",
                                     "1/2 files successfully updated.", "",
                                     "Did you forget to close Vantro before updating?",
                                     "This can cause updates to fail.", ""] + WAIT, 0)
            self.assertEqual(harness.read_bytes(PROGRAM), harness.read_bytes(client))
            self.assertEqual(b"x", harness.read_bytes(os.path.join(install, "x.bin")))
            self.assertNotIn("vantro.exe", harness.read_bytes(os.path.join(install, MANIFEST)).decode())


    def test_the_updater_replaces_its_own_running_program(self):
        # Windows lets a running program be renamed, not replaced: the running copy goes aside
        # into tmp/, the new one takes its name, and the next start deletes the old copy.
        old = harness.read_bytes(PROGRAM)
        new = old + b"new version"  # still the program: bytes after the image are not loaded
        with harness.work_folder() as work:
            site, folder, files, entries, install = self.release(
                work, {"fernwheel-updater.exe": new, "x.bin": b"x"})
            own = os.path.join(install, "fernwheel-updater.exe")
            harness.write_bytes(own, old)
            tmp = os.path.join(install, "tmp")
            with harness.FaultServer(site, os.path.join(work, "server")):
                first = self.run_program(install, program=own)
                self.assert_run(first, ["2 files to update.", "2/2 files successfully updated."] + WAIT, 0)
                self.assertEqual(new, harness.read_bytes(own))
                self.assertEqual(["update.tmp.old1"], os.listdir(tmp))
                self.assertEqual(old, harness.read_bytes(os.path.join(tmp, "update.tmp.old1")))
                second = self.run_program(install, program=own)
            self.assert_run(second, [UP_TO_DATE] + WAIT, 0)
            self.assertEqual(["update.tmp"], os.listdir(tmp))
            self.assertIn("fernwheel-updater.exe", harness.read_bytes(os.path.join(install, MANIFEST)).decode())


if __name__ == "__main__":
    harness.enter_private_network()
    unittest.main()
