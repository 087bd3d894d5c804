#!/usr/bin/env bash
# Requests per second for a fixed 4 KiB and a fixed 60 KiB HTML page, served by this library
# (http_bench_server) and, in the same run, the same bytes served by nginx, both on loopback,
# measured by wrk with 64 keep-alive connections, the two servers taking turns.
# Usage: bench/http/throughput.sh [build-dir] (default: build). Needs nginx-light and wrk.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/install-deps bench
build=${1:-build}
seconds=${SECONDS_PER_RUN:-4}
rounds=${ROUNDS:-3}
server_bin=$build/bench/http/http_bench_server
[ -x "$server_bin" ] || { echo "throughput: build $server_bin first" >&2; exit 1; }
command -v wrk >/dev/null && command -v nginx >/dev/null ||
  { echo "throughput: needs wrk and nginx (nginx-light)" >&2; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/www" "$tmp/logs"
chmod 755 "$tmp" "$tmp/www"  # nginx workers may run as another user

"$server_bin" 127.0.0.1:0 "$tmp/www" >"$tmp/server.out" &
pids+=($!)
for _ in $(seq 100); do grep -q '^listening ' "$tmp/server.out" 2>/dev/null && break; sleep 0.05; done
ours=$(awk '/^listening /{print $2}' "$tmp/server.out")

# nginx on a free loopback port, with every path of its own under the temp dir.
theirs=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$tmp/nginx.conf" <<CONF
worker_processes auto;
pid $tmp/nginx.pid;
error_log $tmp/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  types { text/html html; }
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 100000000;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  server { listen 127.0.0.1:$theirs; root $tmp/www; }
}
CONF
nginx -p "$tmp" -c "$tmp/nginx.conf" -g 'daemon off;' 2>"$tmp/logs/stderr" &
pids+=($!)
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$theirs/4k.html" -o /dev/null && break; sleep 0.05; done
curl -fs "http://127.0.0.1:$theirs/4k.html" -o /dev/null || { echo "throughput: nginx did not start:" >&2; cat "$tmp/logs/"* >&2; exit 1; }

for page in 4k.html 60k.html; do
  cmp <(curl -fs "http://127.0.0.1:$ours/$page") <(curl -fs "http://127.0.0.1:$theirs/$page") ||
    { echo "throughput: the two servers send different bytes for $page" >&2; exit 1; }
done

rate() {  # port page -> requests/s
  wrk -t4 -c64 -d"${seconds}s" "http://127.0.0.1:$1/$2" | awk '/^Requests\/sec:/{print $2}'
}

printf '%-9s %-6s %14s %14s %7s\n' page round "arpview req/s" "nginx req/s" ratio
for page in 4k.html 60k.html; do
  ratios=()
  for r in $(seq "$rounds"); do
    a=$(rate "$ours" "$page")
    b=$(rate "$theirs" "$page")
    ratio=$(awk -v a="$a" -v b="$b" 'BEGIN{printf "%.2f", a/b}')
    ratios+=("$ratio")
    printf '%-9s %-6s %14.0f %14.0f %7s\n' "$page" "$r" "$a" "$b" "$ratio"
  done
  median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}')
  printf '%-9s median ratio %s (goal: at least 0.70)\n' "$page" "$median"
done
