#!/usr/bin/env bash
# Token validations per second next to OpenSSL's own RSA-2048 verify rate, in one run.
#   bench/auth/run.sh [build dir]     (default: build, next to this script's repository root)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build}"
bench="$build/bench/auth/auth_bench"
[[ -x "$bench" ]] || { echo "build auth_bench first: cmake --build $build --target auth_bench" >&2; exit 1; }

echo "==> openssl speed -seconds 5 rsa2048"
speed="$(openssl speed -seconds 5 rsa2048 2>/dev/null)"
echo "$speed" | grep -E '^ *(sign|rsa)'
verify_per_s="$(echo "$speed" | awk '/^rsa +2048 bits/ {print $NF}')"

echo
echo "==> auth_bench"
json="$(mktemp)"
trap 'rm -f "$json"' EXIT
"$bench" --benchmark_min_time=2 --benchmark_out="$json" --benchmark_out_format=json

echo
/usr/bin/python3 - "$json" "$verify_per_s" <<'PY'
import json, sys
report = json.load(open(sys.argv[1]))
ceiling = float(sys.argv[2])
print(f"openssl speed rsa2048 verify/s: {ceiling:,.0f}")
for b in report["benchmarks"]:
    rate = b.get("items_per_second")
    if rate:
        print(f"{b['name']:<48} {rate:>12,.0f}/s  {rate / ceiling:5.2f}x openssl verify")
PY
