#!/bin/sh
# Runs the vesk-emu binary end to end: option handling, -c, -q, --script, --keys, the
# memory map script, and start-up on the simulated firmware.
# Usage: tests/emu/test_cli.sh [BUILD_DIR]   (default: $VESK_BUILD or build)
set -u
BUILD=${1:-${VESK_BUILD:-build}}
EMU=${VESK_EMU:-$BUILD/bin/vesk-emu}
if [ ! -x "$EMU" ]; then
  echo "FAIL: $EMU not built (make emu)"
  exit 1
fi
TMP=$(mktemp -d /tmp/vesk-emu-run.XXXXXX)
trap 'rm -rf "$TMP"' EXIT INT TERM
fails=0

# check NAME EXPECTED_STATUS PATTERN -- ARGS...: runs the emulator with ARGS
# (10 s limit); the exit status must match and the output contain PATTERN.
check() {
  name=$1 want=$2 pattern=$3
  shift 4
  timeout 10 "$EMU" "$@" </dev/null >"$TMP/out" 2>&1
  got=$?
  if [ "$got" != "$want" ]; then
    echo "FAIL: $name: status $got, expected $want"
    sed 's/^/  | /' "$TMP/out" | tail -20
    fails=$((fails + 1))
  elif [ -n "$pattern" ] && ! grep -q -- "$pattern" "$TMP/out"; then
    echo "FAIL: $name: output lacks \"$pattern\""
    sed 's/^/  | /' "$TMP/out" | tail -20
    fails=$((fails + 1))
  else
    echo "ok: $name"
  fi
}

truncate -s 8M "$TMP/disk.img"
printf 'label: dos\nlabel-id: 0x0badcafe\nstart=2048,size=4096,type=c\n' |
  sfdisk -q "$TMP/disk.img" >/dev/null 2>&1
cp "$TMP/disk.img" "$TMP/orig.img"
printf '# small map, two free blocks\nboot_data 0 0x10\nconventional 0x100000 0x1f00\nreserved 0x2000000 0x10\nconventional 0x40000000 0x800\n' >"$TMP/map"

BASE="--no-image --deterministic --disk $TMP/disk.img --snapshot"

check "help" 0 "--memmap" -- --help
check "version" 0 "vesk-emu (vesk) " -- --version
check "unknown option" 2 "unknown option" -- --frobnicate
check "missing disk" 2 "nothere" -- --disk "$TMP/nothere.img"
check "prefix from the boot device" 0 "prefix=(hd0)/EFI/BOOT" -- $BASE \
  --boot 0:/EFI/BOOT/BOOTIA32.EFI -c "set"
check "root from the boot device" 0 "root=hd0" -- $BASE --boot 0:/EFI/BOOT/BOOTIA32.EFI -c "set"
check "failing command" 1 "error:" -- $BASE -c "insmod no_such_module"
check "unknown command" 1 "Unknown command" -- $BASE -c "set a=b
no_such_command"
check "assignment" 0 "" -- $BASE -c "a=b"
check "keys then end of input" 0 "rescue" -- $BASE --keys 'set x=1\n'
check "keys: escapes and editing keys" 0 "x=12" -- $BASE --keys 'set x=12\nset\n'
check "no TSC" 0 "" -- $BASE --no-tsc -c "set"
check "no CPUID" 0 "" -- $BASE --no-cpuid -c "set"
check "scripted map, wide descriptors" 0 "" -- $BASE --memmap "$TMP/map" --desc-size 64 -c "set"
check "no console control, QueryMode fails" 0 "" -- $BASE --no-console-control \
  --query-mode-fails -c "set"
check "clock fails" 0 "" -- $BASE --time-fails -c "set"
printf 'conventional 0x100000 0x80\n' >"$TMP/tiny.map"
check "fatal stop: its reason and a failure status" 1 "too little memory" -- $BASE \
  --memmap "$TMP/tiny.map" --keys x
if cmp -s "$TMP/disk.img" "$TMP/orig.img"; then echo "ok: snapshot left the image alone"; else
  echo "FAIL: the disk image changed"
  fails=$((fails + 1))
fi

# The kernel's compiler-runtime helpers stay private to the program: a
# sanitizer runtime (make SANITIZE=address,undefined) would bind to them.
if nm -D "$EMU" | grep -qE ' (__udivdi3|__umoddi3|__divdi3|__moddi3)$'; then
  echo "FAIL: the kernel's division helpers are exported to shared libraries"
  fails=$((fails + 1))
else
  echo "ok: division helpers not exported"
