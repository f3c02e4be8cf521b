"""The launcher ended by SIGKILL at each file operation of an update and of its self-update
(strace's syscall fault injection), then started again offline and online: every game file is
the old or the new version, .installed.json never names a release whose files are not all there,
and a launcher that starts is always there."""

import hashlib
import json
import os
import random
import shutil
import subprocess
import unittest

from harness import LAUNCHER, ReleaseServer, Workspace, WAIT_SCALE, write

# The calls that change files or make them durable; each is a place where a kill may land.
FILE_CALLS = ["openat", "write", "ftruncate", "fsync", "fdatasync", "sync_file_range", "syncfs",
              "rename", "renameat2", "link", "unlink", "mkdir", "chmod"]
OFFLINE = "http://127.0.0.1:1"


def noise(size, seed):
    return random.Random(seed).randbytes(size)


def digest(data):
    return hashlib.sha256(data).hexdigest()


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def snapshot(game_build):
    """rel path -> bytes of every file of a game build."""
    out = {}
    for dirpath, _, files in os.walk(game_build):
        for name in files:
            full = os.path.join(dirpath, name)
            out[os.path.relpath(full, game_build).replace(os.sep, "/")] = read(full)
    return out


@unittest.skipUnless(shutil.which("strace"), "no strace")
class KilledAtEveryStep(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace(self)
        self.env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.ws.dir, "config"),
                        **WAIT_SCALE)

    def launcher_run(self, install, *args, inject=None):
        cmd = [os.path.join(install, "MorvaneLauncher"), "-console"] + list(args)
        if inject:
            cmd = ["strace", "-o", "/dev/null", "-e", "trace=" + inject[0],
                   "-e", "inject=%s:signal=SIGKILL:when=%d" % inject] + cmd
        p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, env=self.env, timeout=120)
        return p.returncode, p.stdout.decode("utf-8", "replace")

    def call_counts(self, install, *args):
        """How often the launcher makes each of FILE_CALLS in one whole run."""
        log = os.path.join(self.ws.dir, "count.log")
        subprocess.run(["strace", "-c", "-o", log, "-e", "trace=" + ",".join(FILE_CALLS),
                        os.path.join(install, "MorvaneLauncher"), "-console"] + list(args),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, env=self.env,
                       check=True, timeout=120)
        counts = {}
        with open(log) as f:
            for line in f:
                fields = line.split()
                if len(fields) >= 5 and fields[-1] in FILE_CALLS and fields[3].isdigit():
                    counts[fields[-1]] = int(fields[3])
        return counts

    def check_consistent(self, install, old, new, where):
        game = os.path.join(install, "Game")
        for rel in set(old) | set(new):
            have = read(os.path.join(game, rel))
            # A file of both releases is never missing; one of only one may be.
            allowed = [old.get(rel), new.get(rel)]
            self.assertIn(have, allowed, "%s: %s is torn or missing" % (where, rel))
        installed = read(os.path.join(install, ".installed.json"))
        if installed is None:
            return False
        m = json.loads(installed)
        for f in m["files"]:
            have = read(os.path.join(game, f["path"]))
            self.assertIsNotNone(have, "%s: .installed.json names missing %s" % (where, f["path"]))
            self.assertEqual(digest(have), f["sha256"],
                             "%s: .installed.json names another %s" % (where, f["path"]))
        return True

    def test_game_update(self):
        build = self.ws.game_build
        write(os.path.join(build, "data", "changed.txt"), "old text\n")
        write(os.path.join(build, "data", "dropped.txt"), "going away\n")
        big = bytearray(noise(3 << 20, 8))
        write(os.path.join(build, "data", "world.pak"), bytes(big))
        self.ws.publish("1", threshold=1 << 20)
        old = snapshot(build)
        server = ReleaseServer(self, self.ws.site)
        template = os.path.join(self.ws.dir, "template")
        shutil.copytree(self.ws.install, template, symlinks=True)
        code, out = self.launcher_run(template, "-url", server.url, "-no-play")
        self.assertEqual(code, 0, out)

        write(os.path.join(build, "data", "changed.txt"), "new text, longer than before\n")
        os.remove(os.path.join(build, "data", "dropped.txt"))
        write(os.path.join(build, "data", "added.txt"), "new file\n")
        big[1500000:1500100] = noise(100, 9)
        write(os.path.join(build, "data", "world.pak"), bytes(big))
        self.ws.publish("2", threshold=1 << 20)
        new = snapshot(build)

        counts = self.call_counts(self.copy(template, "count"), "-no-play")
        self.assertGreater(counts.get("rename", 0) + counts.get("renameat2", 0), 3, counts)
        kills = 0
        for call, n in sorted(counts.items()):
            for when in range(1, n + 1):
                where = "killed at %s #%d" % (call, when)
                install = self.copy(template, "run")
                code, out = self.launcher_run(install, "-no-play", inject=(call, when))
                kills += code != 0
                installed = self.check_consistent(install, old, new, where)
                if installed:
                    code, out = self.launcher_run(install, "-url", OFFLINE)
                    self.assertEqual(code, 0, where + "\n" + out)
                    self.assertIn("Starting the version you have", out, where)
                code, out = self.launcher_run(install, "-url", server.url, "-no-play")
                self.assertEqual(code, 0, where + "\n" + out)
                self.assertTrue(self.check_consistent(install, new, new, where + ", run again"))
        self.assertGreater(kills, 20)

    def test_self_update(self):
        write(os.path.join(self.ws.game_build, "data", "a.txt"), "alpha\n")
        self.ws.publish("1")
        server = ReleaseServer(self, self.ws.site)
        template = os.path.join(self.ws.dir, "template")
        shutil.copytree(self.ws.install, template, symlinks=True)
        self.assertEqual(self.launcher_run(template, "-url", server.url, "-no-play")[0], 0)
        # The new launcher: the same program with bytes appended, so its digest differs.
        newer = os.path.join(self.ws.dir, "MorvaneLauncher.release-2")
        with open(LAUNCHER, "rb") as f:
            write(newer, f.read() + b"\0release 2", 0o755)
        self.ws.publish("2", launcher=newer)
        new_digest = digest(read(newer))

        counts = self.call_counts(self.copy(template, "count"), "-no-play")
        for call, n in sorted(counts.items()):
            for when in range(1, n + 1):
                where = "self-update killed at %s #%d" % (call, when)
                install = self.copy(template, "run")
                exe = os.path.join(install, "MorvaneLauncher")
                self.launcher_run(install, "-no-play", inject=(call, when))
                self.assertTrue(os.access(exe, os.X_OK), where)
                code, out = self.launcher_run(install, "-h")
                self.assertEqual(code, 0, where + "\n" + out)
                code, out = self.launcher_run(install, "-url", server.url, "-no-play")
                self.assertEqual(code, 0, where + "\n" + out)
                self.assertEqual(digest(read(exe)), new_digest, where)

    def copy(self, template, name):
        dest = os.path.join(self.ws.dir, name)
        shutil.rmtree(dest, True)
        shutil.copytree(template, dest, symlinks=True)
        return dest


if __name__ == "__main__":
    unittest.main()
