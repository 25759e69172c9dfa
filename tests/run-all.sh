#!/usr/bin/env bash
# Runs every test program: the unit tests (as built, and in the UBSan
# build), tests/tools, tests/fs, tests/emu, tests/script and tests/e2e, several at a
# time. Prints each program's result, a summary line with the number of
# test cases and the wall time (and where the logs are, on failure), and a
# last line "N passed, N failed" counting test programs; exits non-zero when
# any failed. A test that cannot run (missing binary or tool) fails.
#
#   tests/run-all.sh                 every group
#   tests/run-all.sh e2e fs          only these groups (unit tools fs emu script e2e)
#   JOBS=2 TEST_TIMEOUT=600 ...      parallelism, per-program time limit (s)
set -uo pipefail

cd "$(dirname "$0")/.."
export BUILD=${BUILD:-build}
export VESK_BUILD=$BUILD VESK_EMU=$BUILD/bin/vesk-emu VESK_MKIMAGE=$BUILD/bin/vesk-mkimage
JOBS=${JOBS:-$(nproc)}
started=$(date +%s)
TEST_TIMEOUT=${TEST_TIMEOUT:-1200}
LOGS=$BUILD/test-logs
rm -rf "$LOGS"
mkdir -p "$LOGS"

groups=("$@")
[ ${#groups[@]} -eq 0 ] && groups=(e2e unit tools fs emu script)

# Test programs of a directory: test_* and *_test*, or any executable file;
# names starting with "_" are helpers.
programs_in() {
  local f b
  for f in "$1"/*; do
    [ -f "$f" ] || continue
    b=$(basename "$f")
    case "$b" in _* | *.md | *.txt) continue ;; esac
    case "$b" in
      test_* | *_test*) echo "$f" ;;
      *) [ -x "$f" ] && echo "$f" ;;
    esac
  done
}

names=() # "group:program"
for g in "${groups[@]}"; do
  case "$g" in
    unit)
      names+=("unit:$BUILD/bin/vesk-unit-tests")
      # The same tests in the UBSan build (make ubsan-tests), with this
      # build's modules and tools.
      [ -z "${NO_UBSAN:-}" ] && names+=("unit:$BUILD/ubsan/bin/vesk-unit-tests")
      ;;
    tools | fs | emu | script)
      [ -d "tests/$g" ] || continue
      while read -r p; do names+=("$g:$p"); done < <(programs_in "tests/$g")
      ;;
    e2e) for p in tests/e2e/test_*.py; do [ -f "$p" ] && names+=("e2e:$p"); done ;;
    *)
      echo "unknown group: $g" >&2
      exit 2
      ;;
  esac
done

run_one() { # group program log
  local prog=$2 log=$3 start rc
  start=$(date +%s)
  {
    if [ ! -e "$prog" ]; then
      echo "not found: $prog (build it first: make all)"
      rc=127
    else
      # Executables run by their own #! line; others by their suffix.
      local cmd=("$prog")
      [[ $prog == */* ]] || cmd=("./$prog")
      if [ ! -x "$prog" ]; then
        case "$prog" in
          *.py) cmd=(python3 "$prog") ;;
          *.sh) cmd=(bash "$prog") ;;
        esac
      fi
      # GoogleTest removes this file only when every test has run, so a
      # test that ends the process early cannot pass for a whole run.
      local early=$log.early
      rm -f "$early"
      TEST_PREMATURE_EXIT_FILE=$early timeout -k 10 "$TEST_TIMEOUT" "${cmd[@]}" </dev/null
      rc=$?
      [ $rc -eq 124 ] && echo "timed out after ${TEST_TIMEOUT}s"
      if [ $rc -eq 0 ] && [ -e "$early" ]; then
        echo "ended before all its tests ran"
        rc=1
      fi
    fi
    echo "exit $rc after $(($(date +%s) - start))s"
  } >"$log" 2>&1
  return $rc
}

