# Shared by the install and package tests: checks with messages that say what failed.
fail() { echo "FAIL: $*" >&2; exit 1; }
# Whether a command's output matches: output_has [GREP OPTIONS] PATTERN -- COMMAND...
# The output is read whole first; grep -q on a pipe would end early and fail the
# writer with SIGPIPE under pipefail.
output_has() {
  local grep_args=()
  while [ "$1" != -- ]; do grep_args+=("$1"); shift; done
  shift
  local out
  out=$("$@") || return 1
  grep -q "${grep_args[@]}" <<<"$out"
}
# Fails unless lintian finds no error and no warning in the packages (their own
# overrides hold); what it says is shown. (As root it also says that running as root is
# not recommended: left out.)
lintian_clean() {  # REPORT DEB...
  local report=$1 rc=0
  shift
  lintian --fail-on error,warning "$@" >"$report" 2>&1 || rc=$?
  grep -v "^running with root privileges" "$report" || echo "lintian: no errors or warnings (the overrides in packaging/debian hold)"
  [ $rc -eq 0 ] || fail "lintian"
}
expect_file() { [ -f "$1" ] || fail "missing file ${1#"$2"/}"; }
expect_link() {  # LINK TARGET
  [ -L "$1" ] || fail "$1 is not a symbolic link"
  [ "$(readlink "$1")" = "$2" ] || fail "$1 -> $(readlink "$1"), expected $2"
}
# The soname a shared library declares.
soname_of() { readelf -d "$1" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p'; }

# The example host program against f28sim: both upgrades, each verified by f28sim.
#   run_example HOST SIM_DIR WORK SOURCE   (SIM_DIR holds f28sim and f28sim-image)
run_example() {
  "$4/tests/system/example_host.sh" "$1" "$2/f28sim" "$2/f28sim-image" "$3" "$4" \
    || fail "the example host $1 did not upgrade f28sim"
}

# Which libf28upgrade a program loads, as a real path (/lib is /usr/lib on Debian).
loaded_library() {
  local path
  path=$(ldd "$1" | sed -n 's/.*libf28upgrade\.so\.[0-9]* => \([^ ]*\).*/\1/p')
  [ -n "$path" ] && realpath "$path"
}
# Fails unless PROGRAM loads the library LIBRARY.
expect_loads() {  # PROGRAM LIBRARY LABEL
  local got
  got=$(loaded_library "$1" || true)
  [ "$got" = "$(realpath "$2")" ] || fail "$3 loads ${got:-no libf28upgrade}, not $2"
}
# Whether this machine has the package installed.
installed() { output_has "ok installed" -- dpkg-query -W -f='${Status}' "$1" 2>/dev/null; }
# Installs the DEBs with dpkg, and purges the PACKAGEs on every way out: an error, the end,
# or a signal (ctest's time-out included, unless it kills outright); purge_installed
# purges them at once. A package this machine already has is never installed over: the
# script ends there, successfully.
#   install_for_test LABEL WORK PACKAGE... -- DEB...
install_for_test() {
  local label=$1 p
  _f28_work=$2
  shift 2
  _f28_installed=()
  while [ "$1" != -- ]; do _f28_installed+=("$1"); shift; done
  shift
  for p in "${_f28_installed[@]}"; do
    if installed "$p"; then
      echo "$label: $p is installed on this machine already: not installing over it"
      exit 0
    fi
  done
  trap purge_installed EXIT
  trap 'purge_installed; exit 129' HUP
  trap 'purge_installed; exit 130' INT
  trap 'purge_installed; exit 143' TERM
  dpkg -i "$@" >"$_f28_work/dpkg-install.log" 2>&1 || { cat "$_f28_work/dpkg-install.log"; fail "dpkg -i"; }
}
purge_installed() {
  trap - EXIT INT TERM HUP
  dpkg --purge "${_f28_installed[@]}" >"$_f28_work/dpkg-purge.log" 2>&1 || cat "$_f28_work/dpkg-purge.log" >&2
}
