#!/usr/bin/env bash
# Runs one fuzz target for a while, or replays saved inputs.
#
#   tests/fuzz/run.sh fs [SECONDS] [JOBS]   fuzz (default 600 s, 1 job)
#   tests/fuzz/run.sh replay                every target on tests/fuzz/corpus/TARGET/*
#
# Targets: dl fs ext2 iso9660 ntfs xfs hfsplus hfs reiserfs parser devpath fshelp gzio font
# lists script bls keys. Corpora and crash inputs go to
# $BUILD/fuzz/run/TARGET/ (corpus/, crash-*, timeout-*, fuzz-N.log). The
# modules are the instrumented copies unless FUZZ_MODULES=normal is set.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
export FUZZ_MODULES=${FUZZ_MODULES:-instrumented}
BIN=$(pwd)/$BUILD/fuzz

if [ "${1:-}" = replay ]; then
  status=0
  for dir in tests/fuzz/corpus/*/; do
    t=$(basename "$dir")
    ls "$dir" | grep -q . || continue
    echo "== $t"
    "$BIN/fuzz_$t" -runs=1 -timeout=20 "$dir"* >"$BUILD/fuzz/replay-$t.log" 2>&1 || {
      status=1
      tail -n 30 "$BUILD/fuzz/replay-$t.log"
    }
  done
  exit $status
fi

t=${1:?target: dl fs ext2 iso9660 ntfs xfs hfsplus hfs reiserfs parser devpath fshelp gzio font lists script bls keys}
secs=${2:-600}
jobs=${3:-1}
out=$BUILD/fuzz/run/$t
mkdir -p "$out/corpus"
seeds=()
max_len=4096
case "$t" in
  dl)
    seeds=("$BUILD"/i386-efi/*.mod)
    max_len=300000
    ;;
  fs | ext2 | iso9660 | ntfs | xfs | hfsplus | hfs | reiserfs)
    [ -d "$BUILD/fuzz/seeds/$t" ] || tests/fuzz/make-seeds.sh "$BUILD/fuzz/seeds/$t" "$t" >/dev/null
    seeds=("$BUILD"/fuzz/seeds/$t/*)
    max_len=3145728
    ;;
  gzio)
    # gzip files of a few kinds, each with a leading 0 (the whole-file mode).
    seeddir=$BUILD/fuzz/seeds/gzio
    if [ ! -d "$seeddir" ]; then
      mkdir -p "$seeddir"
      python3 -c 'import random; r = random.Random(1); print(" ".join(r.choice(["boot", "vesk", "a", "gzip", "\n"]) for _ in range(3000)))' >"$seeddir/text"
      head -c 3000 /dev/urandom >"$seeddir/random"
      : >"$seeddir/empty"
      for f in text random empty; do
        for l in 1 9; do { printf '\0'; gzip -c -$l -n "$seeddir/$f"; } >"$seeddir/$f.$l.gz"; done
        rm "$seeddir/$f"
      done
    fi
    seeds=("$seeddir"/*)
    max_len=16384
    ;;
esac
[ -d "tests/fuzz/corpus/$t" ] && seeds+=("tests/fuzz/corpus/$t"/*)
for s in "${seeds[@]}"; do [ -f "$s" ] && cp -n "$s" "$out/corpus/"; done
cd "$out"
exec "$BIN/fuzz_$t" -max_total_time="$secs" -max_len="$max_len" -timeout=20 -rss_limit_mb=4096 \
  -artifact_prefix=./ -jobs="$jobs" -workers="$jobs" corpus
