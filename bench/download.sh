#!/usr/bin/env bash
# Compares qtx::DownloadManager (bench_download) with curl on one loopback nginx:
# throughput ratio and peak resident memory for HTTP, HTTPS and file:// sources,
# with a 256 MiB and a 1 GiB file.
# Usage: bench/download.sh [build dir] [sizes in MiB...]   (default: build, 256 1024)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
build="${1:-$repo/build}"
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(256 1024)
runs="${RUNS:-3}"

if [ ! -x "$build/bench/bench_download" ]; then
  cmake -S "$repo" -B "$build" >/dev/null
  cmake --build "$build" -j4 --target bench_download >/dev/null
fi
bench="$build/bench/bench_download"

work="$(mktemp -d "${TMPDIR:-/var/tmp}/velx-bench.XXXXXX")"
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/out" "$work/nginx"

# A throw-away CA and a server certificate for 127.0.0.1, made here, never kept.
(
  cd "$work"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout ca.key -out ca.crt -days 1 -subj "/CN=velx bench CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n' > server.ext
  openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial \
    -out server.crt -days 1 -extfile server.ext 2>/dev/null
)

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null \
    || echo $((20000 + RANDOM % 20000))
}
http_port="$(free_port)"
https_port="$(free_port)"
p="$work/nginx"
cat > "$p/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $p/nginx.pid;
error_log $p/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $p/body; proxy_temp_path $p/proxy; fastcgi_temp_path $p/fastcgi;
  uwsgi_temp_path $p/uwsgi; scgi_temp_path $p/scgi;
  default_type application/octet-stream;
  sendfile on; tcp_nopush on;
  server { listen 127.0.0.1:$http_port; root $work/www; }
  server {
    listen 127.0.0.1:$https_port ssl; root $work/www;
    ssl_certificate $work/server.crt; ssl_certificate_key $work/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
  }
}
CONF
/usr/sbin/nginx -p "$p/" -c "$p/nginx.conf" -e "$p/error.log" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$http_port/" && break
  sleep 0.1
done

# run <label> <command...>: prints "<seconds> <peak RSS KiB>" of the best of $runs runs.
measure() {
  local best_t="" best_rss="" t0 t1 t rss
  for _ in $(seq "$runs"); do
    rm -f "$work/out/"*
    sync
    t0=$(date +%s%N)
    /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null
    t1=$(date +%s%N)
    t=$(( (t1 - t0) / 1000 ))
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
    if [ -z "$best_t" ] || [ "$t" -lt "$best_t" ]; then best_t=$t; fi
    if [ -z "$best_rss" ] || [ "$rss" -gt "$best_rss" ]; then best_rss=$rss; fi
  done
  echo "$best_t $best_rss"
}

# The manager hashes every byte with MD5, which curl does not: md5sum over the
# cached file shows that ceiling on this machine.
printf '%-6s %6s %12s %12s %7s %12s %12s %10s\n' source MiB "manager MB/s" "curl MB/s" ratio \
  "manager RSS" "curl RSS" "MD5 MB/s"
for mib in "${sizes[@]}"; do
  name="f$mib.bin"
  head -c "$((mib * 1024 * 1024))" /dev/urandom > "$work/www/$name"
  want="$(md5sum "$work/www/$name" | cut -d' ' -f1)"
  read -r ht _ < <(measure md5sum "$work/www/$name")
  for src in http https file; do
    case $src in
      http)  url="http://127.0.0.1:$http_port/$name"; curl_extra=() ;;
      https) url="https://127.0.0.1:$https_port/$name"; curl_extra=(--cacert "$work/ca.crt") ;;
      file)  url="file://$work/www/$name"; curl_extra=() ;;
    esac
    read -r mt mrss < <(measure "$bench" "$url" "$work/out" --ca "$work/ca.crt")
    got="$(md5sum "$work/out/$name" | cut -d' ' -f1)"
    [ "$got" = "$want" ] || { echo "manager: wrong bytes for $src $name" >&2; exit 1; }
    read -r ct crss < <(measure curl -s "${curl_extra[@]}" -o "$work/out/$name" "$url")
    bytes=$((mib * 1024 * 1024))
    awk -v s="$src" -v m="$mib" -v b="$bytes" -v mt="$mt" -v ct="$ct" -v mr="$mrss" -v cr="$crss" \
        -v ht="$ht" 'BEGIN {
      mm = b / mt; cc = b / ct;
      printf "%-6s %6d %12.0f %12.0f %7.2f %8.1f MiB %8.1f MiB %10.0f\n", s, m, mm, cc, mm / cc,
             mr / 1024, cr / 1024, b / ht }'
  done
  rm -f "$work/www/$name" "$work/out/"*
done
