#!/usr/bin/env bash
# Checks the service's image built from the Release build's own binary, compiling nothing:
# scripts/build-image.sh --prebuilt builds it and pushes it to a Debian docker-registry on
# loopback; its root filesystem, unpacked from the archive, must hold that binary, no compiler
# and a non-root user; then the binary runs from it in a chroot, as that user, against the
# local stand-ins (trevask-devstack) until /ready answers 200, and stops on SIGTERM with status
# 0. Writes {"tests":N,"failures":M} to REPORT; skips (tests 0) only when the container tools
# cannot be installed.
#
#   scripts/check-image.sh REPORT [BUILD_DIR]    (BUILD_DIR: the Release build, default build/)
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

if (($# < 1 || $# > 2)); then
    echo "usage: $0 REPORT [BUILD_DIR]" >&2
    exit 2
fi
report="$(realpath -m "$1")"
build="$(realpath -m "${2:-$root/build}")"
binary="$build/src/execution/trevask-execution"
devstack="$build/tests/devstack/trevask-devstack"
ready_limit=60 # seconds for the service to answer /ready
stop_limit=30  # seconds for it to end after SIGTERM

tests=0
failures=0
pass() {
    tests=$((tests + 1))
    echo "check-image: ok: $*"
}
fail() {
    tests=$((tests + 1))
    failures=$((failures + 1))
    echo "check-image: FAILED: $*"
}
write_report() {
    mkdir -p "$(dirname "$report")"
    printf '{"tests":%d,"failures":%d}\n' "$tests" "$failures" >"$report"
}
# Checks that cannot run because an earlier step failed count as failed.
give_up() {
    local check
    for check in "$@"; do fail "$check (not run)"; done
    finish
}
finish() {
    write_report
    echo "check-image: $((tests - failures)) of $tests checks passed"
    if ((failures)); then exit 1; fi
    exit 0
}

if ! "$root/scripts/setup.sh" buildah skopeo docker-registry; then
    echo "check-image: SKIPPED: cannot install buildah, skopeo and docker-registry"
    write_report
    exit 0
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/trevask-image.XXXXXX")"
registry_pid=""
devstack_pid=""
# devstack runs in a process group of its own, with its Redis and the service: a run cut short
# ends all of them.
cleanup() {
    if [[ -n "$devstack_pid" ]]; then
        kill -KILL -- "-$devstack_pid" 2>/dev/null
        wait "$devstack_pid" 2>/dev/null
    fi
    if [[ -n "$registry_pid" ]]; then
        kill -KILL "$registry_pid" 2>/dev/null
        wait "$registry_pid" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
    /usr/bin/python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}
# Polls until the URL answers 200 (status 0), the process behind it ends (2), or the seconds
# run out (1).
wait_for_200() { # url, pid, seconds
    local deadline=$((SECONDS + $3))
    while ((SECONDS < deadline)); do
        [[ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$1")" == 200 ]] && return 0
        kill -0 "$2" 2>/dev/null || return 2
        sleep 0.2
    done
    return 1
}
show_log() {
    echo "--- $1 (last lines) ---"
    tail -n 30 "$1"
    echo "---"
}

all_checks=("image built from the Release binary" "image configuration" "no compiler in the image"
    "service ready from the image" "clean stop on SIGTERM" "push to a registry")
for file in "$binary" "$devstack"; do
    if [[ ! -x "$file" ]]; then
        echo "check-image: $file is missing: build the Release build first"
        give_up "${all_checks[@]}"
    fi
done

# A registry on loopback, filesystem storage in the work directory.
registry_port="$(free_port)"
registry_repo="127.0.0.1:$registry_port/trevask/execution:check"
cat >"$work/registry.yml" <<EOF
version: 0.1
log:
  level: warn
storage:
  filesystem:
    rootdirectory: $work/registry
http:
  addr: 127.0.0.1:$registry_port
EOF
docker-registry serve "$work/registry.yml" >"$work/registry.log" 2>&1 &
registry_pid=$!
push=(--registry "$registry_repo")
if ! wait_for_200 "http://127.0.0.1:$registry_port/v2/" "$registry_pid" 30; then
    show_log "$work/registry.log"
    echo "check-image: the registry did not start; building without pushing"
    push=()
fi

archive="$work/image.oci.tar"
echo "check-image: building the image from $binary"
if ! "$root/scripts/build-image.sh" --prebuilt "$build" --output "$archive" "${push[@]}" \
    >"$work/build.log" 2>&1; then
    show_log "$work/build.log"
    give_up "${all_checks[@]}"
fi
grep '^build-image: ' "$work/build.log"

# The root filesystem: the layers of the archive's manifest, in order.
mkdir -p "$work/oci" "$work/rootfs"
rootfs="$work/rootfs"
if ! tar -xf "$archive" -C "$work/oci" ||
    ! layers="$(/usr/bin/python3 - "$work/oci" "$work/config.json" <<'PY'
import json, sys
oci, config_out = sys.argv[1], sys.argv[2]
def blob(digest):
    return f"{oci}/blobs/{digest.replace(':', '/')}"
index = json.load(open(f"{oci}/index.json"))
manifest = json.load(open(blob(index["manifests"][0]["digest"])))
with open(config_out, "w") as f:
    json.dump(json.load(open(blob(manifest["config"]["digest"]))), f)
for layer in manifest["layers"]:
    print(blob(layer["digest"]))
PY
)"; then
    give_up "${all_checks[@]}"
fi
for layer in $layers; do
    tar -xzf "$layer" -C "$rootfs" || give_up "${all_checks[@]}"
done

if cmp -s "$binary" "$rootfs/usr/local/bin/trevask-execution"; then
    pass "image built from the Release binary, unchanged, at /usr/local/bin/trevask-execution"
else
    fail "the image's /usr/local/bin/trevask-execution is not $binary"
fi

# The image's configuration: who it runs as, how it starts and stops, and its labels.
version="$(sed -n 's/^project([a-z_]* VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
revision="$(git -C "$root" rev-parse HEAD)"
if ! settings="$(/usr/bin/python3 - "$work/config.json" "$rootfs" "$version" "$revision" \
    "$root/deploy/image/Containerfile" 2>"$work/config-problems" <<'PY'
import json, re, shlex, sys
config_path, rootfs, version, revision, containerfile = sys.argv[1:]
config = json.load(open(config_path)).get("config", {})
problems = []
user = config.get("User", "")
name, _, group = user.partition(":")
passwd = [line.split(":") for line in open(f"{rootfs}/etc/passwd").read().splitlines()]
entry = next((e for e in passwd if name in (e[0], e[2])), None)
if not name:
    problems.append("the image sets no User")
elif entry is None:
    problems.append(f"User {user} is not in the image's /etc/passwd")
elif entry[2] == "0":
    problems.append(f"User {user} is root")
if config.get("StopSignal") != "SIGTERM":
    problems.append(f"StopSignal is {config.get('StopSignal')!r}, not SIGTERM")
# An OCI image config has no health check (buildah drops the instruction), but a Docker-format
# build of the same file would carry it.
if "Healthcheck" in config or re.search(r"(?im)^\s*HEALTHCHECK\b", open(containerfile).read()):
    problems.append("the image has a HEALTHCHECK")
labels = config.get("Labels") or {}
for key, want in [("version", version), ("revision", revision), ("source", None)]:
    got = labels.get(f"org.opencontainers.image.{key}")
    if got is None or (want is not None and got != want):
        problems.append(f"label org.opencontainers.image.{key} is {got!r}, not {want!r}")
entrypoint = config.get("Entrypoint") or []
if entrypoint != ["/usr/local/bin/trevask-execution"]:
    problems.append(f"Entrypoint is {entrypoint}")
for problem in problems:
    print(problem, file=sys.stderr)
if entry is not None:
    gid = group if group.isdigit() else entry[3]
    print(f"uid={entry[2]} gid={gid}")
    print("env=" + shlex.join(config.get("Env") or []))
sys.exit(1 if problems else 0)
PY
)"; then
    fail "image configuration: $(paste -sd ';' "$work/config-problems" | sed 's/;/; /g')"
