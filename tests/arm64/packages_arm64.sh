#!/usr/bin/env bash
# The Debian packages of a cross build (linux-arm64): made by CPack, lintian clean, of
# the target's architecture, holding the same files (names and modes) as the native
# build's packages, the multiarch library folder aside; the unpacked tool runs under
# the emulator with the unpacked library.
#   packages_arm64.sh BUILD_DIR NATIVE_BUILD_DIR WORK_DIR VERSION CPACK EMULATOR TRIPLET
set -euo pipefail
build=$1 native=$2 work=$3 version=$4 cpack=$5 emulator=$6 triplet=$7
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/install/common.sh
source "$here/../install/common.sh"
for tool in dpkg-deb dpkg-shlibdeps dpkg-architecture lintian readelf; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/deps.sh all)"
done
[ -f "$native/CMakeCache.txt" ] || fail "no native build in $native: build the linux preset first"
arch=$(dpkg-architecture -t"$triplet" -qDEB_HOST_ARCH 2>/dev/null)
native_arch=$(dpkg --print-architecture)
native_triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null)
major=${version%%.*}
packages=("libf28upgrade$major" libf28upgrade-dev f28upgrade)

rm -rf "$work"
mkdir -p "$work"
echo "== cpack: $arch (this build) and $native_arch ($native)"
# The packages of a build into WORK/ARCH.
debs_of() {  # BUILD ARCH
  (cd "$1" && "$cpack" -G DEB -B "$work/$2") >"$work/cpack-$2.log" 2>&1 \
    || { cat "$work/cpack-$2.log"; fail "cpack did not make the $2 packages"; }
}
debs_of "$build" "$arch"
debs_of "$native" "$native_arch"
debs=()
for p in "${packages[@]}"; do
  for a in "$arch" "$native_arch"; do
    [ -f "$work/$a/${p}_${version}_$a.deb" ] || { ls "$work/$a"; fail "no package ${p}_${version}_$a.deb"; }
  done
  debs+=("$work/$arch/${p}_${version}_$arch.deb")
done

echo "== lintian"
lintian_clean "$work/lintian.txt" "${debs[@]}"

echo "== fields and files"
# Names and modes of the files, the library folder named alike for both.
listing() { dpkg-deb -c "$1" | awk '{print $1, $6}' | sed "s|/$2/|/TRIPLET/|g; s|/$2\$|/TRIPLET|" | sort -k2; }
for p in "${packages[@]}"; do
  deb="$work/$arch/${p}_${version}_$arch.deb"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$p: architecture $(dpkg-deb -f "$deb" Architecture)"
  listing "$deb" "$triplet" >"$work/$p.$arch.txt"
  listing "$work/$native_arch/${p}_${version}_$native_arch.deb" "$native_triplet" >"$work/$p.$native_arch.txt"
  diff -u "$work/$p.$native_arch.txt" "$work/$p.$arch.txt" || fail "$p: the $arch package's files differ"
  echo "$p: $arch, $(wc -l <"$work/$p.$arch.txt") entries as in $native_arch"
done
depends=$(dpkg-deb -f "${debs[0]}" Depends)
for lib in libc6 libstdc++6; do
  [[ "$depends" == *"$lib "* ]] || fail "the library's dependencies lack $lib: $depends (dpkg-shlibdeps)"
done

echo "== unpacked"
root="$work/root"
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
for f in "usr/lib/$triplet/libf28upgrade.so.$version" usr/bin/f28upgrade usr/bin/f28sim usr/bin/f28sim-image; do
  output_has "Machine:.*AArch64" -- readelf -h "$root/$f" || fail "/$f is not an aarch64 program"
done
got=$(LD_LIBRARY_PATH="$root/usr/lib/$triplet" "$emulator" "$root/usr/bin/f28upgrade" --version) \
  || fail "the unpacked f28upgrade does not run with the unpacked library"
[ "$got" = "$version" ] || fail "the unpacked f28upgrade --version says $got"
echo "packages: made, lintian clean, the same files as the $native_arch ones, the unpacked tool runs"
