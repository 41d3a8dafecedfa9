#!/usr/bin/env bash
# The Windows zip of this build: made by CPack, unpacked, its files listed against
# what it should hold; each architecture's DLL of its architecture, its import
# library checked as the Windows tier checks it, and its programs run under Wine.
#   package_zip.sh BUILD_DIR SOURCE_DIR WORK_DIR VERSION CPACK WINE_RUN READOBJ NM PYTHON "ARCHS"
# ARCHS: the architectures the zip holds (x86, x64 or both), as the build configured it.
set -euo pipefail
build=$1 source=$2 work=$3 version=$4 cpack=$5 wine_run=$6 readobj=$7 nm=$8 python=$9
archs=${10}
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
(cd "$build" && "$cpack" -G ZIP -B "$work/out") >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log"; fail "cpack did not make the zip"; }
zip="$work/out/f28upgrade-$version-windows.zip"
[ -f "$zip" ] || { ls "$work/out"; fail "no $(basename "$zip")"; }
mkdir -p "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$zip")
top="$work/unpacked/f28upgrade-$version-windows"
[ -d "$top" ] || fail "the zip has no folder f28upgrade-$version-windows"

expected=(README.md LICENSE CHANGELOG.md THIRD-PARTY.md include/f28upgrade.h)
for guide in "$source"/docs/*.md; do expected+=("doc/$(basename "$guide")"); done
for arch in $archs; do
  expected+=("$arch/bin/f28upgrade.dll" "$arch/bin/f28upgrade.exe" "$arch/bin/f28sim-image.exe"
             "$arch/lib/f28upgrade.lib" "$arch/lib/f28upgrade.def")
done
(cd "$top" && find . -type f | sed 's|^\./||' | sort) >"$work/files.txt"
printf '%s\n' "${expected[@]}" | sort >"$work/expected.txt"
diff "$work/expected.txt" "$work/files.txt" >"$work/files.diff" \
  || { cat "$work/files.diff"; fail "the zip's files ('<' missing, '>' unexpected)"; }
echo "files: ${#expected[@]}, as expected"
cmp "$source/include/f28upgrade.h" "$top/include/f28upgrade.h" || fail "the header is not the source's"

for arch in $archs; do
  case $arch in
    x86) format=COFF-i386; machine=i386 ;;
    x64) format=COFF-x86-64; machine=x86-64 ;;
  esac
  [ "$("$readobj" --file-headers "$top/$arch/bin/f28upgrade.dll" | sed -n 's/^Format: //p')" = "$format" ] \
    || fail "$arch/bin/f28upgrade.dll is not $format"
  "$python" "$source/tests/win/check_implib.py" --readobj "$readobj" --nm "$nm" \
    --def "$top/$arch/lib/f28upgrade.def" --machine "$machine" "$top/$arch/lib/f28upgrade.lib" \
    >"$work/implib-$arch.txt" || { cat "$work/implib-$arch.txt"; fail "$arch/lib/f28upgrade.lib"; }
  grep -q "f28up_version" "$top/$arch/lib/f28upgrade.def" || fail "$arch/lib/f28upgrade.def lacks f28up_version"
  got=$("$wine_run" "$top/$arch/bin/f28upgrade.exe" --version | tr -d '\r')
  [ "$got" = "$version" ] || fail "$arch/bin/f28upgrade.exe --version: $got"
  help=$("$wine_run" "$top/$arch/bin/f28sim-image.exe" --help | tr -d '\r')
  grep -q "^f28sim-image: " <<<"$help" \
    || fail "$arch/bin/f28sim-image.exe --help"
  echo "$arch: $format DLL, import library, f28upgrade.exe $got, f28sim-image.exe"
done
echo "zip: $(basename "$zip") ($archs)"
