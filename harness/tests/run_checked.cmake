# Runs one program and judges its exit status and output:
#   cmake -DPROGRAM=<path> -DCASE=<case file> -P run_checked.cmake
# The case file sets:
#   args                       the program's arguments
#   environment                VAR=value settings, applied on top of the test's own
#                              environment (in which CTest left the runtime's and the harness's
#                              variables unset)
#   expected_exit              an exit status, or "abort" for an abnormal end through abort
#   stdout_expected, stderr_expected
#                              texts that must each occur exactly once, in the order listed
#   stdout_forbidden, stderr_forbidden
#                              texts that must not occur
cmake_minimum_required(VERSION 3.25)
include(${CASE})

# env(1) replaces itself with the program, so an abort reaches us as one, and it can set a
# variable to the empty string.
execute_process(COMMAND env ${environment} ${PROGRAM} ${args}
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)

set(problems "")
if(expected_exit STREQUAL "abort")
  if(NOT status STREQUAL "Subprocess aborted")
    string(APPEND problems "exit: expected an abort, got '${status}'\n")
  endif()
elseif(NOT status STREQUAL expected_exit)
  string(APPEND problems "exit: expected ${expected_exit}, got '${status}'\n")
endif()

# Appends to `problems` unless every expected text occurs once, in order, and no forbidden
# text occurs.
function(check_stream stream text expected forbidden)
  set(rest "${text}")
  foreach(piece IN LISTS expected)
    string(FIND "${rest}" "${piece}" at)
    if(at EQUAL -1)
      string(FIND "${text}" "${piece}" anywhere)
      if(anywhere EQUAL -1)
        string(APPEND problems "${stream}: missing [${piece}]\n")
      else()
        string(APPEND problems "${stream}: out of order [${piece}]\n")
      endif()
      continue()
    endif()
    string(LENGTH "${piece}" length)
    math(EXPR after "${at} + ${length}")
    string(SUBSTRING "${rest}" ${after} -1 rest)
    # A second occurrence anywhere in the stream is one too many.
    string(REPLACE "${piece}" "" without "${text}")
    string(LENGTH "${text}" full)
    string(LENGTH "${without}" remaining)
    math(EXPR occurrences "(${full} - ${remaining}) / ${length}")
    if(occurrences GREATER 1)
      string(APPEND problems "${stream}: [${piece}] occurs ${occurrences} times\n")
    endif()
  endforeach()
  foreach(piece IN LISTS forbidden)
    string(FIND "${text}" "${piece}" at)
    if(NOT at EQUAL -1)
      string(APPEND problems "${stream}: unexpected [${piece}]\n")
    endif()
  endforeach()
  set(problems "${problems}" PARENT_SCOPE)
endfunction()

check_stream(stdout "${output}" "${stdout_expected}" "${stdout_forbidden}")
check_stream(stderr "${errors}" "${stderr_expected}" "${stderr_forbidden}")

if(problems)
  message(FATAL_ERROR
          "${problems}--- exit: ${status}\n--- stdout:\n${output}\n--- stderr:\n${errors}")
endif()
message(STATUS "exit ${status} and output as expected")
