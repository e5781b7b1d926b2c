#!/usr/bin/env bash
# Builds the service's container image (deploy/image/Containerfile) with buildah, without a
# container daemon: chroot isolation, and vfs storage in a directory beside the output that is
# removed when the build ends. The image is written as an OCI archive and, with --registry,
# pushed there with skopeo. Installs buildah and skopeo (Debian packages) when they are
# missing. Prints the compressed size.
#
#   scripts/build-image.sh [--prebuilt BUILD_DIR] [--output ARCHIVE] [--registry REPO[:TAG]]
#                          [--source URL] [-- BUILDAH_BUILD_ARGUMENTS...]
#
#   --prebuilt BUILD_DIR   take the service binary of an existing Release build directory
#                          instead of compiling it in the builder stage (nothing is compiled)
#   --output ARCHIVE       default build/image/trevask-execution.oci.tar
#   --registry REPO[:TAG]  push to REPO, e.g. registry.example.com/trevask/execution; the tag
#                          defaults to the project's version. Plain HTTP for a loopback registry
#                          (127.0.0.1, localhost), HTTPS otherwise; log in with `skopeo login`
#   --source URL           the org.opencontainers.image.source label; default: the remote
#                          "origin" of the checkout when it is a network URL
#
# Arguments after -- go to `buildah build`, for example
# -- --build-arg DEBIAN_IMAGE=mirror.example.com/debian:bookworm-slim
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

die() {
    echo "build-image: $*" >&2
    exit 1
}

prebuilt=""
output="$root/build/image/trevask-execution.oci.tar"
registry=""
source_url=""
buildah_args=()
while (($#)); do
    case "$1" in
    --prebuilt) prebuilt="${2:?--prebuilt needs a build directory}" && shift 2 ;;
    --output) output="${2:?--output needs a path}" && shift 2 ;;
    --registry) registry="${2:?--registry needs a repository}" && shift 2 ;;
    --source) source_url="${2:?--source needs a URL}" && shift 2 ;;
    --) shift && buildah_args=("$@") && break ;;
    *) die "unknown argument $1 (see the comment at the top of $0)" ;;
    esac
done
output="$(realpath -m "$output")"
if [[ -n "$prebuilt" ]]; then prebuilt="$(realpath -m "$prebuilt")"; fi
cd "$root"

scripts/setup.sh buildah skopeo

version="$(sed -n 's/^project([a-z_]* VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
[[ -n "$version" ]] || die "no project(... VERSION ...) in CMakeLists.txt"
revision="$(git rev-parse HEAD 2>/dev/null)" || die "cannot read the revision: not a git checkout"
if [[ -z "$source_url" ]]; then
    origin="$(git remote get-url origin 2>/dev/null || true)"
    if [[ "$origin" =~ ^(https?://|ssh://|git@) ]]; then
        source_url="$(sed -E 's#^(https?://)[^/@]*@#\1#' <<<"$origin")"  # no credentials
    else
        echo "build-image: no --source and no network remote \"origin\": the source label is empty"
    fi
fi

output_dir="$(dirname "$output")"
mkdir -p "$output_dir"
work="$(mktemp -d "$output_dir/.build-image.XXXXXX")"
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

# --layers leaves out the empty layer of the metadata-only stage. This buildah reuses a cached
# step whose build arguments changed, so no cache outlives a build: the storage is this run's.
build=(--isolation chroot --layers -f "$root/deploy/image/Containerfile"
    --build-arg "VERSION=$version" --build-arg "REVISION=$revision"
    --build-arg "SOURCE=$source_url" -t localhost/trevask/execution:build)
if [[ -n "$prebuilt" ]]; then
    cache="$prebuilt/CMakeCache.txt"
    binary="$prebuilt/src/execution/trevask-execution"
    [[ -f "$cache" && -x "$binary" ]] ||
        die "$prebuilt holds no built src/execution/trevask-execution"
    grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$cache" ||
        die "$prebuilt is not a Release build (CMAKE_BUILD_TYPE in $cache)"
    if grep -Eq '^TREVASK_SANITIZE(_THREAD)?:BOOL=ON$' "$cache"; then
        die "$prebuilt is a sanitizer build"
    fi
    "$root/deploy/image/runtime-files.sh" "$binary" "$work/context/runtime"
    build+=(--target prebuilt "$work/context")
else
    build+=(--ignorefile "$root/deploy/image/Containerfile.dockerignore" "$root")
fi
buildah=(buildah --root "$work/storage" --runroot "$work/run" --storage-driver vfs)

"${buildah[@]}" build "${build[@]}" "${buildah_args[@]}"
rm -f "$output"
# Named in the archive as podman load and skopeo take it: localhost/trevask/execution:VERSION.
"${buildah[@]}" push -q localhost/trevask/execution:build \
    "oci-archive:$output:trevask/execution:$version"

if [[ -n "$registry" ]]; then
    destination="$registry"
    # A tag is a last path component with a colon (a port belongs to the host).
    [[ "${registry##*/}" == *:* ]] || destination="$registry:$version"
    tls=()
    if [[ "$registry" =~ ^(127\.[0-9.]+|localhost|\[::1\])(:[0-9]+)?/ ]]; then
        tls=(--dest-tls-verify=false)
    fi
    skopeo copy -q "${tls[@]}" "oci-archive:$output" "docker://$destination"
    echo "build-image: pushed $destination"
fi

# The compressed size: the archive's blobs (layers, configuration and manifest), as a registry
# stores them.
size="$(tar -tvf "$output" | awk '$6 ~ /^blobs\// { s += $3 } END { print s }')"
awk -v out="$output" -v v="$version" -v r="${revision:0:12}" -v s="$size" 'BEGIN {
    printf "build-image: %s (trevask-execution %s, %s), compressed size %.1f MiB (%d bytes)\n",
        out, v, r, s / 1048576, s }'
