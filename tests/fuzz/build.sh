#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz into $BUILD/fuzz (default
# build/fuzz): the kernel sources, the simulator library and the memory disk
# recompiled with clang -m32 and ASan/UBSan/libFuzzer, and instrumented
# copies of the modules the targets use (build/fuzz/mods). The targets link
# either those or the normal build's .mod files (run `make -j8 all` first)
# at run time through the loader. See tests/fuzz/README.md.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
OUT=$BUILD/fuzz
CXX=${FUZZ_CXX:-clang++-14}
JOBS=${JOBS:-$(nproc)}
mkdir -p "$OUT/obj"

SAN="-DVESK_NODISCARD= -fsanitize=address,undefined -fno-sanitize=vptr,function,alignment -fno-sanitize-recover=undefined"
# Kernel: the normal freestanding dialect, minus what only the firmware needs.
KFLAGS="-m32 -march=i686 -std=c++20 -ffreestanding -fno-exceptions -fno-rtti \
  -fno-threadsafe-statics -fno-use-cxa-atexit -fno-pic -fno-pie -fvisibility=hidden \
  -fno-common -fno-strict-aliasing -O1 -g -Iinclude -Wno-unused-command-line-argument \
  $SAN -fsanitize=fuzzer-no-link"
HFLAGS="-m32 -std=c++20 -O1 -g -Iinclude -Iemu -Iutil $SAN"
GTEST_SRC=${GTEST_SRC:-/usr/src/googletest/googletest}
TFLAGS="$HFLAGS -I$GTEST_SRC/include -Itests/unit"

