# Checks of the build-time configuration values (hosts, the updater key and the token prefix).
# Used by app/CMakeLists.txt at configure time and, in script mode, by the tests:
#   cmake -DLV_WEBAPP_HOST=... -DLV_API_HOST=... -DLV_SITE_HOST=... -DLV_UPDATER_PUBKEY=...
#         -DLV_TOKEN_PREFIX=... -P LvBuildConfig.cmake

# A lower-case DNS host name of at least two labels; each label 1 to 63 characters of a-z, 0-9
# and "-", not beginning or ending with "-"; the last label begins with a letter (so an IP
# address is refused). With LETTER_LABELS every label must begin with a letter (the reversed
# host becomes the application identifier, whose elements may not begin with a digit).
function(lv_check_host var)
  cmake_parse_arguments(ARG "LETTER_LABELS" "" "" ${ARGN})
  set(value "${${var}}")
  string(LENGTH "${value}" len)
  if(len EQUAL 0 OR len GREATER 253)
    message(FATAL_ERROR "${var}: \"${value}\" is not a host name (1 to 253 characters)")
  endif()
  if(NOT value MATCHES "^[a-z0-9.-]+$")
    message(FATAL_ERROR "${var}: \"${value}\" is not a lower-case host name (a-z, 0-9, \"-\" and \".\" only)")
  endif()
  string(REPLACE "." ";" labels "${value}")
  # An empty label (".." or a leading or closing dot) vanishes from the list: compare counts.
  string(REGEX REPLACE "[^.]" "" dots "${value}")
  string(LENGTH "${dots}" dot_count)
  list(LENGTH labels label_count)
  math(EXPR expected "${dot_count} + 1")
  if(label_count LESS 2 OR NOT label_count EQUAL expected)
    message(FATAL_ERROR "${var}: \"${value}\" needs at least two non-empty labels separated by dots")
  endif()
  foreach(label IN LISTS labels)
    string(LENGTH "${label}" llen)
    if(llen GREATER 63 OR label MATCHES "^-" OR label MATCHES "-$")
      message(FATAL_ERROR "${var}: label \"${label}\" of \"${value}\" is malformed")
    endif()
    if(ARG_LETTER_LABELS AND NOT label MATCHES "^[a-z]")
      message(FATAL_ERROR "${var}: label \"${label}\" of \"${value}\" must begin with a letter")
    endif()
  endforeach()
  list(GET labels -1 last)
  if(NOT last MATCHES "^[a-z]")
    message(FATAL_ERROR "${var}: \"${value}\" must end with a label that begins with a letter")
  endif()
endfunction()

# The key line of a minisign public key file: base64 of "Ed", the 8-byte key id and the 32-byte
# Ed25519 key, 56 characters.
function(lv_check_minisign_key var)
  set(value "${${var}}")
  string(LENGTH "${value}" len)
  if(NOT len EQUAL 56 OR NOT value MATCHES "^RW[QRST][A-Za-z0-9+/]+$")
    message(FATAL_ERROR "${var}: \"${value}\" is not a minisign public key line (56 base64 characters beginning with \"RW\")")
  endif()
endfunction()

# The fixed beginning of every desktop token: exactly four of A-Z a-z 0-9 "_" "-".
function(lv_check_token_prefix var)
  set(value "${${var}}")
  if(NOT value MATCHES "^[A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-]$")
    message(FATAL_ERROR "${var}: \"${value}\" is not a token prefix (exactly four of A-Z, a-z, 0-9, \"_\" and \"-\")")
  endif()
endfunction()

function(lv_check_build_config)
  lv_check_host(LV_WEBAPP_HOST)
  lv_check_host(LV_API_HOST)
  lv_check_host(LV_SITE_HOST LETTER_LABELS)
  lv_check_minisign_key(LV_UPDATER_PUBKEY)
  lv_check_token_prefix(LV_TOKEN_PREFIX)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  lv_check_build_config()
endif()
