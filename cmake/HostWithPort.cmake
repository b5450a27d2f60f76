# snipwise_is_host_with_port(VALUE OUT): whether VALUE follows the program's
# rule for a host with an optional :port (core/HostWithPort.cpp), by that
# very code: it is compiled once per build folder into a small checker.
function(snipwise_is_host_with_port value out)
  set(checker "${CMAKE_BINARY_DIR}/snipwise-host-check/host-check")
  if(NOT EXISTS "${checker}"
      OR "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/HostCheck.cpp" IS_NEWER_THAN "${checker}"
      OR "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../core/HostWithPort.cpp" IS_NEWER_THAN "${checker}")
    try_compile(compiled "${CMAKE_BINARY_DIR}/snipwise-host-check/build"
      SOURCES "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/HostCheck.cpp"
      CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${CMAKE_CURRENT_FUNCTION_LIST_DIR}/.."
      CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON
      COPY_FILE "${checker}"
      OUTPUT_VARIABLE log)
    if(NOT compiled)
      message(FATAL_ERROR "Cannot compile the host name check:\n${log}")
    endif()
  endif()
  execute_process(COMMAND "${checker}" "${value}" RESULT_VARIABLE result)
  if(result EQUAL 0)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()
