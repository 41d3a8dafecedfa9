#!/usr/bin/env bash
# The demo: a whole firmware upgrade of the simulated device, its flash verified.
#
#   scripts/demo.sh              build with the linux preset (build/linux), then run
#   scripts/demo.sh BUILD_DIR    use (and configure if needed) another build folder
#
# It makes a sample firmware image with srec_cat (Intel HEX, 32-byte records, CR LF,
# data from word 0x300000 and the CSM password record at 0x33FFF8), enciphers it with
# the library's image key, starts f28sim in application mode on a pseudo-terminal,
# runs the whole upgrade with the f28upgrade tool (the library inside), and ends with the simulator's verdict
# on its flash. The files stay in BUILD_DIR/demo/.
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
echo "demo: building f28sim, f28sim-image and the f28upgrade tool in $build"
cmake --build "$build" --target f28sim f28sim-image f28upgrade_cli >/dev/null

sim="$build/tools/sim/f28sim"
imagetool="$build/tools/sim/f28sim-image"
tool="$build/bin/f28upgrade"
work="$build/demo"
rm -rf "$work"
mkdir -p "$work"

# The sample device's CSM password, in the order of the image's password record.
password=5A3C960FA5C369F0123456789ABCDEF1

# 1. The image. srec_cat addresses bytes: byte address 2 x W holds the high byte of
#    flash word W, so words 0x300000-0x300FFF are bytes 0x600000-0x601FFF and the
#    password words 0x33FFF8-0x33FFFF are bytes 0x67FFF0-0x67FFFF.
pw_bytes=$(echo "$password" | sed 's/../0x& /g')
# shellcheck disable=SC2086
srec_cat -generate 0x600000 0x602000 -repeat-string "F28335 demo firmware " \
         -generate 0x67FFF0 0x680000 -repeat-data $pw_bytes \
         -o "$work/firmware-bytes.hex" -intel -output_block_size=32 -crlf
"$imagetool" words "$work/firmware-bytes.hex" "$work/firmware.hex"
"$imagetool" encipher "$work/firmware.hex" "$work/firmware.img"
records=$(grep -c '^:......00' "$work/firmware.hex")
echo "demo: image $work/firmware.img: $records data records (words 0x300000-0x300FFF, password at 0x33FFF8), enciphered"

# 2. The device, running its application, with a one-second update.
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

# 3. The whole upgrade: without --password the tool takes the password from the image.
echo "demo: f28upgrade -p $port upgrade --image $work/firmware.img"
set +e
"$tool" -p "$port" --progress plain --json-file "$work/report.json" upgrade --image "$work/firmware.img" \
        >"$work/host.out" 2>"$work/host.err"
host_rc=$?
set -e
summary=$(python3 -c 'import json,sys; j=json.load(open(sys.argv[1])); print("result %s (%s) after %.1f s, %s of %s lines programmed" % (j.get("code"), j.get("explanation"), j.get("seconds", 0), j.get("lines_done", 0), j.get("lines_total", 0)))' "$work/report.json" 2>/dev/null || echo "exit status $host_rc")
echo "demo: $summary (library messages in $work/host.out)"

# 4. The simulator's verdict on its flash.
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
