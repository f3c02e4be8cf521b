"""Download folders of the two releases in tests/e2e/signed, signed with the test publisher key
that keyed_launcher is built with."""

import hashlib
import os
import shutil

from harness import write

SIGNED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "signed")
CONTENT = {"release-1": b"one", "release-2": b"two"}


def serve_release(site, release, manifest=None):
    """Makes site serve release ("release-1" or "release-2"); manifest replaces the signed
    manifest's bytes when given (a tampered copy)."""
    os.makedirs(os.path.join(site, "objects"), exist_ok=True)
    for data in CONTENT.values():
        write(os.path.join(site, "objects", hashlib.sha256(data).hexdigest()), data)
    shutil.copyfile(os.path.join(SIGNED, release, "manifest.sig"),
                    os.path.join(site, "manifest.sig"))
    if manifest is None:
        shutil.copyfile(os.path.join(SIGNED, release, "manifest.json"),
                        os.path.join(site, "manifest.json"))
    else:
        write(os.path.join(site, "manifest.json"), manifest)


def signed_manifest(release):
    with open(os.path.join(SIGNED, release, "manifest.json"), "rb") as f:
        return f.read()
