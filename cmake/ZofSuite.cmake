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

# zof_suite_files(<test-name> [FILES <file>...] [TARGETS <target>...]): places the files and the
# programs of the targets in the working directory of the suite run <test-name> (the one
# zof_suite_test gives it) at build time, for runs that load or start them from there.
function(zof_suite_files name)
  cmake_parse_arguments(arg "" "" "FILES;TARGETS" ${ARGN})
  set(workdir ${CMAKE_BINARY_DIR}/suite-runs/${name})
  set(sources ${arg_FILES})
  foreach(target ${arg_TARGETS})
    list(APPEND sources $<TARGET_FILE:${target}>)
  endforeach()
  add_custom_target(${name}.files ALL
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${sources} ${workdir}
    DEPENDS ${arg_FILES} ${arg_TARGETS}
    COMMENT "Placing the files of ${name} in its working directory"
    VERBATIM)
endfunction()
