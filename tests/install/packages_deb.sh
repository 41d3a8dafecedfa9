#!/usr/bin/env bash
# The Debian packages of this build: made by CPack, checked by lintian (overrides
# honoured), their names, fields and files; unpacked with dpkg-deb -x and run from
# there: f28upgrade --version, f28sim --help, and the example host program built
# against the unpacked development package and run against the unpacked f28sim.
# With CI=true as root the packages are also installed with dpkg, the same is run
# from /usr, and they are removed again, on every way out of this script. Packages
# of these names that the machine already has are never touched: that part is then
# skipped.
#   packages_deb.sh BUILD_DIR SOURCE_DIR WORK_DIR VERSION LIBDIR CMAKE CPACK GENERATOR CC
set -euo pipefail
build=$1 source=$2 work=$3 version=$4 libdir=$5 cmake=$6 cpack=$7 generator=$8 cc=$9
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/install/common.sh
source "$here/common.sh"
for tool in dpkg-deb dpkg-shlibdeps lintian; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/deps.sh all)"; exit 77; }
done
major=${version%%.*}
arch=$(dpkg --print-architecture)
packages=("libf28upgrade$major" libf28upgrade-dev f28upgrade)

rm -rf "$work"
mkdir -p "$work"
echo "== cpack"
(cd "$build" && "$cpack" -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log"; fail "cpack did not make the packages"; }
debs=()
for p in "${packages[@]}"; do
  deb="$work/out/${p}_${version}_${arch}.deb"
  [ -f "$deb" ] || { ls "$work/out"; fail "no package $(basename "$deb")"; }
  debs+=("$deb")
done

echo "== lintian"
# Errors and warnings fail; the package's own overrides (each with its reason) hold.
lintian_clean "$work/lintian.txt" "${debs[@]}"

echo "== fields"
field() { dpkg-deb -f "$1" "$2"; }
for deb in "${debs[@]}"; do
  name=$(field "$deb" Package)
  [ "$(field "$deb" Version)" = "$version" ] || fail "$name: version $(field "$deb" Version)"
  [ -n "$(field "$deb" Maintainer)" ] || fail "$name: no maintainer"
  [ -n "$(field "$deb" Description)" ] || fail "$name: no description"
  output_has " \./usr/share/doc/$name/copyright$" -- dpkg-deb -c "$deb" || fail "$name: no copyright file"
done
[ "$(field "${debs[0]}" Section)" = libs ] || fail "the library's section is not libs"
[ "$(field "${debs[1]}" Section)" = libdevel ] || fail "the development package's section is not libdevel"
output_has "libc6" -- field "${debs[0]}" Depends || fail "the library's dependencies are not the system's (shlibdeps)"
output_has -xF "libf28upgrade$major (= $version)" -- field "${debs[1]}" Depends \
  || fail "the development package depends on $(field "${debs[1]}" Depends)"
output_has "libc6" -- field "${debs[2]}" Depends || fail "the tools' dependencies are not the system's (shlibdeps)"
shlibs() { dpkg-deb --ctrl-tarfile "$1" | tar -xO ./shlibs; }
output_has -xF "libf28upgrade $major libf28upgrade$major (>= $version)" -- shlibs "${debs[0]}" \
  || fail "the library package declares no soname (shlibs)"

echo "== unpacked"
root="$work/root"
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
dpkg-deb -x "${debs[0]}" "$work/lib-only"
(cd "$work/lib-only" && find . -type f -o -type l | sort) >"$work/lib-files.txt"
grep -qx "./usr/$libdir/libf28upgrade.so.$version" "$work/lib-files.txt" || fail "the library package lacks the library"
if grep -q "\.so$\|/include/\|/bin/" "$work/lib-files.txt"; then
  fail "the library package holds development files or programs"
fi
for f in "usr/include/f28upgrade.h" "usr/$libdir/libf28upgrade.so" "usr/$libdir/pkgconfig/f28upgrade.pc" \
         "usr/$libdir/cmake/f28upgrade/f28upgradeConfig.cmake" "usr/bin/f28upgrade" "usr/bin/f28sim" \
         "usr/bin/f28sim-image" "usr/share/man/man1/f28upgrade.1.gz" "usr/share/man/man1/f28sim.1.gz" \
         "usr/share/bash-completion/completions/f28upgrade" "usr/share/zsh/vendor-completions/_f28upgrade"; do
  [ -e "$root/$f" ] || fail "the packages lack /$f"
done

# The programs of PREFIX/bin run, and host programs built against the CMake package
# under PREFIX load PREFIX's library and upgrade f28sim.
check_tree() {  # LABEL PREFIX
  local label=$1 prefix=$2
  [ "$("$prefix/bin/f28upgrade" --version)" = "$version" ] || fail "$label: f28upgrade --version"
  output_has "^f28sim: the field device" -- "$prefix/bin/f28sim" --help || fail "$label: f28sim --help"
  "$cmake" -S "$here/consumer" -B "$work/consumer-$label" -G "$generator" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_PREFIX_PATH="$prefix" -DF28UP_EXAMPLE_SOURCE="$source/examples/host_upgrade.c" \
    -DF28UP_WANT_VERSION="$version" >"$work/consumer-$label.log" 2>&1 \
    || { cat "$work/consumer-$label.log"; fail "$label: the consumer project did not configure"; }
  grep -q "f28upgrade $version from $prefix/$libdir/cmake/f28upgrade" "$work/consumer-$label.log" \
    || { cat "$work/consumer-$label.log"; fail "$label: find_package found another f28upgrade"; }
  "$cmake" --build "$work/consumer-$label" >>"$work/consumer-$label.log" 2>&1 \
    || { cat "$work/consumer-$label.log"; fail "$label: the consumer project did not build"; }
  expect_loads "$work/consumer-$label/host_upgrade" "$prefix/$libdir/libf28upgrade.so.$major" "$label: the host"
  "$work/consumer-$label/version_check" "$version"
  run_example "$work/consumer-$label/host_upgrade" "$prefix/bin" "$work/example-$label" "$source"
  echo "$label: f28upgrade --version, f28sim --help and the example host against f28sim"
}
LD_LIBRARY_PATH="$root/usr/$libdir" check_tree unpacked "$root/usr"

if [ "${CI:-}" != true ] || [ "$(id -u)" -ne 0 ]; then
  echo "packages: made, lintian clean, unpacked and run (installing them takes CI=true as root)"
  exit 0
fi

echo "== installed with dpkg"
install_for_test packages "$work" "${packages[@]}" -- "${debs[@]}"
[ "$(command -v f28upgrade)" = /usr/bin/f28upgrade ] || fail "f28upgrade is not /usr/bin/f28upgrade"
[ -e "/usr/$libdir/libf28upgrade.so.$major" ] || fail "the installed library is not in /usr/$libdir"
output_has -F "libf28upgrade.so.$major " -- ldconfig -p || fail "the loader's cache does not list the library"
check_tree installed /usr
# Removed (not purged), as apt-get remove does: nothing is left behind, not even dpkg's
# config-files state ("rc"), for packages that hold no configuration.
dpkg --remove "${packages[@]}" >"$work/dpkg-remove.log" 2>&1 || { cat "$work/dpkg-remove.log"; fail "dpkg --remove"; }
for p in "${packages[@]}"; do
  state=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
  case "$state" in
    ""|un*) ;;
    *) fail "$p is left in state '$state' after dpkg --remove (dpkg -l shows it so)" ;;
  esac
done
purge_installed
for p in "${packages[@]}"; do
  if installed "$p"; then fail "$p is still installed"; fi
done
[ ! -e "/usr/$libdir/libf28upgrade.so.$major" ] || fail "the library is left in /usr/$libdir"
echo "packages: made, lintian clean, unpacked and run, installed and run, removed"
