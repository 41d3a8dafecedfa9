#!/usr/bin/env bash
# The example host program against f28sim: the one-call upgrade and the step-by-step
# one, each ending with the device's flash verified against the image.
#   example_host.sh HOST_UPGRADE F28SIM F28SIM_IMAGE WORK_DIR SOURCE_DIR
set -euo pipefail
host=$1 sim=$2 imagetool=$3 work=$4 source=$5
rm -rf "$work"
mkdir -p "$work"
password=A1B2C3D4E5F60718293A4B5C6D7E8F90  # the fixture's password record
"$imagetool" encipher "$source/tests/data/upgrade/upgrade_image.hex" "$work/firmware.img"
echo "$password" >"$work/device-password"

run() {  # MODE: one upgrade of a fresh simulated device, in one call or step by step
  local mode=$1
  "$sim" --quiet --password-file "$work/device-password" --completion-delay 200 --exit-after-update \
         --verify "$work/firmware.img" >"$work/sim-$mode.out" 2>"$work/sim-$mode.err" &
  local sim_pid=$!
  for _ in $(seq 200); do
    [ -s "$work/sim-$mode.out" ] && break
    sleep 0.05
  done
  local port
  port=$(head -n 1 "$work/sim-$mode.out")
  local args=("$port" "$work/firmware.img")
  [ "$mode" = steps ] && args=(--steps "${args[@]}" "$password")
  if ! "$host" "${args[@]}" >"$work/host-$mode.out" 2>&1; then
    kill "$sim_pid" 2>/dev/null || true
    echo "host_upgrade $mode failed:" >&2
    tail -n 20 "$work/host-$mode.out" >&2
    return 1
  fi
  wait "$sim_pid" || { echo "f28sim did not verify the $mode upgrade:" >&2; cat "$work/sim-$mode.out" "$work/sim-$mode.err" >&2; return 1; }
  grep -q "^\[host\] .* of .* lines$" "$work/host-$mode.out"
  grep -q "VERIFIED" "$work/sim-$mode.out" "$work/sim-$mode.err"
}

run one-call
run steps
echo "example host: both upgrades verified"
