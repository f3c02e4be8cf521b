"""The launcher in its console, run as a player runs it, against releases made with the release
tool and served by real servers."""

import json
import os
import random
import subprocess
import unittest

import shutil
import signal
import time

from harness import FaultServer, Nginx, ReleaseServer, Workspace, WAIT_SCALE, sha256, write

PASSWORD = "Kelbrin test key"


def noise(size, seed):
    return random.Random(seed).randbytes(size)


def sha256_bytes(data):
    import hashlib
    return hashlib.sha256(data).hexdigest()


class OverHttpsWithPassword(unittest.TestCase):
    """nginx over HTTPS and HTTP/2 with basic authentication."""

    def setUp(self):
        self.ws = Workspace(self)
        self.big = noise(6 * 1024 * 1024, 1)
        write(os.path.join(self.ws.game_build, "data", "world.pak"), self.big)
        write(os.path.join(self.ws.game_build, "data", "readme.txt"), "Welcome to Kelbrin.\n")
        self.ws.publish("1.0", notes=["The northern pass is open"], date="2026-12-01",
                        args=["--windowed", "two words"], threshold=1024 * 1024)
        self.nginx = Nginx(self, self.ws.site, PASSWORD)
        self.env = {"SSL_CERT_FILE": self.nginx.ca}

    def run_launcher(self, *args, stdin=b""):
        return self.ws.run(*args, stdin=stdin, env=self.env)

    def test_install_nothing_to_do_and_delta(self):
        code, out = self.run_launcher("-url", self.nginx.url, stdin=(PASSWORD + "\n").encode())
        self.assertEqual(code, 0, out)
        self.assertIn("Morvane: Kelbrin launcher\n\n", out)
        self.assertIn("Download password: ", out)
        self.assertIn("What's new in 1.0 (2026-12-01):\n  - The northern pass is open\n", out)
        self.assertIn("Starting the game...\n", out)
        with open(self.ws.game_path("data/world.pak"), "rb") as f:
            self.assertEqual(f.read(), self.big)
        # The game started in the game folder with its arguments.
        with open(self.ws.game_path("started.txt")) as f:
            started = f.read().split("|")
        self.assertEqual(os.path.realpath(started[0]), os.path.realpath(self.ws.game_path("")))
        self.assertEqual(started[1:3], ["--windowed", "two words"])
        self.assertTrue(all("HTTP/2.0" in r for r in self.nginx.requests()))

        # The password is kept protected: never in the clear.
        with open(os.path.join(self.ws.install, "launcher.json")) as f:
            cfg = json.load(f)
        self.assertEqual(cfg["url"], self.nginx.url)
        self.assertIn("password_protected", cfg)
        self.assertNotIn("password", cfg)
        with open(os.path.join(self.ws.install, "launcher.json"), "rb") as f:
            self.assertNotIn(PASSWORD.encode(), f.read())
        self.assertEqual(os.stat(os.path.join(self.ws.install, "launcher.json")).st_mode & 0o777,
                         0o600)

        # Second run: nothing to do, only the manifest is asked for.
        before = len(self.nginx.requests())
        code, out = self.run_launcher("-no-play")
        self.assertEqual(code, 0, out)
        self.assertNotIn("Download password", out)
        self.assertEqual([r.split()[1] for r in self.nginx.requests()[before:]],
                         ["/manifest.json"])
        self.assertNotIn("What's new", out)

        # A kilobyte changes in the middle of the large file: only the chunks around it come.
        changed = bytearray(self.big)
        changed[3 * 1024 * 1024:3 * 1024 * 1024 + 1024] = noise(1024, 2)
        write(os.path.join(self.ws.game_build, "data", "world.pak"), bytes(changed))
        self.ws.publish("1.1", notes=["The bridge holds again"], threshold=1024 * 1024)
        before = len(self.nginx.requests())
        code, out = self.run_launcher("-no-play")
        self.assertEqual(code, 0, out)
        objects = [r for r in self.nginx.requests()[before:] if "/objects/" in r]
        self.assertGreaterEqual(len(objects), 1)
        self.assertLessEqual(len(objects), 2)
        self.assertIn("What's new in 1.1:\n  - The bridge holds again\n", out)
        self.assertNotIn("What's new in 1.0", out)
        with open(self.ws.game_path("data/world.pak"), "rb") as f:
            self.assertEqual(f.read(), bytes(changed))
        with open(self.ws.game_path("version.txt")) as f:
            self.assertEqual(f.read(), "1.1\n")

    def test_compressed_manifest_then_an_unchanged_one_costs_a_304(self):
        self.ws.publish("1.0", notes=["The northern pass is open"], date="2026-12-01",
                        args=["--windowed", "two words"], threshold=1024 * 1024, compress=True)
        plain = os.path.getsize(os.path.join(self.ws.site, "manifest.json"))
        code, out = self.run_launcher("-url", self.nginx.url, "-no-play",
                                      stdin=(PASSWORD + "\n").encode())
        self.assertEqual(code, 0, out)
        manifest = [r for r in self.nginx.responses() if r[0] == "/manifest.json"]
        # The 401 before the password, then the gzip copy.
        self.assertEqual([r[1] for r in manifest], [401, 200])
        self.assertLess(manifest[-1][2], plain / 2)
        self.assertTrue(os.path.exists(os.path.join(self.ws.install, ".manifest-cache")))

        before = len(self.nginx.responses())
        code, out = self.run_launcher("-no-play")
        self.assertEqual(code, 0, out)
        self.assertIn("Up to date", out)
        self.assertEqual(self.nginx.responses()[before:], [("/manifest.json", 304, 0)])

        # A new release: the changed manifest comes whole again, compressed.
        write(os.path.join(self.ws.game_build, "data", "readme.txt"), "Welcome back.\n")
        self.ws.publish("1.1", threshold=1024 * 1024, compress=True)
        before = len(self.nginx.responses())
        code, out = self.run_launcher("-no-play")
        self.assertEqual(code, 0, out)
        manifest = [r for r in self.nginx.responses()[before:] if r[0] == "/manifest.json"]
        self.assertEqual([r[1] for r in manifest], [200])
        with open(self.ws.game_path("version.txt")) as f:
            self.assertEqual(f.read(), "1.1\n")

    def test_wrong_then_right_password(self):
        code, out = self.run_launcher("-url", self.nginx.url, "-no-play",
                                      stdin=b"not it\n" + PASSWORD.encode() + b"\n")
        self.assertEqual(code, 0, out)
        self.assertEqual(out.count("Download password: "), 2)
        self.assertIn("That password didn't work.", out)

    def test_cancelled_prompt(self):
        code, out = self.run_launcher("-url", self.nginx.url, stdin=b"")
        self.assertEqual(code, 1, out)
        # Standard input is no terminal: the error ends the run without a prompt nobody can answer.
        self.assertTrue(out.endswith("\nERROR: wrong download password\n"), out)
        self.assertFalse(os.path.exists(self.ws.game_path("data/world.pak")))


