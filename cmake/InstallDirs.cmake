# The install folders (GNUInstallDirs), settled before any subproject (googletest)
# includes GNUInstallDirs and caches its own choice.
#
# Debian and its derivatives keep libraries in a folder per architecture (multiarch),
# under /usr/local as under /usr: lib/x86_64-linux-gnu/ here, where the loader, the
# compiler driver, pkg-config and find_package look. GNUInstallDirs picks it for the
# /usr prefix alone, so it is the default here for every prefix; give
# -DCMAKE_INSTALL_LIBDIR=lib for a plain lib/.
if(NOT WIN32 AND CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH
    "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)
