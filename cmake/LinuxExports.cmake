# The .so exports exactly the names of the module definition file, as the DLLs do: a
# linker version script made from it at configure time. The compiler's visibility keeps
# the library's own code hidden; the script also hides what the C++ library's templates
# leave behind as weak symbols in some builds (the sanitizers'), which no host may bind to.
file(STRINGS ${PROJECT_SOURCE_DIR}/api/f28upgrade.def _f28_def_lines)
set(_f28_in_exports OFF)
set(_f28_globals "")
foreach(_f28_line IN LISTS _f28_def_lines)
  string(STRIP "${_f28_line}" _f28_line)
  if(_f28_line STREQUAL "" OR _f28_line MATCHES "^LIBRARY")
    continue()
  endif()
  if(_f28_line STREQUAL "EXPORTS")
    set(_f28_in_exports ON)
    continue()
  endif()
  if(NOT _f28_in_exports)
    continue()
  endif()
  string(REGEX MATCH "^[^ \t=]+" _f28_name "${_f28_line}")
  # The decorated name of file_decode2buf is MSVC's; g++ mangles it so on Linux.
  if(_f28_name MATCHES "^\\?file_decode2buf")
    set(_f28_name "_Z15file_decode2bufPcS_Pi")
  endif()
  string(APPEND _f28_globals "    ${_f28_name};\n")
endforeach()
set(F28UP_VERSION_SCRIPT ${CMAKE_CURRENT_BINARY_DIR}/generated/f28upgrade.map)
file(CONFIGURE OUTPUT ${F28UP_VERSION_SCRIPT} CONTENT "{\n  global:\n${_f28_globals}  local: *;\n};\n")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/api/f28upgrade.def)