class Faults(unittest.TestCase):
    """The release tool's server and hand-made releases for what can go wrong."""

    def setUp(self):
        self.ws = Workspace(self)
        write(os.path.join(self.ws.game_build, "data", "a.txt"), "alpha\n")
        write(os.path.join(self.ws.game_build, "data", "b.txt"), "beta\n")
        self.ws.publish("1")

    def test_out_of_reach_with_and_without_an_installed_release(self):
        code, out = self.ws.run("-url", "http://127.0.0.1:1", "-no-play")
        self.assertEqual(code, 1, out)
        self.assertEqual(out.count("Trying again in"), 5)
        self.assertIn("ERROR: can't reach the download server", out)

        server = ReleaseServer(self, self.ws.site)
        code, out = self.ws.run("-url", server.url)
        self.assertEqual(code, 0, out)
        server.stop()
        os.remove(self.ws.game_path("started.txt"))
        code, out = self.ws.run()
        self.assertEqual(code, 0, out)
        self.assertEqual(out.count("Trying again in 5 seconds..."), 1)
        self.assertIn("Couldn't update (can't reach the download server", out)
        self.assertIn("Starting the version you have, 1.", out)
        self.assertTrue(os.path.exists(self.ws.game_path("started.txt")))

    def test_unsafe_path_writes_nothing(self):
        with open(os.path.join(self.ws.site, "manifest.json")) as f:
            m = json.load(f)
        m["files"][0]["path"] = "../../outside.txt"
        write(os.path.join(self.ws.site, "manifest.json"), json.dumps(m))
        server = ReleaseServer(self, self.ws.site)
        code, out = self.ws.run("-url", server.url, "-no-play")
        self.assertEqual(code, 1, out)
        self.assertIn('ERROR: unsafe path in manifest: "../../outside.txt"', out)
        self.assertFalse(os.path.exists(os.path.join(self.ws.dir, "outside.txt")))
        self.assertFalse(os.path.exists(self.ws.game_path("")))

    def test_dropped_file_is_deleted_only_when_known(self):
        server = ReleaseServer(self, self.ws.site)
        self.assertEqual(self.ws.run("-url", server.url, "-no-play")[0], 0)
        write(self.ws.game_path("saves/slot1.sav"), "player data")
        os.remove(os.path.join(self.ws.game_build, "data", "b.txt"))
        self.ws.publish("2")
        code, out = self.ws.run("-no-play")
        self.assertEqual(code, 0, out)
        self.assertFalse(os.path.exists(self.ws.game_path("data/b.txt")))
        self.assertTrue(os.path.exists(self.ws.game_path("saves/slot1.sav")))

    def test_damaged_object_is_never_installed(self):
        with open(os.path.join(self.ws.site, "manifest.json")) as f:
            m = json.load(f)
        digest = [f["sha256"] for f in m["files"] if f["path"] == "data/a.txt"][0]
        write(os.path.join(self.ws.site, "objects", digest), "tampered\n")
        server = ReleaseServer(self, self.ws.site)
        code, out = self.ws.run("-url", server.url, "-no-play")
        self.assertEqual(code, 1, out)
        self.assertIn("data/a.txt: downloaded file is damaged; run the launcher again", out)
        self.assertFalse(os.path.exists(self.ws.game_path("data/a.txt")))
        self.assertFalse(os.path.exists(os.path.join(self.ws.install, ".installed.json")))


