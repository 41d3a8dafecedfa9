# The packages, made by CPack from the install components (cmake/Install.cmake).
#
# Linux (cpack -G DEB in a native build): four Debian packages, named as Debian names
# them, each with a copyright file (the license) and a changelog of its own:
#   libf28upgrade1     component runtime      section libs
#   libf28upgrade-dev  component development  section libdevel, depends on the library
#   f28upgrade         component tools        section electronics
#   python3-f28upgrade component python       section python, all architectures (python/)
# Dependencies on the system's libraries come from dpkg-shlibdeps, and the library's
# package declares its soname for others (shlibs).
#
# Windows (cpack -G ZIP in a cross build): f28upgrade-<version>-windows.zip with
# the header, README, CHANGELOG, LICENSE and the guides at the top and each
# architecture's DLL, import library and programs in x86/ and x64/. The 64-bit build
# takes the 32-bit one from F28UP_WIN32_BUILD_DIR (the win64 preset names build/win32)
# when that tree is configured; without it the zip holds x64/ alone.
set(F28UP_PACKAGE_MAINTAINER "f28upgrade developers <maintainers@f28upgrade.invalid>"
  CACHE STRING "Maintainer of the packages: Name <address>")

# The release date of this version: the heading "## <version> (<date>)" of CHANGELOG.md,
# whose first heading must be this version; "(unreleased)" while it is being made, and
# the packages' changelog is then dated today.
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md _f28_release_headings REGEX "^## ")
set(F28UP_RELEASE_DATE "")
set(F28UP_CHANGELOG_VERSION "")
if(_f28_release_headings)
  list(GET _f28_release_headings 0 _f28_first)
  if(_f28_first MATCHES "^## ([0-9]+\\.[0-9]+\\.[0-9]+) \\(([0-9]+-[0-9]+-[0-9]+)\\)")
    set(F28UP_CHANGELOG_VERSION ${CMAKE_MATCH_1})
    set(F28UP_RELEASE_DATE ${CMAKE_MATCH_2})
  elseif(_f28_first MATCHES "^## ([0-9]+\\.[0-9]+\\.[0-9]+) \\(unreleased\\)")
    set(F28UP_CHANGELOG_VERSION ${CMAKE_MATCH_1})
    string(TIMESTAMP F28UP_RELEASE_DATE "%Y-%m-%d" UTC)
  endif()
endif()
if(NOT F28UP_CHANGELOG_VERSION STREQUAL PROJECT_VERSION)
  message(WARNING "CHANGELOG.md does not begin with a heading for ${PROJECT_VERSION} "
                  "(\"## ${PROJECT_VERSION} (YYYY-MM-DD)\"); the packages' changelog is dated today")
  string(TIMESTAMP F28UP_RELEASE_DATE "%Y-%m-%d" UTC)
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md)

set(CPACK_PACKAGE_NAME f28upgrade)
set(CPACK_PACKAGE_VENDOR "the f28upgrade developers")
set(CPACK_PACKAGE_CONTACT "${F28UP_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "firmware upgrade of TMS320F28335 field devices over RS-232")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME f28upgrade-${PROJECT_VERSION}-windows)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  # build folder; project; component; folder in the zip
  set(_f28_arch_components runtime development tools)
  set(CPACK_INSTALL_CMAKE_PROJECTS)
  if(F28UP_DLL_MACHINE STREQUAL "x86-64")
    set(F28UP_WIN32_BUILD_DIR "" CACHE PATH
      "32-bit Windows build folder whose DLL and programs the zip also holds (x86/)")
    if(F28UP_WIN32_BUILD_DIR AND EXISTS ${F28UP_WIN32_BUILD_DIR}/CMakeCache.txt)
      foreach(component IN LISTS _f28_arch_components)
        list(APPEND CPACK_INSTALL_CMAKE_PROJECTS ${F28UP_WIN32_BUILD_DIR} f28upgrade ${component} /x86)
      endforeach()
      set(F28UP_ZIP_ARCHITECTURES x86 x64)
    else()
      set(F28UP_ZIP_ARCHITECTURES x64)
    endif()
    set(_f28_here x64)
  else()
    set(F28UP_ZIP_ARCHITECTURES x86)
    set(_f28_here x86)
  endif()
  foreach(component IN LISTS _f28_arch_components)
    list(APPEND CPACK_INSTALL_CMAKE_PROJECTS ${PROJECT_BINARY_DIR} f28upgrade ${component} /${_f28_here})
  endforeach()
  foreach(component headers docs license)
    list(APPEND CPACK_INSTALL_CMAKE_PROJECTS ${PROJECT_BINARY_DIR} f28upgrade ${component} /)
  endforeach()
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime development tools python)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${F28UP_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SOURCE f28upgrade)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # A cross build (linux-arm64) makes packages of its target's Debian architecture,
  # not of the machine's (CPack's default, dpkg --print-architecture); dpkg-shlibdeps
  # finds the target's libraries in their multiarch folders.
  if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
    execute_process(COMMAND dpkg-architecture -t${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
      OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET RESULT_VARIABLE _f28_arch_rc)
    if(NOT _f28_arch_rc EQUAL 0 OR NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
      message(FATAL_ERROR "dpkg-architecture does not know ${CMAKE_LIBRARY_ARCHITECTURE} "
                          "(install dpkg-dev: scripts/deps.sh all)")
    endif()
  endif()

  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libf28upgrade${PROJECT_VERSION_MAJOR})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  # The loader's cache is brought up to date by libc's ldconfig trigger, which the
  # package activates when it is installed and when it is removed. CPack also writes a
  # postinst and a postrm that call ldconfig for a library in /usr/lib. The postinst's
  # call is redundant beside the trigger and harmless (the lintian overrides say so); a
  # postrm, though, keeps a removed package in dpkg's config-files state ("rc") until it
  # is purged, for a package without any configuration. CPack writes no postrm when the
  # control files name one of their own; the one named here does not exist, so none is
  # packed at all (CPack leaves out a control file that is not there).
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/triggers
    ${PROJECT_SOURCE_DIR}/packaging/debian/no-maintainer-script/postrm)
  # cpack's "missing file" line for it is then expected: a note printed as cpack packs
  # says so where it shows.
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/debian/cpack-notes.cmake)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/libf28upgrade1.lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME}
    COMPONENT runtime EXCLUDE_FROM_ALL)
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
"firmware upgrade of TMS320F28335 field devices over RS-232 - library
The f28upgrade library upgrades the firmware of a TMS320F28335-based field
device over a serial line: it wakes the device's upgrade loader, unlocks the
code security module, erases the flash, programs an enciphered Intel HEX image
line by line with acknowledgements, and starts the update. Each call opens the
serial port, does one step (or the whole upgrade) and closes it again.
.
This package holds the shared library.")

  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libf28upgrade-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
