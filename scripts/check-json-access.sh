#!/usr/bin/env bash
# JSON from outside the process is read through the core reader (src/common/core/json.*) only.
# Implicit conversions of JSON values are switched off for the whole build
# (JSON_USE_IMPLICIT_CONVERSIONS=0); this finds the JSON library's accessors that throw on a
# value of another type or a missing member anywhere else in the service's sources.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
pattern='(\.|->)(get|get_ref)<|get_to\(|(\.|->)value\("|(\.|->)at\("'
found="$(grep -rnE "$pattern" src --include='*.cpp' --include='*.hpp' |
    grep -v '^src/common/core/json\.[ch]pp:')"
if [[ -n "$found" ]]; then
    echo "JSON read outside the core reader (use JSONReader, ReadJSONValue or FindMember):"
    echo "$found"
    exit 1
fi
echo "json access: only the core reader reads JSON values"
