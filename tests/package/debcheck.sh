#!/usr/bin/env bash
# Checks a korvaden .deb as Debian's tools check packages:
# - it holds the program, the copyright file, changelog.gz, the manual page,
#   the README and every docs/*.md of SOURCE_DIR, the desktop entry and the
#   AppStream metadata;
# - the relative links of its README and docs/ find their files;
# - lintian reports no error and no warning;
# - desktop-file-validate says nothing about the desktop entry;
# - appstreamcli validate --no-net passes the metadata;
# - the manual page renders without warnings (groff -ww).
#   debcheck.sh DEB SOURCE_DIR
# A missing checker is skipped with a message (exit code 77 when all else
# passed), except in CI (CI=true), where it fails.
set -uo pipefail
deb=${1:?debcheck.sh DEB SOURCE_DIR}
source_dir=${2:?debcheck.sh DEB SOURCE_DIR}
[ -f "$deb" ] || { echo "No package $deb" >&2; exit 1; }

failed=0 skipped=0
fail() { echo "FAILED: $*"; failed=1; }
have() {   # have COMMAND PACKAGE
  command -v "$1" >/dev/null && return 0
  if [ "${CI:-}" = true ]; then
    fail "$1 is missing (package $2, in scripts/lib.sh)"
  else
    echo "SKIPPED: $1 is missing (package $2, in scripts/lib.sh)"
    skipped=1
  fi
  return 1
}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/korvaden-debcheck.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
dpkg-deb -x "$deb" "$tmp/root" || exit 1
contents=$(dpkg-deb -c "$deb") || exit 1

doc=usr/share/doc/korvaden
metainfo=$(cd "$tmp/root" && ls usr/share/metainfo/*.metainfo.xml 2>/dev/null)
expected=(usr/bin/korvaden "$doc/copyright" "$doc/changelog.gz" usr/share/man/man1/korvaden.1.gz
  "$doc/README.md" "$doc/korvaden.ini.example" usr/share/applications/korvaden.desktop
  usr/lib/systemd/user/korvaden@.service usr/lib/systemd/user/korvaden@.timer)
for f in "$source_dir"/docs/*.md "$source_dir"/docs/*.png; do expected+=("$doc/docs/$(basename "$f")"); done
for f in "${expected[@]}"; do
  [ -f "$tmp/root/$f" ] || fail "the package does not hold /$f"
done
[ -n "$metainfo" ] || fail "the package holds no /usr/share/metainfo/*.metainfo.xml"
if grep -Eq '^-.* \./usr/share/doc/korvaden/(LICENSE|COPYING)' <<<"$contents"; then
  fail "a second licence file besides copyright"
fi
echo "contents: ${#expected[@]} files checked${metainfo:+, $metainfo}"

# The documentation as installed: its relative links find their files there.
if have python3 python3; then
  if links=$(python3 "$source_dir/tests/docs/linkcheck.py" "$tmp/root/$doc" 2>&1); then
    echo "links: $links"
  else
    fail "the installed documentation has broken links: $links"
  fi
fi

# The schedule's systemd units as installed, verified in system mode (the
# user mode needs a running manager). Their command must be the installed
# program, which is not on this machine: verified in copies that name the
# package's program instead.
if have systemd-analyze systemd; then
  units=$tmp/units
  mkdir -p "$units"
  for u in "$tmp/root/usr/lib/systemd/user/"korvaden@.*; do
    sed "s|^ExecStart=/usr/bin/korvaden |ExecStart=$tmp/root/usr/bin/korvaden |" "$u" > "$units/$(basename "$u")"
  done
  grep -q '^ExecStart=/usr/bin/korvaden --copy --quiet ' "$tmp/root/usr/lib/systemd/user/korvaden@.service" ||
    fail "korvaden@.service does not run /usr/bin/korvaden --copy --quiet"
  if out=$(systemd-analyze verify --man=no "$units/korvaden@.service" "$units/korvaden@.timer" 2>&1) && [ -z "$out" ]; then
    echo "systemd-analyze verify: the user units pass"
  else
    fail "systemd-analyze verify: $out"
  fi
fi

# The manual page as installed.
if have groff groff-base; then
  warnings=$(zcat "$tmp/root/usr/share/man/man1/korvaden.1.gz" | groff -ww -z -man 2>&1)
  [ -z "$warnings" ] && echo "groff -ww: no warnings" || fail "groff -ww -z -man: $warnings"
fi

if have lintian lintian; then
  # --allow-root: CI runs as root.
  out=$(lintian --allow-root --tag-display-limit 0 --fail-on error,warning "$deb" 2>&1)
  status=$?
  [ -n "$out" ] && echo "$out"
  if [ $status -ne 0 ] || grep -Eq '^[EW]: ' <<<"$out"; then
    fail "lintian reports errors or warnings (exit code $status)"
  else
    echo "lintian: no error, no warning"
  fi
fi

if have desktop-file-validate desktop-file-utils; then
  out=$(desktop-file-validate "$tmp/root/usr/share/applications/korvaden.desktop" 2>&1)
  status=$?
  if [ $status -ne 0 ] || [ -n "$out" ]; then
    fail "desktop-file-validate: $out"
  else
    echo "desktop-file-validate: nothing to say"
  fi
fi

if have appstreamcli appstream && [ -n "$metainfo" ]; then
  out=$(appstreamcli validate --no-net "$tmp/root/$metainfo" 2>&1)
  status=$?
  echo "$out"
  [ $status -eq 0 ] || fail "appstreamcli validate --no-net (exit code $status)"
fi

[ $failed = 0 ] || exit 1
[ $skipped = 0 ] || exit 77
echo "$(basename "$deb"): as Debian expects"
