#!/usr/bin/env python3
"""The updater at work: publishes a small sample release, serves it with nginx on 127.0.0.1:80
inside a private network namespace, updates an empty installation, changes one file of the
release and updates again; the second publication names what a cache in front of the server
would have to purge (--changes-from). The updater shown is the build's program that checks every
file against its SHA-256 in the list (FERNWHEEL_VERIFY_FILES, as for any game served through a
cache). Then, with the updater built with the release key that
FERNWHEEL_DEMO_KEY_DIR holds: publishes the release signed, verifies it, updates a new
installation, and shows a file changed on the server after signing being refused. Last, an updater
built with delta updates (FERNWHEEL_DELTA) installs a release with a 24 MiB pack file, which is
then changed in three places and published with --chunks: the second update fetches only the
changed chunks. Everything started is stopped and the work folder removed.

With FERNWHEEL_DEMO_WINDOWS set (scripts/demo.sh --windows), the updaters are the 32-bit Windows
programs of build-win-i686/ and build-win-i686-signed/, run under wine, whose server runs inside
the private network namespace; their "\r\n" line ends are shown as "\n"."""

import os
import re
import sys

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
import harness  # noqa: E402

BUILD_DIR = os.environ.get("FERNWHEEL_BINARY_DIR", os.path.join(SOURCE_DIR, "build"))
UPDATER = os.path.join(BUILD_DIR, "tests", "e2e", "fernwheel-updater-verify")
PUBLISH = os.path.join(BUILD_DIR, "tools", "fernwheel-publish")
SIGNED_UPDATER = os.path.join(SOURCE_DIR, "build-signed", "app", "fernwheel-updater")
DELTA_UPDATER = os.path.join(BUILD_DIR, "tests", "e2e", "fernwheel-updater-delta")
KEY_DIR = os.environ.get("FERNWHEEL_DEMO_KEY_DIR")
WINDOWS = bool(os.environ.get("FERNWHEEL_DEMO_WINDOWS"))
if WINDOWS:
    UPDATER = os.path.join(SOURCE_DIR, "build-win-i686", "tests", "e2e", "fernwheel-updater-verify.exe")
    DELTA_UPDATER = os.path.join(SOURCE_DIR, "build-win-i686", "tests", "e2e", "fernwheel-updater-delta.exe")
    SIGNED_UPDATER = os.path.join(SOURCE_DIR, "build-win-i686-signed", "app", "fernwheel-updater.exe")
    os.environ["FERNWHEEL_WINEPREFIX"] = os.path.join(SOURCE_DIR, "build-win-i686", "e2e-wine-prefix")
WINE_RUN = os.path.join(SOURCE_DIR, "cmake", "wine-run.sh")

RELEASE = {
    "changelog.txt": b"Vantro 0.9.1\n- new forest map\n- faster start-up\n",
    "vantro.bin": bytes(range(256)) * 512,
    "data/maps/forest.map": b"forest v1\n" * 300,
    "data/maps/river.map": b"river v1\n" * 200,
    "data/textures/bark.tex": bytes(range(7, 250)) * 90,
    "docs/read me.txt": b"Thanks for playing the Vantro beta.\n",
}


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)


def shell_line(text):
    print("\n$ " + text, flush=True)


def publish(release, *options, shown=""):
    shell_line("fernwheel-publish %swww/vantro www/vantro/update_list.gz" % shown)
    result = harness.run([PUBLISH, *options, release, os.path.join(release, "update_list.gz")], timeout=60,
                         input=b"")
    sys.stdout.write((result.stdout + result.stderr).decode(errors="replace"))
    if result.returncode != 0:
        sys.exit("publishing failed")


def verify(release, public_key):
    shell_line("fernwheel-publish --verify release_key_public.pem www/vantro/update_list.gz")
    result = harness.run([PUBLISH, "--verify", public_key, os.path.join(release, "update_list.gz")], timeout=60,
                         input=b"")
    sys.stdout.write((result.stdout + result.stderr).decode(errors="replace"))
    print("(exit status %d)" % result.returncode, flush=True)


def update(install, updater=UPDATER, shown="fernwheel-updater"):
    command = [WINE_RUN, updater] if WINDOWS else [updater]
    shell_line("cd %s && %s%s -v" % (os.path.basename(install), "wine " if WINDOWS else "",
                                     shown + ".exe" if WINDOWS else shown))
    result = harness.run(command + ["-v"], cwd=install, timeout=120)
    sys.stdout.write(result.stdout.decode(errors="replace").replace("\r\n", "\n"))
    print("(exit status %d)" % result.returncode, flush=True)


