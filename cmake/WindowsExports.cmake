# The DLL's exports on Windows: the module definition file the link uses, and the
# import library (f28upgrade.lib) that MSVC's linker takes.
#
# api/f28upgrade.def is the one list of exports, written for 32-bit Windows: C names
# plain (cdecl, no leading underscore, no @N) and file_decode2buf under the name MSVC
# gives it on x86, aliased to g++'s mangled name. MSVC decorates the same function
# differently on x64 (64-bit pointers carry an E), so the 64-bit build links a copy
# of the list with that one name replaced. g++'s own name is _Z15file_decode2bufPcS_Pi
# on both: Itanium mangling is the same, and the leading underscore that i686 adds to
# every symbol is implied in a .def file.
#
# Sets, for the directory that includes it:
#   F28UP_DEF_FILE        the module definition file of this architecture
#   F28UP_DECODE_EXPORT   the decorated export name of file_decode2buf
#   F28UP_DLL_MACHINE     i386 or x86-64 (as objdump and llvm-dlltool name it)
#   F28UP_IMPORT_LIBRARY  the import library made by the target f28upgrade_implib
# Writes a generated file only when its text changes (file(CONFIGURE) would take the
# decorated names' @...@ for variables).
function(_f28_write_if_changed path content)
  if(EXISTS ${path})
    file(READ ${path} _old)
    if(_old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE ${path} "${content}")
endfunction()

set(F28UP_DECODE_EXPORT_X86 "?file_decode2buf@@YA_NPAD0PAH@Z")
set(F28UP_DECODE_EXPORT_X64 "?file_decode2buf@@YA_NPEAD0PEAH@Z")
set(_f28_def_source ${PROJECT_SOURCE_DIR}/api/f28upgrade.def)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_f28_def_source})
file(READ ${_f28_def_source} _f28_def)
string(FIND "${_f28_def}" "${F28UP_DECODE_EXPORT_X86}" _f28_at)
if(_f28_at EQUAL -1)
  message(FATAL_ERROR "api/f28upgrade.def does not export ${F28UP_DECODE_EXPORT_X86}")
endif()

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(F28UP_DLL_MACHINE x86-64)
  set(_f28_dlltool_machine i386:x86-64)
  set(F28UP_DECODE_EXPORT ${F28UP_DECODE_EXPORT_X64})
  string(REPLACE "${F28UP_DECODE_EXPORT_X86}" "${F28UP_DECODE_EXPORT_X64}" _f28_def "${_f28_def}")
  set(F28UP_DEF_FILE ${PROJECT_BINARY_DIR}/generated/f28upgrade.def)
  _f28_write_if_changed(${F28UP_DEF_FILE} "${_f28_def}")
else()
  set(F28UP_DLL_MACHINE i386)
  set(_f28_dlltool_machine i386)
  set(F28UP_DECODE_EXPORT ${F28UP_DECODE_EXPORT_X86})
  set(F28UP_DEF_FILE ${_f28_def_source})
endif()

# The import library, from the same file. llvm-dlltool takes the external name of an
# "external = internal" line; on i386 it gives each plain name the cdecl underscore
# (_open_uart, __imp__open_uart) and the "noprefix" import type, so that the loader
# asks the DLL for open_uart; a decorated C++ name is taken as it is.
find_program(F28UP_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
set(F28UP_IMPORT_LIBRARY ${PROJECT_BINARY_DIR}/f28upgrade.lib)
add_custom_command(OUTPUT ${F28UP_IMPORT_LIBRARY}
  COMMAND ${F28UP_DLLTOOL} -m ${_f28_dlltool_machine} -D f28upgrade.dll
          -d ${F28UP_DEF_FILE} -l ${F28UP_IMPORT_LIBRARY}
  DEPENDS ${F28UP_DEF_FILE}
  COMMENT "Import library for MSVC (${F28UP_DLL_MACHINE}): f28upgrade.lib"
  VERBATIM)
add_custom_target(f28upgrade_implib ALL DEPENDS ${F28UP_IMPORT_LIBRARY})
