"""Release signatures for the tests and benchmarks, made with the openssl command: the signed
lines for a list's bytes, signed with a P-256 private key, in the form the updater reads."""

import base64
import hashlib
import os
import subprocess

KEYS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "keys")


def key_path(name):
    """A test key of tests/keys: "release_a.pem", "release_other.pem", ..."""
    return os.path.join(KEYS, name)


def signed_lines(list_bytes, release, expires=0, size=None, digest=None):
    """The five signed lines for the list (or for the size and digest given instead)."""
    return ("fernwheel-release-signature 1\nlist-sha256 %s\nlist-size %d\nrelease %d\nexpires %d\n"
            % (digest or hashlib.sha256(list_bytes).hexdigest(),
               len(list_bytes) if size is None else size, release, expires)).encode()


def _der_integers(der):
    """r and s of a DER ECDSA signature."""
    if der[0] != 0x30:
        raise ValueError("not a DER sequence")
    at = 2
    numbers = []
    for _ in range(2):
        if der[at] != 0x02:
            raise ValueError("not a DER integer")
        length = der[at + 1]
        numbers.append(int.from_bytes(der[at + 2:at + 2 + length], "big"))
        at += 2 + length
    return numbers


def signature_line(lines, key):
    """The "signature" line for the signed lines under the PEM private key."""
    der = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key], input=lines,
                         capture_output=True, check=True).stdout
    r, s = _der_integers(der)
    raw = r.to_bytes(32, "big") + s.to_bytes(32, "big")
    return b"signature " + base64.b64encode(raw) + b"\n"


def signature_file(list_bytes, release, key=None, expires=0):
    """The whole signature file of a list, signed with key (default: tests/keys/release_a.pem)."""
    lines = signed_lines(list_bytes, release, expires)
    return lines + signature_line(lines, key or key_path("release_a.pem"))
