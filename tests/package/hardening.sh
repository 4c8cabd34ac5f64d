#!/usr/bin/env bash
# Reads a program's ELF headers for the hardening Debian gives its own
# programs: a position-independent executable, read-only relocations bound
# at start (GNU_RELRO and BIND_NOW), the stack protector and fortified calls
# of the C library (__*_chk).
#   hardening.sh PROGRAM
set -uo pipefail
program=${1:?hardening.sh PROGRAM}
command -v readelf >/dev/null || { echo "readelf is missing (binutils)" >&2; exit 1; }

failed=0
check() {   # check WHAT COMMAND...: the command succeeds, or WHAT is missing
  if "${@:2}"; then
    echo "ok: $1"
  else
    echo "MISSING: $1"
    failed=1
  fi
}
header=$(readelf -hW "$program") || exit 1
segments=$(readelf -lW "$program") || exit 1
dynamic=$(readelf -dW "$program") || exit 1
symbols=$(readelf --dyn-syms -W "$program") || exit 1

check "position-independent executable (Type: DYN)" grep -Eq '^ *Type: +DYN' <<<"$header"
check "read-only relocations (GNU_RELRO)" grep -q 'GNU_RELRO' <<<"$segments"
check "bound at start (BIND_NOW)" grep -Eq '\(FLAGS\) .*BIND_NOW|\(FLAGS_1\) .*NOW' <<<"$dynamic"
check "stack protector (__stack_chk_fail)" grep -q '__stack_chk_fail' <<<"$symbols"
fortified=$(grep -Eo '__[a-z0-9_]+_chk\b' <<<"$symbols" | sort -u | tr '\n' ' ')
check "fortified functions (__*_chk): ${fortified:-none}" test -n "$fortified"
exit $failed
