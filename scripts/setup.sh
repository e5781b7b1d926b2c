#!/usr/bin/env bash
# Installs what the project needs on Debian bookworm: the Debian packages below and the pinned
# Swagger UI assets. Safe to run again: it installs only what is missing. Given package names,
# it installs only those of them that are missing (scripts/build-image.sh: buildah, skopeo).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
    build-essential cmake ninja-build g++ clang libclang-rt-14-dev clang-format python3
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

# The API browser's static files, pinned; embedded into the binary at build time.
swagger_version="$(cat "$root/third_party/swagger-ui-dist.version")"
swagger_dir="$root/third_party/node_modules/swagger-ui-dist"
if [[ ! -f "$swagger_dir/package.json" ]] ||
    ! grep -q "\"version\": \"$swagger_version\"" "$swagger_dir/package.json"; then
    echo "setup: installing swagger-ui-dist@$swagger_version"
    npm install --silent --no-audit --no-fund --no-save --prefix "$root/third_party" \
        "swagger-ui-dist@$swagger_version" >/dev/null
fi
