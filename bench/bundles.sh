#!/bin/bash
# Bundle benchmark: a generated tree of about 200 MiB in about 2,000 files of mixed
# sizes and compressibility, made into a bundle and applied, side by side with tar and
# gzip on the same data. Prints wall times, speed ratios and peak memory.
#
#   bench/bundles.sh [build-dir] [work-dir] [MiB] [files]
# KEEP=1 keeps the work directory; CORES=n runs every timed step on the first n cores.
set -euo pipefail

BUILD=${1:-build}
WORK=${2:-/tmp/velx-bench.$$}
MIB=${3:-200}
FILES=${4:-2000}
BIN=$(cd "$BUILD" && pwd)/bench/bench_bundles
[ -x "$BIN" ] || { echo "missing $BIN (build the target bench_bundles)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (package time)" >&2; exit 2; }

mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$WORK"' EXIT

PIN=()
if [ -n "${CORES:-}" ]; then PIN=(taskset -c "0-$((CORES - 1))"); fi

# timed <name> <command...>: records "seconds maxrss-KiB" in $WORK/<name>.time
timed() {
  local name=$1; shift
  "${PIN[@]}" /usr/bin/time -f "%e %M" -o "$WORK/$name.time" "$@" > "$WORK/$name.out" 2> "$WORK/$name.err" || {
    echo "step $name failed:" >&2; cat "$WORK/$name.err" >&2; exit 1; }
}
secs() { cut -d' ' -f1 "$WORK/$1.time"; }
mib()  { awk '{printf "%.0f", $2/1024}' "$WORK/$1.time"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b <= 0) b = 0.01; printf "%.2f", a / b }'; }
sum()  { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a + b }'; }
diffsecs() { awk -v a="$1" -v b="$2" 'BEGIN { d = a - b; if (d < 0.01) d = 0.01; printf "%.2f", d }'; }

echo "cores: ${CORES:-$(nproc)}   tree: ${MIB} MiB in ${FILES} files   work: $WORK"
"$BIN" gen "$WORK/new" 1 "$MIB" "$FILES"
"$BIN" gen "$WORK/old" 2 "$MIB" "$FILES"
largest=$(find "$WORK/new" "$WORK/old" -type f -printf '%s\n' | sort -n | tail -1)
sync

# 1. making the bundle vs tar | gzip -9
timed make "$BIN" make "$WORK/new" "$WORK/pkg"
timed gzip9 sh -c "tar -C '$WORK/new' -cf - . | gzip -9 > '$WORK/new.tar.gz'"

# 2. applying in server restore mode (no restore bundle) vs tar -xzf
mkdir -p "$WORK/inst"
timed apply_server "$BIN" apply-server "$WORK/pkg" "$WORK/inst"
mkdir -p "$WORK/x"
timed untar sh -c "tar -C '$WORK/x' -xzf '$WORK/new.tar.gz'"
if ! diff -r -q "$WORK/new" "$WORK/inst" > "$WORK/diff.out"; then
  echo "applied tree differs from the source tree:" >&2; head "$WORK/diff.out" >&2; exit 1
fi
rm -rf "$WORK/inst" "$WORK/x"

# 3. applying in local restore mode (restore bundle of the old files first) vs
#    tar -czf of the old files plus tar -xzf; and gzip -9 of the old tree, to set the
#    restore bundle's own share against
cp -a "$WORK/old" "$WORK/inst"
cp -a "$WORK/old" "$WORK/x"
sync
timed apply_local "$BIN" apply-local "$WORK/pkg" "$WORK/inst" "$WORK/restore"
timed tarback sh -c "tar -C '$WORK/x' -czf '$WORK/old.tar.gz' . && tar -C '$WORK/x' -xzf '$WORK/new.tar.gz'"
timed gzip9old sh -c "tar -C '$WORK/old' -cf - . | gzip -9 > '$WORK/old9.tar.gz'"
rm -rf "$WORK/x"

bundle=$(stat -c %s "$WORK/pkg/100.pck")
rbundle=$(stat -c %s "$WORK/restore/100.rst")
tgz=$(stat -c %s "$WORK/new.tar.gz")
rst_secs=$(diffsecs "$(secs apply_local)" "$(secs apply_server)")

echo
printf '%-44s %9s %9s %8s %10s %10s\n' "step" "velxpm s" "tar s" "speed" "velxpm MiB" "tar MiB"
printf '%-44s %9s %9s %8s %10s %10s\n' "make bundle  vs  tar -cf | gzip -9" \
  "$(secs make)" "$(secs gzip9)" "$(ratio "$(secs gzip9)" "$(secs make)")" "$(mib make)" "$(mib gzip9)"
printf '%-44s %9s %9s %8s %10s %10s\n' "apply, server restore mode  vs  tar -xzf" \
  "$(secs apply_server)" "$(secs untar)" "$(ratio "$(secs untar)" "$(secs apply_server)")" \
  "$(mib apply_server)" "$(mib untar)"
printf '%-44s %9s %9s %8s %10s %10s\n' "apply, local restore mode  vs  tar -czf + -xzf" \
  "$(secs apply_local)" "$(secs tarback)" "$(ratio "$(secs tarback)" "$(secs apply_local)")" \
  "$(mib apply_local)" "$(mib tarback)"
printf '%-44s %9s %9s %8s\n' "restore bundle share  vs  gzip -9 of old tree" \
  "$rst_secs" "$(secs gzip9old)" "$(ratio "$(secs gzip9old)" "$rst_secs")"
echo
echo "velxpm's own step times: $(cat "$WORK/make.out" "$WORK/apply_server.out" "$WORK/apply_local.out" | tr '\n' ' ')"
echo "speed = tar time / velxpm time (targets: apply >= 0.8; make and restore bundle >= 1.5 on >= 2 cores)"
echo "sizes: bundle $bundle B, tar.gz -9 $tgz B, restore bundle $rbundle B; largest file $largest B"
awk -v m="$(mib make)" -v a="$(mib apply_local)" -v l="$largest" \
  'BEGIN { printf "peak memory / largest file: make %.1f, apply local %.1f\n", m*1048576/l, a*1048576/l }'
