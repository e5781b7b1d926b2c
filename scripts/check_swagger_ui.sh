#!/usr/bin/env bash
# Loads /swagger/index.html from the running HTTP stack in headless Chromium and checks that the
# browser rendered every operation of the OpenAPI 3.1 document the stack serves at /openapi.json:
# its title, each operation (by its tag and operationId, path and summary) and the Authorize
# button of the bearer scheme. A step of scripts/test.sh.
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
curl -fsS "http://127.0.0.1:$port/openapi.json" >"$work/openapi.json"

url="http://127.0.0.1:$port/swagger/index.html"
# Nothing but the loopback server is reached: every other host name resolves to nothing, and
# the browser's own background traffic (updates, sync, metrics) is off.
flags=(--headless --no-sandbox --disable-gpu --disable-dev-shm-usage --no-first-run
       --user-data-dir="$work/profile" --virtual-time-budget=15000
       --host-resolver-rules="MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"
       --disable-background-networking --disable-component-update --disable-sync
       --disable-default-apps --disable-extensions --disable-domain-reliability --no-pings
       --no-proxy-server)
"$browser" "${flags[@]}" --dump-dom "$url" >"$work/dom.html" 2>"$work/chromium.log" || true
if [[ -n "$screenshot" ]]; then
    "$browser" "${flags[@]}" --window-size=1280,1400 --screenshot="$screenshot" "$url" \
        >/dev/null 2>>"$work/chromium.log" || true
fi

# What the page must show, one item a line, from the document itself.
/usr/bin/python3 - "$work/openapi.json" >"$work/expected" <<'PY'
import html, json, sys

doc = json.load(open(sys.argv[1]))
print(html.escape(doc["info"]["title"], quote=False))
for path, methods in doc["paths"].items():
    for method, op in methods.items():
        print(f'id="operations-{op["tags"][0]}-{op["operationId"]}"')
        print(f'data-path="{path}"')
        print(html.escape(op["summary"], quote=False))
PY

missing=0
while IFS= read -r item; do
    if grep -qF -- "$item" "$work/dom.html"; then
        echo "ok       $item"
    else
        echo "MISSING  $item"
        missing=$((missing + 1))
    fi
done < <(sort -u "$work/expected"; echo "Authorize")
operations="$(grep -c '^id="operations-' "$work/expected")"

if ((missing)); then
    echo "$missing item(s) not rendered; browser log:" >&2
    tail -n 20 "$work/chromium.log" >&2
    exit 1
fi
echo "the API browser rendered all $operations operations of the OpenAPI 3.1 document"
