# Helpers shared by every component.

set(QV_SANDBOX ${CMAKE_SOURCE_DIR}/tools/sandbox)

# Every test carries the label of its component, so that `ctest -L trace`
# runs one component's tests; sandbox and fuzz tests carry those labels too.
# The component is found from the directory that defines the test: the
# longest entry of this table (source directory, label) that starts its path.
set(QV_TEST_LABELS
  common common
  fabricd fabricd
  logging logging
  trace trace
  SRC controller
  dae daemon
  SDK daemon
  ffdc ffdc
  security security
  platform/nodeutil nodeutil
  platform/hwserver simulator)

# qv_test_label(var): the component label of the current source directory.
function(qv_test_label var)
  file(RELATIVE_PATH here ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(best "")
  set(best_len 0)
  set(table ${QV_TEST_LABELS})
  while(table)
    list(POP_FRONT table dir label)
    string(LENGTH "${dir}" len)
    if((here STREQUAL dir OR here MATCHES "^${dir}/") AND len GREATER best_len)
      set(best ${label})
      set(best_len ${len})
    endif()
  endwhile()
  if(NOT best)
    message(FATAL_ERROR "No test label for ${here}: add its component to QV_TEST_LABELS (cmake/qv.cmake)")
  endif()
  set(${var} ${best} PARENT_SCOPE)
endfunction()

# qv_label_test(test [more labels]): gives a test made with add_test its
# component label and the others named.
function(qv_label_test test)
  qv_test_label(label)
  set(labels ${label} ${ARGN})
  set_tests_properties(${test} PROPERTIES LABELS "${labels}")
endfunction()

# qv_unit_test(name SOURCES a.cpp ... LIBS x y)
# A GoogleTest program that needs no daemon and no fixed path: each case is
# its own CTest test, run directly.
function(qv_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  qv_test_label(label)
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} qvtestsupport GTest::gtest GTest::gtest_main
                                        Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${label})
endfunction()

# qv_sandbox_test(name SOURCES a.cpp ... LIBS x y [DEPENDS targets])
# A GoogleTest program that starts daemons or uses the fixed paths: the whole
# program runs inside its own sandbox (tools/sandbox), so such tests run in
# parallel without touching the host.
function(qv_sandbox_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;DEPENDS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} qvtestsupport GTest::gtest GTest::gtest_main
                                        Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    QV_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
    QV_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}"
    QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  add_test(NAME ${name} COMMAND ${QV_SANDBOX} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  qv_label_test(${name} sandbox)
endfunction()