def main():
    harness.enter_private_network()
    with harness.work_folder() as work:
        release = os.path.join(work, "www", "vantro")
        for name, data in RELEASE.items():
            write(os.path.join(release, name), data)
        install = os.path.join(work, "install")
        write(os.path.join(install, "update_manifest.lst"), b"")
        publish(release)
        with harness.Nginx(os.path.join(work, "www"), os.path.join(work, "nginx")):
            print("\nnginx serves %s on http://127.0.0.1/vantro/" % os.path.join(work, "www"), flush=True)
            update(install)
            shell_line("echo 'forest v2' >> www/vantro/data/maps/forest.map")
            with open(os.path.join(release, "data/maps/forest.map"), "ab") as out:
                out.write(b"forest v2\n")
            list_path = os.path.join(release, "update_list.gz")
            publish(release, "--changes-from", list_path, shown="--changes-from www/vantro/update_list.gz ")
            update(install)
        shell_line("cat install/update_manifest.lst")
        with open(os.path.join(install, "update_manifest.lst")) as manifest:
            sys.stdout.write(manifest.read())
        if KEY_DIR:
            signed_release(work, release)
        delta_release(work)


def signed_release(work, release):
    """The same release, signed, for an updater built with the public half of the demo key."""
    key = os.path.join(KEY_DIR, "release_key.pem")
    public_key = os.path.join(KEY_DIR, "release_key_public.pem")
    print("\n== A build with -DFERNWHEEL_RELEASE_KEYS=release_key_public.pem (made with openssl just now)",
          flush=True)
    install = os.path.join(work, "install-signed")
    write(os.path.join(install, "update_manifest.lst"), b"")
    publish(release, "--sign", key, "--release", "1", "--expires-days", "30",
            shown="--sign release_key.pem --release 1 --expires-days 30 ")
    verify(release, public_key)
    with harness.Nginx(os.path.join(work, "www"), os.path.join(work, "nginx-signed")):
        update(install, SIGNED_UPDATER, "fernwheel-updater-with-key")
        write(os.path.join(release, "data/maps/river.map"), b"river v2\n" * 200)
        publish(release, "--sign", key, "--release", "2", shown="--sign release_key.pem --release 2 ")
        shell_line("sed -i 's/river v2/river v6/' www/vantro/data/maps/river.map   # after signing")
        write(os.path.join(release, "data/maps/river.map"), b"river v6\n" * 200)
        verify(release, public_key)
        update(install, SIGNED_UPDATER, "fernwheel-updater-with-key")
    shell_line("cat install-signed/update_release.lst")
    with open(os.path.join(install, "update_release.lst")) as record:
        sys.stdout.write(record.read())


def changed_in_places(data, places):
    """data with 4 KiB overwritten at each place."""
    data = bytearray(data)
    for at in places:
        data[at:at + 4096] = harness.sample_bytes(4096, "patch %d" % at)
    return bytes(data)


def delta_release(work):
    """A big pack file installed whole, changed in three places, published with its chunk list and
    patched by an updater built with delta updates."""
    print("\n== An updater built with -DFERNWHEEL_DELTA=ON and a release published with --chunks", flush=True)
    release = os.path.join(work, "www-delta", "vantro")
    pack = os.path.join(release, "data", "world.pak")
    write(pack, harness.sample_bytes(24 << 20, "world"))
    write(os.path.join(release, "changelog.txt"), b"Vantro 0.9.3\n- bigger world\n")
    install = os.path.join(work, "install-delta")
    write(os.path.join(install, "update_manifest.lst"), b"")
    publish(release, "--chunks", shown="--chunks ")
    with harness.Nginx(os.path.join(work, "www-delta"), os.path.join(work, "nginx-delta")) as server:
        update(install, DELTA_UPDATER, "fernwheel-updater-delta")
        shell_line("# three 4 KiB edits in www/vantro/data/world.pak (24 MiB)")
        with open(pack, "rb") as old:
            write(pack, changed_in_places(old.read(), (3 << 20, 11 << 20, 20 << 20)))
        publish(release, "--chunks", shown="--chunks ")
        before = len(server.access_log())
        update(install, DELTA_UPDATER, "fernwheel-updater-delta")
        sent = sum(int(size) for size in body_sizes(server.access_log()[before:]))
        print("\n(nginx sent %d body bytes for this update: the list, the chunk list and the ranges)" % sent,
              flush=True)


def body_sizes(log):
    """The body sizes of an nginx access log's lines."""
    return re.findall(r'" [0-9]{3} ([0-9]+) ', log)


if __name__ == "__main__":
    main()
