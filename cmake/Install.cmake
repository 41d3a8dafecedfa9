# What `cmake --install` lays out, by component (the packages are made of components,
# cmake/Packaging.cmake). On Linux, with LIB the library folder (lib/x86_64-linux-gnu
# on Debian, see cmake/InstallDirs.cmake):
#
#   runtime      the shared library: LIB/libf28upgrade.so.1 -> libf28upgrade.so.1.x.y
#   development  include/f28upgrade.h, the link name LIB/libf28upgrade.so, the CMake
#                package LIB/cmake/f28upgrade/ and LIB/pkgconfig/f28upgrade.pc
#   tools        bin/f28upgrade, bin/f28sim, bin/f28sim-image, their manual pages in
#                share/man/man1/, the tool's bash and zsh completions in
#                share/bash-completion/completions/ and share/zsh/vendor-completions/,
#                and the guides in share/doc/f28upgrade/
#   license      share/doc/f28upgrade/LICENSE (a Debian package carries the license
#                in its copyright file instead)
#
# On Windows: runtime bin/f28upgrade.dll; development lib/f28upgrade.lib (the import
# library for MSVC) and lib/f28upgrade.def; tools bin/f28upgrade.exe and
# bin/f28sim-image.exe; headers include/f28upgrade.h; docs README.md, CHANGELOG.md,
# THIRD-PARTY.md and doc/*.md; license LICENSE. The Windows zip puts each
# architecture's runtime, development and tools in a folder of its own.
#
# Everything is found relative to where it lands: the CMake package through
# PACKAGE_PREFIX_DIR, the pkg-config file through ${pcfiledir}, so a tree installed
# under any --prefix, or moved as a whole, works where it is.
include(CMakePackageConfigHelpers)

set(F28UP_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/f28upgrade)
set(F28UP_PKGCONFIG_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# ---- The library ------------------------------------------------------------------
if(WIN32)
  install(TARGETS f28upgrade RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  install(FILES ${F28UP_IMPORT_LIBRARY} ${F28UP_DEF_FILE}
    DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
else()
  # A shared library is not a program: 0644, as Debian ships them.
  install(TARGETS f28upgrade EXPORT f28upgradeTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
      PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
      COMPONENT runtime NAMELINK_COMPONENT development
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT f28upgradeTargets NAMESPACE f28upgrade::
    DESTINATION ${F28UP_CMAKE_INSTALL_DIR} COMPONENT development)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/f28upgradeConfig.cmake.in
    ${PROJECT_BINARY_DIR}/install/f28upgradeConfig.cmake
    INSTALL_DESTINATION ${F28UP_CMAKE_INSTALL_DIR}
    PATH_VARS CMAKE_INSTALL_INCLUDEDIR)
  # 1.x takes any 1.y: the soname changes with the major version only.
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/install/f28upgradeConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/install/f28upgradeConfig.cmake
                ${PROJECT_BINARY_DIR}/install/f28upgradeConfigVersion.cmake
    DESTINATION ${F28UP_CMAKE_INSTALL_DIR} COMPONENT development)

  # pkg-config: the prefix is worked out from the .pc file's own folder.
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    message(FATAL_ERROR "f28upgrade.pc is relocatable: give CMAKE_INSTALL_LIBDIR and "
                        "CMAKE_INSTALL_INCLUDEDIR relative to the prefix")
  endif()
  file(RELATIVE_PATH F28UP_PC_TO_PREFIX /prefix/${F28UP_PKGCONFIG_INSTALL_DIR} /prefix)
  string(REGEX REPLACE "/$" "" F28UP_PC_TO_PREFIX "${F28UP_PC_TO_PREFIX}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/f28upgrade.pc.in
    ${PROJECT_BINARY_DIR}/install/f28upgrade.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/install/f28upgrade.pc
    DESTINATION ${F28UP_PKGCONFIG_INSTALL_DIR} COMPONENT development)
endif()
if(WIN32)
  set(_f28_header_component headers)
else()
  set(_f28_header_component development)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/include/f28upgrade.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT ${_f28_header_component})

# ---- The programs ------------------------------------------------------------------
set(F28UP_INSTALLED_PROGRAMS)
foreach(program f28upgrade_cli f28sim f28sim-image)
  if(TARGET ${program})
    list(APPEND F28UP_INSTALLED_PROGRAMS ${program})
  endif()
