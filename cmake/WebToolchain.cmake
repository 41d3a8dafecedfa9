# The browser build: Debian's emscripten (apt package emscripten) with its own CMake
# platform file, and the acorn parser its optimiser needs when it links at -O1 and above.
#
# The optimiser (acorn-optimizer.js) is run by node and finds acorn through NODE_PATH.
# The build looks for a project-local copy first (build/web-node, installed by
# scripts/deps.sh web or here with npm), then Debian's node-acorn, and runs the linker
# with NODE_PATH set, so that nothing is set by hand.
set(F28UP_EMSCRIPTEN_ROOT "/usr/share/emscripten" CACHE PATH "emscripten's folder")
include(${F28UP_EMSCRIPTEN_ROOT}/cmake/Modules/Platform/Emscripten.cmake)
