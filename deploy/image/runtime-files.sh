#!/usr/bin/env bash
# Gathers the root filesystem of the service's runtime image into OUT_DIR: the service binary,
# the C library files it loads (everything else is linked into it), the CA certificates, the
# unprivileged user the image runs as, and the example configuration and job template under
# /etc/trevask. The image's builder stage runs it on the binary it compiled, and
# scripts/build-image.sh --prebuilt on the binary of an existing Release build.
#
#   deploy/image/runtime-files.sh BINARY OUT_DIR
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

if (($# != 2)); then
    echo "usage: $0 BINARY OUT_DIR" >&2
    exit 2
fi
binary="$1"
out="$2"
# The Containerfile's USER names the same IDs.
uid=10001
gid=10001

rm -rf "$out"
mkdir -p "$out/usr/local/bin" "$out/etc/ssl/certs" "$out/etc/trevask"
install -m 0755 "$binary" "$out/usr/local/bin/trevask-execution"

# The loader and the shared libraries, at the paths the binary asks for them. ldd prints
# "name => path (address)" for a library and "path (address)" for the loader.
# A fully static binary needs none.
if ! libraries="$(ldd "$binary" 2>&1)"; then
    if ! grep -q "not a dynamic executable" <<<"$libraries"; then
        echo "runtime-files: ldd cannot read $binary: $libraries" >&2
        exit 1
    fi
    libraries=""
fi
if grep -q "not found" <<<"$libraries"; then
    echo "runtime-files: $binary needs libraries this system lacks:" >&2
    grep "not found" <<<"$libraries" >&2
    exit 1
fi
awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' <<<"$libraries" |
    while read -r library; do
        mkdir -p "$out$(dirname "$library")"
        cp -L "$library" "$out$library"
    done

cp -L /etc/ssl/certs/ca-certificates.crt "$out/etc/ssl/certs/ca-certificates.crt"

printf 'root:x:0:0:root:/root:/sbin/nologin\ntrevask:x:%d:%d:trevask:/nonexistent:/sbin/nologin\n' \
    "$uid" "$gid" >"$out/etc/passwd"
printf 'root:x:0:\ntrevask:x:%d:\n' "$gid" >"$out/etc/group"
printf 'passwd: files\ngroup: files\nhosts: files dns\n' >"$out/etc/nsswitch.conf"

# The example configuration names the template relative to a checkout; in the image it lives
# beside the configuration.
cp "$root/deploy/nomad/mcp-server.nomad.tmpl" "$out/etc/trevask/mcp-server.nomad.tmpl"
sed 's|^\(  job_template_path:\).*|\1 /etc/trevask/mcp-server.nomad.tmpl|' \
    "$root/docker/execution.example.yaml" >"$out/etc/trevask/execution.yaml"
if ! grep -q '^  job_template_path: /etc/trevask/mcp-server.nomad.tmpl$' \
    "$out/etc/trevask/execution.yaml"; then
    echo "runtime-files: docker/execution.example.yaml has no nomad.job_template_path to point" \
        "at /etc/trevask" >&2
    exit 1
fi
chmod 0644 "$out"/etc/passwd "$out"/etc/group "$out"/etc/nsswitch.conf \
    "$out"/etc/ssl/certs/ca-certificates.crt "$out"/etc/trevask/*