i=0
for n in "${names[@]}"; do
  g=${n%%:*}
  p=${n#*:}
  name=$(basename "$p")
  [[ $p == */ubsan/* ]] && name=$name-ubsan
  log=$LOGS/$(printf '%02d' $i)-$g-$name.log
  i=$((i + 1))
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n; done
  run_one "$g" "$p" "$log" &
done
wait

# cases LOG: the number of test cases a program's log reports.
cases() {
  local n
  n=$(sed -n 's/^\[==========\] \([0-9]*\) tests* from .* ran\..*/\1/p' "$1" | tail -n 1)
  [ -n "$n" ] || n=$(sed -n 's/^Ran \([0-9]*\) tests* in .*/\1/p' "$1" | tail -n 1)
  [ -n "$n" ] || n=$(sed -n 's/^[^ ].*: \([0-9]*\) passed, \([0-9]*\) failed$/\1 \2/p' "$1" | tail -n 1 |
    awk '{print $1 + $2}')
  [ -n "$n" ] || n=$(grep -cE '^(ok|FAIL):' "$1")
  echo "${n:-0}"
}

passed=0
failed=0
total_cases=0
for g in "${groups[@]}"; do
  shown=0
  for log in "$LOGS"/[0-9][0-9]-"$g"-*.log; do
    [ -f "$log" ] || continue
    shown=1
    prog=$(basename "$log" .log)
    prog=${prog#*-"$g"-}
    case "$prog" in
      *unit-tests-ubsan) prog="${prog%-ubsan} (UBSan)" ;;
      *unit-tests) prog="$prog (plain)" ;;
    esac
    total_cases=$((total_cases + $(cases "$log")))
    last=$(tail -n 1 "$log")
    rc=${last#exit }
    rc=${rc%% *}
    detail=""
    # GoogleTest's and the Python checks' own counts, where given.
    if grep -q '^\[==========\] .* ran\.' "$log"; then
      detail=$(grep -E '^\[  (PASSED|FAILED)  \] [0-9]+ test' "$log" | sed 's/^\[  \(.*\)  \] \([0-9]*\) tests*.*/\2 \1/' | tr '\n' ' ' | tr 'A-Z' 'a-z')
    elif grep -qE '^Ran [0-9]+ tests? in ' "$log"; then # Python unittest
      detail="$(grep -E '^Ran [0-9]+ tests? in ' "$log" | tail -n 1 | cut -d' ' -f2) tests"
      detail="$detail$(grep -E '^(OK|FAILED)( \(.*\))?$' "$log" | tail -n 1 | sed 's/^/, /')"
    elif grep -qE '^[^ ].*: [0-9]+ passed, [0-9]+ failed$' "$log"; then
      detail=$(grep -E '^[^ ].*: [0-9]+ passed, [0-9]+ failed$' "$log" | tail -n 1 | sed 's/.*: //')
    fi
    detail=${detail% }
    if [ "$rc" = 0 ]; then
      passed=$((passed + 1))
      printf '%-5s PASS %-28s %s(%s)\n' "$g" "$prog" "${detail:+$detail }" "${last#exit 0 after }"
    else
      failed=$((failed + 1))
      printf '%-5s FAIL %-28s %s(%s)  log: %s\n' "$g" "$prog" "${detail:+$detail }" "$last" "$log"
      grep -E '^ *FAIL |^(FAIL|ERROR):|^\[  FAILED  \]|^not found|timed out' "$log" | head -n 20 | sed 's/^/        /'
    fi
  done
  [ $shown -eq 1 ] || printf '%-5s      (no test programs)\n' "$g"
done

elapsed=$(($(date +%s) - started))
printf 'total: %d test cases in %d programs, %dm%02ds wall time\n' "$total_cases" $((passed + failed)) \
  $((elapsed / 60)) $((elapsed % 60))
[ "$failed" -eq 0 ] || echo "logs: $LOGS/"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
