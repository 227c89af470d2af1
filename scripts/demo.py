#!/usr/bin/env python3
"""The updater at work: publishes a small sample release, serves it with nginx on 127.0.0.1:80
inside a private network namespace, updates an empty installation, changes one file of the
release and updates again. Everything started is stopped and the work folder removed."""

import os
import sys

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
import harness  # noqa: E402

BUILD_DIR = os.environ.get("FERNWHEEL_BINARY_DIR", os.path.join(SOURCE_DIR, "build"))
UPDATER = os.path.join(BUILD_DIR, "app", "fernwheel-updater")
PUBLISH = os.path.join(BUILD_DIR, "tools", "fernwheel-publish")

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


def publish(release):
    shell_line("fernwheel-publish www/vantro www/vantro/update_list.gz")
    result = harness.run([PUBLISH, release, os.path.join(release, "update_list.gz")], timeout=60, input=b"")
    sys.stdout.write((result.stdout + result.stderr).decode(errors="replace"))
    if result.returncode != 0:
        sys.exit("publishing failed")


def update(install):
    shell_line("cd install && fernwheel-updater -v")
    result = harness.run([UPDATER, "-v"], cwd=install, timeout=120)
    sys.stdout.write(result.stdout.decode(errors="replace"))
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
            publish(release)
            update(install)
        shell_line("cat install/update_manifest.lst")
        with open(os.path.join(install, "update_manifest.lst")) as manifest:
            sys.stdout.write(manifest.read())


if __name__ == "__main__":
    main()
