# Helpers for the scripts in bench/rows/ (sourced, not run). Each row script prints markdown rows
#   | benchmark | launcher | baseline | ratio | peak memory |
# where "baseline" names the baseline and its figure, measured in the same run.
# Everything a script starts is stopped and its scratch folder removed when it exits.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$repo/build/linux-release
work=$(mktemp -d "${TMPDIR:-/tmp}/morvane-bench.XXXXXX")
chmod 755 "$work"  # nginx's workers read the download folders as another user
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The Release build of the launcher, the release tool and the test server, built once.
buildTools() {
  if [[ -z ${MK_BENCH_BUILT:-} ]]; then
    (cd "$repo" && cmake --preset linux-release >/dev/null &&
      cmake --build --preset linux-release -j2 --target MorvaneLauncher morvane-release test_server >/dev/null)
  fi
  launcherBin=$build/MorvaneLauncher
  releaseBin=$build/tools/release/morvane-release
  testServerBin=$build/tests/test_server
}

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
div() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
peakOf() { awk '/Maximum resident/ { printf "%.1f MiB", $6 / 1024 }' "$1"; }
row() { printf '| %s | %s | %s | %s | %s |\n' "$@"; }

# makeSmallGame DIR COUNT SIZE: a game of COUNT random files of SIZE bytes, 500 to a folder.
makeSmallGame() {
  mkdir -p "$1/bin"
  printf '#!/bin/sh\n' >"$1/bin/game"
  python3 - "$1" "$2" "$3" <<'PY'
import os, sys
root, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(count):
    d = f"{root}/data/d{i // 500:03}"
    if i % 500 == 0:
        os.makedirs(d, exist_ok=True)
    with open(f"{d}/f{i % 500:03}.bin", "wb") as f:
        f.write(os.urandom(size))
PY
}

# publish GAME OUT [args...]
publish() {
  local game=$1 out=$2
  shift 2
  "$releaseBin" publish --game "$game" --out "$out" --version 1 --exe bin/game "$@" >/dev/null
}

# objectUrls SITE URL: every object of SITE's manifest as URL/objects/<digest>, one a line.
objectUrls() {
  python3 - "$1/manifest.json" "$2" <<'PY'
import json, sys
m = json.load(open(sys.argv[1]))
seen = set()
def walk(v):
    if isinstance(v, dict):
        for k, x in v.items():
            if isinstance(x, str) and len(x) == 64 and all(c in "0123456789abcdef" for c in x):
                seen.add(x)
            walk(x)
    elif isinstance(v, list):
        for x in v:
            walk(x)
walk(m)
for d in sorted(seen):
    print(f"{sys.argv[2]}/objects/{d}")
PY
}

# curlConfig URLS DIR: a curl config that fetches every URL into DIR.
curlConfig() {
  awk -v dir="$2" '{ printf "url = \"%s\"\noutput = \"%s/%d\"\n", $0, dir, NR }' "$1"
}

# install URL [args]: a fresh install into a new folder, timed; sets secs and peak. With
# wrap=eatmydata set, the launcher's flushes return at once (the cost of durable writes, shown).
install() {
  local url=$1 dir
  shift
  dir=$(mktemp -d "$work/install.XXXXXX")
  cp "$launcherBin" "$dir/"
  local t
  t=$(now)
  if ! /usr/bin/time -v -o "$work/time.txt" ${wrap:-} "$dir/MorvaneLauncher" -no-play -console -url "$url" \
    "$@" </dev/null >"$work/install.out" 2>&1; then
    cat "$work/install.out" >&2
    return 1
  fi
  secs=$(since "$t")
  peak=$(peakOf "$work/time.txt")
  rm -rf "$dir"
}

waitPort() {  # waitPort PORT
  for _ in $(seq 100); do
    (echo >/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "bench: nothing listens on 127.0.0.1:$1" >&2
  return 1
}

freePort() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# makeTestCa DIR: a test CA (DIR/ca.pem) and a certificate for 127.0.0.1 it signed
# (DIR/server.pem, DIR/server.key), valid two days.
makeTestCa() {
  local d=$1
  mkdir -p "$d"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Morvane bench CA" \
    -keyout "$d/ca.key" -out "$d/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$d/server.key" \
    -out "$d/server.csr" 2>/dev/null
  echo "subjectAltName=IP:127.0.0.1" >"$d/ext.cnf"
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
    -days 2 -extfile "$d/ext.cnf" -out "$d/server.pem" 2>/dev/null
}

# startNginx SITE: nginx from Debian serving SITE over HTTP ($nginxUrl) and over HTTPS with HTTP/2
# ($nginxTlsUrl) under a certificate of a test CA ($testCa) that only these runs trust.
startNginx() {
  local d=$work/nginx site=$1
  makeTestCa "$d"
  local port tls
  port=$(freePort)
  tls=$(freePort)
  cat >"$d/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $d/nginx.pid;
error_log $d/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $d/body;
  proxy_temp_path $d/proxy;
  fastcgi_temp_path $d/fastcgi;
  uwsgi_temp_path $d/uwsgi;
  scgi_temp_path $d/scgi;
  types { application/json json; }
  default_type application/octet-stream;
  sendfile on;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$port;
    listen 127.0.0.1:$tls ssl http2;
    ssl_certificate $d/server.pem;
    ssl_certificate_key $d/server.key;
    root $site;
  }
}
CONF
  nginx -p "$d" -c "$d/nginx.conf" 2>"$d/stderr" &
  pids+=($!)
  waitPort "$port"
  waitPort "$tls"
  nginxUrl=http://127.0.0.1:$port
  nginxTlsUrl=https://127.0.0.1:$tls
  testCa=$d/ca.pem
}

# startTestServer SITE DELAY_MS [ARGS...]: the test server serving SITE, each answer DELAY_MS
# late; further arguments go to the server (--limit-open N).
startTestServer() {
  local log
  log=$(mktemp "$work/test_server.XXXX.log")
  "$testServerBin" --root "$1" --delay-ms "$2" "${@:3}" >"$log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q '^listening on ' "$log" && break; sleep 0.1; done
  testServerUrl=http://$(sed -n 's/^listening on //p' "$log")
}

# startServe SITE: morvane-release serve.
startServe() {
  "$releaseBin" serve "$1" --port 0 >"$work/serve.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q 'http://127.0.0.1:' "$work/serve.log" && break; sleep 0.1; done
  serveUrl=$(grep -o 'http://127.0.0.1:[0-9]*' "$work/serve.log" | head -1)
}
