# Registration of tests with CTest: label, timeout and environment of every test, and suite
# programs in particular; and source_line, which test definitions and child programs share. A test
# runs with exactly the settings its registration names: each variable the runtime or the harness
# reads is unset first, so a stray one in the caller's shell cannot change a result.

set(ZOF_TEST_TIMEOUT 900 CACHE STRING "Seconds any one test may run before CTest stops it")

# Every variable that the runtime or the harness reads; a new setting joins this list.
set(ZOF_TEST_SETTINGS
    ZOF_CPU_DEVICES ZOF_CPU_MANAGED_MEMORY ZOF_CPU_WALL_CLOCK_KHZ ZOF_CPU_COMPUTE_UNITS
    ZOF_CPU_GRAPH_STREAMS ZOF_CPU_GRAPH_COLLAPSE_MODE ZOF_CPU_GRAPH_DUMP ZOF_VISIBLE_DEVICES
    ZOF_CPU_PACKET_TRACE ZOF_ENABLE_DEFERRED_LOADING ZOF_TEST_LEVEL ZOF_TEST_STRICT_LAST_ERROR
    QX_LOG_ENABLE)

# zof_test_properties(<test-name> LABEL <label> [CATCH2] [ENV VAR=value ...])
# Sets the label, the timeout and the environment (the settings above unset, then the ENV
# values) of a registered test. CATCH2 marks a Catch2 program: its status 4, every test case
# skipped, then counts as skipped rather than failed.
function(zof_test_properties name)
  cmake_parse_arguments(arg "CATCH2" "LABEL" "ENV" ${ARGN})
  set(environment "")
  foreach(variable IN LISTS ZOF_TEST_SETTINGS)
    list(APPEND environment "${variable}=unset:")
  endforeach()
  foreach(setting IN LISTS arg_ENV)
    string(FIND "${setting}" "=" at)
    if(at LESS 1)
      message(FATAL_ERROR "${name}: '${setting}' is not of the form VAR=value")
    endif()
    string(SUBSTRING "${setting}" 0 ${at} variable)
    math(EXPR at "${at} + 1")
    string(SUBSTRING "${setting}" ${at} -1 value)
    list(APPEND environment "${variable}=set:${value}")
  endforeach()
  set_tests_properties(${name} PROPERTIES LABELS ${arg_LABEL} TIMEOUT ${ZOF_TEST_TIMEOUT}
                                          ENVIRONMENT_MODIFICATION "${environment}")
  if(arg_CATCH2)
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 4)
  endif()
endfunction()

# zof_suite_test(<test-name> PROGRAM <target> [ARGS ...] [ENV VAR=value ...]
#                [FILES <file>...] [TARGETS <target>...])
# Registers one run of a suite program under the label "suite", in a working directory of its
# own (graph programs write and remove their dump file there). The files, and the programs of the
# targets, are placed in that directory whenever the program is built, for runs that load or start
# them from there: building the program alone is enough to run it.
function(zof_suite_test name)
  cmake_parse_arguments(arg "" "PROGRAM" "ARGS;ENV;FILES;TARGETS" ${ARGN})
  set(workdir ${CMAKE_BINARY_DIR}/suite-runs/${name})
  file(MAKE_DIRECTORY ${workdir})
  add_test(NAME ${name} COMMAND $<TARGET_FILE:${arg_PROGRAM}> ${arg_ARGS}
           WORKING_DIRECTORY ${workdir})
  zof_test_properties(${name} LABEL suite CATCH2 ENV ${arg_ENV})
  if(NOT arg_FILES AND NOT arg_TARGETS)
    return()
  endif()
  set(sources ${arg_FILES})
  foreach(target ${arg_TARGETS})
    list(APPEND sources $<TARGET_FILE:${target}>)
  endforeach()
  add_custom_target(${name}.files
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${sources} ${workdir}
    DEPENDS ${arg_FILES} ${arg_TARGETS}
    COMMENT "Placing the files of ${name} in its working directory"
    VERBATIM)
  add_dependencies(${arg_PROGRAM} ${name}.files)
endfunction()

# source_line(<variable> <file> <text>): the number of the first line of <file> holding <text>.
# Defined here, not with the tests: the child programs are built without testing too.
function(source_line variable file text)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(STRINGS ${file} lines)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    string(FIND "${line}" "${text}" at)
    if(NOT at EQUAL -1)
      set(${variable} ${number} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "${file} has no line with '${text}'")
endfunction()
