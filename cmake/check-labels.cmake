# cmake -DCTEST=<ctest> -DBUILD=<build dir> "-DLABELS=a;b" -P check-labels.cmake
# Fails when a test of the build carries none of the component labels.
cmake_minimum_required(VERSION 3.20)
# ctest leaves out every test that carries a label the expression matches,
# so what it still lists carries none of them (one listing, whatever the
# number of tests).
list(JOIN LABELS "|" any)
execute_process(COMMAND ${CTEST} --test-dir ${BUILD} -N -LE "^(${any})$"
                OUTPUT_VARIABLE unlabelled RESULT_VARIABLE rc)
execute_process(COMMAND ${CTEST} --test-dir ${BUILD} -N OUTPUT_VARIABLE all RESULT_VARIABLE rc_all)
if(NOT rc EQUAL 0 OR NOT rc_all EQUAL 0)
  message(FATAL_ERROR "ctest could not list the tests")
endif()
string(REGEX MATCHALL "Test +#[0-9]+: [^\n]+" bad "${unlabelled}")
list(TRANSFORM bad REPLACE "Test +#[0-9]+: " "")
string(REGEX MATCH "Total Tests: ([0-9]+)" total "${all}")
set(count ${CMAKE_MATCH_1})
if(bad)
  list(JOIN bad "\n  " text)
  message(FATAL_ERROR "Tests without a component label:\n  ${text}")
endif()
if(NOT count GREATER 0)
  message(FATAL_ERROR "ctest listed no tests")
endif()
message(STATUS "${count} tests, each with a component label")
