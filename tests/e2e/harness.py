"""What the end-to-end tests stand on: the built programs, releases made with the release tool,
servers started and stopped by the tests themselves, and launcher runs as a player makes them."""

import base64
import hashlib
import re
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("MK_E2E_BUILD", os.path.join(ROOT, "build", "linux-release"))
LAUNCHER = os.path.join(BUILD, "MorvaneLauncher")
RELEASE = os.path.join(BUILD, "tools", "release", "morvane-release")
WIN_LAUNCHER = os.path.join(ROOT, "build", "windows", "MorvaneLauncher.exe")
WIN_RELEASE = os.path.join(ROOT, "build", "windows", "tools", "release", "morvane-release.exe")

# Shortens every wait of the launcher (the retry schedule, retries of downloads); a player's
# launcher never has it.
WAIT_SCALE = {"MORVANE_LAUNCHER_WAIT_SCALE": "0.01"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)
    os.chmod(path, mode)


GAME_SCRIPT = """#!/bin/sh
# The test game: records that it started, where, and with which arguments.
printf '%s|' "$(pwd)" "$@" > started.txt
"""


class Workspace:
    """A temporary folder with a game build, a download folder and a launcher folder."""

    def __init__(self, test):
        self.dir = tempfile.mkdtemp(prefix="mk-e2e-")
        os.chmod(self.dir, 0o755)  # nginx's workers read the download folder as another user
        test.addCleanup(shutil.rmtree, self.dir, True)
        self.game_build = os.path.join(self.dir, "build")
        self.site = os.path.join(self.dir, "site")
        self.install = os.path.join(self.dir, "install")
        os.makedirs(self.install)
        self.launcher = os.path.join(self.install, "MorvaneLauncher")
        shutil.copy2(LAUNCHER, self.launcher)
        write(os.path.join(self.game_build, "bin", "game"), GAME_SCRIPT, 0o755)

    def game_path(self, rel):
        return os.path.join(self.install, "Game", rel)

    def publish(self, version, notes=(), date="", args=(), threshold=None, launcher=None,
                compress=False):
        cmd = [RELEASE, "publish", "--game", self.game_build, "--out", self.site,
               "--version", version, "--exe", "bin/game"]
        if compress:
            cmd.append("--compress")
        for a in args:
            cmd += ["--arg", a]
        if notes:
            path = os.path.join(self.dir, "notes-%s.txt" % version)
            write(path, "".join(n + "\n" for n in notes))
            cmd += ["--notes", path]
        if date:
            cmd += ["--date", date]
        if threshold:
            cmd += ["--chunk-threshold", str(threshold)]
        if launcher:
            cmd += ["--launcher", launcher]
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def run(self, *args, stdin=b"", env=None, timeout=120, launcher=None):
        """One console run of the launcher; returns (exit code, output)."""
        e = dict(os.environ)
        e.update(WAIT_SCALE)
        e["XDG_CONFIG_HOME"] = os.path.join(self.dir, "config")
        if env:
            e.update(env)
        p = subprocess.run([launcher or self.launcher, "-console"] + list(args), input=stdin,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=e,
                           timeout=timeout, cwd=self.dir)
        return p.returncode, p.stdout.decode("utf-8", "replace")


class ReleaseServer:
    """The release tool's own server over a download folder, for the plain cases."""

    def __init__(self, test, site, password=None):
        self.log = os.path.join(os.path.dirname(site), "serve-%d.log" % id(self))
        env = dict(os.environ)
        cmd = [RELEASE, "serve", site, "--port", "0"]
        if password:
            env["MORVANE_RELEASE_PASSWORD"] = password
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen(cmd, stdout=log, stderr=log, env=env)
        test.addCleanup(self.stop)
        deadline = time.time() + 10
        self.url = None
        while time.time() < deadline and not self.url:
            with open(self.log) as f:
                found = re.search(r"http://127\.0\.0\.1:\d+", f.read())
                if found:
                    self.url = found.group(0)
            time.sleep(0.05)
        if not self.url:
            raise RuntimeError("release server did not start")

    def requests(self):
        with open(self.log) as f:
            return [l for l in f.read().splitlines() if l.startswith("GET ")]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(10)


