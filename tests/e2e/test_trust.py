"""Trust and secrets as a player meets them: a launcher built with the publisher's key refuses
releases its key does not vouch for and keeps the installed one; passwords given in the URL or
typed at a terminal never show; server text cannot reach the terminal as escape sequences."""

import json
import os
import pty
import select
import shutil
import subprocess
import time
import unittest

from harness import BUILD, Nginx, ReleaseServer, Workspace, WAIT_SCALE, write
from signed_site import serve_release, signed_manifest

KEYED_LAUNCHER = os.path.join(BUILD, "tests", "keyed_launcher")
PASSWORD = "Kelbrin test key"


@unittest.skipUnless(os.path.exists(KEYED_LAUNCHER), "no keyed launcher built")
class SignedReleases(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace(self)
        serve_release(self.ws.site, "release-2")
        self.server = ReleaseServer(self, self.ws.site)
        shutil.copy2(KEYED_LAUNCHER, self.ws.launcher)

    def run_keyed(self):
        return self.ws.run("-url", self.server.url, "-no-play")

    def installed(self):
        with open(os.path.join(self.ws.install, ".installed.json"), "rb") as f:
            return f.read()

    def test_refused_releases_keep_the_installed_one(self):
        code, out = self.run_keyed()
        self.assertEqual(code, 0, out)
        self.assertIn("Up to date (2.0)", out)
        with open(os.path.join(self.ws.install, ".release-sequence")) as f:
            self.assertEqual(f.read(), "2\n")

        tampered = signed_manifest("release-2").replace(b'"2.0"', b'"2.1"')
        cases = [
            ("older release replayed", "release-1", None,
             "release refused: release is older than the installed one"),
            ("manifest changed after signing", "release-2", tampered,
             "release refused: release signature does not match"),
        ]
        for what, release, manifest, message in cases:
            with self.subTest(what):
                serve_release(self.ws.site, release, manifest)
                code, out = self.run_keyed()
                self.assertEqual(code, 1, out)
                self.assertIn(message, out)
                self.assertEqual(self.installed(), signed_manifest("release-2"))
                with open(self.ws.game_path("game.exe"), "rb") as f:
                    self.assertEqual(f.read(), b"two")

        serve_release(self.ws.site, "release-2")
        os.remove(os.path.join(self.ws.site, "manifest.sig"))
        code, out = self.run_keyed()
        self.assertEqual(code, 1, out)
        self.assertIn("release refused: release signature is missing or damaged", out)


class Secrets(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace(self)
        self.ws.publish("1.0", notes=["\x1b]0;owned\x07Title set", "\x1b[2J\x1b]52;c;cm0=\x07"])

    def launcher_json(self):
        with open(os.path.join(self.ws.install, "launcher.json"), "rb") as f:
            return f.read()

    def test_password_in_the_url_never_shows(self):
        nginx = Nginx(self, self.ws.site, PASSWORD)
        env = {"SSL_CERT_FILE": nginx.ca}
        url = nginx.url.replace("https://", "https://tester:%s@" % PASSWORD.replace(" ", "%20"))
        code, out = self.ws.run("-url", url, "-no-play", env=env)
        self.assertEqual(code, 0, out)
        self.assertNotIn("Download password", out)
        self.assertIn("Up to date (1.0)", out)
        raw = self.launcher_json()
        self.assertEqual(json.loads(raw)["url"], nginx.url)
        self.assertIn("password_protected", json.loads(raw))
        for secret in (PASSWORD, PASSWORD.replace(" ", "%20"), "tester:"):
            self.assertNotIn(secret.encode(), raw)
            self.assertNotIn(secret, out)

        # A failing request names the address, never the password.
        code, out = self.ws.run("-url", "https://tester:%s@127.0.0.1:1/dl" % "hunter2",
                                "-no-play", env=env)
        self.assertEqual(code, 1, out)
        self.assertIn("127.0.0.1:1/dl", out)
        self.assertNotIn("hunter2", out)
        self.assertNotIn(b"hunter2", self.launcher_json())

    def test_escape_sequences_in_notes_print_harmlessly(self):
        server = ReleaseServer(self, self.ws.site)
        code, out = self.ws.run("-url", server.url)
        self.assertEqual(code, 0, out)
        self.assertNotIn("\x1b", out)
        self.assertNotIn("\x07", out)
        self.assertIn("  - \\x1b]0;owned\\aTitle set\n", out)

    def test_typed_password_is_not_echoed(self):
        server = ReleaseServer(self, self.ws.site, password=PASSWORD)
        master, slave = pty.openpty()
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.ws.dir, "config"), **WAIT_SCALE)
        proc = subprocess.Popen([self.ws.launcher, "-console", "-no-play", "-url", server.url],
                                stdin=slave, stdout=slave, stderr=slave, env=env,
                                cwd=self.ws.dir)
        os.close(slave)
        self.addCleanup(os.close, master)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        out = b""

        def read_until(text, timeout=60):
            nonlocal out
            deadline = time.time() + timeout
            while text not in out and time.time() < deadline:
                ready, _, _ = select.select([master], [], [], 0.2)
                if ready:
                    try:
                        out += os.read(master, 4096)
                    except OSError:
                        break
            return text in out

        self.assertTrue(read_until(b"Download password: "), out)
        time.sleep(0.3)  # the launcher turns echo off before it reads
        os.write(master, PASSWORD.encode() + b"\n")
        self.assertTrue(read_until(b"Up to date (1.0)"), out)
        proc.wait(60)
        read_until(b"\0", timeout=0.5)  # whatever is left
        self.assertEqual(proc.returncode, 0, out)
        self.assertNotIn(PASSWORD.encode(), out)


if __name__ == "__main__":
    unittest.main()