fi

# A start-up that stops before the heap exists (fatal) never reaches -c.
printf 'boot_data 0 0x10\nconventional 0x100000 0x10\n' >"$TMP/tiny.map"
check "fatal before -c could run" 1 "before the commands of -c" -- --no-image --deterministic \
  --memmap "$TMP/tiny.map" -c set

# -q: only what the commands print, "\n" line ends; the status of the last line.
"$EMU" $BASE -q -c "set a=b
set" >"$TMP/quiet" 2>&1
if [ "$(cat "$TMP/quiet")" = "a=b
root=" ]; then echo "ok: -q prints only the commands' output"; else
  echo "FAIL: -q output:"
  sed 's/^/  | /' "$TMP/quiet" | cat -A | head
  fails=$((fails + 1))
fi

if [ -f "$BUILD/i386-efi/vesk.efi" ]; then
  IMG="--image $BUILD/i386-efi/vesk.efi --deterministic -q"
  # --keys with -q: the commands' output and errors only; the status is that
  # of the last typed line.
  "$EMU" $IMG --keys 'echo hi\nnosuch\necho bye\n' >"$TMP/keys" 2>&1
  if [ "$(cat "$TMP/keys")" = "hi
error: unknown command \`nosuch'
bye" ]; then echo "ok: -q --keys prints no prompt and no typed line"; else
    echo "FAIL: -q --keys output:"
    sed 's/^/  | /' "$TMP/keys" | cat -A | head
    fails=$((fails + 1))
  fi
  check "--keys: a last line that fails" 1 "unknown command" -- $IMG --keys 'echo a\nnosuch\n'
  check "--keys: a last line that succeeds" 0 "" -- $IMG --keys 'nosuch\necho a\n'
  check "--keys: a failing command" 1 "no device is set" -- $IMG --keys 'cat /nope\n'
  # A chainloaded image is not run here; the run says so on stderr.
  python3 -c "import sys; sys.path.insert(0, 'tests/e2e'); import test_chainload as t
open('$TMP/ret.efi', 'wb').write(t.RETURN_SUCCESS)" &&
    mkfs.vfat -C "$TMP/chain.img" 4096 >/dev/null 2>&1 &&
    MTOOLS_SKIP_CHECK=1 mcopy -i "$TMP/chain.img" "$TMP/ret.efi" ::/ret.efi
  check "a chainloaded image is noted" 0 "vesk-emu: StartImage of a loaded image" -- $IMG \
    --disk "$TMP/chain.img" -c "set root=hd0
chainloader /ret.efi
boot"
  # --script: a configuration of 100,000 lines, read as vesk.cfg would be.
  awk 'BEGIN { for (i = 0; i < 100000; i++) printf "set v%d=x%d\n", i % 50, i; print "echo last $v49" }' \
    >"$TMP/big.cfg"
  check "--script runs a 100,000-line configuration" 0 "^last x99999$" -- $IMG --script "$TMP/big.cfg"
  check "--script of a missing file" 2 "cannot read" -- $IMG --script "$TMP/nothere.cfg"
  # A typed line holds 1599 characters; the rest of the keys are dropped.
  long=$(printf 'x%.0s' $(seq 2000))
  "$EMU" $IMG --keys "echo $long\n" >"$TMP/long" 2>&1
  got=$(grep -o 'x*$' "$TMP/long" | awk 'length($0) > 1000 { print length($0) }' | tail -n 1)
  if [ "$got" = 1594 ]; then echo "ok: a typed line stops at 1599 characters"; else
    echo "FAIL: a typed line of 2005 characters echoed $got x's"
    fails=$((fails + 1))
  fi
fi

# Repeatable runs: the same input gives the same output.
"$EMU" $BASE --boot 0:/x.efi -c "set" >"$TMP/a" 2>&1
"$EMU" $BASE --boot 0:/x.efi -c "set" >"$TMP/b" 2>&1
if cmp -s "$TMP/a" "$TMP/b"; then echo "ok: deterministic output"; else
  echo "FAIL: deterministic runs differ"
  fails=$((fails + 1))
fi

if [ -f "$BUILD/i386-efi/vesk.efi" ]; then
  check "boot image with modules" 0 "" -- --image "$BUILD/i386-efi/vesk.efi" --deterministic \
    --disk "$TMP/disk.img" --snapshot --boot 0,1:/EFI/BOOT/BOOTIA32.EFI -c "set"
fi

[ "$fails" = 0 ] && echo "all passed" || echo "$fails failed"
[ "$fails" = 0 ]
