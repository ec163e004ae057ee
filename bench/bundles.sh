#!/bin/bash
# Bundle benchmark: a generated tree of about 200 MiB in about 2,000 files of mixed
# sizes and compressibility, made into a bundle and applied, side by side with tar and
# gzip on the same data; then one large file (300 MB, half random) applied against
# tar -xzf, and the peak memory of applying a bundle that holds one 1 GiB file in both
# restore modes. Each step runs ROUNDS times; speeds are ratios within a round, shown
# as min / median / max.
#
#   bench/bundles.sh [build-dir] [work-dir] [MiB] [files]
# KEEP=1 keeps the work directory; CORES=n runs every timed step on the first n cores,
# PIN="6,7" on the given ones; ROUNDS=n (3); LARGE_MB=n (300); HUGE=0 skips the 1 GiB case.
set -euo pipefail

BUILD=${1:-build}
WORK=${2:-/tmp/velx-bench.$$}
MIB=${3:-200}
FILES=${4:-2000}
ROUNDS=${ROUNDS:-3}
LARGE_MB=${LARGE_MB:-300}
HUGE=${HUGE:-1}
BIN=$(cd "$BUILD" && pwd)/bench/bench_bundles
[ -x "$BIN" ] || { echo "missing $BIN (build the target bench_bundles)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (package time)" >&2; exit 2; }
command -v pigz > /dev/null || { echo "missing pigz (package pigz)" >&2; exit 2; }

mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$WORK"' EXIT

PINCMD=()
if [ -n "${PIN:-}" ]; then PINCMD=(taskset -c "$PIN")
elif [ -n "${CORES:-}" ]; then PINCMD=(taskset -c "0-$((CORES - 1))"); fi
NCORES=$("${PINCMD[@]}" nproc)

# timed <name> <command...>: appends "seconds maxrss-KiB" to $WORK/<name>.time
timed() {
  local name=$1; shift
  "${PINCMD[@]}" /usr/bin/time -f "%e %M" -a -o "$WORK/$name.time" "$@" > "$WORK/$name.out" 2> "$WORK/$name.err" || {
    echo "step $name failed:" >&2; cat "$WORK/$name.err" >&2; exit 1; }
}
# column <name> <1|2> <round>: seconds or KiB of one round
col() { sed -n "${3}p" "$WORK/$1.time" | cut -d' ' -f"$2"; }
# stats: min / median / max of the numbers on standard input
stats() { sort -g | awk '{ v[NR] = $1 } END { printf "%.2f / %.2f / %.2f", v[1], v[int((NR + 1) / 2)], v[NR] }'; }
# ratios <fast-name(s)...> -- <slow-name>: per round, sum of the references / velxpm
ratios() {
  local velx=$1; shift
  for r in $(seq 1 "$ROUNDS"); do
    local ref=0
    for n in "$@"; do ref=$(awk -v a="$ref" -v b="$(col "$n" 1 "$r")" 'BEGIN { print a + b }'); done
    awk -v a="$ref" -v b="$(col "$velx" 1 "$r")" 'BEGIN { if (b <= 0) b = 0.01; print a / b }'
  done | stats
}
secstats() { for r in $(seq 1 "$ROUNDS"); do col "$1" 1 "$r"; done | stats; }
mibstats() { for r in $(seq 1 "$ROUNDS"); do awk -v k="$(col "$1" 2 "$r")" 'BEGIN { print k / 1024 }'; done | stats; }
row() { printf '%-48s %-20s %-20s %-20s %s\n' "$@"; }
same() {
  if ! diff -r -q "$1" "$2" > "$WORK/diff.out"; then
    echo "applied tree differs from the source tree:" >&2; head "$WORK/diff.out" >&2; exit 1
  fi
}

echo "cores: $NCORES ${PIN:+(cpus $PIN)}  tree: ${MIB} MiB in ${FILES} files  rounds: $ROUNDS  work: $WORK"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$BIN" gen "$WORK/new" 1 "$MIB" "$FILES"
"$BIN" gen "$WORK/old" 2 "$MIB" "$FILES"
"$BIN" gen-large "$WORK/large" 3 "$LARGE_MB"
sync

