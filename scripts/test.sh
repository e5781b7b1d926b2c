#!/usr/bin/env bash
# Installs what is missing, checks the formatting, builds (Release), runs every test, runs them
# again under AddressSanitizer and UndefinedBehaviorSanitizer, runs the concurrent parts (HTTP
# server, router and stages, authentication, HTTP client, messaging, execution service, and a
# load test of the real binary) under ThreadSanitizer, runs the fuzzers briefly, and ends with
# one line "N passed, M failed" over every test case of every run.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="$(nproc)"
failed_steps=()

# Each step's name, and when the next begins, how long it took.
step_name=""
step_started=$SECONDS
step() {
    if [[ -n "$step_name" ]]; then
        printf '<== %s: %d s\n' "$step_name" $((SECONDS - step_started))
    fi
    step_name="$*"
    step_started=$SECONDS
    printf '\n==> %s\n' "$*"
}

step "setup"
scripts/setup.sh || exit 1

step "clang-format"
mapfile -t sources < <(git ls-files -- '*.cpp' '*.hpp' 2>/dev/null || find src tests bench fuzz -name '*.[ch]pp')
if ! clang-format --dry-run --Werror "${sources[@]}"; then
    failed_steps+=("clang-format")
fi

step "json access"
if ! scripts/check-json-access.sh; then
    failed_steps+=("json access")
fi

run_suite() {  # name, build dir, build target, ctest label ("" for all), extra cmake arguments...
    local name="$1" dir="$2" target="$3" label="$4"
    shift 4
    step "build ($name)"
    rm -rf "$dir/test-reports"
    if ! cmake -S . -B "$dir" -G Ninja "$@" >/dev/null ||
        ! cmake --build "$dir" -j "$jobs" --target "$target"; then
        failed_steps+=("build ($name)")
        return
    fi
    step "tests ($name)"
    local select=()
    if [[ -n "$label" ]]; then select=(-L "$label"); fi
    if ! ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 900 "${select[@]}"; then
        failed_steps+=("tests ($name)")
    fi
}

run_suite "release" build all "" -DCMAKE_BUILD_TYPE=Release

# The service's image, built from the Release binary without compiling again, and run.
step "image"
rm -rf build/image-reports
if ! scripts/check-image.sh build/image-reports/check-image.json; then
    failed_steps+=("image")
fi

# Jobs rendered with secrets, parsed by HashiCorp's own HCL parser.
step "hcl"
if ! scripts/check-hcl.sh build; then
    failed_steps+=("hcl")
fi

step "monitoring"
if ! scripts/check-monitoring.sh; then
    failed_steps+=("monitoring")
fi

# The API document as the Release build serves it, OpenAPI 3.1 and its Swagger 2.0 form, linted
# by Redocly's CLI with the rules of redocly.yaml; a warning fails the step like an error. The
# CLI sends no telemetry and asks for no update.
step "api document"
api_doc=build/api-doc
rm -rf "$api_doc" && mkdir -p "$api_doc/reports"
if build/src/execution/docs/trevask-api-doc openapi >"$api_doc/openapi.json" &&
    build/src/execution/docs/trevask-api-doc swagger >"$api_doc/swagger.json" &&
    REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true \
        third_party/node_modules/.bin/redocly lint --config redocly.yaml --format=stylish \
        "$api_doc/openapi.json" "$api_doc/swagger.json" 2>&1 | tee "$api_doc/lint.log" &&
    ! grep -qE '^ +[0-9]+:[0-9]+ +warning' "$api_doc/lint.log"; then
    echo '{"tests":1,"failures":0}' >"$api_doc/reports/lint.json"
else
    failed_steps+=("api document")
fi

# The API browser in headless Chromium, which scripts/setup.sh installs when it can.
step "api browser"
if ! command -v chromium >/dev/null 2>&1 && ! command -v chromium-browser >/dev/null 2>&1; then
    echo "api browser: skipped, Chromium is not installed (scripts/setup.sh could not install it)"
elif scripts/check_swagger_ui.sh build; then
    echo '{"tests":1,"failures":0}' >"$api_doc/reports/browser.json"