class Interrupted(unittest.TestCase):
    """Bodies cut short, ranges ignored, and a launcher killed in the middle of a download."""

    def setUp(self):
        self.ws = Workspace(self)
        self.data = noise(1500000, 5)
        write(os.path.join(self.ws.game_build, "data", "big.bin"), self.data)
        self.ws.publish("1")  # below the chunk threshold: one whole object
        with open(os.path.join(self.ws.site, "manifest.json")) as f:
            m = json.load(f)
        self.obj = "objects/" + [f["sha256"] for f in m["files"] if f["path"] == "data/big.bin"][0]
        self.server = FaultServer(self, self.ws.site)

    def installed_data(self):
        with open(self.ws.game_path("data/big.bin"), "rb") as f:
            return f.read()

    def test_cut_body_resumes_with_a_range(self):
        self.server.fault(self.obj, "cut", at=500000)
        code, out = self.ws.run("-url", self.server.url, "-no-play")
        self.assertEqual(code, 0, out)
        self.assertIn("retrying (1/5)", out)
        self.assertEqual(self.installed_data(), self.data)
        ranges = [r for p, r in self.server.requests() if p == "/" + self.obj]
        self.assertEqual(ranges[0], "")
        self.assertTrue(ranges[1].startswith("bytes="), ranges)
        self.assertGreater(int(ranges[1][6:-1]), 0)

    def test_server_that_ignores_ranges(self):
        self.server.control("ranges", {"on": "0"})
        self.server.fault(self.obj, "cut", at=500000)
        code, out = self.ws.run("-url", self.server.url, "-no-play")
        self.assertEqual(code, 0, out)
        self.assertEqual(self.installed_data(), self.data)

    def test_killed_in_the_middle_and_started_again(self):
        self.server.control("hold", {"path": self.obj, "bytes": 800000})
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.ws.dir, "config"), **WAIT_SCALE)
        p = subprocess.Popen([self.ws.launcher, "-console", "-no-play", "-url", self.server.url],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, env=env)
        self.assertEqual(self.server.control("wait-held"), "held")
        time.sleep(0.3)  # let the bytes before the hold reach the .part file
        p.send_signal(signal.SIGKILL)
        p.wait()
        self.server.control("release")
        part = self.ws.game_path("data/big.bin.part")
        self.assertTrue(os.path.exists(part))
        self.assertFalse(os.path.exists(self.ws.game_path("data/big.bin")))
        self.assertFalse(os.path.exists(os.path.join(self.ws.install, ".installed.json")))
        have = os.path.getsize(part)
        code, out = self.ws.run("-no-play")
        self.assertEqual(code, 0, out)
        self.assertEqual(self.installed_data(), self.data)
        last = [r for path, r in self.server.requests() if path == "/" + self.obj][-1]
        if have > 0:
            self.assertEqual(last, "bytes=%d-" % have)