for r in $(seq 1 "$ROUNDS"); do
  # 1. making the bundle vs tar | pigz -9 on the same cores (gzip -9 once: it is slow)
  rm -rf "$WORK/pkg"
  timed make "$BIN" make "$WORK/new" "$WORK/pkg"
  [ "$r" -gt 1 ] || timed gzip9 sh -c "tar -C '$WORK/new' -cf - . | gzip -9 > '$WORK/new.tar.gz'"
  timed pigz9 sh -c "tar -C '$WORK/new' -cf - . | pigz -9 -p $NCORES > '$WORK/new.pigz.tar.gz'"

  # 2. applying in server restore mode (no restore bundle) vs tar -xzf
  rm -rf "$WORK/inst" "$WORK/x"; mkdir -p "$WORK/inst" "$WORK/x"; sync
  timed apply_server "$BIN" apply-server "$WORK/pkg" "$WORK/inst"
  timed untar sh -c "tar -C '$WORK/x' -xzf '$WORK/new.tar.gz'"
  same "$WORK/new" "$WORK/inst"
  rm -rf "$WORK/inst" "$WORK/x"

  # 3. applying in local restore mode (restore bundle of the old files first) vs
  #    tar -czf of the old files plus tar -xzf
  rm -rf "$WORK/restore"
  cp -a "$WORK/old" "$WORK/inst"
  cp -a "$WORK/old" "$WORK/x"
  sync
  timed apply_local "$BIN" apply-local "$WORK/pkg" "$WORK/inst" "$WORK/restore"
  timed tarback sh -c "tar -C '$WORK/x' -czf '$WORK/old.tar.gz' . && tar -C '$WORK/x' -xzf '$WORK/new.tar.gz'"
  rm -rf "$WORK/inst" "$WORK/x"

  # 4. one large file, half random: applying in server restore mode vs tar -xzf
  [ "$r" -gt 1 ] || timed lmake "$BIN" make "$WORK/large" "$WORK/lpkg"
  [ -f "$WORK/large.tar.gz" ] || tar -C "$WORK/large" -czf "$WORK/large.tar.gz" .
  rm -rf "$WORK/inst" "$WORK/x"; mkdir -p "$WORK/inst" "$WORK/x"; sync
  timed lapply "$BIN" apply-server "$WORK/lpkg" "$WORK/inst"
  timed luntar sh -c "tar -C '$WORK/x' -xzf '$WORK/large.tar.gz'"
  same "$WORK/large" "$WORK/inst"
  rm -rf "$WORK/inst" "$WORK/x"
done

bundle=$(stat -c %s "$WORK/pkg/100.pck")
tgz=$(stat -c %s "$WORK/new.tar.gz")
largest=$(find "$WORK/new" "$WORK/old" -type f -printf '%s\n' | sort -n | tail -1)

echo
row "step (speed = reference s / velxpm s)" "velxpm s" "reference s" "speed" "velxpm MiB"
echo "make bundle  vs  tar -cf | gzip -9 (first round): $(col make 1 1) s  vs  $(col gzip9 1 1) s"
row "make bundle  vs  tar -cf | pigz -9 -p $NCORES" "$(secstats make)" "$(secstats pigz9)" "$(ratios make pigz9)" "$(mibstats make)"
row "apply, server mode  vs  tar -xzf" "$(secstats apply_server)" "$(secstats untar)" "$(ratios apply_server untar)" "$(mibstats apply_server)"
row "apply, local mode  vs  tar -czf + -xzf" "$(secstats apply_local)" "$(secstats tarback)" "$(ratios apply_local tarback)" "$(mibstats apply_local)"
row "apply ${LARGE_MB} MB file, server  vs  tar -xzf" "$(secstats lapply)" "$(secstats luntar)" "$(ratios lapply luntar)" "$(mibstats lapply)"
echo "peak MiB, making the ${LARGE_MB} MB bundle: $(awk '{ printf "%.0f", $2 / 1024 }' "$WORK/lmake.time")"
echo "sizes: bundle $bundle B, tar.gz -9 $tgz B; largest file of the tree $largest B"

# 5. peak memory applying a bundle that holds one 1 GiB file, in both restore modes
if [ "$HUGE" != 0 ]; then
  rm -rf "$WORK/large" "$WORK/lpkg" "$WORK/large.tar.gz" "$WORK/new" "$WORK/old" "$WORK/pkg"
  "$BIN" gen-large "$WORK/huge" 4 1074 > /dev/null
  "$BIN" make "$WORK/huge" "$WORK/hpkg" > /dev/null
  # the file is new to both installations: making a restore bundle holds each old
  # file whole, which is what making bundles does
  mkdir -p "$WORK/inst" "$WORK/inst2"
  timed hserver "$BIN" apply-server "$WORK/hpkg" "$WORK/inst"
  timed hlocal "$BIN" apply-local "$WORK/hpkg" "$WORK/inst2" "$WORK/hrestore"
  echo "peak MiB applying a 1 GiB file: server mode $(awk '{ printf "%.0f", $2 / 1024 }' "$WORK/hserver.time")," \
       "local mode $(awk '{ printf "%.0f", $2 / 1024 }' "$WORK/hlocal.time")"
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