"firmware upgrade of TMS320F28335 field devices over RS-232 - development files
The f28upgrade library upgrades the firmware of a TMS320F28335-based field
device over a serial line, step by step or in one call.
.
This package holds the C header, the link name of the library, the CMake
package (find_package(f28upgrade), target f28upgrade::f28upgrade) and the
pkg-config file f28upgrade.pc.")

  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME f28upgrade)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_TOOLS_DESCRIPTION
"firmware upgrade of TMS320F28335 field devices over RS-232 - tools
The f28upgrade command-line tool runs every step of a firmware upgrade of a
TMS320F28335-based field device over a serial port, or the whole upgrade, and
handles the enciphered image files. f28sim plays the device (its application
and its upgrade loader) on a pseudo-terminal, with faults on request, so that
host programs can be tried without hardware; f28sim-image makes images for it.")

  # The Python bindings: pure Python, so one package for every architecture, over the
  # library package of this version or later (the session calls came in 1.3), which it
  # loads by its soname.
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-f28upgrade)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3:any, ${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (>= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_PYTHON_DESCRIPTION
"firmware upgrade of TMS320F28335 field devices over RS-232 - Python 3
The f28upgrade library upgrades the firmware of a TMS320F28335-based field
device over a serial line, step by step or in one call.
.
This package holds the Python 3 bindings (import f28upgrade): a session on
one serial port for the whole upgrade or each of its steps, with events,
a stop from any thread and one exception class per result, in pure Python
over the shared library (ctypes). Its pytest plugin gives test stations
fixtures for the device simulator f28sim and for a real device's port.")

  # A cross build cannot run its programs while it builds, so it makes neither manual
  # pages nor completion scripts (cmake/Install.cmake). Its packages take them from the
  # native build of the same sources (F28UP_NATIVE_BUILD_DIR; the linux-arm64 preset
  # names build/linux), built first: they are text, the same for every architecture.
  if(CMAKE_CROSSCOMPILING AND F28UP_INSTALLED_PROGRAMS)
    set(F28UP_NATIVE_BUILD_DIR "" CACHE PATH
      "Native Linux build whose manual pages and completion scripts this cross build's packages hold")
    if(F28UP_NATIVE_BUILD_DIR)
      foreach(program IN LISTS F28UP_INSTALLED_PROGRAMS)
        get_target_property(_f28_name ${program} OUTPUT_NAME)
        if(NOT _f28_name)
          set(_f28_name ${program})
        endif()
        install(FILES ${F28UP_NATIVE_BUILD_DIR}/man/${_f28_name}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT tools EXCLUDE_FROM_ALL)
      endforeach()
      if(TARGET f28upgrade_cli)
        install(FILES ${F28UP_NATIVE_BUILD_DIR}/completions/bash/f28upgrade
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT tools EXCLUDE_FROM_ALL)
        install(FILES ${F28UP_NATIVE_BUILD_DIR}/completions/zsh/_f28upgrade
          DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT tools EXCLUDE_FROM_ALL)
      endif()
    else()
      message(STATUS "No F28UP_NATIVE_BUILD_DIR: the packages of this cross build have no manual pages "
                     "and no completion scripts")
    endif()
  endif()

  # Each package's copyright file (the license) and changelog, as Debian keeps them in
  # /usr/share/doc/<package>. Only a package's own install has them: a plain
  # `cmake --install` lays out share/doc/f28upgrade with LICENSE instead.
  execute_process(COMMAND date -u -R -d "${F28UP_RELEASE_DATE} 00:00:00"
    OUTPUT_VARIABLE F28UP_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _f28_date_rc)
  if(NOT _f28_date_rc EQUAL 0)
    message(FATAL_ERROR "date could not read the release date ${F28UP_RELEASE_DATE}")
  endif()
  set(_f28_debian ${PROJECT_BINARY_DIR}/packaging/debian)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${_f28_debian}/changelog @ONLY)
  if(NOT EXISTS ${_f28_debian}/changelog.gz
     OR ${_f28_debian}/changelog IS_NEWER_THAN ${_f28_debian}/changelog.gz)
    execute_process(COMMAND gzip -9n -c ${_f28_debian}/changelog
      OUTPUT_FILE ${_f28_debian}/changelog.gz)
  endif()
  foreach(component runtime development tools python)
    string(TOUPPER ${component} _f28_upper)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${_f28_debian}/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${_f28_upper}_PACKAGE_NAME}
      COMPONENT ${component} EXCLUDE_FROM_ALL)
  endforeach()
endif()

include(CPack)
