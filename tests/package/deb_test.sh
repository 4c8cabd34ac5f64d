#!/usr/bin/env bash
# Builds the Debian package from this build tree with CPack, as
# scripts/package does from its own, and checks it with debcheck.sh. Then
# the checks must find the faults of a broken copy of it: no copyright
# file, two main categories in the desktop entry, a page that the
# documentation links to left out.
#   deb_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=${1:?deb_test.sh BUILD_DIR SOURCE_DIR}
source_dir=${2:?deb_test.sh BUILD_DIR SOURCE_DIR}
check=$(dirname "$0")/debcheck.sh
out=$build/test-package
rm -rf "$out"
if ! (cd "$build" && cpack -G DEB -B "$out" >"$build/test-package.log" 2>&1); then
  cat "$build/test-package.log"
  exit 1
fi
debs=("$out"/*.deb)
[ -f "${debs[0]}" ] || { echo "CPack made no .deb"; cat "$build/test-package.log"; exit 1; }
"$check" "${debs[0]}" "$source_dir"
status=$?
[ $status = 0 ] || exit $status

echo
echo "A broken copy: no copyright file, two main categories, no bench/README.md."
broken=$out/broken
mkdir -p "$broken"
dpkg-deb -R "${debs[0]}" "$broken/root" || exit 1
rm "$broken/root/usr/share/doc/korvaden/copyright"
rm "$broken/root/usr/share/doc/korvaden/bench/README.md"
sed -i 's/^Categories=.*/Categories=Office;Education;/' "$broken/root/usr/share/applications/korvaden.desktop"
dpkg-deb -b "$broken/root" "$broken/korvaden.deb" >/dev/null || exit 1
report=$("$check" "$broken/korvaden.deb" "$source_dir")
status=$?
echo "$report"
failed=0
for expected in "FAILED: the package does not hold /usr/share/doc/korvaden/copyright" \
                "no-copyright-file" "more than one main category" \
                "FAILED: the installed documentation has broken links"; do
  grep -qF -- "$expected" <<<"$report" || { echo "MISSED in the broken copy: $expected"; failed=1; }
done
[ $status = 1 ] || { echo "MISSED: the broken copy's check ended with $status, not 1"; failed=1; }
[ $failed = 0 ] && echo "the checks find the broken copy's faults"
exit $failed