else
    pass "image configuration: non-root user, STOPSIGNAL SIGTERM, no HEALTHCHECK, labels"
fi
uid="$(sed -n 's/^uid=\([0-9]*\) .*/\1/p' <<<"$settings")"
gid="$(sed -n 's/^uid=[0-9]* gid=\([0-9]*\)$/\1/p' <<<"$settings")"
image_env="$(sed -n 's/^env=//p' <<<"$settings")"
echo "check-image: the image runs as uid $uid, gid $gid, with $image_env"

# Compilers and linkers by name, with a target prefix (x86_64-linux-gnu-gcc) or a version
# suffix (clang-14, g++-12); the pattern is tried on a fixture first so that it cannot pass
# by matching nothing.
compiler_names='^([a-z0-9_]+-)*(cc|gcc|g\+\+|c\+\+|cpp|clang|clang\+\+|clang-cpp|tcc|as|'
compiler_names+='ld|ld\.bfd|ld\.gold|ld\.lld|lld|cc1|cc1plus|collect2)(-[0-9.]+)?$'
find_compilers() {
    find "$1" \( -type f -o -type l \) -printf '%P\n' |
        awk -F/ -v re="$compiler_names" '$NF ~ re'
}
fixture_compilers=(usr/bin/clang-14 usr/bin/ld.gold usr/bin/x86_64-linux-gnu-g++-12
    usr/lib/gcc/x86_64-linux-gnu/12/cc1plus)
