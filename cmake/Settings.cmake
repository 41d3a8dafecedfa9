# Build-time settings of the library. Both are compiled in and never printed.
set(F28UP_IMAGE_KEY "F28UP-DEMO-KEY16" CACHE STRING
  "RC4 key of the firmware image files: 16 characters, each byte 0x01-0x7F")
set(F28UP_DEFAULT_PASSWORD "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF" CACHE STRING
  "Default CSM password: 32 hexadecimal characters (all F = erased, unsecured device)")
mark_as_advanced(F28UP_IMAGE_KEY F28UP_DEFAULT_PASSWORD)

string(LENGTH "${F28UP_IMAGE_KEY}" _f28_key_len)
if(NOT _f28_key_len EQUAL 16)
  message(FATAL_ERROR "F28UP_IMAGE_KEY must have exactly 16 characters")
endif()
# Each key byte must be 0x01-0x7F: printable ASCII (and no quote or backslash, so the
# generated C text stays plain) is what CMake strings can carry reliably.
if(NOT F28UP_IMAGE_KEY MATCHES "^[ -~]+$" OR F28UP_IMAGE_KEY MATCHES "[\"\\]")
  message(FATAL_ERROR "F28UP_IMAGE_KEY must be printable ASCII without quote or backslash")
endif()
if(NOT F28UP_DEFAULT_PASSWORD MATCHES "^[0-9A-Fa-f]+$")
  message(FATAL_ERROR "F28UP_DEFAULT_PASSWORD must be hexadecimal digits only")
endif()
string(LENGTH "${F28UP_DEFAULT_PASSWORD}" _f28_pw_len)
if(NOT _f28_pw_len EQUAL 32)
  message(FATAL_ERROR "F28UP_DEFAULT_PASSWORD must have exactly 32 hexadecimal characters")
endif()

# "cmake -DF28UP_IMAGE_KEY=... -P cmake/Settings.cmake" only checks the settings
# (the tests use it to see that bad values are refused).
if(CMAKE_SCRIPT_MODE_FILE)
  message(STATUS "f28upgrade settings accepted")
  return()
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/settings.h.in
  ${CMAKE_CURRENT_BINARY_DIR}/generated/f28_settings.h @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.rc.in
  ${CMAKE_CURRENT_BINARY_DIR}/generated/version.rc @ONLY)
