#!/usr/bin/env bash
# The Windows build of the image helper f28sim-image under Wine: it enciphers the
# Windows tier's image, deciphers it back to the same bytes, counts its records, refuses
# the image read as plain text (what a wrong key gives), and (given the native helper)
# writes the same bytes and counts the same as the native build.
#   sim_image.sh WINE_RUN F28SIM_IMAGE_EXE WORK_DIR SOURCE_DIR [NATIVE_F28SIM_IMAGE]
set -euo pipefail
wine_run=$1 tool=$2 work=$3 source=$4 native=${5:-}
hex="$source/tests/win/data/upgrade.hex"
# The Windows name of the fixture under Wine's z: drive: a path that begins with '/'
# reads as an option on Windows. The outputs are named relative to the work folder.
hex_win="Z:${hex//\//\\}"
rm -rf "$work"
mkdir -p "$work"
cd "$work"

"$wine_run" "$tool" encipher "$hex_win" image.img
"$wine_run" "$tool" encipher image.img back.hex
cmp "$hex" back.hex || { echo "enciphering twice does not give the text back" >&2; exit 1; }
cmp -s "$hex" image.img && { echo "the image is not enciphered" >&2; exit 1; }
summary=$("$wine_run" "$tool" check image.img | tr -d '\r')
echo "$summary"
[[ "$summary" == *"4 data records, 90 data bytes"* ]] || { echo "unexpected summary" >&2; exit 1; }
if garbled=$("$wine_run" "$tool" check --plain image.img | tr -d '\r'); then
  echo "the enciphered image passes as plain Intel HEX: $garbled" >&2
  exit 1
fi
[[ "$garbled" == *"problem: line 1: "*"(not well formed)"* ]] || { echo "unexpected refusal: $garbled" >&2; exit 1; }
if [ -n "$native" ] && [ -x "$native" ]; then
  "$native" encipher "$hex" native.img
  cmp native.img image.img || { echo "the Windows and native helpers differ" >&2; exit 1; }
  [ "$("$native" check native.img)" == "${summary/image.img/native.img}" ] \
    || { echo "the native helper counts otherwise" >&2; exit 1; }
  echo "same bytes as the native helper"
fi