mkdir -p "$work/fixture/usr/bin" "$work/fixture/usr/lib/gcc/x86_64-linux-gnu/12"
for file in "${fixture_compilers[@]}" usr/bin/ccache-helper usr/bin/ldconfig; do
    touch "$work/fixture/$file"
done
fixture_found="$(find_compilers "$work/fixture" | LC_ALL=C sort | paste -sd ' ')"
compilers="$(find_compilers "$rootfs")"
if [[ "$fixture_found" != "${fixture_compilers[*]}" ]]; then
    fail "no compiler in the image: the name pattern found \"$fixture_found\" in the fixture"
elif [[ -n "$compilers" ]]; then
    fail "no compiler in the image: it holds $(paste -sd ' ' <<<"$compilers")"
else
    pass "no compiler in the image ($(find "$rootfs" -type f | wc -l) files)"
fi

if [[ -z "$uid" || -z "$gid" ]]; then
    give_up "service ready from the image" "clean stop on SIGTERM" "push to a registry"
fi

# trevask-devstack starts the stand-ins, writes the service's configuration (and its Vault token
# file beside it) and runs its --binary with "-config PATH". This launcher puts both into the
# image's root filesystem, its job template path at the image's copy, and runs the image's
# entrypoint there.
launcher="$work/run-from-image"
cat >"$launcher" <<EOF
#!/bin/sh
set -e
install -m 0444 "\$(dirname "\$2")/vault-token" "$rootfs/etc/trevask/vault-token"
sed -e 's|^\(  job_template_path:\).*|\1 /etc/trevask/mcp-server.nomad.tmpl|' \\
    -e 's|^\(  token_file:\).*|\1 /etc/trevask/vault-token|' "\$2" \\
    >"$rootfs/etc/trevask/check.yaml"
echo \$\$ >"$work/service.pid"
exec env -i $image_env "$(command -v chroot)" --userspec=$uid:$gid "$rootfs" \\
    /usr/local/bin/trevask-execution -config /etc/trevask/check.yaml
EOF
chmod 0755 "$launcher"

port="$(free_port)"
setsid "$devstack" --binary "$launcher" --root "$root" --state-dir "$work/devstack" \
    --port "$port" --log-level warn >"$work/devstack.log" 2>&1 &
devstack_pid=$!
started=$SECONDS
wait_for_200 "http://127.0.0.1:$port/ready" "$devstack_pid" "$ready_limit"
ready=$?
if ((ready == 0)); then
    service_pid="$(cat "$work/service.pid")"
    service_uid="$(awk '/^Uid:/ { print $2 }' "/proc/$service_pid/status")"
    service_root="$(readlink "/proc/$service_pid/root")"
    if [[ "$service_uid" != "$uid" || "$service_root" != "$rootfs" ]]; then
        fail "service ready from the image, but it runs as uid $service_uid in $service_root"
    else
        pass "service ready from the image in $((SECONDS - started)) s" \
            "(/ready 200, uid $service_uid, chroot)"
    fi
else
    if ((ready == 2)); then
        fail "service ready from the image: it ended before /ready answered 200"
    else
        fail "service ready from the image: /ready did not answer 200 within $ready_limit s"
    fi
    show_log "$work/devstack.log"
fi

# devstack passes SIGTERM to the service, waits for it, stops the stand-ins and exits with the
# service's status.
kill -TERM "$devstack_pid" 2>/dev/null
deadline=$((SECONDS + stop_limit))
while kill -0 "$devstack_pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
if kill -0 "$devstack_pid" 2>/dev/null; then
    fail "clean stop on SIGTERM: still running after $stop_limit s"
    show_log "$work/devstack.log"
else
    wait "$devstack_pid"
    status=$?
    devstack_pid=""
    if ((status == 0)) && grep -q 'service ended (status 0)' "$work/devstack.log"; then
        pass "clean stop on SIGTERM (exit status 0)"
    else
        fail "clean stop on SIGTERM: exit status $status"
        show_log "$work/devstack.log"
    fi
fi

# The registry holds what the archive holds: the same layers and labels.
if ((${#push[@]} == 0)); then
    fail "push to a registry (the registry did not start)"
elif ! pushed="$(skopeo inspect --tls-verify=false "docker://$registry_repo")" ||
    ! local_image="$(skopeo inspect "oci-archive:$archive")"; then
    fail "push to a registry: cannot inspect docker://$registry_repo"
elif /usr/bin/python3 - "$pushed" "$local_image" <<'PY'; then
import json, sys
pushed, local = (json.loads(a) for a in sys.argv[1:])
sys.exit(0 if (pushed["Layers"], pushed["Labels"]) == (local["Layers"], local["Labels"]) else 1)
PY
    pass "push to a registry (docker-registry on loopback serves the archive's layers and labels)"
else
    fail "push to a registry: docker://$registry_repo differs from the archive"
fi

finish
