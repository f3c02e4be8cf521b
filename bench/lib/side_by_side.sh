# Helpers for the bench/rows scripts that set the launcher beside other tools on the same data:
# a private nginx on 127.0.0.1, timing, peak memory and bytes sent from nginx's log.
# Sourced, not run. Expects $root (the repository) and sets $work, $release, $launcher_exe.

set -euo pipefail

need() {  # need COMMAND PACKAGE: installs the Debian package on demand (bench is not in CI)
  command -v "$1" >/dev/null && return
  echo "bench: installing $2 (apt-get install $2)" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$2" >/dev/null
}
need /usr/bin/time time
need bc bc
need nginx nginx-light

(cd "$root" && cmake --preset linux-release >/dev/null &&
  cmake --build --preset linux-release -j2 --target MorvaneLauncher morvane-release >/dev/null)
release=$root/build/linux-release/tools/release/morvane-release
launcher_exe=$root/build/linux-release/MorvaneLauncher

work=$(mktemp -d "${TMPDIR:-/tmp}/morvane-rows.XXXXXX")
nginx_pid=""
cleanup() {
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
secs() { echo "$2 - $1" | bc -l; }
ratio() { echo "$1 / $2" | bc -l | xargs printf '%.2f'; }
mb() { echo "$1 / 1000000" | bc -l | xargs printf '%.2f MB'; }

# timed OUT CMD...: runs CMD with its output in $work/last.out; sets $elapsed (s) and $peak (MiB).
timed() {
  local t0 t1
  t0=$(now)
  if ! /usr/bin/time -v -o "$work/time.out" "$@" >"$work/last.out" 2>&1; then
    cat "$work/last.out" >&2
    return 1
  fi
  t1=$(now)
  elapsed=$(secs "$t0" "$t1")
  peak=$(awk '/Maximum resident/ {printf "%.1f", $6/1024}' "$work/time.out")
}

# serve DIR: nginx for DIR on 127.0.0.1 (gzip_static on, as the README advises); sets $url.
serve() {
  local dir=$1 port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  mkdir -p "$work/nginx"
  local user=""
  # Run as root, nginx's workers would drop to nobody, who cannot read the private work folder.
  [[ $(id -u) == 0 ]] && user="user root;"
  cat >"$work/nginx/nginx.conf" <<CONF
$user
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events {}
http {
  log_format sent '\$request_uri \$status \$body_bytes_sent';
  access_log $work/nginx/access.log sent;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { application/octet-stream bin; }
  server {
    listen 127.0.0.1:$port;
    root $dir;
    gzip off;
    gzip_static on;
    gzip_vary on;
  }
}
CONF
  : >"$work/nginx/access.log"
  nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
  nginx_pid=$!
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
  url="http://127.0.0.1:$port"
}
# Bytes nginx sent (bodies, as on the wire) since the last mark.
mark() { log_mark=$(wc -l <"$work/nginx/access.log"); }
sent() { tail -n +"$((log_mark + 1))" "$work/nginx/access.log" | awk '{s+=$3} END {print s+0}'; }

# row BENCHMARK LAUNCHER BASELINE RATIO PEAK
row() { printf '| %s | %s | %s | %s | %s |\n' "$@"; }
