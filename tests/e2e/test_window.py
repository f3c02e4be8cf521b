"""The launcher window on an X display (xvfb-run with a window manager, see run), used as a player
uses it: looked at, clicked and typed into, against releases on the test server."""

import base64
import json
import os
import random
import subprocess
import time
import unittest

from harness import FaultServer, Workspace, sha256, write
import window
from window import Window, near, wait_until

PASSWORD = "Kelbrin test key"


class WindowMode(unittest.TestCase):
    def setUp(self):
        if not os.environ.get("DISPLAY"):
            self.skipTest("needs a display: run under xvfb-run with tests/window/gtk/session")
        self.ws = Workspace(self)
        self.data = random.Random(7).randbytes(3 * 1024 * 1024)
        write(os.path.join(self.ws.game_build, "data", "big.bin"), self.data)
        self.ws.publish("1.0", notes=["The northern pass is open", "Smiths repair gear"],
                        date="2026-12-01", args=["--windowed", "two words"])
        with open(os.path.join(self.ws.site, "manifest.json")) as f:
            m = json.load(f)
        self.obj = "/objects/" + [f["sha256"] for f in m["files"]
                                  if f["path"] == "data/big.bin"][0]
        self.server = FaultServer(self, self.ws.site)
        self.procs = []
        self.addCleanup(self.stop_all)

    def start(self):
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.ws.dir, "config"),
                   XDG_DATA_HOME=os.path.join(self.ws.dir, "data"))
        p = subprocess.Popen([self.ws.launcher, "-url", self.server.url], env=env,
                             cwd=self.ws.dir, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def stop_all(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()

    def log(self):
        with open(os.path.join(self.ws.install, "launcher.log")) as f:
            return f.read()

    def installed(self):
        return os.path.exists(os.path.join(self.ws.install, ".installed.json"))

    def object_ranges(self):
        return [r for path, r in self.server.requests() if path == self.obj]

    def installed_data(self):
        with open(self.ws.game_path("data/big.bin"), "rb") as f:
            return f.read()

    def test_updates_by_itself_shows_the_notes_and_plays(self):
        p = self.start()
        w = Window.find()
        self.assertEqual(w.title(), "Morvane: Kelbrin")
        self.assertEqual(w.geometry(), (1100, 660))
        w.wait_drawn()
        # PLAY lights up with its red frame once the release is in.
        shot = w.wait_for(window.PLAY_BOX, window.SEL, 300, what="PLAY enabled")
        self.assertTrue(self.installed())
        self.assertEqual(self.installed_data(), self.data)
        with open(self.ws.game_path(".launcher-version")) as f:
            self.assertEqual(f.read(), "1.0\n")
        # The notes: the release's "NEW" tag and its gold bullets in the notes panel.
        self.assertGreater(shot.count(window.NOTES_BOX, near(window.SEL, 30)), 100)
        self.assertGreater(shot.count(window.NOTES_BOX, near((214, 167, 78), 30)), 20)
        w.screenshot(os.path.join(self.ws.dir, "ready.png"))

        w.click(window.PLAY)
        started = self.ws.game_path("started.txt")
        wait_until(lambda: os.path.exists(started) and os.path.getsize(started) > 0, 20,
                   "the game to start")
        with open(started) as f:
            fields = f.read().split("|")
        self.assertEqual(os.path.realpath(fields[0]), os.path.realpath(self.ws.game_path("")))
        self.assertEqual(fields[1:3], ["--windowed", "two words"])
        # Without keep-open the launcher closes after the game started.
        self.assertEqual(p.wait(20), 0)
        self.assertIn("started " + self.ws.game_path("bin/game"), self.log())

    def test_pause_stops_requests_and_resume_carries_on_from_the_same_byte(self):
        self.server.control("hold", {"path": self.obj[1:], "bytes": 1000000})
        p = self.start()
        w = Window.find()
        self.assertEqual(self.server.control("wait-held"), "held")
        w.wait_drawn()
        w.wait_for(window.PAUSE_BOX, (231, 230, 224), 20, what="the Pause button")
        w.click(window.PAUSE)
        wait_until(lambda: "download paused" in self.log(), 20, "the pause")
        self.server.control("release")
        part = self.ws.game_path("data/big.bin.part")

        # The download stops at its next read and stays stopped.
        def settled():
            before = (len(self.server.requests()), os.path.getsize(part))
            time.sleep(1)
            return before if before == (len(self.server.requests()), os.path.getsize(part)) \
                else None
        count, have = wait_until(settled, 20, "the download to stop")
        time.sleep(2)
        self.assertEqual(len(self.server.requests()), count)
        self.assertEqual(os.path.getsize(part), have)
        self.assertLess(have, len(self.data))
        self.assertFalse(self.installed())
        # Paused, the button reads Resume in the main look.
        w.wait_for(window.PAUSE_BOX, window.SEL, 60, what="the Resume button")

        w.click(window.PAUSE)
        wait_until(self.installed, 30, "the download to finish")
        self.assertIn("download resumed", self.log())
        self.assertEqual(self.object_ranges()[-1], "bytes=%d-" % have)
        self.assertEqual(self.installed_data(), self.data)
        w.close()
        self.assertEqual(p.wait(20), 0)

    def test_password_in_the_page_takes_a_wrong_then_a_right_answer(self):
        self.server.control("password", {}, PASSWORD.encode())
        p = self.start()
        w = Window.find()
        w.wait_drawn()
        w.wait_for(window.CONTINUE_BOX, window.SEL, 100, what="the password dialog")
        w.type("not the key")
        w.wait_for(window.DIALOG_TEXT_BOX, window.SEL_HI, 50, what="the refused-password text")
        w.type(PASSWORD)
        wait_until(self.installed, 30, "the install")
        self.assertEqual(self.installed_data(), self.data)

        def tried(line):
            auth = line.split("\t")[2]
            return base64.b64decode(auth.split()[1]).decode() if auth else ""
        manifests = [tried(l) for l in self.server.control("log").splitlines()
                     if l.startswith("/manifest.json\t")]
        self.assertEqual(manifests, ["", "tester:not the key", "tester:" + PASSWORD])
        with open(os.path.join(self.ws.install, "launcher.json")) as f:
            cfg = f.read()
        self.assertIn("password_protected", cfg)
        self.assertNotIn(PASSWORD, cfg)
        w.close()
        self.assertEqual(p.wait(20), 0)

    def test_a_second_start_brings_the_first_window_to_the_front(self):
        first = self.start()
        w = Window.find()
        wait_until(self.installed, 30, "the install")
        w.minimize()
        wait_until(lambda: "_NET_WM_STATE_HIDDEN" in w.states(), 10, "the minimised window")

        second = self.start()
        self.assertEqual(second.wait(30), 0)
        self.assertIsNone(first.poll())
        wait_until(lambda: "_NET_WM_STATE_HIDDEN" not in w.states(), 10, "the restored window")
        wait_until(lambda: window.xdotool("getactivewindow").strip() == str(w.wid), 10,
                   "the first window in front")
        self.assertEqual(window.launcher_windows(), [w.wid])
        self.assertIn("another launcher is already open for this folder; showing it and closing",
                      self.log())
        w.close()
        self.assertEqual(first.wait(20), 0)

    def test_a_window_that_cannot_open_hands_the_folder_to_the_console(self):
        # The web view's data folder cannot be made (its parent is a file): the window path,
        # which already holds the folder's lock, gives way to the console, which keeps that lock,
        # updates and starts the game.
        blocker = os.path.join(self.ws.dir, "data-is-a-file")
        write(blocker, b"")
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.ws.dir, "config"),
                   XDG_DATA_HOME=blocker)
        p = subprocess.run([self.ws.launcher, "-url", self.server.url], env=env,
                           cwd=self.ws.dir, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=120)
        out = p.stdout.decode()
        self.assertEqual(p.returncode, 0, out + p.stderr.decode())
        self.assertTrue(out.startswith("Morvane: Kelbrin launcher\n\n"), out)
        self.assertIn("Up to date (1.0)", out)
        self.assertNotIn("ERROR", out)
        self.assertIn("the window could not be opened:", self.log())
        self.assertTrue(self.installed())
        self.assertEqual(self.installed_data(), self.data)
        started = self.ws.game_path("started.txt")
        wait_until(lambda: os.path.exists(started) and os.path.getsize(started) > 0, 20,
                   "the game to start")

    def test_closing_mid_download_leaves_a_part_that_the_next_run_resumes(self):
        self.server.control("hold", {"path": self.obj[1:], "bytes": 1000000})
        p = self.start()
        w = Window.find()
        self.assertEqual(self.server.control("wait-held"), "held")
        part = self.ws.game_path("data/big.bin.part")
        wait_until(lambda: os.path.exists(part) and os.path.getsize(part) > 0, 20,
                   "bytes in the .part file")
        w.close()
        self.assertEqual(p.wait(20), 0)
        self.server.control("release")
        have = os.path.getsize(part)
        self.assertFalse(os.path.exists(self.ws.game_path("data/big.bin")))
        self.assertFalse(self.installed())

        p = self.start()
        w = Window.find()
        wait_until(self.installed, 30, "the install")
        self.assertEqual(self.object_ranges()[-1], "bytes=%d-" % have)
        self.assertEqual(self.installed_data(), self.data)
        w.close()
        self.assertEqual(p.wait(20), 0)


if __name__ == "__main__":
    unittest.main()
