# Settings fixed when Snipwise is built. Each is checked here so that a bad
# value stops the configure step with a clear message instead of producing a
# program that cannot reach its service or read its brand files.

set(SNIPWISE_SERVICE_HOST "localhost:8808" CACHE STRING
  "Host (with optional :port) of the URL-shortening service")
set(SNIPWISE_BRAND_KEY "Sn1pW!" CACHE STRING
  "Brand file key text: 6 printable ASCII characters")
set(SNIPWISE_BRAND_IV "Snipwise-BrandIV" CACHE STRING
  "Brand file initialisation vector: 16 printable ASCII characters")

include(${CMAKE_CURRENT_LIST_DIR}/HostWithPort.cmake)
snipwise_is_host_with_port("${SNIPWISE_SERVICE_HOST}" service_host_ok)
if(NOT service_host_ok)
  message(FATAL_ERROR "SNIPWISE_SERVICE_HOST='${SNIPWISE_SERVICE_HOST}' is not a host name with "
    "an optional :port from 1 to 65535 (letters, digits, '.' and '-', e.g. short.example or "
    "localhost:8808).")
endif()

# Printable ASCII is 0x20..0x7E. The values are embedded as hex escapes, so
# quotes and backslashes are fine.
function(snipwise_check_printable name value length)
  string(LENGTH "${value}" actual)
  if(NOT actual EQUAL length)
    message(FATAL_ERROR "${name} must be exactly ${length} printable ASCII characters; it has ${actual}.")
  endif()
  string(HEX "${value}" hex)
  string(LENGTH "${hex}" hexlen)
  math(EXPR last "${hexlen} - 2")
  set(escaped "")
  foreach(i RANGE 0 ${last} 2)
    string(SUBSTRING "${hex}" ${i} 2 byte)
    math(EXPR code "0x${byte}")
    if(code LESS 32 OR code GREATER 126)
      message(FATAL_ERROR "${name} holds a character that is not printable ASCII (0x${byte}).")
    endif()
    string(APPEND escaped "\\x${byte}")
  endforeach()
  set(${name}_ESCAPED "${escaped}" PARENT_SCOPE)
endfunction()

snipwise_check_printable(SNIPWISE_BRAND_KEY "${SNIPWISE_BRAND_KEY}" 6)
snipwise_check_printable(SNIPWISE_BRAND_IV "${SNIPWISE_BRAND_IV}" 16)

message(STATUS "Snipwise service host: ${SNIPWISE_SERVICE_HOST}")
