#!/usr/bin/env bash
# demo_headless.sh PROGRAM DEMO_DIR
#
# Runs ./scripts/demo on a hidden display on a fresh small sample, then again
# on the same folder. The first run must copy every active student but the
# one whose id the site's administrator already has; the second finds the
# data it left and has nothing more to copy.
set -euo pipefail
bin=$1 dir=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
students=40
# The sample's own guarantee: exactly round(N * 0.1) students are inactive,
# student 1 is active, and the site starts with its administrator (id 1).
active=$(python3 -c "print($students - round($students * 0.1))")

demo() {
  KORVADEN_BIN=$bin KORVADEN_DEMO_DIR=$dir "$root/scripts/demo" --headless --students $students "$@"
}
value() { sed -n "s/^Site users $1: \([0-9][0-9]*\)$/\1/p" <<<"$2"; }

check() {
  local what=$1 got=$2 want=$3
  if [ "$got" != "$want" ]; then
    echo "FAIL: $what: $got, expected $want" >&2
    exit 1
  fi
  echo "ok: $what: $got"
}

out=$(demo --reset)
echo "$out"
check "first run, site users before" "$(value before "$out")" 1
check "first run, site users after" "$(value after "$out")" "$active"

out=$(demo)
echo "$out"
check "second run, site users before" "$(value before "$out")" "$active"
check "second run, site users after" "$(value after "$out")" "$active"
