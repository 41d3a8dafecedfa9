# What both mingw-w64 cross-builds share, for the toolchain file that sets
# CMAKE_SYSTEM_PROCESSOR (i686 or x86_64) before it includes this one: the posix
# thread model, so that the C++ standard threads are available; the runtime linked
# statically.
set(CMAKE_SYSTEM_NAME Windows)
set(_f28_mingw ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32)
set(CMAKE_C_COMPILER ${_f28_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_f28_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_f28_mingw}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${_f28_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Every Windows program of the project runs under Wine on the build machine, in the
# prefix of its architecture that the environment names (WINEPREFIX, see
# scripts/wine-env.sh); the wrapper refuses clearly when there is none.
get_filename_component(_f28_source_root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${_f28_source_root}/scripts/wine-run.sh)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
