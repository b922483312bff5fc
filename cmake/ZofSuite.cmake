# zof_suite_test(<test-name> PROGRAM <target> [ARGS ...] [ENV VAR=value ...])
# Registers one run of a suite program with CTest under the label "suite", in a working
# directory of its own (graph programs write and remove their dump file there).
function(zof_suite_test name)
  cmake_parse_arguments(arg "" "PROGRAM" "ARGS;ENV" ${ARGN})
  set(workdir ${CMAKE_BINARY_DIR}/suite-runs/${name})
  file(MAKE_DIRECTORY ${workdir})
  add_test(NAME ${name} COMMAND $<TARGET_FILE:${arg_PROGRAM}> ${arg_ARGS}
           WORKING_DIRECTORY ${workdir})
  set_tests_properties(${name} PROPERTIES LABELS suite ENVIRONMENT "${arg_ENV}" TIMEOUT 900)
endfunction()