endforeach()
if(F28UP_INSTALLED_PROGRAMS)
  install(TARGETS ${F28UP_INSTALLED_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    COMPONENT tools)
endif()

# Manual pages, from each program's --help at build time (help2man runs the program,
# so a cross build has none; nor has a sanitizer build, whose programs may report at
# exit).
if(NOT CMAKE_CROSSCOMPILING AND F28UP_INSTALLED_PROGRAMS AND NOT CMAKE_CXX_FLAGS MATCHES "sanitize")
  find_program(F28UP_HELP2MAN help2man)
  if(F28UP_HELP2MAN)
    set(_f28_docs ${CMAKE_INSTALL_FULL_DOCDIR})
    set(_f28_pages)
    # program target; page name; summary; see also; subcommands
    set(_f28_man_f28upgrade_cli f28upgrade
      "firmware upgrade of a TMS320F28335 field device over RS-232"
      "f28sim,f28sim-image" ON)
    set(_f28_man_f28sim f28sim
      "the field device (application and upgrade loader) on a serial line"
      "f28upgrade,f28sim-image" OFF)
    set(_f28_man_f28sim-image f28sim-image
      "make images for the device simulator and the library"
      "f28sim,f28upgrade" ON)
    foreach(program IN LISTS F28UP_INSTALLED_PROGRAMS)
      list(GET _f28_man_${program} 0 name)
      list(GET _f28_man_${program} 1 summary)
      list(GET _f28_man_${program} 2 see_also)
      list(GET _f28_man_${program} 3 subcommands)
      set(page ${PROJECT_BINARY_DIR}/man/${name}.1.gz)
      add_custom_command(OUTPUT ${page}
        COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${F28UP_HELP2MAN} -DPROGRAM=$<TARGET_FILE:${program}>
                -DNAME=${name} -DSUMMARY=${summary} -DVERSION=${PROJECT_VERSION}
                -DOUTPUT=${page} -DSUBCOMMANDS=${subcommands} -DSEE_ALSO=${see_also}
                -DDOCS=${_f28_docs} -P ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake
        DEPENDS ${program} ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake
        COMMENT "Manual page ${name}(1)"
        VERBATIM)
      list(APPEND _f28_pages ${page})
    endforeach()
    add_custom_target(f28up_man_pages ALL DEPENDS ${_f28_pages})
    install(FILES ${_f28_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
    set(F28UP_MAN_PAGES ${_f28_pages})
  else()
    message(STATUS "help2man not found: no manual pages (scripts/deps.sh all installs it)")
  endif()
endif()

# Shell completions of the tool, made by the tool from its option definitions at build
# time (so, like the manual pages, not in a cross build), where bash-completion and zsh
# look for them.
if(NOT CMAKE_CROSSCOMPILING AND TARGET f28upgrade_cli AND NOT CMAKE_CXX_FLAGS MATCHES "sanitize")
  set(_f28_completions)
  foreach(shell bash zsh)
    set(script ${PROJECT_BINARY_DIR}/completions/${shell}/f28upgrade)
    if(shell STREQUAL zsh)
      set(script ${PROJECT_BINARY_DIR}/completions/zsh/_f28upgrade)
    endif()
    add_custom_command(OUTPUT ${script}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/completions/${shell}
      COMMAND $<TARGET_FILE:f28upgrade_cli> completions ${shell} > ${script}
      DEPENDS f28upgrade_cli
      COMMENT "Completion script of f28upgrade for ${shell}")
    list(APPEND _f28_completions ${script})
  endforeach()
  add_custom_target(f28up_completions ALL DEPENDS ${_f28_completions})
  install(FILES ${PROJECT_BINARY_DIR}/completions/bash/f28upgrade
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT tools)
  install(FILES ${PROJECT_BINARY_DIR}/completions/zsh/_f28upgrade
    DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT tools)
endif()

# ---- Documents --------------------------------------------------------------------
file(GLOB _f28_guides ${PROJECT_SOURCE_DIR}/docs/*.md)
set(_f28_documents ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
if(WIN32)
  install(FILES ${_f28_documents} ${PROJECT_SOURCE_DIR}/packaging/windows/THIRD-PARTY.md
    DESTINATION . COMPONENT docs)
  install(FILES ${_f28_guides} DESTINATION doc COMPONENT docs)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . COMPONENT license)
else()
  install(FILES ${_f28_documents} ${_f28_guides} DESTINATION ${CMAKE_INSTALL_DOCDIR}
    COMPONENT tools)
  if(TARGET f28sim)
    install(FILES ${PROJECT_SOURCE_DIR}/tools/sim/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
      RENAME f28sim.md COMPONENT tools)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR}
    COMPONENT license)
endif()