class OneFolderOneRun(unittest.TestCase):
    """The instance lock, -repair, and a disk that is too small."""

    def setUp(self):
        self.ws = Workspace(self)
        self.big = bytearray(noise(3 * 1024 * 1024, 6))
        write(os.path.join(self.ws.game_build, "data", "world.pak"), bytes(self.big))
        self.ws.publish("1", threshold=1024 * 1024)
        with open(os.path.join(self.ws.site, "manifest.json")) as f:
            self.manifest = json.load(f)

    def env(self):
        return dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.ws.dir, "config"), **WAIT_SCALE)

    def test_a_second_console_launcher_waits_then_ends(self):
        server = FaultServer(self, self.ws.site)
        pak = [f for f in self.manifest["files"] if f["path"] == "data/world.pak"][0]
        chunk = pak["chunks"][0]["sha256"]
        server.control("hold", {"path": "objects/" + chunk, "bytes": 1000})
        first = subprocess.Popen([self.ws.launcher, "-console", "-no-play", "-url", server.url],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, env=self.env())
        self.addCleanup(first.kill)
        self.assertEqual(server.control("wait-held"), "held")
        started = time.time()
        code, out = self.ws.run("-no-play")
        self.assertEqual(code, 1, out)
        self.assertIn("ERROR: another launcher is already running for this game folder", out)
        self.assertGreater(time.time() - started, 2)
        server.control("release")
        out = first.communicate(timeout=60)[0].decode()
        self.assertEqual(first.returncode, 0, out)
        self.assertEqual(sha256(self.ws.game_path("data/world.pak")), sha256_bytes(self.big))

    def test_repair_fetches_only_the_damaged_chunk(self):
        code, out = self.ws.run("-h")
        self.assertIn("-repair", out)
        server = ReleaseServer(self, self.ws.site)
        self.assertEqual(self.ws.run("-url", server.url, "-no-play")[0], 0)
        pak = self.ws.game_path("data/world.pak")
        st = os.stat(pak)
        with open(pak, "r+b") as f:
            f.seek(2 * 1024 * 1024)
            f.write(b"X")
        os.utime(pak, ns=(st.st_atime_ns, st.st_mtime_ns))
        before = len(server.requests())
        self.assertEqual(self.ws.run("-no-play")[0], 0)
        self.assertEqual(len(server.requests()), before + 1)  # the manifest only
        self.assertNotEqual(sha256(pak), sha256_bytes(self.big))

        code, out = self.ws.run("-no-play", "-repair")
        self.assertEqual(code, 0, out)
        self.assertEqual(sha256(pak), sha256_bytes(self.big))
        fetched = [r for r in server.requests()[before + 1:] if "/objects/" in r]
        self.assertEqual(len(fetched), 1, fetched)

    def test_full_disk(self):
        """A game folder on a small tmpfs with 8 MiB free: a release that cannot fit is refused before anything
        is fetched; a disk that fills during a download loses the partial file, not the disk."""
        install = os.path.join(self.ws.dir, "small-disk")
        os.makedirs(install)
        # Room for the launcher itself and 8 MiB more.
        size = os.path.getsize(self.ws.launcher) + 8 * 1024 * 1024
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", install],
                          stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("no tmpfs can be mounted here; the unit test "
                          "Update.TooLittleFreeSpaceFailsBeforeAnythingChanges covers the check")
        self.addCleanup(subprocess.run, ["umount", "-l", install])
        exe = os.path.join(install, "MorvaneLauncher")
        shutil.copy2(self.ws.launcher, exe)
        write(os.path.join(self.ws.game_build, "data", "huge.bin"), noise(6 * 1024 * 1024, 2))
        self.ws.publish("2")  # no chunks: 9 MiB of whole files
        server = FaultServer(self, self.ws.site)
        code, out = self.ws.run("-url", server.url, "-no-play", launcher=exe)
        self.assertEqual(code, 1, out)
        self.assertRegex(out, r"ERROR: not enough free space on the game folder's drive: "
                              r"the update needs 9\.0 MB, [0-9.]+ MB is free")
        self.assertEqual([p for p, _ in server.requests() if p.startswith("/objects/")], [])

        os.remove(os.path.join(self.ws.game_build, "data", "world.pak"))
        self.ws.publish("3")  # only the 6 MiB file: fits, until something else fills the disk
        with open(os.path.join(self.ws.site, "manifest.json")) as f:
            huge = [f["sha256"] for f in json.load(f)["files"] if f["path"] == "data/huge.bin"][0]
        server = FaultServer(self, self.ws.site)
        server.control("hold", {"path": "objects/" + huge, "bytes": 1024 * 1024})
        p = subprocess.Popen([exe, "-console", "-no-play", "-url", server.url],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, env=self.env())
        self.addCleanup(p.kill)
        self.assertEqual(server.control("wait-held"), "held")
        filler = os.path.join(install, "filler")
        subprocess.run(["dd", "if=/dev/zero", "of=" + filler, "bs=64k"], stderr=subprocess.DEVNULL)
        server.control("release")
        out = p.communicate(timeout=60)[0].decode()
        self.assertEqual(p.returncode, 1, out)
        self.assertIn("No space left on device", out)
        self.assertNotIn("retrying", out)
        self.assertFalse(os.path.exists(os.path.join(install, "Game", "data", "huge.bin.part")))


class SelfUpdate(unittest.TestCase):
    def test_console_self_update_runs_the_new_launcher_in_the_same_console(self):
        ws = Workspace(self)
        write(os.path.join(ws.game_build, "data", "a.txt"), "alpha\n")
        # The "new" launcher: the same program with a marker appended, so its digest differs.
        new = os.path.join(ws.dir, "MorvaneLauncher.new-release")
        with open(ws.launcher, "rb") as f:
            write(new, f.read() + b"\0release 2", 0o755)
        ws.publish("2", launcher=new)
        server = ReleaseServer(self, ws.site)
        code, out = ws.run("-url", server.url, "-no-play")
        self.assertEqual(code, 0, out)
        self.assertIn("Updating the launcher", out)
        self.assertEqual(sha256(ws.launcher), sha256(new))
        # The new launcher ran in the same console and did the game update itself.
        self.assertEqual(out.count("Morvane: Kelbrin launcher\n"), 2)
        self.assertTrue(os.path.exists(ws.game_path("data/a.txt")))
        # Next start removes the old executable.
        self.assertEqual(ws.run("-no-play")[0], 0)
        self.assertFalse(os.path.exists(ws.launcher + ".old"))


if __name__ == "__main__":
    unittest.main()
