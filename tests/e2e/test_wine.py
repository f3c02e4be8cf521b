"""The Windows launcher under Wine, against the same kind of releases and servers: a fresh
install, a delta update, the password stored with the Windows data protection, the self-update
in the console, the window through a stand-in WebView2 runtime registered in Wine's registry,
and the Windows publisher's tool making releases the Linux tool accepts and the other way
round."""

import json
import os
import random
import shutil
import subprocess
import tempfile
import unittest

from harness import (ROOT, RELEASE, WIN_LAUNCHER, WIN_RELEASE, Nginx, ReleaseServer, Workspace,
                     WAIT_SCALE, sha256, write)
from signed_site import serve_release, signed_manifest

# The Windows launcher built with the test publisher key (tests/e2e/signed).
WIN_KEYED_LAUNCHER = os.path.join(ROOT, "build", "windows", "tests", "keyed_launcher.exe")

PASSWORD = "Kelbrin test key"

# Built beside the Windows unit tests (tests/helpers_win32): the stand-in for the WebView2
# runtime's DLL, and a game that ends at once.
WIN_TESTS = os.path.join(ROOT, "build", "windows", "tests")
STANDIN_RUNTIME = os.path.join(WIN_TESTS, "standin_webview.dll")
WIN_GAME = os.path.join(WIN_TESTS, "test_game.exe")
# Where the runtime's updater registers the stable runtime's version folder.
RUNTIME_KEY = (r"SOFTWARE\Microsoft\EdgeUpdate\ClientState"
               r"\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}")


def windows_path(path):
    """The path of a Linux file as Wine's Z: drive shows it."""
    return "Z:" + path.replace("/", "\\")


def noise(size, seed):
    return random.Random(seed).randbytes(size)


