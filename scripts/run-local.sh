#!/usr/bin/env bash
# Runs the service on its local defaults: installs what is missing, builds the service and the
# local stand-ins, and starts them together. The stand-ins (a real Redis and simulators of
# Nomad, Consul, Vault, the identity provider and the registry service) run on loopback only;
# production points the configuration at real clusters. Ctrl-C stops everything.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
port="${PORT:-8082}"

scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target trevask-execution trevask-devstack

exec build/tests/devstack/trevask-devstack \
    --binary "$root/build/src/execution/trevask-execution" \
    --root "$root" \
    --state-dir "$root/build/devstack" \
    --port "$port"