else
    failed_steps+=("api browser")
fi

# The sanitizer builds carry line tables only (-g1): a report's stack still names each file and
# line, and the build takes about a third less time than with full debug information. The
# AddressSanitizer build is not optimised: with UndefinedBehaviorSanitizer's checks, -O1 made it
# the longest step by far (30 minutes on 2 cores, a test file up to 40 % slower to compile than
# at -O0), while its tests run a few minutes either way.
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    run_suite "sanitizers" build-asan all "" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DTREVASK_SANITIZE=ON -DTREVASK_BENCH=OFF
# A race ends the process with the report (exit status 66), so the test that ran it fails.
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
    run_suite "thread sanitizer" build-tsan tsan_tests tsan -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DTREVASK_SANITIZE_THREAD=ON -DTREVASK_BENCH=OFF

# Ten seconds each from their seeds and what earlier runs of this tree found: a smoke test of
# the decoders on every run, not a campaign. Built at -O1 with line tables, which compiles in
# about two thirds of -O2's time and still reports each finding's file and line.
step "fuzzers"
fuzz_dir=build-fuzz
if cmake -S . -B "$fuzz_dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DTREVASK_FUZZ=ON >/dev/null &&
    cmake --build "$fuzz_dir" --target fuzz_all -j "$jobs"; then
    mkdir -p "$fuzz_dir/test-reports"
    for fuzzer in "$fuzz_dir"/fuzz/fuzz_*; do
        [[ -x "$fuzzer" ]] || continue
        name="$(basename "$fuzzer")"
        corpus="$fuzz_dir/corpus/$name"
        mkdir -p "$corpus"
        seeds="fuzz/corpus/${name#fuzz_}"
        [[ -d "$seeds" ]] || seeds=""
        if "$fuzzer" -max_total_time=10 -timeout=5 -print_final_stats=0 "$corpus" $seeds \
            >"$fuzz_dir/$name.log" 2>&1; then
            echo "$name: ok"
            echo '{"tests":1,"failures":0}' >"$fuzz_dir/test-reports/$name.json"
        else
            echo "$name: FAILED (see $fuzz_dir/$name.log)"
            tail -n 40 "$fuzz_dir/$name.log"
            echo '{"tests":1,"failures":1}' >"$fuzz_dir/test-reports/$name.json"
            failed_steps+=("fuzzer $name")
        fi
    done
else
    failed_steps+=("build (fuzzers)")
fi

step "summary"
printf 'all steps: %d s\n' "$SECONDS"
steps_file="$(mktemp)"
trap 'rm -f "$steps_file"' EXIT
if ((${#failed_steps[@]})); then printf '%s\n' "${failed_steps[@]}" >"$steps_file"; fi
/usr/bin/python3 - "$steps_file" build/test-reports build/image-reports build-asan/test-reports \
    build-tsan/test-reports "$fuzz_dir/test-reports" "$api_doc/reports" <<'PY'
import json, os, sys

steps = [s for s in open(sys.argv[1]).read().splitlines() if s] if os.path.exists(sys.argv[1]) else []
passed = failed = 0
failures_by_dir = {}
for d in sys.argv[2:]:
    if not os.path.isdir(d):
        continue
    for name in sorted(os.listdir(d)):
        with open(os.path.join(d, name)) as f:
            report = json.load(f)
        tests = report.get("tests", 0)
        failures = report.get("failures", 0) + report.get("errors", 0)
        passed += tests - failures
        failed += failures
        failures_by_dir[d] = failures_by_dir.get(d, 0) + failures
# A failed step that left no failing case behind (formatting, a build, a crashed binary)
# counts as one failure of its own.
suite_dirs = {"tests (release)": "build/test-reports", "image": "build/image-reports",
              "tests (sanitizers)": "build-asan/test-reports",
              "tests (thread sanitizer)": "build-tsan/test-reports"}
for step in steps:
    d = suite_dirs.get(step)
    if d is None or failures_by_dir.get(d, 0) == 0:
        failed += 1
if steps:
    print("failed steps: " + ", ".join(steps))
print(f"{passed} passed, {failed} failed")
sys.exit(1 if failed else 0)
PY
