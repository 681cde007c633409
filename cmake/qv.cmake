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
  SDK/utils/vu registry
  SDK/rmf framework
  ffdc ffdc
  security security
  heartbeat heartbeat
  qvprm qvprm
  platform/nodeutil nodeutil
  platform/cdbfixture viz
  protocol protocol
  viz viz
  registry registry
  platform/hwserver simulator
  platform/fakehub simulator
  platform/hbsim simulator
  platform/gssim simulator
  platform/heapstat framework
  grs grs
  tools tools
  tools/labfixture tools
  partdata partdata
  partreport partreport
  framemgt framemgt)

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

# qv_fuzz_test(name SOURCES fuzz.cpp LIB_SOURCES a.cpp ... INCLUDES dirs
#              [DEPENDS files] [LINK flags and libraries] [CORPUS dir] [MAX_LEN n])
# A libFuzzer target built with clang (whatever compiler builds the rest) with
# address and undefined-behaviour sanitizers; the library sources it exercises
# are compiled into it so they are instrumented too.  It runs in the sandbox
# for a fixed budget under the label `fuzz` (ctest -L fuzz).  Nothing is added
# when no clang with its fuzzer runtime is found.
set(QV_FUZZ_SECONDS 30)
find_program(QV_CLANGXX NAMES clang++ clang++-19 clang++-18 clang++-17 clang++-16 clang++-15 clang++-14)
if(QV_CLANGXX AND NOT DEFINED QV_CLANG_FUZZER_WORKS)
  # clang alone is not enough: its fuzzer and sanitizer runtimes must be there.
  set(probe ${CMAKE_BINARY_DIR}/fuzz_probe.cpp)
  file(WRITE ${probe} "#include <cstdint>\n#include <cstddef>\nextern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n")
  execute_process(COMMAND ${QV_CLANGXX} -fsanitize=fuzzer,address,undefined ${probe}
                          -o ${CMAKE_BINARY_DIR}/fuzz_probe
                  RESULT_VARIABLE probe_rc OUTPUT_QUIET ERROR_QUIET)
  if(probe_rc EQUAL 0)
    set(QV_CLANG_FUZZER_WORKS ON CACHE INTERNAL "")
  else()
    set(QV_CLANG_FUZZER_WORKS OFF CACHE INTERNAL "")
  endif()
endif()

function(qv_fuzz_test name)
  cmake_parse_arguments(F "" "CORPUS;MAX_LEN" "SOURCES;LIB_SOURCES;INCLUDES;DEPENDS;LINK" ${ARGN})
  if(NOT QV_CLANGXX OR NOT QV_CLANG_FUZZER_WORKS)
    return()
  endif()
  # A target that links libraries of this build cannot load them in a
  # sanitized build: they carry gcc's sanitizer runtime, the target clang's.
  # The plain build fuzzes it (with clang's sanitizers all the same).
  if(QV_SANITIZE AND F_LINK)
    return()
  endif()
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 4096)
  endif()
  set(bin ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name})
  set(incs)
  foreach(dir ${F_INCLUDES})
    list(APPEND incs -I${dir})
  endforeach()
  list(TRANSFORM F_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE srcs)
  add_custom_command(OUTPUT ${bin}
    COMMAND ${QV_CLANGXX} -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined ${incs}
            ${srcs} ${F_LIB_SOURCES} ${F_LINK} -lpthread -o ${bin}
    DEPENDS ${srcs} ${F_LIB_SOURCES} ${F_DEPENDS}
    COMMENT "Building the fuzz target ${name} with clang"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${bin})
  # New inputs go to the build tree; seeds in the source tree are only read.
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_work)
  file(MAKE_DIRECTORY ${work})
  set(corpus)
  if(F_CORPUS)
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/${F_CORPUS})
  endif()
  add_test(NAME ${name}
           COMMAND ${QV_SANDBOX} ${bin} -max_total_time=${QV_FUZZ_SECONDS} -max_len=${F_MAX_LEN}
                   -rss_limit_mb=2048 -timeout=10 ${work} ${corpus})
  set_tests_properties(${name} PROPERTIES TIMEOUT 240)
  qv_label_test(${name} fuzz)
endfunction()