KERN_SRCS=$(ls kern/*.cc kern/efi/*.cc disk/efi/efidisk.cc emu/kern/*.cc | grep -v '^kern/mm\.cc$')
HOST_SRCS=$(ls emu/*.cc util/lib/*.cc | grep -v '^emu/main\.cc$')

# compile FLAGS SRC -> $OUT/obj/SRC.o, unless the object is newer than the
# source and every header.
compile() {
  local flags=$1 src=$2 obj=$OUT/obj/$2.o
  mkdir -p "$(dirname "$obj")"
  if [ ! -e "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find include kern emu tests/unit tests/fuzz -newer "$obj" -name '*.h' | head -1)" ]; then
    $CXX $flags -c "$src" -o "$obj"
  fi
}
export -f compile
export CXX OUT KFLAGS HFLAGS TFLAGS

{
  for s in $KERN_SRCS kern/mm.cc; do echo "K $s"; done
  for s in $HOST_SRCS; do echo "H $s"; done
  for s in tests/unit/memdisk.cc tests/unit/harness.cc tests/fuzz/fuzz_heap.cc tests/fuzz/fuzz_common.cc; do echo "T $s"; done
  for s in tests/fuzz/fuzz_*.cc; do
    case "$s" in tests/fuzz/fuzz_heap.cc | tests/fuzz/fuzz_common.cc) ;; *) echo "T $s" ;; esac
  done
} | xargs -P "$JOBS" -L 1 bash -c '
  case $0 in
    K) compile "$KFLAGS" "$1" ;;
    H) compile "$HFLAGS" "$1" ;;
    T) compile "$TFLAGS -fsanitize=fuzzer-no-link" "$1" ;;
  esac'

# Instrumented copies of the modules the targets use (build/fuzz/mods), for
# FUZZ_MODULES=instrumented: linked by the same loader, but with coverage and
# ASan inside the module code too. Sources and dependencies from mk/modules.mk.
MODULES="fshelp fat gpt pc extcmd crc gzio ntfs xfs video bufio font ext2 iso9660 hfs hfsplus reiserfs boot normal sh bls"
MFLAGS="${KFLAGS/-fsanitize=address,undefined/-fsanitize=address} -fsanitize-address-use-after-return=never"
MFLAGS="$MFLAGS -I$BUILD/gen/script/sh"  # the sh parser's generated tables
MFLAGS="${MFLAGS/-fsanitize=fuzzer-no-link/-fsanitize-coverage=inline-8bit-counters,pc-table,trace-cmp}"
MFLAGS="${MFLAGS/-fno-sanitize-recover=undefined/}"
mkdir -p "$OUT/mods" "$OUT/mobj"
for m in $MODULES; do
  srcs=$(sed -n "s/^${m}_SRCS := //p" mk/modules.mk)
  deps=$(sed -n "s/^${m}_DEPS := //p" mk/modules.mk)
  objs=""
  for s in $srcs; do
    o=$OUT/mobj/$s.o
    mkdir -p "$(dirname "$o")"
    $CXX $MFLAGS -c "$s" -o "$o"
    objs="$objs $o"
  done
  python3 mk/modinfo.py "$m" $deps > "$OUT/mobj/$m.info.S"
  $CXX -m32 -c "$OUT/mobj/$m.info.S" -o "$OUT/mobj/$m.info.o"
  ld -m elf_i386 -r -o "$OUT/mobj/$m.r.o" $objs "$OUT/mobj/$m.info.o"
  # The sanitizer's module constructors never run (see above), and the
  # loader refuses allocated sections other than code and data.
  objcopy --localize-hidden --strip-debug -R .comment -R .note.GNU-stack --wildcard \
    -R '.init_array*' -R '.rel.init_array*' -R '.fini_array*' -R '.rel.fini_array*' \
    "$OUT/mobj/$m.r.o" "$OUT/mods/$m.mod"
  python3 tests/fuzz/fix-relocs.py "$OUT/mods/$m.mod"
done
# What the instrumentation calls: the sanitizer runtime, in a table the
# targets add to the loader's symbols (tests/fuzz/fuzz_common.cc). The
# section bounds only the modules' constructors use (never run: the
# targets register the coverage sections themselves) get a dummy.
{
  echo '	.section .rodata.fuzzsyms,"a",@progbits'
  names=$(nm -u "$OUT"/mods/*.mod | awk '{print $2}' | grep -v '^vesk_' |
    grep -vxE 'memcpy|memmove|memset|memcmp|__udivdi3|__umoddi3|__divdi3|__moddi3' | sort -u)
  i=0
  for n in $names; do echo ".Lname$i:	.asciz \"$n\""; i=$((i + 1)); done
  echo '	.balign 4'
  echo '	.globl vesk_fuzz_runtime_symbols'
  echo 'vesk_fuzz_runtime_symbols:'
  i=0
  for n in $names; do
    case "$n" in __start_* | __stop_*) echo "	.long .Lname$i, vesk_fuzz_dummy" ;; *) echo "	.long .Lname$i, $n" ;; esac
    i=$((i + 1))
  done
  echo 'vesk_fuzz_dummy:	.long 0' 
  echo '	.long 0, 0'
  echo '	.section .note.GNU-stack,"",@progbits'
} > "$OUT/fuzzsyms.S"
$CXX -m32 -c "$OUT/fuzzsyms.S" -o "$OUT/fuzzsyms.o"

# The kernel heap keeps serving module segments (they must be executable);
# everything else goes through the sanitizer's allocator (tests/fuzz/fuzz_heap.cc).
objcopy --redefine-sym vesk_malloc=vesk_kheap_malloc --redefine-sym vesk_free=vesk_kheap_free \
  --redefine-sym vesk_realloc=vesk_kheap_realloc --redefine-sym vesk_memalign=vesk_kheap_memalign \
  --redefine-sym vesk_zalloc=vesk_kheap_zalloc "$OUT/obj/kern/mm.cc.o" "$OUT/obj/mm-kheap.o"
# The sanitizer's interceptors replace the kernel's own memcpy & co.
objcopy -W memcpy -W memmove -W memset -W memcmp "$OUT/obj/kern/misc.cc.o" "$OUT/obj/misc-weak.o"

KOBJS=""
for s in $KERN_SRCS; do
  [ "$s" = kern/misc.cc ] && continue
  KOBJS="$KOBJS $OUT/obj/$s.o"
done
KOBJS="$KOBJS $OUT/obj/misc-weak.o $OUT/obj/mm-kheap.o $OUT/obj/tests/fuzz/fuzz_heap.cc.o"
ld -m elf_i386 -r -o "$OUT/kernel.r.o" $KOBJS
python3 mk/gensymlist.py "$OUT/kernel.r.o" > "$OUT/symlist.S"
$CXX -m32 -c "$OUT/symlist.S" -o "$OUT/symlist.o"

if [ ! -e "$OUT/gtest.o" ]; then
  $CXX -m32 -std=c++17 -O1 -I"$GTEST_SRC/include" -I"$GTEST_SRC" -c "$GTEST_SRC/src/gtest-all.cc" -o "$OUT/gtest.o"
fi

COMMON="$OUT/kernel.r.o $OUT/symlist.o $OUT/fuzzsyms.o"
for s in $HOST_SRCS tests/unit/memdisk.cc tests/unit/harness.cc tests/fuzz/fuzz_common.cc; do
  COMMON="$COMMON $OUT/obj/$s.o"
done
for s in tests/fuzz/fuzz_*.cc; do
  case "$s" in tests/fuzz/fuzz_heap.cc | tests/fuzz/fuzz_common.cc) continue ;; esac
  name=$(basename "$s" .cc)
  $CXX -m32 -no-pie $SAN -fsanitize=fuzzer -o "$OUT/$name" "$OUT/obj/$s.o" $COMMON "$OUT/gtest.o" -lpthread
  echo "built $OUT/$name"
done
