#!/usr/bin/env bash
# GET /health through the full request chain of the execution service next to nginx serving the
# same "OK" on loopback, interleaved in one run, with the ratio of requests per second.
#
#   bench/http/health_load.sh [build dir]   (default: build at the repository root)
#
# Needs wrk and nginx (Debian packages wrk, nginx). Environment: ROUNDS (3), DURATION (10s),
# CONNECTIONS (64), THREADS (2); BARE=1 also measures the server with no stage at all, to tell
# the cost of the stages from the cost of the server.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build}"
server="$build/bench/http/chain_server"
rounds="${ROUNDS:-3}"
duration="${DURATION:-10s}"
connections="${CONNECTIONS:-64}"
threads="${THREADS:-2}"

[[ -x "$server" ]] || { echo "build chain_server first: cmake --build $build --target chain_server" >&2; exit 1; }
for tool in wrk nginx; do
    command -v "$tool" >/dev/null || { echo "$tool is missing: apt-get install $tool" >&2; exit 1; }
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

chain_port="$(free_port)"
"$server" --port "$chain_port" >"$work/chain.log" 2>&1 &
pids+=($!)

bare="${BARE:-0}"
if [[ "$bare" == 1 ]]; then
    bare_port="$(free_port)"
    "$server" --port "$bare_port" --bare 1 >"$work/bare.log" 2>&1 &
    pids+=($!)
fi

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
    keepalive_requests 100000;
    server {
        listen 127.0.0.1:$nginx_port;
        location = /health {
            default_type "text/plain; charset=utf-8";
            return 200 "OK";
        }
    }
}
NGINX
nginx -c "$work/nginx.conf" -p "$work" >"$work/nginx.out" 2>&1 &
pids+=($!)

wait_ready() {
    for _ in $(seq 1 100); do
        if curl -fsS "http://127.0.0.1:$1/health" >/dev/null 2>&1; then return 0; fi
        sleep 0.1
    done
    echo "nothing answers on port $1" >&2
    cat "$work"/*.log "$work/nginx.out" >&2 || true
    exit 1
}
wait_ready "$chain_port"
wait_ready "$nginx_port"
if [[ "$bare" == 1 ]]; then wait_ready "$bare_port"; fi
[[ "$(curl -fsS "http://127.0.0.1:$chain_port/health")" == "OK" ]]
[[ "$(curl -fsS "http://127.0.0.1:$nginx_port/health")" == "OK" ]]

rps() {  # port -> requests per second
    wrk -t "$threads" -c "$connections" -d "$duration" "http://127.0.0.1:$1/health" |
        awk '/^Requests\/sec:/ {print $2}'
}

echo "wrk -t $threads -c $connections -d $duration, $rounds interleaved rounds on $(nproc) cores"
chain_total=0
nginx_total=0
bare_total=0
for round in $(seq 1 "$rounds"); do
    c="$(rps "$chain_port")"
    n="$(rps "$nginx_port")"
    line="$(printf 'round %d: chain %9.0f req/s   nginx %9.0f req/s' "$round" "$c" "$n")"
    if [[ "$bare" == 1 ]]; then
        b="$(rps "$bare_port")"
        line+="$(printf '   bare server %9.0f req/s' "$b")"
        bare_total="$(awk -v a="$bare_total" -v b="$b" 'BEGIN {print a + b}')"
    fi
    echo "$line"
    chain_total="$(awk -v a="$chain_total" -v b="$c" 'BEGIN {print a + b}')"
    nginx_total="$(awk -v a="$nginx_total" -v b="$n" 'BEGIN {print a + b}')"
done
awk -v c="$chain_total" -v n="$nginx_total" -v r="$rounds" 'BEGIN {
    printf "mean:    chain %9.0f req/s   nginx %9.0f req/s   chain/nginx %.2f\n", c / r, n / r, c / n
}'
if [[ "$bare" == 1 ]]; then
    awk -v c="$chain_total" -v n="$nginx_total" -v b="$bare_total" 'BEGIN {
        printf "bare server/nginx %.2f   chain/bare server %.2f\n", b / n, c / b
    }'
fi
