#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs, when they are missing.
#   scripts/deps.sh build     what the Linux build, the simulator and the demo need
#   scripts/deps.sh web       what the browser page (cmake --preset web) and its tests
#                             need: emscripten, node and npm, Chromium, python3-websockets,
#                             acorn for emscripten's optimiser and axe-core for the
#                             accessibility checks (from npm, into build/web-node)
#   scripts/deps.sh arm64     what the aarch64 cross build (cmake --preset linux-arm64)
#                             and its tests under qemu-user need: the cross compiler,
#                             qemu-user, and the tool's libraries as Debian's arm64
#                             packages (multiarch: dpkg --add-architecture arm64)
#   scripts/deps.sh all       also the Windows cross-builds (32 and 64 bit), Wine, the
#                             import libraries' and the packages' tools, the test tools,
#                             the Python bindings' and the fleet example's (pytest,
#                             hatchling, venv, ansible-core), the browser page's, and
#                             the aarch64 build's
# As root it installs with apt; otherwise it prints the one command to run.
set -euo pipefail

build_pkgs=(cmake ninja-build g++ make googletest libcli11-dev libudev-dev libssl-dev libboost-dev srecord python3 openssl)
all_pkgs=("${build_pkgs[@]}" python3-pycryptodome g++-mingw-w64-i686 binutils-mingw-w64-i686
          g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
          wine wine32:i386 wine64 clang libclang-rt-14-dev valgrind procps
          llvm help2man pkg-config dpkg-dev file lintian)
# The Python bindings' tests and packaging, and the fleet example (examples/fleet).
all_pkgs+=(python3-pytest python3-hatchling python3-venv ansible-core)
# libstdc++6:arm64 for dpkg-shlibdeps, which names the arm64 packages' dependencies.
arm64_pkgs=(g++-aarch64-linux-gnu qemu-user libssl-dev:arm64 libudev-dev:arm64 libstdc++6:arm64)
web_pkgs=(emscripten nodejs chromium python3-websockets)
# Debian's npm, unless node came with its own (NodeSource's nodejs holds npm).
command -v npm >/dev/null || web_pkgs+=(npm)
all_pkgs+=("${web_pkgs[@]}" "${arm64_pkgs[@]}")

case "${1:-build}" in
  build) want=("${build_pkgs[@]}") ;;
  web) want=("${build_pkgs[@]}" "${web_pkgs[@]}") ;;
  arm64) want=("${build_pkgs[@]}" "${arm64_pkgs[@]}") ;;
  all) want=("${all_pkgs[@]}") ;;
  *) echo "usage: $0 build|web|arm64|all" >&2; exit 2 ;;
esac

# acorn, which emscripten's optimiser loads through NODE_PATH, and axe-core, the
# accessibility checker the browser tests run in the page: project-local copies from the
# npm registry (cmake/Acorn.cmake finds acorn there, or fetches it itself).
install_node_packages() {
  local prefix
  prefix="$(cd "$(dirname "$0")/.." && pwd)/build/web-node"
  [ -f "$prefix/node_modules/acorn/package.json" ] && [ -f "$prefix/node_modules/axe-core/axe.min.js" ] && return 0
  command -v npm >/dev/null || return 0
  echo "Installing acorn and axe-core into $prefix (npm)"
  npm install --no-audit --no-fund --silent --prefix "$prefix" acorn@8 axe-core@4 >/dev/null
}
trap 'case "${1:-build}" in web|all) install_node_packages ;; esac' EXIT

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

# The foreign architectures (multiarch) the missing packages come from.
foreign=()
for arch in i386 arm64; do
  for p in "${missing[@]}"; do
    if [[ "$p" == *:$arch ]]; then foreign+=("$arch"); break; fi
  done
done

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Run:" >&2
  add=""
  for arch in "${foreign[@]}"; do add+="sudo dpkg --add-architecture $arch && "; done
  echo "  ${add}sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
for arch in "${foreign[@]}"; do
  dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch"
done
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
