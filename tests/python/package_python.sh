#!/usr/bin/env bash
# The Python package as its users get it:
#  1. the versions: pyproject.toml's and the package's own are the project's;
#  2. pip: `pip install ./python` offline (no index, no build isolation: Debian's hatchling)
#     into a new virtual environment, imported there with the build's library, and its
#     pytest plugin loaded by pytest through its entry point;
#  3. the Debian package python3-f28upgrade: made by CPack (component python), lintian
#     clean, its fields and files; unpacked with dpkg-deb -x beside the unpacked library
#     package and imported from there, the library found by its soname;
#  4. with CI=true as root, when neither package is on the machine: libf28upgrade1 and
#     python3-f28upgrade installed with dpkg, `python3 -c "import f28upgrade"` and the
#     binding tests' step-by-step upgrade run on the installed package (its plugin from
#     the entry point), both removed again on every way out.
#   package_python.sh BUILD_DIR SOURCE_DIR WORK_DIR VERSION PYTHON CPACK LIBRARY F28SIM
set -euo pipefail
build=$1 source=$2 work=$3 version=$4 python=$5 cpack=$6 library=$7 sim=$8
# shellcheck source=tests/install/common.sh
source "$source/tests/install/common.sh"
export PYTHONDONTWRITEBYTECODE=1
# Nothing from outside: no index, no wheel folders of the machine's pip settings.
export PIP_CONFIG_FILE=/dev/null PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1
unset PIP_FIND_LINKS PIP_INDEX_URL PIP_EXTRA_INDEX_URL PYTHONPATH F28UPGRADE_LIBRARY
rm -rf "$work"
mkdir -p "$work"

echo "== versions"
py_version=$(sed -n 's/^version = "\(.*\)"$/\1/p' "$source/python/pyproject.toml")
[ "$py_version" = "$version" ] || fail "python/pyproject.toml says version $py_version, the project $version"
init_version=$(sed -n 's/^__version__ = "\(.*\)"$/\1/p' "$source/python/src/f28upgrade/__init__.py")
[ "$init_version" = "$version" ] || fail "f28upgrade.__version__ is $init_version, the project's $version"

echo "== pip install ./python, offline"
"$python" -m venv --system-site-packages "$work/venv" || fail "no virtual environment (python3-venv)"
cp -r "$source/python" "$work/python-source"   # the build leaves nothing in the source tree
"$work/venv/bin/pip" install -q --no-build-isolation --no-index "$work/python-source" >"$work/pip.log" 2>&1 \
  || { cat "$work/pip.log"; fail "pip install ./python"; }
got=$(F28UPGRADE_LIBRARY=$library "$work/venv/bin/python" -c \
  'import f28upgrade, os; print(os.path.dirname(f28upgrade.__file__)); print(f28upgrade.library_version())')
[ "$(sed -n 1p <<<"$got")" = "$("$work/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')/f28upgrade" ] \
  || fail "the venv imports f28upgrade from $(sed -n 1p <<<"$got")"
[ "$(sed -n 2p <<<"$got")" = "$version" ] || fail "the venv's package loads library $(sed -n 2p <<<"$got")"
output_has -e "--f28-port" -- "$work/venv/bin/python" -m pytest --help \
  || fail "pytest in the venv does not load the plugin by its entry point"
echo "pip: installed offline, imported, the plugin loaded by pytest"

echo "== the Debian package"
(cd "$build" && "$cpack" -G DEB -D "CPACK_COMPONENTS_ALL=runtime;python" -B "$work/out") >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log"; fail "cpack did not make the packages"; }
deb="$work/out/python3-f28upgrade_${version}_all.deb"
libdeb=$(ls "$work/out"/libf28upgrade[0-9]*_"$version"_*.deb)
[ -f "$deb" ] || { ls "$work/out"; fail "no package $(basename "$deb")"; }
if command -v lintian >/dev/null; then
  lintian_rc=0
  lintian --fail-on error,warning "$deb" >"$work/lintian.txt" 2>&1 || lintian_rc=$?
  grep -v "^running with root privileges" "$work/lintian.txt" || echo "lintian: no errors or warnings"
  [ $lintian_rc -eq 0 ] || fail "lintian"
else
  echo "lintian is not installed: not checked (scripts/deps.sh all)"
fi
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Version)" = "$version" ] || fail "version $(field Version)"
[ "$(field Architecture)" = all ] || fail "architecture $(field Architecture)"
[ "$(field Section)" = python ] || fail "section $(field Section)"
output_has -F "libf28upgrade${version%%.*} (>= $version)" -- field Depends || fail "depends on $(field Depends)"
output_has -F "python3" -- field Depends || fail "no dependency on python3"
contents=$(dpkg-deb -c "$deb")
for f in usr/lib/python3/dist-packages/f28upgrade/__init__.py usr/lib/python3/dist-packages/f28upgrade/pytest_plugin.py \
         "usr/lib/python3/dist-packages/f28upgrade-$version.dist-info/entry_points.txt" \
         usr/share/doc/python3-f28upgrade/copyright; do
  grep -q " \./$f$" <<<"$contents" || fail "the package lacks /$f"
done
if grep -q "__pycache__\|\.pyc$\|\.so" <<<"$contents"; then fail "the package holds compiled files"; fi

root="$work/root"
dpkg-deb -x "$deb" "$root"
dpkg-deb -x "$libdeb" "$root"
libdir=$(dirname "$(cd "$root" && find . -name "libf28upgrade.so.${version%%.*}" | head -1)")
got=$(cd / && PYTHONPATH="$root/usr/lib/python3/dist-packages" LD_LIBRARY_PATH="$root/$libdir" "$python" -c \
  'import f28upgrade; print(f28upgrade.__file__); print(f28upgrade.library_path()); print(f28upgrade.library_version())')
[ "$got" = "$root/usr/lib/python3/dist-packages/f28upgrade/__init__.py
libf28upgrade.so.${version%%.*}
$version" ] || fail "the unpacked package: $got"
PYTHONPATH="$root/usr/lib/python3/dist-packages" output_has -e "--f28-port" -- "$python" -m pytest --help \
  || fail "pytest does not load the unpacked package's plugin"
echo "package: made, lintian clean, unpacked, imported (the library by its soname), its plugin loaded"

if [ "${CI:-}" != true ] || [ "$(id -u)" -ne 0 ]; then
  echo "python package: pip and the Debian package checked (installing it takes CI=true as root)"
  exit 0
fi
echo "== installed with dpkg"
install_for_test "python package" "$work" "$(dpkg-deb -f "$libdeb" Package)" python3-f28upgrade -- "$libdeb" "$deb"
(cd / && env -u LD_LIBRARY_PATH /usr/bin/python3 -c "import f28upgrade") || fail "import f28upgrade after dpkg -i"
(cd "$work" && env -u LD_LIBRARY_PATH F28SIM="$sim" /usr/bin/python3 -m pytest -q -p no:cacheprovider \
  --rootdir "$source/tests/python" "$source/tests/python/test_session.py" -k steps_one_by_one) \
  || fail "the installed package did not upgrade f28sim"
purge_installed
echo "python package: pip, the Debian package, installed with dpkg and run, removed"
