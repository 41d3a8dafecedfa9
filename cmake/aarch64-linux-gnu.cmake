# Cross-build for 64-bit ARM Linux (a Raspberry Pi or a like board as a gang bench) with
# Debian's cross toolchain, g++-aarch64-linux-gnu. The tool's libraries (libcrypto,
# libudev) are Debian's arm64 packages, installed beside the native ones through
# multiarch (dpkg --add-architecture arm64; libssl-dev:arm64, libudev-dev:arm64; see
# scripts/deps.sh arm64): they live in /usr/lib/aarch64-linux-gnu, with the
# architecture's headers in /usr/include/aarch64-linux-gnu, where the cross compiler
# looks by itself.
#
# The programs and tests run here under qemu-user (scripts/arm64-run.sh), with the
# cross toolchain's libc and libstdc++ in /usr/aarch64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# The multiarch folder: find_library and find_path look in it, and the libraries are
# installed into lib/aarch64-linux-gnu (cmake/InstallDirs.cmake).
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# Only the target's libraries and headers; the build's own programs (python3, help2man,
# dpkg-shlibdeps) are the machine's.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config of the arm64 packages, not of the machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
get_filename_component(_f28_source_root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${_f28_source_root}/scripts/arm64-run.sh)
