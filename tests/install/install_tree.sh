#!/usr/bin/env bash
# `cmake --install` into a temporary prefix: the layout, the library's soname and
# version, the manual pages; then the tree is moved elsewhere as a whole, and host
# programs are built against it where it now is, with find_package and with
# pkg-config, and run against the installed f28sim.
#   install_tree.sh BUILD_DIR SOURCE_DIR WORK_DIR VERSION LIBDIR CMAKE GENERATOR CC
set -euo pipefail
build=$1 source=$2 work=$3 version=$4 libdir=$5 cmake=$6 generator=$7 cc=$8
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/install/common.sh
source "$here/common.sh"
command -v pkg-config >/dev/null || { echo "SKIP: pkg-config is not installed (scripts/deps.sh all)"; exit 77; }
major=${version%%.*}

rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log"

echo "== layout"
for f in include/f28upgrade.h "$libdir/libf28upgrade.so.$version" \
         "$libdir/cmake/f28upgrade/f28upgradeConfig.cmake" \
         "$libdir/cmake/f28upgrade/f28upgradeConfigVersion.cmake" \
         "$libdir/cmake/f28upgrade/f28upgradeTargets.cmake" \
         "$libdir/pkgconfig/f28upgrade.pc" \
         bin/f28upgrade bin/f28sim bin/f28sim-image \
         share/doc/f28upgrade/README.md share/doc/f28upgrade/LICENSE \
         share/doc/f28upgrade/CHANGELOG.md share/doc/f28upgrade/cli.md \
         share/doc/f28upgrade/architecture.md \
         share/man/man1/f28upgrade.1.gz share/man/man1/f28sim.1.gz share/man/man1/f28sim-image.1.gz \
         share/bash-completion/completions/f28upgrade share/zsh/vendor-completions/_f28upgrade; do
  expect_file "$prefix/$f" "$prefix"
done
expect_link "$prefix/$libdir/libf28upgrade.so.$major" "libf28upgrade.so.$version"
expect_link "$prefix/$libdir/libf28upgrade.so" "libf28upgrade.so.$major"
[ "$(soname_of "$prefix/$libdir/libf28upgrade.so.$version")" = "libf28upgrade.so.$major" ] \
  || fail "the soname is $(soname_of "$prefix/$libdir/libf28upgrade.so.$version"), not libf28upgrade.so.$major"
[ "$(stat -c %a "$prefix/$libdir/libf28upgrade.so.$version")" = 644 ] || fail "the library is not 0644"
for page in f28upgrade f28sim f28sim-image; do
  gzip -t "$prefix/share/man/man1/$page.1.gz" || fail "$page.1.gz is not gzip"
  upper=$(echo "$page" | tr '[:lower:]' '[:upper:]')
  output_has "^\.TH \"\?$upper\"\? \"\?1\"\?" -- zcat "$prefix/share/man/man1/$page.1.gz" \
    || fail "$page.1.gz is not a manual page of section 1"
  output_has -F "$version" -- zcat "$prefix/share/man/man1/$page.1.gz" || fail "$page.1.gz does not name $version"
done
# The subcommands' help is in the tool's page.
output_has "f28upgrade image decode" -- zcat "$prefix/share/man/man1/f28upgrade.1.gz" \
  || fail "f28upgrade.1 lacks the subcommands"
# The completions: bash completes a command from the installed script, zsh's names the tool.
completed=$(bash -c 'source "$1"; COMP_WORDS=(f28upgrade upg); COMP_CWORD=1; _f28upgrade; echo "${COMPREPLY[*]}"' \
  _ "$prefix/share/bash-completion/completions/f28upgrade") || fail "the bash completion script does not load"
[ "$completed" = upgrade ] || fail "bash completes 'upg' as '$completed', not 'upgrade'"
[ "$(head -n 1 "$prefix/share/zsh/vendor-completions/_f28upgrade")" = "#compdef f28upgrade" ] \
  || fail "_f28upgrade is no zsh completion of f28upgrade"
[ "$("$prefix/bin/f28upgrade" --version)" = "$version" ] || fail "f28upgrade --version is not $version"
# Nothing installed names the folder it was installed to.
if grep -rlI --exclude=install_manifest.txt -F "$prefix" "$prefix"; then
  fail "the files above name the install prefix: the tree cannot be moved"
fi

echo "== moved"
moved="$work/elsewhere/tree"
mkdir -p "$work/elsewhere"
mv "$prefix" "$moved"

echo "== find_package"
"$cmake" -S "$here/consumer" -B "$work/cmake-build" -G "$generator" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$moved" -DF28UP_EXAMPLE_SOURCE="$source/examples/host_upgrade.c" \
  -DF28UP_WANT_VERSION="$major.0" -DCMAKE_BUILD_TYPE=Release >"$work/cmake-configure.log" \
  || { cat "$work/cmake-configure.log"; fail "the consumer project did not configure"; }
grep -q "f28upgrade $version from $moved/$libdir/cmake/f28upgrade" "$work/cmake-configure.log" \
  || { cat "$work/cmake-configure.log"; fail "find_package did not find the moved tree"; }
"$cmake" --build "$work/cmake-build" >"$work/cmake-build.log" \
  || { cat "$work/cmake-build.log"; fail "the consumer project did not build"; }
# Another major version is refused.
if "$cmake" -S "$here/consumer" -B "$work/cmake-wrong" -G "$generator" -DCMAKE_C_COMPILER="$cc" \
     -DCMAKE_PREFIX_PATH="$moved" -DF28UP_EXAMPLE_SOURCE="$source/examples/host_upgrade.c" \
     -DF28UP_WANT_VERSION="$((major + 1)).0" >"$work/cmake-wrong.log" 2>&1; then
  fail "find_package took this tree for version $((major + 1)).0"
fi

echo "== pkg-config"
export PKG_CONFIG_PATH="$moved/$libdir/pkgconfig"
[ "$(pkg-config --modversion f28upgrade)" = "$version" ] || fail "pkg-config --modversion is not $version"
[ "$(realpath "$(pkg-config --variable=libdir f28upgrade)")" = "$moved/$libdir" ] \
  || fail "pkg-config's libdir is $(pkg-config --variable=libdir f28upgrade)"
mkdir -p "$work/pc-build"
# shellcheck disable=SC2046
"$cc" -o "$work/pc-build/host_upgrade" "$source/examples/host_upgrade.c" $(pkg-config --cflags --libs f28upgrade)
# shellcheck disable=SC2046
"$cc" -o "$work/pc-build/version_check" "$here/consumer/version_check.c" $(pkg-config --cflags --libs f28upgrade)

echo "== run"
# The CMake build finds the library through its run path; the pkg-config build, like
# any program linked with -L, through the loader's path.
expect_loads "$work/cmake-build/host_upgrade" "$moved/$libdir/libf28upgrade.so.$major" "the CMake-built host"
"$work/cmake-build/version_check" "$version"
export LD_LIBRARY_PATH="$moved/$libdir"
expect_loads "$work/pc-build/host_upgrade" "$moved/$libdir/libf28upgrade.so.$major" "the pkg-config-built host"
"$work/pc-build/version_check" "$version"
run_example "$work/cmake-build/host_upgrade" "$moved/bin" "$work/example-cmake" "$source" &
cmake_example=$!
run_example "$work/pc-build/host_upgrade" "$moved/bin" "$work/example-pkg-config" "$source" &
pc_example=$!
wait $cmake_example || fail "the CMake-built example host"
wait $pc_example || fail "the pkg-config-built example host"
echo "install tree: laid out, moved, built against both ways and run"
