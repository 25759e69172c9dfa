#!/usr/bin/env bash
# Runs every benchmark bench/* (executables other than this script), one
# after another so that they do not disturb each other; fails if any fails.
set -uo pipefail
cd "$(dirname "$0")/.."
export BUILD=${BUILD:-build}
failed=0
for b in bench/*; do
  [ -f "$b" ] && [ -x "$b" ] || continue
  [ "$(basename "$b")" = run-all.sh ] && continue
  if ! "$b"; then
    echo "$(basename "$b"): FAILED" >&2
    failed=1
  fi
done
exit $failed
