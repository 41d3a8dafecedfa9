#!/usr/bin/env bash
# The demo: a whole firmware upgrade of the simulated device, its flash verified.
#
#   scripts/demo.sh              build with the linux preset (build/linux), then run
#   scripts/demo.sh BUILD_DIR    use (and configure if needed) another build folder
#
# It makes a sample firmware the way a toolchain would (srec_cat's ordinary byte-addressed
# Intel HEX: code from word 0x300000 and the CSM password words at 0x33FFF8), turns it
# into an image with 'f28upgrade image encode', signs the image with a release key made
# by openssl, starts f28sim in application mode on a pseudo-terminal, runs the whole
# upgrade with the f28upgrade tool (the library inside) requiring that signature, and
# ends with the simulator's verdict on its flash. The files stay in BUILD_DIR/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh build

if [ $# -ge 1 ]; then
  build=$1
  [ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
else
  build=build/linux
  cmake --preset linux >/dev/null
fi
# What the demo runs, and what 'cmake --install' then needs: the library, the tools,
# their manual pages and completions (the tests are left to scripts/test.sh).
wanted=(f28upgrade f28upgrade_cli f28sim f28sim-image f28up_man_pages f28up_completions)
# (a build without help2man has no manual pages to make; ninja names some targets by path)
available=$(cmake --build "$build" --target help 2>/dev/null || true)
targets=()
for t in "${wanted[@]}"; do
  if grep -qE -- "(^|/)$t: " <<<"$available"; then targets+=("$t"); fi
done
echo "demo: building in $build: the library, f28sim, f28sim-image, the f28upgrade tool, their manual pages" \
     "and completions (the first build takes a minute or two)"
# Each step said as it ends: what is compiled, and each program or library as it is linked.
cmake --build "$build" --target "${targets[@]}" |
  awk '/^\[[0-9]+\/[0-9]+\] Linking/ { n = split($NF, p, "/"); printf "demo:   %s linked %s\n", $1, p[n]; fflush(); next }
       /^\[[0-9]+\/[0-9]+\] Building/ { built++; if (built % 20 == 1) { printf "demo:   %s compiling %s\n", $1, $NF; fflush() } }
       /^\[[0-9]+\/[0-9]+\] (Manual page|Generating)/ { $1 = "demo:   " $1; print; fflush(); next }
       /error|FAILED/ { print; fflush() }'
[ "${PIPESTATUS[0]}" -eq 0 ] || { echo "demo: the build failed" >&2; exit 1; }
echo "demo: built; 'cmake --install $build --prefix DIR' installs it (README.md, Install)"

sim="$build/tools/sim/f28sim"
tool="$build/bin/f28upgrade"
work="$build/demo"
rm -rf "$work"
mkdir -p "$work"

# The sample device's CSM password, in the order of the image's password record.
password=5A3C960FA5C369F0123456789ABCDEF1

# 1. The firmware as the toolchain gives it. srec_cat addresses bytes: byte address 2 x W
#    holds the high byte of flash word W, so words 0x300000-0x300FFF are bytes
#    0x600000-0x601FFF and the password words 0x33FFF8-0x33FFFF are bytes 0x67FFF0-0x67FFFF.
pw_bytes=$(echo "$password" | sed 's/../0x& /g')
# shellcheck disable=SC2086
srec_cat -generate 0x600000 0x602000 -repeat-string "F28335 demo firmware " \
         -generate 0x67FFF0 0x680000 -repeat-data $pw_bytes \
         -o "$work/firmware-bytes.hex" -intel
echo "demo: firmware $work/firmware-bytes.hex: srec_cat's byte-addressed Intel HEX"

# 2. The image in the loader's form (word addresses, 16-word records, the password
#    record apart), enciphered with the library's image key.
"$tool" image encode "$work/firmware-bytes.hex" "$work/firmware.img" >"$work/encode.out"
"$tool" image info "$work/firmware.img" >"$work/info.out"
echo "demo: image $work/firmware.img:"
awk '/^  flash words /{on=1} /^  sectors /{print; on=0} on; /^  password line /; /^file sha256:/' "$work/info.out" |
  sed 's/^/demo:   /'

# 3. The release: a key pair made by openssl (a release server keeps the private key), and
#    a detached signature of the image beside it (firmware.img.sig).
openssl ecparam -name prime256v1 -genkey -noout -out "$work/release-key.pem" 2>/dev/null
openssl pkey -in "$work/release-key.pem" -pubout -out "$work/release-pub.pem"
"$tool" image sign "$work/firmware.img" --private-key "$work/release-key.pem" >"$work/sign.out"
echo "demo: signed: $work/firmware.img.sig (ECDSA P-256, key $work/release-pub.pem)"

# 4. The device, running its application, with a one-second update.
echo "$password" >"$work/device-password"
"$sim" --quiet --password-file "$work/device-password" --completion-delay 1000 --exit-after-update \
       --verify "$work/firmware.img" --log "$work/sim.log" --dump "$work/flash.hex" \
       >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
cleanup() { kill "$sim_pid" 2>/dev/null || true; }
trap cleanup EXIT
for _ in $(seq 100); do
  [ -s "$work/sim.out" ] && break
  sleep 0.05
done
port=$(head -n 1 "$work/sim.out")
if [ -z "$port" ]; then
  echo "demo: f28sim did not start:" >&2
  cat "$work/sim.err" >&2
  exit 1
fi
echo "demo: simulated device on $port (application running)"

# 5. The whole upgrade, of a signed image only: without --password the tool takes the
#    password from the image.
echo "demo: f28upgrade -p $port upgrade $work/firmware.img --require-signature $work/release-pub.pem"
set +e
"$tool" -p "$port" --progress plain --json-file "$work/report.json" upgrade "$work/firmware.img" \
        --require-signature "$work/release-pub.pem" >"$work/host.out" 2>"$work/host.err"
host_rc=$?
set -e
summary=$(python3 -c 'import json,sys; j=json.load(open(sys.argv[1])); print("result %s (%s) after %.1f s, %s of %s lines programmed" % (j.get("code"), j.get("explanation"), j.get("seconds", 0), j.get("lines_done", 0), j.get("lines_total", 0)))' "$work/report.json" 2>/dev/null || echo "exit status $host_rc")
echo "demo: $summary (library messages in $work/host.out)"

# 6. The simulator's verdict on its flash.
set +e
wait "$sim_pid"
sim_rc=$?
set -e
trap - EXIT
grep '^f28sim:' "$work/sim.out" | head -n 12
if [ $host_rc -ne 0 ] || [ $sim_rc -ne 0 ]; then
  echo "demo: FAILED (see $work/)" >&2
  exit 1
fi
echo "demo: done; frame log $work/sim.log, flash dump $work/flash.hex"
