# Read by cpack when it packs (CPACK_PROJECT_CONFIG_FILE): says, where cpack shows it,
# why the library package names a postrm that does not exist.
if(CPACK_GENERATOR STREQUAL "DEB")
  message(STATUS "libf28upgrade: no postrm on purpose; the 'missing file: ...no-maintainer-script/postrm' "
                 "line below is expected. CPack would write a postrm that calls ldconfig, which the ldconfig "
                 "trigger does already, and any postrm keeps a removed package in dpkg's config-files "
                 "state ('rc') until it is purged (packaging/README.md).")
endif()
