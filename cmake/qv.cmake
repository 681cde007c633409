# Helpers shared by every component.

set(QV_SANDBOX ${CMAKE_SOURCE_DIR}/tools/sandbox)

# qv_unit_test(name SOURCES a.cpp ... LIBS x y)
# A GoogleTest program that needs no daemon and no fixed path: each case is
# its own CTest test, run directly.
function(qv_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# qv_sandbox_test(name SOURCES a.cpp ... LIBS x y [DEPENDS targets])
# A GoogleTest program that starts daemons or uses the fixed paths: the whole
# program runs inside its own sandbox (tools/sandbox), so such tests run in
# parallel without touching the host.
function(qv_sandbox_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;DEPENDS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    QV_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
    QV_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}"
    QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  add_test(NAME ${name} COMMAND ${QV_SANDBOX} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 LABELS sandbox)
endfunction()
