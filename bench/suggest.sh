#!/bin/bash
# Suggestion benchmark: compares two generated trees (half the volume in one large file)
# and prints the time and peak memory of the comparison.
#
#   bench/suggest.sh [build-dir] [work-dir] [MiB] [files]
set -euo pipefail

BUILD=${1:-build}
WORK=${2:-/tmp/velx-bench-suggest.$$}
BIN=$(cd "$BUILD" && pwd)/bench/bench_suggest
[ -x "$BIN" ] || { echo "missing $BIN (build the target bench_suggest)" >&2; exit 2; }
mkdir -p "$WORK"
trap 'rm -rf "$WORK"' EXIT
"$BIN" "$WORK" "${3:-200}" "${4:-2000}"
