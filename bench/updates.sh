#!/bin/bash
# Update road benchmark: check runs against server lists of 10, 100, 1,000 and 5,000
# updates made by the update engine, the update list page's table for 5,000 updates,
# and an auto run that applies 200 small updates against the engine's own time for
# the same bundles. Prints wall times and ratios.
#
#   bench/updates.sh [build-dir] [work-dir]
# KEEP=1 keeps the work directory (making the 5,000 bundles takes a while: the engine
# syncs every bundle and list it writes); RUNS=n takes the best of n runs (default 3).
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
WORK=${2:-/tmp/velx-bench-updates.$$}
RUNS=${RUNS:-3}
GEN=$BUILD/bench/bench_updates
PROGRAM=$BUILD/velxpm
for f in "$GEN" "$PROGRAM"; do
  [ -x "$f" ] || { echo "missing $f (build the targets bench_updates and velxpm)" >&2; exit 2; }
done
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$WORK"' EXIT
export QT_QPA_PLATFORM=offscreen LC_ALL=C.UTF-8 XDG_CONFIG_HOME="$WORK/config"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

# best <runs> <command...>: the shortest wall time in seconds of the command's runs
# (their exit codes are counts, not failures)
best() {
  local n=$1; shift
  local min="" t
  for _ in $(seq "$n"); do
    local t0 t1
    t0=$(date +%s.%N)
    "$@" > /dev/null 2>&1 || true
    t1=$(date +%s.%N)
    t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
    if [ -z "$min" ] || awk -v a="$t" -v b="$min" 'BEGIN { exit !(a < b) }'; then min=$t; fi
  done
  echo "$min"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b <= 0) b = 0.01; printf "%.2f", a / b }'; }

big=$WORK/5000
if [ ! -f "$big/update/updates.xml" ] || [ ! -x "$big/velx-7.1/bin/velxpm" ]; then
  echo "making 5,000 update bundles with the engine into $big ..."
  start=$(date +%s)
  "$GEN" gen "$big" 5000 "$PROGRAM"
  echo "  made in $(( $(date +%s) - start )) s"
fi
for n in 10 100 1000; do "$GEN" cut "$big" "$n" "$WORK/list-$n"; done
ln -sfn "$big" "$WORK/list-5000"
inst=$big/velx-7.1
prog=$inst/bin/velxpm

echo
echo "check runs (-check-silent), nothing installed, best of $RUNS:"
printf '  %-8s %9s  %s\n' updates seconds "check file"
declare -A silent
for n in 10 100 1000 5000; do
  "$GEN" record "$inst" -
  silent[$n]=$(best "$RUNS" "$prog" -uri "$WORK/list-$n/update" -check-silent "$WORK/check.txt")
  printf '  %-8s %9s  "%s"\n' "$n" "${silent[$n]}" "$(cat "$WORK/check.txt")"
done
echo "  5,000 / 1,000: $(ratio "${silent[5000]}" "${silent[1000]}")x  (target: at most 6x)"

echo
echo "update list table (-check-active with every update installed: the hidden run"
echo "builds the table and ends), best of $RUNS:"
declare -A active
for n in 10 5000; do
  "$GEN" record "$inst" "$WORK/list-$n/update"
  active[$n]=$(best "$RUNS" "$prog" -uri "$WORK/list-$n/update" -check-silent "$WORK/check.txt" -check-active)
  printf '  %-8s %9s  "%s"\n' "$n" "${active[$n]}" "$(cat "$WORK/check.txt")"
done
"$GEN" record "$inst" -
table=$(awk -v a="${active[5000]}" -v b="${active[10]}" 'BEGIN { printf "%.3f", a - b }')
echo "  5,000 rows cost ${table} s over 10 rows, reading the lists included (target: under 1 s)"

echo
auto=$WORK/auto
if [ ! -f "$auto/update/updates.xml" ]; then
  echo "making 200 small update bundles into $auto ..."
  "$GEN" gen "$auto" 200 "$PROGRAM"
fi
engine_best=""
auto_best=""
for _ in $(seq "$RUNS"); do
  rm -rf "$WORK/engine" "$WORK/run"
  cp -a "$auto" "$WORK/engine"
  e=$("$GEN" apply "$WORK/engine" 2>&1 > /dev/null | awk '/^engine_ms/ { printf "%.3f", $2 / 1000 }')
  [ -n "$e" ] || { echo "the engine's run failed" >&2; exit 1; }
  cp -a "$auto" "$WORK/run"
  a=$(best 1 "$WORK/run/velx-7.1/bin/velxpm" -uri "$WORK/run/update" -auto)
  "$WORK/run/velx-7.1/bin/velxpm" -uri "$WORK/run/update" -check-silent "$WORK/check.txt" || true
  left=$(cat "$WORK/check.txt")
  [ "$left" = "0 200" ] || { echo "the auto run left \"$left\" (new total), not \"0 200\"" >&2; exit 1; }
  if [ -z "$engine_best" ] || awk -v a="$e" -v b="$engine_best" 'BEGIN { exit !(a < b) }'; then engine_best=$e; fi
  if [ -z "$auto_best" ] || awk -v a="$a" -v b="$auto_best" 'BEGIN { exit !(a < b) }'; then auto_best=$a; fi
done
echo "auto run applying 200 small updates (local directory, local restore mode), best of $RUNS:"
echo "  velxpm -auto, whole run:           ${auto_best} s"
echo "  engine applyUpdate calls, summed:  ${engine_best} s"
echo "  overhead: $(ratio "$auto_best" "$engine_best")x  (target: at most 1.2x)"
