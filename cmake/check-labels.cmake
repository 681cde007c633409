# cmake -DCTEST=<ctest> -DBUILD=<build dir> "-DLABELS=a;b" -P check-labels.cmake
# Fails when a test of the build carries none of the component labels.
cmake_minimum_required(VERSION 3.20)
# ctest leaves out every test that carries a label the expression matches,
# so what it still lists carries none of them (one listing, whatever the
# number of tests).
list(JOIN LABELS "|" any)
# The listings run from a folder of their own that names the build's tests:
# a ctest in the build itself rewrites Testing/Temporary/LastTest.log, the
# log of the very run this check is part of, and a failure's output was lost
# with it.
string(RANDOM LENGTH 12 tag)
set(here ${BUILD}/check-labels-${tag})
file(MAKE_DIRECTORY ${here})
file(WRITE ${here}/CTestTestfile.cmake "subdirs(\"${BUILD}\")\n")
execute_process(COMMAND ${CTEST} --test-dir ${here} -N -LE "^(${any})$"
                OUTPUT_VARIABLE unlabelled RESULT_VARIABLE rc)
execute_process(COMMAND ${CTEST} --test-dir ${here} -N OUTPUT_VARIABLE all RESULT_VARIABLE rc_all)
file(REMOVE_RECURSE ${here})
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
