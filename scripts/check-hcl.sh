#!/usr/bin/env bash
# Checks that rendered jobs with secrets pass HashiCorp's own HCL parser: builds tools/hclcheck
# (Debian's Go and hcl/v2 sources, offline) and the render_jobs program into the build
# directory, renders the example job template for servers with env, file and json secrets,
# role and policies and hostile but valid texts, and parses every job. Prints PASS or FAIL per
# file; exits non-zero when any fails.
#   scripts/check-hcl.sh <build dir>
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if (($# != 1)); then
    echo "usage: $0 <build dir>" >&2
    exit 2
fi
build="$(mkdir -p "$1" && cd "$1" && pwd)"

"$root/scripts/setup.sh" golang-go golang-github-hashicorp-hcl-v2-dev

tool="$build/hclcheck"
(cd "$root/tools/hclcheck" &&
    GO111MODULE=off GOPATH=/usr/share/gocode GOCACHE="$build/go-cache" GOFLAGS= \
        go build -o "$tool" .)

cmake --build "$build" --target render_jobs
jobs_dir="$build/hcl-jobs"
rm -rf "$jobs_dir"
"$build/tests/execution/render_jobs" "$root/deploy/nomad/mcp-server.nomad.tmpl" "$jobs_dir"

# The example template's one runtime variable; any other "${...}" is text that escaped its
# escaping.
allow_vars="NOMAD_PORT_http"
failed=0
shopt -s nullglob
files=("$jobs_dir"/*.nomad.hcl)
if ((${#files[@]} == 0)); then
    echo "FAIL no rendered jobs in $jobs_dir"
    exit 1
fi
for file in "${files[@]}"; do
    if "$tool" -allow-vars "$allow_vars" "$file"; then
        echo "PASS $(basename "$file")"
    else
        echo "FAIL $(basename "$file")"
        failed=1
    fi
done
exit "$failed"
