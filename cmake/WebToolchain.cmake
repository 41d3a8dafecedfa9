# The browser build: Debian's emscripten (apt package emscripten) with its own CMake
# platform file, and the acorn parser its optimiser needs when it links at -O1 and above.
#
# The optimiser (acorn-optimizer.js) is run by node and finds acorn through NODE_PATH:
# cmake/Acorn.cmake (included by web/) finds or installs it and runs the linker with
# NODE_PATH set, so that nothing is set by hand.
set(F28UP_EMSCRIPTEN_ROOT "/usr/share/emscripten" CACHE PATH "emscripten's folder")
if(NOT EXISTS ${F28UP_EMSCRIPTEN_ROOT}/cmake/Modules/Platform/Emscripten.cmake)
  message(FATAL_ERROR "emscripten not found in ${F28UP_EMSCRIPTEN_ROOT}: install it (scripts/deps.sh web)")
endif()
include(${F28UP_EMSCRIPTEN_ROOT}/cmake/Modules/Platform/Emscripten.cmake)
