# Where node finds acorn for emscripten's optimiser: a project-local copy first
# (build/web-node, from scripts/deps.sh web, or installed here with npm), then Debian's
# node-acorn. Sets F28UP_NODE_PATH and makes the linker run with it.
set(F28UP_NODE_PREFIX "${PROJECT_SOURCE_DIR}/build/web-node" CACHE PATH
    "project-local npm prefix holding acorn")
set(_f28_local "${F28UP_NODE_PREFIX}/node_modules")
if(NOT EXISTS "${_f28_local}/acorn/package.json")
  find_program(F28UP_NPM npm)
  if(F28UP_NPM)
    message(STATUS "Installing acorn into ${F28UP_NODE_PREFIX} (npm)")
    execute_process(COMMAND ${F28UP_NPM} install --no-audit --no-fund --silent --prefix ${F28UP_NODE_PREFIX} acorn@8
                    RESULT_VARIABLE _f28_npm OUTPUT_QUIET ERROR_QUIET TIMEOUT 300)
  endif()
endif()
if(EXISTS "${_f28_local}/acorn/package.json")
  set(F28UP_NODE_PATH "${_f28_local}")
elseif(EXISTS "/usr/share/nodejs/acorn/package.json")
  set(F28UP_NODE_PATH "/usr/share/nodejs")  # Debian's node-acorn
else()
  message(FATAL_ERROR "acorn not found for emscripten's optimiser: run scripts/deps.sh web "
                      "(npm install --prefix build/web-node acorn)")
endif()
message(STATUS "acorn for emscripten: ${F28UP_NODE_PATH}")
set(CMAKE_CXX_LINKER_LAUNCHER ${CMAKE_COMMAND} -E env NODE_PATH=${F28UP_NODE_PATH})
