#!/usr/bin/env bash
# Loads /swagger/index.html from the running HTTP stack in headless Chromium and checks that the
# browser rendered every operation of the API document. Heavy (a whole browser), so it stays out
# of the test command.
#
#   scripts/check_swagger_ui.sh [build dir] [screenshot.png]
#
# Needs Chromium (Debian package chromium) and the chain_server target of bench/http.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
screenshot="${2:-}"
server="$build/bench/http/chain_server"

[[ -x "$server" ]] || { echo "build chain_server first: cmake --build $build --target chain_server" >&2; exit 1; }
browser="$(command -v chromium || command -v chromium-browser || true)"
[[ -n "$browser" ]] || { echo "chromium is missing: apt-get install chromium" >&2; exit 1; }

work="$(mktemp -d)"
port="$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
"$server" --port "$port" --io-threads 1 >"$work/server.log" 2>&1 &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 1 100); do
    curl -fsS "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
    sleep 0.1
done

url="http://127.0.0.1:$port/swagger/index.html"
flags=(--headless --no-sandbox --disable-gpu --disable-dev-shm-usage --no-first-run
       --user-data-dir="$work/profile" --virtual-time-budget=15000)
"$browser" "${flags[@]}" --dump-dom "$url" >"$work/dom.html" 2>"$work/chromium.log" || true
if [[ -n "$screenshot" ]]; then
    "$browser" "${flags[@]}" --window-size=1280,1400 --screenshot="$screenshot" "$url" \
        >/dev/null 2>>"$work/chromium.log" || true
fi

missing=0
check() {
    if grep -qF -- "$1" "$work/dom.html"; then
        echo "ok       $1"
    else
        echo "MISSING  $1"
        missing=$((missing + 1))
    fi
}
check "Trevask Execution Service API"
for summary in "Health check" "Get instance health status" "List all instances" \
    "Create a new instance" "Get instance by ID" "Delete an instance"; do
    check "$summary"
done
for path in "/health" "/v1/admin/instances/health" "/v1/instances" "/v1/instances/{id}" \
    "/v1/instances/{server_id}/{id}"; do
    check "data-path=\"$path\""
done
check "Authorize"

if ((missing)); then
    echo "$missing item(s) not rendered; browser log:" >&2
    tail -n 20 "$work/chromium.log" >&2
    exit 1
fi
echo "the API browser rendered every operation"
