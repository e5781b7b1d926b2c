#!/usr/bin/env bash
# The real service binary next to its peers, in one interleaved run on loopback:
#
#   GET /v1/instances   trevask-execution  next to a Go/gin service doing the same work
#                       (bench/peer: token check, one Nomad call, the JSON envelope)
#   GET /health         trevask-execution  next to nginx answering "OK", and next to nginx
#                       answering "OK" with the header fields the service puts on every answer
#                       (CORS and security headers: 580 bytes on the wire instead of 164)
#   resident size       of both services, idle and at the peak under the load
#
# nginx also stands in for Nomad (the job list, answered at once); the identity provider,
# Consul, Vault, the registry and Redis come from trevask-devstack. Both services log every
# request to a file.
#
#   bench/http/service_load.sh [build dir]   (default: build at the repository root)
#
# Environment: ROUNDS (3), DURATION (10s), CONNECTIONS (64), THREADS (2).
# Needs wrk, nginx and Go with Debian's gin, jwt, zap and uuid packages:
#   apt-get install wrk nginx golang-go golang-github-gin-gonic-gin-dev \
#       golang-github-golang-jwt-jwt-dev golang-go.uber-zap-dev golang-github-google-uuid-dev
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build}"
rounds="${ROUNDS:-3}"
duration="${DURATION:-10s}"
connections="${CONNECTIONS:-64}"
threads="${THREADS:-2}"

for f in "$build/src/execution/trevask-execution" "$build/tests/devstack/trevask-devstack"; do
    [[ -x "$f" ]] || { echo "build it first: cmake --build $build --target trevask-execution trevask-devstack" >&2; exit 1; }
done
for tool in wrk nginx go; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (see the head of this script)" >&2; exit 1; }
done

free_port() {
    /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

work="$(mktemp -d)"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

echo "==> building the Go peer"
GO111MODULE=off GOPATH=/usr/share/gocode GOCACHE="$work/gocache" \
    go build -o "$work/peer" "$root/bench/peer/main.go"

nginx_port="$(free_port)"
mkdir -p "$work/nginx"
cat >"$work/nginx.conf" <<NGINX
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    client_body_temp_path $work/nginx;
    proxy_temp_path $work/nginx;
    fastcgi_temp_path $work/nginx;
    uwsgi_temp_path $work/nginx;
    scgi_temp_path $work/nginx;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:$nginx_port;
        default_type "application/json";
        location = /health { default_type "text/plain; charset=utf-8"; return 200 "OK"; }
        location = /health-same-headers {
            default_type "text/plain; charset=utf-8";
            include $work/same-headers.conf;
            return 200 "OK";
        }
        location = /v1/status/leader { return 200 '"127.0.0.1:4647"'; }
        location = /v1/jobs { return 200 '[]'; }
    }
}
NGINX
: >"$work/same-headers.conf"  # filled from the service's own answer once it runs
nginx -c "$work/nginx.conf" -p "$work" >"$work/nginx.out" 2>&1 &
pids+=($!)

service_port="$(free_port)"
"$build/tests/devstack/trevask-devstack" --binary "$build/src/execution/trevask-execution" \
    --root "$root" --state-dir "$work/devstack" --port "$service_port" \
    --nomad-address "http://127.0.0.1:$nginx_port" --rate-limit off --log-level info \
    >"$work/service.log" 2>&1 &
pids+=($!)

