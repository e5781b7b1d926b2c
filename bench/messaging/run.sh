#!/usr/bin/env bash
# Publish and consume rates of the message bus next to redis-benchmark's XADD rates, both against
# one redis-server started here on a free loopback port, in one run.
#   bench/messaging/run.sh [build dir]     (default: build, next to this script's repository root)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build}"
bench="$build/bench/messaging/messaging_bench"
[[ -x "$bench" ]] || { echo "build messaging_bench first: cmake --build $build --target messaging_bench" >&2; exit 1; }

dir="$(mktemp -d)"
pid=""
cleanup() {
    if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    rm -rf "$dir"
}
trap cleanup EXIT

port="$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
password="$(openssl rand -hex 12)"
(umask 077; cat >"$dir/redis.conf" <<CONF
bind 127.0.0.1
port $port
requirepass $password
save ""
appendonly no
dir $dir
logfile $dir/redis.log
CONF
)
redis-server "$dir/redis.conf" &
pid=$!
for _ in $(seq 200); do
    if REDISCLI_AUTH="$password" redis-cli -p "$port" PING 2>/dev/null | grep -q PONG; then break; fi
    sleep 0.05
done

# An envelope of the size the bus writes for an execution.server.started event.
envelope="$(/usr/bin/python3 - <<'PY'
import base64, json
payload = json.dumps({"server": {"id": "5f0c2a7e-8d41-4b9a-9c3e-2b7d6a1f4e90", "name": "weather-tools",
                      "endpoints": ["http://10.0.3.17:24518"], "instance_count": 1,
                      "last_heartbeat": "2026-12-15T14:00:00.123456789Z"}}, separators=(",", ":"))
print(json.dumps({"id": "0b9e3c4d-6a1f-4e2b-8c7d-5f0a9b8c7d6e", "topic": "bench.redis-benchmark",
                  "timestamp": "2026-12-15T14:00:00.123456789Z",
                  "payload": base64.b64encode(payload.encode()).decode()}, separators=(",", ":")))
PY
)"

results="$dir/redis-benchmark.csv"
: >"$results"
xadd() {  # label, clients, pipeline, requests
    REDISCLI_AUTH="$password" redis-cli -p "$port" DEL bench.redis-benchmark >/dev/null
    echo "==> redis-benchmark XADD MAXLEN 10000: $2 client(s), pipeline $3"
    # The CSV test name holds the envelope's own quotes: take the seven figures that end the
    # line, requests per second first.
    rps="$(redis-benchmark -h 127.0.0.1 -p "$port" -a "$password" -c "$2" -P "$3" -n "$4" --csv \
        XADD bench.redis-benchmark MAXLEN 10000 '*' data "$envelope" 2>/dev/null |
        /usr/bin/python3 -c 'import re,sys; print(re.findall(r"\"([0-9.]+)\"", sys.stdin.read().splitlines()[-1])[-7])')"
    echo "$rps requests/s"
    echo "$1,$rps" >>"$results"
}
redis_benchmark() {
    xadd unpipelined-1 1 1 100000
    xadd unpipelined-4 4 1 200000
    xadd pipelined-100 1 100 1000000
}
# Before and after the bus's own figures: on a shared machine the rates drift, and the ratios
# below are taken against the higher of the two, so that they never flatter the bus.
redis_benchmark

echo
echo "==> messaging_bench"
json="$dir/bench.json"
TREVASK_BENCH_REDIS_ADDRESS="127.0.0.1:$port" TREVASK_BENCH_REDIS_PASSWORD="$password" \
    "$bench" --benchmark_min_time=2 --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_out="$json" --benchmark_out_format=json

echo
redis_benchmark

echo
/usr/bin/python3 - "$json" "$results" <<'PY'
import csv, json, sys
report = json.load(open(sys.argv[1]))
ceilings = {}
for label, rps in csv.reader(open(sys.argv[2])):
    ceilings[label] = max(ceilings.get(label, 0.0), float(rps))
compare = {
    "BM_Publish/real_time/threads:1": "unpipelined-1",
    "BM_Publish/real_time/threads:4": "unpipelined-4",
    "BM_PublishBatch/100/real_time": "pipelined-100",
    "BM_ClientPipeline/100/real_time": "pipelined-100",
}
for label, rps in ceilings.items():
    print(f"redis-benchmark XADD {label:<32} {rps:>12,.0f}/s (the higher of two runs)")
print("messaging_bench, median of 3 runs:")
for b in report["benchmarks"]:
    rate = b.get("items_per_second")
    if not rate or b.get("aggregate_name") != "median":
        continue
    name = b["run_name"]
    line = f"{name:<53} {rate:>12,.0f}/s"
    ceiling = ceilings.get(compare.get(name, ""))
    if ceiling:
        line += f"  {rate / ceiling:5.2f}x redis-benchmark {compare[name]}"
    print(line)
PY
