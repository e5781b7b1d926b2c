#!/usr/bin/env bash
# Installs what the project needs on Debian bookworm: the Debian packages below, the pinned npm
# packages (Swagger UI assets, the API document's linter) and, when it can, Chromium for the API
# browser check. Safe to run again: it installs only what is missing. Given package names,
# it installs only those of them that are missing (scripts/build-image.sh: buildah, skopeo).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
    build-essential cmake ninja-build g++ clang lld libclang-rt-14-dev clang-format python3
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    libboost-dev libfmt-dev nlohmann-json3-dev libsimdjson-dev libyaml-cpp-dev
    libhiredis-dev libnghttp2-dev libssl-dev openssl
    libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
    redis-server redis-tools prometheus curl procps
    docker-registry skopeo apache2-utils
)
if (($#)); then packages=("$@"); fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
# Node.js may come from elsewhere with its own npm; Debian's packages only when there is none.
if (($# == 0)) && ! command -v npm >/dev/null 2>&1; then
    missing+=(nodejs npm)
fi
if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    sudo_cmd=()
    if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update -qq
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if (($#)); then exit 0; fi

# The pinned npm packages, each at the version in third_party/<name>.version: the API browser's
# static files (embedded into the binary at build time) and the API document's linter. One
# install names them all, since npm removes from node_modules what an install does not name.
pinned=()
npm_missing=0
for package in swagger-ui-dist @redocly/cli; do
    file="${package#@}"
    version="$(cat "$root/third_party/${file//\//-}.version")"
    pinned+=("$package@$version")
    manifest="$root/third_party/node_modules/$package/package.json"
    if [[ ! -f "$manifest" ]] || ! grep -q "\"version\": \"$version\"" "$manifest"; then
        npm_missing=1
    fi
done
if ((npm_missing)); then
    echo "setup: installing ${pinned[*]}"
    npm install --silent --no-audit --no-fund --no-save --prefix "$root/third_party" \
        "${pinned[@]}" >/dev/null
fi

# The API browser check (scripts/check_swagger_ui.sh) runs in headless Chromium. It is large
# and not needed to build or serve, so a failed install leaves that check skipped, not setup
# failed.
if ! command -v chromium >/dev/null 2>&1; then
    echo "setup: installing chromium"
    sudo_cmd=()
    if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
    export DEBIAN_FRONTEND=noninteractive
    if ! { "${sudo_cmd[@]}" apt-get update -qq &&
        "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends chromium >/dev/null; }; then
        echo "setup: chromium could not be installed; the API browser check will be skipped"
    fi
fi
