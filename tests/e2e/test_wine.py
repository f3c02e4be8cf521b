"""The Windows launcher under Wine, against the same kind of releases and servers: a fresh
install, a delta update, the password stored with the Windows data protection, and the
self-update in the console."""

import json
import os
import random
import shutil
import subprocess
import tempfile
import unittest

from harness import (ROOT, RELEASE, WIN_LAUNCHER, Nginx, ReleaseServer, Workspace, WAIT_SCALE,
                     sha256, write)
from signed_site import serve_release, signed_manifest

# The Windows launcher built with the test publisher key (tests/e2e/signed).
WIN_KEYED_LAUNCHER = os.path.join(ROOT, "build", "windows", "tests", "keyed_launcher.exe")

PASSWORD = "Kelbrin test key"


def noise(size, seed):
    return random.Random(seed).randbytes(size)


@unittest.skipUnless(os.path.exists(WIN_LAUNCHER) and shutil.which("wine"),
                     "no Windows build or no Wine")
class UnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # One fresh, headless prefix for the class: starting Wine's services takes seconds.
        cls.prefix = tempfile.mkdtemp(prefix="mk-wine-e2e-")
        cls.env = dict(os.environ, WINEPREFIX=cls.prefix, WINEDEBUG="-all", WINEARCH="win64",
                       WINEDLLOVERRIDES="mscoree,mshtml=")
        cls.env.pop("DISPLAY", None)
        cls.env.update(WAIT_SCALE)
        subprocess.run(["wineboot", "-i"], env=cls.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["wineserver", "-k"], env=cls.env, stderr=subprocess.DEVNULL)
        shutil.rmtree(cls.prefix, True)

    def setUp(self):
        self.ws = Workspace(self)
        os.remove(self.ws.launcher)
        self.exe = os.path.join(self.ws.install, "MorvaneLauncher.exe")
        shutil.copy2(WIN_LAUNCHER, self.exe)
        os.remove(os.path.join(self.ws.game_build, "bin", "game"))
        write(os.path.join(self.ws.game_build, "bin", "game.exe"), b"MZ test game")
        self.big = noise(3 * 1024 * 1024, 3)
        write(os.path.join(self.ws.game_build, "data", "world.pak"), self.big)

    def publish(self, version, **kw):
        cmd = [RELEASE, "publish", "--game", self.ws.game_build, "--out", self.ws.site,
               "--version", version, "--exe", "bin/game.exe", "--chunk-threshold", "1MiB"]
        if kw.get("launcher"):
            cmd += ["--launcher", kw["launcher"]]
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def run_launcher(self, *args, stdin=b"", flags=("-console", "-no-play")):
        p = subprocess.run(["wine", self.exe] + list(flags) + list(args), input=stdin,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=self.env,
                           timeout=300, cwd=self.ws.dir)
        return p.returncode, p.stdout.decode("utf-8", "replace").replace("\r\n", "\n")

    def test_install_delta_and_protected_password(self):
        self.publish("1.0")
        server = ReleaseServer(self, self.ws.site, password=PASSWORD)
        code, out = self.run_launcher("-url", server.url,
                                      stdin=b"wrong\r\n" + PASSWORD.encode() + b"\r\n")
        self.assertEqual(code, 0, out)
        self.assertIn("That password didn't work.", out)
        self.assertIn("Up to date (1.0)", out)
        with open(self.ws.game_path("data/world.pak"), "rb") as f:
            self.assertEqual(f.read(), self.big)
        with open(os.path.join(self.ws.install, "launcher.json"), "rb") as f:
            raw = f.read()
        self.assertNotIn(PASSWORD.encode(), raw)
        self.assertIn("password_protected", json.loads(raw))

        # The protected password opens again: no prompt; one kilobyte changed comes as a chunk.
        changed = bytearray(self.big)
        changed[1500000:1501024] = noise(1024, 4)
        write(os.path.join(self.ws.game_build, "data", "world.pak"), bytes(changed))
        self.publish("1.1")
        before = len(server.requests())
        code, out = self.run_launcher()
        self.assertEqual(code, 0, out)
        self.assertNotIn("Download password", out)
        objects = [r for r in server.requests()[before:] if "/objects/" in r]
        self.assertGreaterEqual(len(objects), 1)
        self.assertLessEqual(len(objects), 2)
        with open(self.ws.game_path("data/world.pak"), "rb") as f:
            self.assertEqual(f.read(), bytes(changed))

    def test_self_update_in_the_console(self):
        new = os.path.join(self.ws.dir, "MorvaneLauncher-2.exe")
        with open(self.exe, "rb") as f:
            write(new, f.read() + b"\0release 2")
        self.publish("2", launcher=new)
        server = ReleaseServer(self, self.ws.site)
        code, out = self.run_launcher("-url", server.url)
        self.assertEqual(code, 0, out)
        self.assertIn("Updating the launcher", out)
        self.assertEqual(sha256(self.exe), sha256(new))
        self.assertEqual(out.count("Morvane: Kelbrin launcher\n"), 2)
        self.assertTrue(os.path.exists(self.ws.game_path("data/world.pak")))

    def test_without_flags_the_console_takes_over_as_with_console(self):
        # Wine has no WebView2 runtime: the window declines before its log file and mutex, and
        # the console run that follows is the -console run, through the same pipes. The game is
        # no program, so both end in the error exit, which waits for the Enter given here.
        self.publish("1.0")
        server = ReleaseServer(self, self.ws.site)
        code, out = self.run_launcher("-url", server.url)
        self.assertEqual(code, 0, out)
        runs = [self.run_launcher(stdin=b"\r\n", flags=flags) for flags in ((), ("-console",))]
        self.assertEqual(runs[0], runs[1])
        code, out = runs[0]
        self.assertEqual(code, 1, out)
        self.assertTrue(out.startswith("Morvane: Kelbrin launcher\n\n"), out)
        self.assertIn("Up to date (1.0)", out)
        self.assertIn("\nERROR: ", out)
        self.assertTrue(out.endswith("Press Enter to close.\n"), out)
        self.assertFalse(os.path.exists(os.path.join(self.ws.install, "launcher.log")))

    def test_non_ascii_url_survives_the_self_update_restart(self):
        # The download folder's name is outside every ANSI code page: read from the ANSI command
        # line it would reach neither this launcher nor the one it restarts.
        new = os.path.join(self.ws.dir, "MorvaneLauncher-2.exe")
        with open(self.exe, "rb") as f:
            write(new, f.read() + b"\0release 2")
        self.publish("2", launcher=new)
        folder = "Łódź ✦ Кельбрин"
        os.makedirs(os.path.join(self.ws.dir, "www"))
        os.rename(self.ws.site, os.path.join(self.ws.dir, "www", folder))
        server = Nginx(self, os.path.join(self.ws.dir, "www"), PASSWORD)
        url = server.plain_url + "/" + folder
        code, out = self.run_launcher("-url", url, stdin=PASSWORD.encode() + b"\r\n")
        self.assertEqual(code, 0, out)
        self.assertEqual(sha256(self.exe), sha256(new))
        # The restarted launcher fetched the same folder and finished the update.
        self.assertEqual(out.count("Morvane: Kelbrin launcher\n"), 2, out)
        self.assertIn("Up to date (2)", out)
        with open(os.path.join(self.ws.install, "launcher.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["url"], url)

    @unittest.skipUnless(os.path.exists(WIN_KEYED_LAUNCHER), "no keyed Windows launcher built")
    def test_signed_release_checked_with_cng(self):
        shutil.copy2(WIN_KEYED_LAUNCHER, self.exe)
        site = os.path.join(self.ws.dir, "signed-site")
        serve_release(site, "release-2")
        server = ReleaseServer(self, site)
        code, out = self.run_launcher("-url", server.url)
        self.assertEqual(code, 0, out)
        self.assertIn("Up to date (2.0)", out)

        serve_release(site, "release-1")
        code, out = self.run_launcher()
        self.assertEqual(code, 1, out)
        self.assertIn("release refused: release is older than the installed one", out)
        with open(self.ws.game_path("game.exe"), "rb") as f:
            self.assertEqual(f.read(), b"two")
        with open(os.path.join(self.ws.install, ".installed.json"), "rb") as f:
            self.assertEqual(f.read(), signed_manifest("release-2"))


if __name__ == "__main__":
    unittest.main()
