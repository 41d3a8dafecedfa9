#!/usr/bin/env bash
# Runs an aarch64 Linux program of the build on this machine under qemu-user (the
# linux-arm64 build's test emulator): qemu-aarch64 (Debian qemu-user) or
# qemu-aarch64-static (qemu-user-static).
#   scripts/arm64-run.sh PROGRAM [ARGUMENTS...]
#
# The program's loader, libc and libstdc++ are the cross toolchain's
# (/usr/aarch64-linux-gnu, or QEMU_LD_PREFIX); libcrypto and libudev are Debian's
# multiarch arm64 packages (/usr/lib/aarch64-linux-gnu). Those bring a libc6:arm64 of
# their own, whose point release differs from the cross toolchain's: the loader of one
# with the libc of the other hangs at the first thread. The library path keeps the
# loader and libc of one kind together; a library path given (LD_LIBRARY_PATH) comes after
# it.
qemu=$(command -v qemu-aarch64 || command -v qemu-aarch64-static) || {
  echo "arm64-run: neither qemu-aarch64 nor qemu-aarch64-static is installed (scripts/deps.sh arm64)" >&2
  exit 125
}
prefix=${QEMU_LD_PREFIX:-/usr/aarch64-linux-gnu}
exec "$qemu" -L "$prefix" -E "LD_LIBRARY_PATH=$prefix/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$@"