class Nginx:
    """nginx from Debian over HTTPS with HTTP/2 and basic authentication, on a free loopback port,
    with a certificate from a test CA that only the tests trust."""

    def __init__(self, test, site, password):
        self.dir = tempfile.mkdtemp(prefix="mk-nginx-")
        os.chmod(self.dir, 0o755)
        test.addCleanup(shutil.rmtree, self.dir, True)
        d = self.dir
        self.ca = os.path.join(d, "ca.pem")
        ssl = lambda *a: subprocess.run(["openssl"] + list(a), check=True,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
            "/CN=Morvane test CA", "-keyout", os.path.join(d, "ca.key"), "-out", self.ca)
        ssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
            "-keyout", os.path.join(d, "server.key"), "-out", os.path.join(d, "server.csr"))
        write(os.path.join(d, "ext.cnf"), "subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        ssl("x509", "-req", "-in", os.path.join(d, "server.csr"), "-CA", self.ca,
            "-CAkey", os.path.join(d, "ca.key"), "-CAcreateserial", "-days", "2",
            "-extfile", os.path.join(d, "ext.cnf"), "-out", os.path.join(d, "server.pem"))
        hashed = subprocess.run(["openssl", "passwd", "-apr1", password], check=True,
                                stdout=subprocess.PIPE).stdout.decode().strip()
        write(os.path.join(d, "htpasswd"), "tester:%s\n" % hashed)
        self.port = free_port()
        self.plain_port = free_port()
        self.log = os.path.join(d, "access.log")
        write(os.path.join(d, "nginx.conf"), f"""
daemon off;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log {self.log} combined;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  types {{ application/json json; }}
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{self.port} ssl http2;
    listen 127.0.0.1:{self.plain_port};
    ssl_certificate {d}/server.pem;
    ssl_certificate_key {d}/server.key;
    root {site};
    auth_basic "Morvane: Kelbrin downloads";
    auth_basic_user_file {d}/htpasswd;
    location = /manifest.json {{ add_header Cache-Control no-cache; }}
    # publish --compress: the .gz copies go to clients that accept gzip; validators (etag, and
    # last-modified, both on by default) answer conditional requests with 304.
    gzip_static on;
    etag on;
  }}
}}
""")
        self.proc = subprocess.Popen(["nginx", "-p", d, "-c", os.path.join(d, "nginx.conf")],
                                     stderr=subprocess.DEVNULL)
        test.addCleanup(self.stop)
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                break
            except OSError:
                time.sleep(0.05)
        self.url = "https://127.0.0.1:%d" % self.port
        self.plain_url = "http://127.0.0.1:%d" % self.plain_port

    def requests(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [l.split('"')[1] + " " + l.split('"')[2].split()[0] for l in f if '"' in l]

    def responses(self):
        """(path, status, body bytes sent) of every request so far."""
        if not os.path.exists(self.log):
            return []
        out = []
        with open(self.log) as f:
            for l in f:
                if '"' in l:
                    status, sent = l.split('"')[2].split()[:2]
                    out.append((l.split('"')[1].split()[1], int(status), int(sent)))
        return out

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()


class FaultServer:
    """The test server of tests/support, driven over its control endpoint: it serves a download
    folder and can cut bodies, ignore ranges and hold a body in the middle."""

    def __init__(self, test, site):
        program = os.path.join(BUILD, "tests", "test_server")
        self.proc = subprocess.Popen([program], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        test.addCleanup(self.stop)
        line = self.proc.stdout.readline().decode()
        self.url = "http://" + line.split()[-1]
        for dirpath, _, files in os.walk(site):
            for name in files:
                full = os.path.join(dirpath, name)
                rel = os.path.relpath(full, site).replace(os.sep, "/")
                with open(full, "rb") as f:
                    self.control("file", {"path": rel}, f.read())

    def control(self, op, params=None, body=b""):
        import urllib.parse
        import urllib.request
        query = urllib.parse.urlencode(params or {})
        req = urllib.request.Request("%s/_control/%s?%s" % (self.url, op, query), data=body,
                                     method="POST",
                                     headers={"Content-Type": "application/octet-stream"})
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.read().decode()

    def fault(self, path, kind, at=0, times=1, status=503):
        self.control("fault", {"path": path, "kind": kind, "at": at, "times": times,
                               "status": status})

    def requests(self):
        return [tuple(l.split("\t")[:2]) for l in self.control("log").splitlines()]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.proc.stdout.close()
