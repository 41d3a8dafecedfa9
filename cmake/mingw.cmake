# Cross-build for Windows with mingw-w64 (posix thread model, so that the C++ standard
# threads are available; the runtime is linked statically). F28UP_MINGW_TRIPLET names
# the target: i686-w64-mingw32 (32-bit, the default) or x86_64-w64-mingw32 (64-bit).
set(F28UP_MINGW_TRIPLET "i686-w64-mingw32" CACHE STRING "mingw-w64 target: i686-w64-mingw32 or x86_64-w64-mingw32")
# The test compilations CMake makes read this file again: they are told the triplet too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES F28UP_MINGW_TRIPLET)
string(REGEX REPLACE "-.*" "" _f28_mingw_processor "${F28UP_MINGW_TRIPLET}")
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${_f28_mingw_processor})
set(CMAKE_C_COMPILER ${F28UP_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${F28UP_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${F28UP_MINGW_TRIPLET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${F28UP_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Every Windows program of the project runs under Wine on the build machine, in the
# prefix (32- or 64-bit) that the environment names (WINEPREFIX, see
# scripts/wine-env.sh); the wrapper refuses clearly when there is none.
get_filename_component(_f28_source_root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${_f28_source_root}/scripts/wine-run.sh)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
