# The list of skipped tests read from a CTest run's results: a test skipped alone and tests
# skipped inside a test program run whole, with the characters the results escape or that CMake
# reads as list syntax in their reasons. Usage: cmake -DSCRIPT=... -DRESULTS=... -P this file
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${CMAKE_COMMAND} -DRESULTS=${RESULTS} -P ${SCRIPT}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
string(CONCAT expected
  "3 tests were skipped, each for the reason it gave:\n"
  "  Suite.SkippedAlone: needs <root> [and; strace] & \"more\"\n"
  "  Other.Unbalanced: an unmatched [ bracket, over two lines\n"
  "  Other.NoReason: (it gave no reason)\n")
if(NOT status EQUAL 0 OR NOT "${out}${err}" STREQUAL expected)
  message(FATAL_ERROR "status ${status}, wrote:\n${out}${err}\nwhere expected:\n${expected}")
endif()
