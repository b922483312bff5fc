# Runs the multi-target section of Unit_zofModule_Functional in the working directory, after
# planting a loadable code object where the driver's output goes (as an earlier run would leave
# it), and judges the run:
#   cmake -DPROGRAM=<program> -DSTALE=<code object> -DEXIT=<status> -DEXPECT=<text>
#         -P kernel_compiler_case.cmake
# The exit status must be EXIT, standard output must hold EXPECT, and no code object may be left.
cmake_minimum_required(VERSION 3.25)
set(code_object ${CMAKE_CURRENT_BINARY_DIR}/vcpy_kernel_multarch.code)  # in the working directory
file(COPY_FILE ${STALE} ${code_object})
execute_process(COMMAND ${PROGRAM} -r compact Unit_zofModule_Functional
                        -c "Code object file test on multiple GPUs"
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
set(problems "")
if(NOT status STREQUAL EXIT)
  string(APPEND problems "exit: expected ${EXIT}, got '${status}'\n")
endif()
string(FIND "${output}" "${EXPECT}" at)
if(at EQUAL -1)
  string(APPEND problems "stdout: missing [${EXPECT}]\n")
endif()
if(EXISTS ${code_object})
  string(APPEND problems "${code_object} was left in the working directory\n")
endif()
if(problems)
  message(FATAL_ERROR
          "${problems}--- exit: ${status}\n--- stdout:\n${output}\n--- stderr:\n${errors}")
endif()