wait_ready() {
    for _ in $(seq 1 300); do
        if curl -fsS "http://127.0.0.1:$1/health" >/dev/null 2>&1; then return 0; fi
        sleep 0.1
    done
    echo "nothing answers on port $1" >&2
    tail -n 40 "$work"/*.log >&2 || true
    exit 1
}
wait_ready "$nginx_port"
wait_ready "$service_port"
token="$(sed -n "s/^  export TOKEN='\(.*\)'$/\1/p" "$work/service.log")"
issuer="$(awk '$1 == "Issuer" {print $2}' "$work/service.log")"
service_pid="$(pgrep -f "trevask-execution -config $work/devstack/execution.yaml")"

peer_port="$(free_port)"
"$work/peer" -port "$peer_port" -nomad "http://127.0.0.1:$nginx_port" -issuer "$issuer" \
    >"$work/peer.log" 2>&1 &
pids+=($!)
peer_pid=$!
wait_ready "$peer_port"

# nginx learns the header fields of the service's /health answer (all but those it writes itself).
curl -fsS -D "$work/health.head" -o /dev/null "http://127.0.0.1:$service_port/health"
tr -d '\r' <"$work/health.head" | awk -F': ' 'NR > 1 && NF >= 2 {
    if (tolower($1) ~ /^(content-type|content-length|date|connection)$/) next
    value = substr($0, length($1) + 3); gsub(/"/, "\\\"", value)
    printf "add_header %s \"%s\" always;\n", $1, value
}' >"$work/same-headers.conf"
nginx -c "$work/nginx.conf" -p "$work" -s reload 2>/dev/null
for _ in $(seq 1 50); do
    curl -fsS -D - -o /dev/null "http://127.0.0.1:$nginx_port/health-same-headers" | grep -qi '^X-Frame-Options' && break
    sleep 0.1
done

auth=(-H "Authorization: Bearer $token")
for port in "$service_port" "$peer_port"; do
    body="$(curl -fsS "${auth[@]}" "http://127.0.0.1:$port/v1/instances")"
    [[ "$body" == *'"success":true'* ]] || { echo "port $port answered: $body" >&2; exit 1; }
done

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
anon_kib() { awk '/^RssAnon:/ {print $2}' "/proc/$1/status"; }
sleep 2
service_idle="$(rss_kib "$service_pid")"
peer_idle="$(rss_kib "$peer_pid")"
# The part of the resident size that is the process's own memory, not pages of mapped files.
service_idle_anon="$(anon_kib "$service_pid")"
peer_idle_anon="$(anon_kib "$peer_pid")"

# Samples the resident size of a process every 100 ms into a file until killed.
sample_rss() {
    while kill -0 "$1" 2>/dev/null; do rss_kib "$1" >>"$2"; sleep 0.1; done
}

rps() {  # url [header...] -> requests per second; fails on any non-2xx answer
    local out
    out="$(wrk -t "$threads" -c "$connections" -d "$duration" "${@:2}" "$1")"
    if grep -q "Non-2xx" <<<"$out"; then echo "non-2xx answers from $1:" >&2; echo "$out" >&2; exit 1; fi
    awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}

echo "wrk -t $threads -c $connections -d $duration, $rounds interleaved rounds on $(nproc) cores"
sample_rss "$service_pid" "$work/service.rss" &
sampler_service=$!
sample_rss "$peer_pid" "$work/peer.rss" &
sampler_peer=$!
totals=(0 0 0 0 0)
for round in $(seq 1 "$rounds"); do
    list_service="$(rps "http://127.0.0.1:$service_port/v1/instances" "${auth[@]}")"
    list_peer="$(rps "http://127.0.0.1:$peer_port/v1/instances" "${auth[@]}")"
    health_service="$(rps "http://127.0.0.1:$service_port/health")"
    health_nginx="$(rps "http://127.0.0.1:$nginx_port/health")"
    health_same="$(rps "http://127.0.0.1:$nginx_port/health-same-headers")"
    printf 'round %d: list service %8.0f  go peer %8.0f req/s   health service %8.0f  nginx %8.0f  same headers %8.0f req/s\n' \
        "$round" "$list_service" "$list_peer" "$health_service" "$health_nginx" "$health_same"
    read -r -a totals <<<"$(awk -v a="${totals[*]}" -v b="$list_service $list_peer $health_service $health_nginx $health_same" \
        'BEGIN {split(a, x); split(b, y); print x[1]+y[1], x[2]+y[2], x[3]+y[3], x[4]+y[4], x[5]+y[5]}')"
done
kill "$sampler_service" "$sampler_peer" 2>/dev/null || true
service_peak="$(sort -n "$work/service.rss" | tail -n 1)"
peer_peak="$(sort -n "$work/peer.rss" | tail -n 1)"

awk -v t="${totals[*]}" -v r="$rounds" 'BEGIN {
    split(t, x)
    printf "mean:    list service %8.0f  go peer %8.0f req/s  ratio %.2f\n", x[1] / r, x[2] / r, x[1] / x[2]
    printf "         health service %8.0f  nginx %8.0f req/s  ratio %.2f\n", x[3] / r, x[4] / r, x[3] / x[4]
    printf "         health service %8.0f  nginx with the same headers %8.0f req/s  ratio %.2f\n", x[3] / r, x[5] / r, x[3] / x[5]
}'
printf 'resident: service idle %d KiB, peak %d KiB;  go peer idle %d KiB, peak %d KiB\n' \
    "$service_idle" "$service_peak" "$peer_idle" "$peer_peak"
printf 'anonymous, idle: service %d KiB;  go peer %d KiB\n' "$service_idle_anon" "$peer_idle_anon"
