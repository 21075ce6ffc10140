# The phone installers' pinned downloads, checked when the build is
# configured:
#   CORVEL_MOBILE_CLAUDE_KEY_SHA256  SHA-256 of Claude Code's APT signing key
#   CORVEL_MOBILE_DEBIAN_LAYER       the Debian root file system layer as
#                                    "<SHA-256>:<size in bytes>"
# A digest is 64 lower-case hexadecimal digits. Both empty (the default):
# the installers refuse to download.
#
# Included by the build, or run alone as a check:
#   cmake -DCORVEL_MOBILE_DEBIAN_LAYER=<sha256>:<bytes> -P cmake/mobile_pins.cmake

set(_corvel_sha256 "^[0-9a-f]+$")

function(corvel_check_mobile_pins key layer)
  if(NOT key STREQUAL "")
    string(LENGTH "${key}" _n)
    if(NOT _n EQUAL 64 OR NOT key MATCHES "${_corvel_sha256}")
      message(FATAL_ERROR "CORVEL_MOBILE_CLAUDE_KEY_SHA256 must be 64 lower-case hexadecimal digits, not \"${key}\"")
    endif()
  endif()
  set(_digest "")
  set(_size 0)
  if(NOT layer STREQUAL "")
    if(NOT layer MATCHES "^([^:]*):([0-9]+)$")
      message(FATAL_ERROR "CORVEL_MOBILE_DEBIAN_LAYER must be \"<sha256>:<size in bytes>\", not \"${layer}\"")
    endif()
    set(_digest "${CMAKE_MATCH_1}")
    set(_size "${CMAKE_MATCH_2}")
    string(LENGTH "${_digest}" _n)
    if(NOT _n EQUAL 64 OR NOT _digest MATCHES "${_corvel_sha256}")
      message(FATAL_ERROR "The digest of CORVEL_MOBILE_DEBIAN_LAYER must be 64 lower-case hexadecimal digits, not \"${_digest}\"")
    endif()
    if(_size EQUAL 0)
      message(FATAL_ERROR "The size of CORVEL_MOBILE_DEBIAN_LAYER must be above zero")
    endif()
  endif()
  set(CORVEL_MOBILE_LAYER_DIGEST "${_digest}" PARENT_SCOPE)
  set(CORVEL_MOBILE_LAYER_SIZE "${_size}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  corvel_check_mobile_pins("${CORVEL_MOBILE_CLAUDE_KEY_SHA256}" "${CORVEL_MOBILE_DEBIAN_LAYER}")
endif()