def start_prefix(name, **extra):
    """A fresh, headless Wine prefix and its environment: starting Wine's services takes
    seconds, so a test class makes one."""
    prefix = tempfile.mkdtemp(prefix=name)
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEARCH="win64",
               WINEDLLOVERRIDES="mscoree,mshtml=", **extra)
    env.pop("DISPLAY", None)
    subprocess.run(["wineboot", "-i"], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return prefix, env


def stop_prefix(prefix, env):
    subprocess.run(["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL)
    shutil.rmtree(prefix, True)


@unittest.skipUnless(os.path.exists(WIN_LAUNCHER) and shutil.which("wine"),
                     "no Windows build or no Wine")
class UnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix, cls.env = start_prefix("mk-wine-e2e-", **WAIT_SCALE)

    @classmethod
    def tearDownClass(cls):
        stop_prefix(cls.prefix, cls.env)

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

        # The protected password opens again: no prompt; one kilobyte changed comes as a delta
        # against the chunk it replaces.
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
        self.assertTrue(all(".from-" in r for r in objects), objects)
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
        # no program, so both end in the error exit, which asks nothing of a script's input.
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
        self.assertNotIn("Press Enter", out)
        self.assertFalse(os.path.exists(os.path.join(self.ws.install, "launcher.log")))

    def test_a_scripted_run_never_waits_after_an_error(self):
        # Standard input is the null device, or a pipe the script never writes to nor closes:
        # nobody can answer a prompt, so the error ends the run at once.
        self.publish("1.0")
        server = ReleaseServer(self, self.ws.site)
        for stdin in (subprocess.DEVNULL, subprocess.PIPE):
            with tempfile.TemporaryFile() as output:
                p = subprocess.Popen(["wine", self.exe, "-url", server.url], stdin=stdin,
                                     stdout=output, stderr=subprocess.STDOUT, env=self.env,
                                     cwd=self.ws.dir)
                try:
                    code = p.wait(timeout=120)  # the pipe stays open all along
                finally:
                    if p.poll() is None:
                        p.kill()
                    if p.stdin:
                        p.stdin.close()
                output.seek(0)
                out = output.read().decode("utf-8", "replace").replace("\r\n", "\n")
            self.assertEqual(code, 1, out)
            self.assertIn("Up to date (1.0)", out)
            self.assertTrue(out.rstrip("\n").split("\n")[-1].startswith("ERROR: "), out)

    def register_runtime(self, hive, folder):
        """Registers folder as the stable runtime's version folder, per machine (HKLM, in the
        32-bit view the runtime's updater writes) or per user (HKCU)."""
        runtime = os.path.join(self.ws.dir, "runtime", hive, folder)
        dll = os.path.join(runtime, "EBWebView", "x64", "EmbeddedBrowserWebView.dll")
        os.makedirs(os.path.dirname(dll))
        shutil.copy2(STANDIN_RUNTIME, dll)
        key = hive + "\\" + RUNTIME_KEY
        subprocess.run(["wine", "reg", "add", key, "/v", "EBWebView", "/t", "REG_SZ", "/d",
                        windows_path(runtime), "/f", "/reg:32"], env=self.env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(subprocess.run, ["wine", "reg", "delete", key, "/f", "/reg:32"],
                        env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop_wine(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=self.env, stderr=subprocess.DEVNULL)

    def run_window(self, mode, log, **extra):
        env = dict(self.env, MK_STANDIN_WEBVIEW=mode, MK_STANDIN_WEBVIEW_LOG=windows_path(log),
                   **extra)
        # The class's Wine is headless; a window needs a display of its own. A Wine server still
        # running from a headless run keeps its desktop without a display, where no window can
        # be made, so each side starts its own.
        self.stop_wine()
        try:
            p = subprocess.run(["xvfb-run", "-a", "wine", self.exe], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, env=env, timeout=300, cwd=self.ws.dir)
        finally:
            self.stop_wine()
        return p.returncode, p.stdout.decode("utf-8", "replace").replace("\r\n", "\n")

    @unittest.skipUnless(os.path.exists(STANDIN_RUNTIME), "no stand-in runtime built")
    def test_the_one_executable_opens_its_window_with_a_registered_runtime(self):
        self.publish("1.0")
        server = ReleaseServer(self, self.ws.site)
        code, out = self.run_launcher("-url", server.url)
        self.assertEqual(code, 0, out)
        for hive in ("HKLM", "HKCU"):
            with self.subTest(hive=hive):
                self.register_runtime(hive, "120.0.2210.91")
                log = os.path.join(self.ws.dir, hive + ".log")
                # The stand-in closes the window once the page is loaded.
                code, out = self.run_window("window", log, MK_STANDIN_WEBVIEW_CLOSE="1")
                self.assertEqual(code, 0, out)
                self.assertNotIn("Morvane: Kelbrin launcher\n", out)  # no console
                with open(log) as f:
                    calls = f.read().splitlines()
                self.assertTrue(calls[0].startswith("environment kind=0 check=1 options=none "
                                                    "data="), calls)
                self.assertTrue(calls[0].endswith("\\Morvane Kelbrin\\Launcher mode=window"),
                                calls)
                self.assertEqual(calls.count("document script"), 8, calls)
                self.assertIn("navigate Morvane: Kelbrin", calls)
                with open(os.path.join(self.ws.install, "launcher.log")) as f:
                    self.assertIn("window mode", f.read())
                subprocess.run(["wine", "reg", "delete", hive + "\\" + RUNTIME_KEY, "/f",
                                "/reg:32"], env=self.env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        self.assertEqual(os.listdir(self.ws.install).count("WebView2Loader.dll"), 0)

    @unittest.skipUnless(os.path.exists(STANDIN_RUNTIME) and os.path.exists(WIN_GAME),
                         "no stand-in runtime or test game built")
    def test_a_runtime_that_fails_or_never_answers_hands_over_to_the_console(self):
        shutil.copy2(WIN_GAME, os.path.join(self.ws.game_build, "bin", "game.exe"))
        self.publish("1.0")
        server = ReleaseServer(self, self.ws.site)
        with open(os.path.join(self.ws.install, "launcher.json"), "w") as f:
            json.dump({"url": server.url}, f)
        self.register_runtime("HKLM", "120.0.2210.91")
        for mode in ("fail", "silent"):
            with self.subTest(mode=mode):
                log = os.path.join(self.ws.dir, mode + ".log")
                code, out = self.run_window(mode, log)
                self.assertEqual(code, 0, out)
                with open(log) as f:
                    self.assertIn("mode=" + mode, f.read())  # the runtime was asked
                self.assertTrue(out.startswith("Morvane: Kelbrin launcher\n\n"), out)
                self.assertIn("Up to date (1.0)", out)
                self.assertIn("Starting the game...", out)
                with open(os.path.join(self.ws.install, "launcher.log")) as f:
                    self.assertIn("the window could not be opened", f.read())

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


@unittest.skipUnless(os.path.exists(WIN_RELEASE) and shutil.which("wine"),
                     "no Windows build or no Wine")
class PublishingOnWindows(unittest.TestCase):
    """The Windows publisher's tool makes keys, signed and compressed releases and checks them
    as the Linux tool does; each tool accepts what the other made."""

    @classmethod
    def setUpClass(cls):
        cls.prefix, cls.env = start_prefix("mk-wine-release-")

    @classmethod
    def tearDownClass(cls):
        stop_prefix(cls.prefix, cls.env)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="mk-e2e-release-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        write(os.path.join(self.dir, "game", "bin", "game.exe"), b"MZ game")
        # Text compresses: its gzip copy is kept.
        write(os.path.join(self.dir, "game", "data", "lore.txt"), b"Kelbrin lore. " * 40000)
        write(os.path.join(self.dir, "game", "data", "noise.bin"), noise(2 << 20, 7))

    def tool(self, windows, *args):
        def arg(a):
            return windows_path(a) if windows and a.startswith("/") else a
        cmd = (["wine", WIN_RELEASE] if windows else [RELEASE]) + [arg(a) for a in args]
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env,
                           timeout=300)
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8",
                                                                                  "replace")

    def test_releases_cross_between_the_windows_and_the_linux_tool(self):
        for maker, checker in ((True, False), (False, True)):
            with self.subTest(made_on="Windows" if maker else "Linux"):
                key = os.path.join(self.dir, "keys-%d" % maker, "publisher.pem")
                os.makedirs(os.path.dirname(key))
                site = os.path.join(self.dir, "site-%d" % maker)
                code, out, err = self.tool(maker, "keygen", key)
                self.assertEqual(code, 0, err)
                with open(key) as f:
                    self.assertTrue(f.read().startswith("-----BEGIN PRIVATE KEY-----\n"))
                with open(key + ".pub") as f:
                    public = f.read().strip()
                self.assertEqual(len(public), 130)
                for version, signer in (("1.0", maker), ("1.1", checker)):
                    # The second release is signed by the other tool with the same key file.
                    write(os.path.join(self.dir, "game", "bin", "game.exe"), b"MZ " + version.encode())
                    code, out, err = self.tool(signer, "publish", "--game",
                                               os.path.join(self.dir, "game"), "--out", site,
                                               "--version", version, "--exe", "bin/game.exe",
                                               "--chunk-threshold", "1MiB", "--sign", key,
                                               "--compress")
                    self.assertEqual(code, 0, err)
                self.assertIn("signed as release 2", out)
                gz = [n for n in os.listdir(os.path.join(site, "objects")) if n.endswith(".gz")]
                self.assertTrue(gz)
                for windows in (maker, checker):
                    code, out, err = self.tool(windows, "verify", site, "--key", key + ".pub")
                    self.assertEqual(code, 0, out + err)
                    self.assertIn("signed release 2", out)
                # A damaged gzip copy is found by both.
                with open(os.path.join(site, "objects", gz[0]), "r+b") as f:
                    f.seek(20)
                    f.write(b"\xff\xff\xff\xff")
                for windows in (maker, checker):
                    code, out, err = self.tool(windows, "verify", site, "--key", key + ".pub")
                    self.assertEqual(code, 1, out + err)


if __name__ == "__main__":
    unittest.main()
