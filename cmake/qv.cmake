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
  SDK/rmac clientobjects
  ffdc ffdc
  security security
  heartbeat heartbeat
  qvprm qvprm
  platform/nodeutil nodeutil
  platform/cdbfixture viz
  protocol protocol
  viz viz
  registry registry
  registry/cli regcli
  rm/ER/shell rmshell
  rm/ER evrespd
  rm/AuditRM auditrm
  rm/SensorRM sensorrm
  rm/FS mountmgrd
  rm/HostRM sysinfod
  rm/ServiceRM servicerm
  rm/ServiceRM/Migration regcli
  rm/ReroruVO peerdomd
  pym/LparCmdRM lparcmd
  platform/hwserver simulator
  platform/fakehub simulator
  platform/hbsim simulator
  platform/gssim simulator
  platform/telkcmds simulator
  platform/heapstat framework
  grs grs
  nls nls
  tools tools
  tools/labfixture tools
  partdata partdata
  partreport partreport
  swnetcli swnetcli
  framemgt framemgt
  frm_env frm_env
  callhome callhome
  svcshell svcshell
  clog clog
  dms dms
  java java)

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

# Build time.  A fresh clone's CI run (build and tests) on two cores must stay
# well under 25 minutes, and the test programs are most of the build, so the
# helpers below build them lighter than the product:
#  - test programs are compiled at -Og (the libraries and daemons they test
#    keep the build type's -O2);
#  - they share one precompiled header of GoogleTest and the standard
#    library (target qv_test_pch);
#  - a source that several test programs list (a fixture, a waiting helper)
#    is compiled once when its own directory declares it with
#    qv_test_support: the programs that list it link that instead.
# The optimised build with debug information keeps line tables and function
# names (-g1: backtraces, sanitizer reports and a debugger's "bt" still name
# every frame and line) unless QV_FULL_DEBUG_INFO is ON.  A build that is
# only run once and thrown away (the CI run) turns it off with
# QV_DEBUG_INFO=OFF: -g0, about 5% less compile time for the product.
option(QV_FULL_DEBUG_INFO "Full debug information (-g) in RelWithDebInfo builds" OFF)
option(QV_DEBUG_INFO "Debug information in RelWithDebInfo builds (OFF: none, -g0)" ON)
if(NOT QV_DEBUG_INFO)
  set(QV_DEBUG_LEVEL -g0)
elseif(NOT QV_FULL_DEBUG_INFO)
  set(QV_DEBUG_LEVEL -g1)
endif()
if(QV_DEBUG_LEVEL)
  foreach(lang C CXX)
    string(REGEX REPLACE "(^| )-g( |$)" "\\1${QV_DEBUG_LEVEL}\\2" CMAKE_${lang}_FLAGS_RELWITHDEBINFO
                         "${CMAKE_${lang}_FLAGS_RELWITHDEBINFO}")
  endforeach()
endif()
set(QV_TEST_OPTIMIZE $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-Og>)

# __FILE__ names a source by its path in the tree ("viz/daraza/src/
# mc_objects.cpp"), so that the texts of the libraries and daemons (traced
# errors, the file field of console records and error packets) carry no
# path of the machine that built them, and one build gives the same texts
# as another from any clone and any build directory.  The compiler is
# given a source under one of three names, and each maps to the tree's:
#  - its absolute path in the source tree (a build without ccache);
#  - its path from the build directory, where ninja runs every compilation:
#    ccache with CCACHE_BASEDIR rewrites the absolute paths under that base
#    into these ("../viz/...") before the compiler sees them, and leaves
#    the map alone (it hashes only a map's new side, so clones at other
#    paths still share the cache);
#  - for a file generated in the build tree, its absolute path there, which
#    maps to its path from the build directory (what ccache gives it), the
#    last map so that it wins over the source tree's for an in-tree build.
# Only the macro texts change: debug information keeps the paths it has.
file(RELATIVE_PATH qv_source_from_build ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
# (".." comes as "../", "../hF" without the slash)
string(REGEX REPLACE "/$" "" qv_source_from_build "${qv_source_from_build}")
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
if(qv_source_from_build)
  add_compile_options(-fmacro-prefix-map=${qv_source_from_build}/=)
endif()
add_compile_options(-fmacro-prefix-map=${CMAKE_BINARY_DIR}/=)

# The build links some 400 programs and libraries, most at the end of their
# chain of steps; lld on one thread links them in about 40% of the CPU time
# the default linker takes (its threads would only compete with the other
# steps).  Used where it is installed (tools/install-deps installs it).
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld QV_HAVE_LLD)
if(QV_HAVE_LLD)
  add_link_options(-fuse-ld=lld -Wl,--threads=1)
endif()

# qv__test_build(target): what every test program and test support library
# is built with (see above).
function(qv__test_build target)
  target_compile_options(${target} PRIVATE ${QV_TEST_OPTIMIZE})
  if(NOT TARGET qv_test_pch)
    # The one target whose precompiled header the others reuse: an
    # executable like them, with their flags.
    add_executable(qv_test_pch ${CMAKE_SOURCE_DIR}/cmake/test_pch.cpp)
    target_link_libraries(qv_test_pch PRIVATE GTest::gtest Threads::Threads)
    target_compile_options(qv_test_pch PRIVATE ${QV_TEST_OPTIMIZE})
    target_precompile_headers(qv_test_pch PRIVATE
      <gtest/gtest.h> <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdio>
      <cstdlib> <cstring> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional>
      <regex> <set> <sstream> <string> <thread> <utility> <vector>)
  endif()
  # C sources (interface checks of C headers) compile without it.
  get_target_property(sources ${target} SOURCES)
  foreach(src IN LISTS sources)
    if(src MATCHES "\\.c$")
      set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES
                                  SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  target_precompile_headers(${target} REUSE_FROM qv_test_pch)
endfunction()

# qv_test_support(name SOURCES a.cpp ... LIBS x y [INCLUDES dirs] [DEFINES d])
# Sources that several test programs compile, built once (an object
# library): an executable of the build (a test program or a benchmark) that
# lists one of them among its sources links this instead.  Its own directory and INCLUDES are
# on its users' include path.
function(qv_test_support name)
  cmake_parse_arguments(S "" "" "SOURCES;LIBS;INCLUDES;DEFINES" ${ARGN})
  add_library(${name} OBJECT ${S_SOURCES})
  # Its objects go into executables: compiled as theirs are, so that the
  # shared precompiled header fits.
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${name} PRIVATE -fPIE)
  target_link_libraries(${name} PUBLIC ${S_LIBS} qvtestsupport GTest::gtest Threads::Threads)
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${S_INCLUDES})
  if(S_DEFINES)
    target_compile_definitions(${name} PRIVATE ${S_DEFINES})
  endif()
  qv__test_build(${name})
  foreach(src IN LISTS S_SOURCES)
    get_filename_component(path "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    set_property(GLOBAL PROPERTY QV_TEST_SUPPORT_${path} ${name})
  endforeach()
endfunction()

# qv__use_test_support(target dir): an executable's sources that a support
# library holds are taken from it, and it links the library instead.
function(qv__use_test_support target dir)
  get_target_property(sources ${target} SOURCES)
  set(kept "")
  set(used "")
  foreach(src IN LISTS sources)
    get_filename_component(path "${src}" ABSOLUTE BASE_DIR "${dir}")
    get_property(support GLOBAL PROPERTY QV_TEST_SUPPORT_${path})
    if(support)
      list(APPEND used ${support})
    else()
      list(APPEND kept ${src})
    endif()
  endforeach()
  if(used)
    list(REMOVE_DUPLICATES used)
    set_property(TARGET ${target} PROPERTY SOURCES ${kept})
    target_link_libraries(${target} PRIVATE ${used})
  endif()
endfunction()

# Benchmark programs (every executable whose target name ends in `_bench`)
# are run by hand, never by a test: QV_BENCHMARKS=OFF (the CI run) leaves
# them out of `all`; each still builds on its own with `--target NAME`.
option(QV_BENCHMARKS "Build the benchmark programs (targets *_bench) with all" ON)

# qv_test_only(): called at the top of the directory of a simulator or a
# fixture that only tests run (never installed).  Benchmarks measure the
# product against these simulators, so they keep -O2 while benchmarks are
# built; without them (QV_BENCHMARKS=OFF, the CI run) nothing measures their
# speed and they are compiled at -Og, as the test programs are.
function(qv_test_only)
  if(NOT QV_BENCHMARKS)
    add_compile_options(${QV_TEST_OPTIMIZE})
  endif()
endfunction()

# qv__use_test_support_everywhere(): once every directory is read (so that a
# support library declared after its users still counts), every executable
# of the build, test program or benchmark, uses the support libraries (and
# the benchmarks are left out of `all` when QV_BENCHMARKS is OFF).
function(qv__use_test_support_everywhere)
  set(dirs ${CMAKE_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "EXECUTABLE")
        qv__use_test_support(${t} ${dir})
        if(NOT QV_BENCHMARKS AND t MATCHES "_bench$")
          set_property(TARGET ${t} PROPERTY EXCLUDE_FROM_ALL ON)
        endif()
      endif()
    endforeach()
  endwhile()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qv__use_test_support_everywhere)

# qv__test_program(name sources libs): the executable of a test program.
function(qv__test_program name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS} qvtestsupport GTest::gtest GTest::gtest_main
                                        Threads::Threads)
  qv__test_build(${name})
endfunction()

# qv_unit_test(name SOURCES a.cpp ... LIBS x y)
# A GoogleTest program that needs no daemon and no fixed path: each case is
# its own CTest test, run directly.
function(qv_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  qv_test_label(label)
  qv__test_program(${name} SOURCES ${T_SOURCES} LIBS ${T_LIBS})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${label})
endfunction()

# qv_sandbox_test(name SOURCES a.cpp ... LIBS x y [DEPENDS targets] [ARGS args])
# A GoogleTest program that starts daemons or uses the fixed paths: the whole
# program runs inside its own sandbox (tools/sandbox), so such tests run in
# parallel without touching the host.  ARGS go to the program (a
# --gtest_filter leaving out cases that another entry runs).
function(qv_sandbox_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;DEPENDS;ARGS" ${ARGN})
  qv__test_program(${name} SOURCES ${T_SOURCES} ${CMAKE_SOURCE_DIR}/common/testsupport/src/sandbox_guard.cpp
                   LIBS ${T_LIBS})
  target_compile_definitions(${name} PRIVATE
    QV_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
    QV_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}"
    QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  add_test(NAME ${name} COMMAND ${QV_SANDBOX} $<TARGET_FILE:${name}> ${T_ARGS})
  # A whole program of cases takes far longer than one unit case (up to two
  # minutes): a fresh build, which has no test times yet, starts these first
  # so that none is left running alone at the end.
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 COST 20)
  qv_label_test(${name} sandbox)
endfunction()

# qv_sandbox_entries(target [ENVIRONMENT env] ENTRIES name filter ...)
# More sandbox entries of the program of a qv_sandbox_test: each pair names
# an entry and the gtest filter of the cases it runs (the program's own
# entry leaves them out with its ARGS), so that no entry runs for minutes;
# ENVIRONMENT the entries' environment, if any.
function(qv_sandbox_entries target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "ENVIRONMENT" "ENTRIES")
  set(entries ${arg_ENTRIES})
  while(entries)
    list(POP_FRONT entries entry case)
    add_test(NAME ${entry} COMMAND ${QV_SANDBOX} $<TARGET_FILE:${target}> --gtest_filter=${case})
    set_tests_properties(${entry} PROPERTIES TIMEOUT 900 COST 20)
    if(arg_ENVIRONMENT)
      set_tests_properties(${entry} PROPERTIES ENVIRONMENT "${arg_ENVIRONMENT}")
    endif()
    qv_label_test(${entry} sandbox)
  endwhile()
endfunction()

# qv_fuzz_test(name SOURCES fuzz.cpp LIB_SOURCES a.cpp ... INCLUDES dirs
#              [DEPENDS files] [LINK flags and libraries] [CORPUS dir] [MAX_LEN n]
#              [SECONDS n])
# A libFuzzer target built with clang (whatever compiler builds the rest) with
# address and undefined-behaviour sanitizers; the library sources it exercises
# are compiled into it so they are instrumented too.  It runs in the sandbox
# for a short budget under the label `fuzz` (ctest -L fuzz), and for a
# longer one as the test NAME_long under the label `fuzz-long`, which only
# `ctest -C FuzzLong -L fuzz-long` runs (the default run leaves it out).
# SECONDS sets the longer budget for a target among several that share the
# load (the short one never exceeds it).  Nothing is added when no clang with
# its fuzzer runtime is found.
set(QV_FUZZ_SECONDS 5)
set(QV_FUZZ_LONG_SECONDS 30)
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
  cmake_parse_arguments(F "" "CORPUS;MAX_LEN;SECONDS" "SOURCES;LIB_SOURCES;INCLUDES;DEPENDS;LINK" ${ARGN})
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
  set(short_seconds ${QV_FUZZ_SECONDS})
  set(long_seconds ${QV_FUZZ_LONG_SECONDS})
  if(F_SECONDS)
    set(long_seconds ${F_SECONDS})
    if(F_SECONDS LESS short_seconds)
      set(short_seconds ${F_SECONDS})
    endif()
  endif()
  set(bin ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name})
  set(incs)
  foreach(dir ${F_INCLUDES})
    list(APPEND incs -I${dir})
  endforeach()
  list(TRANSFORM F_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE srcs)
  # Undefined behaviour is a finding like a crash: the target stops and keeps
  # the input, rather than printing a report the run does not fail on.
  set(flags -std=c++20 -O1 -gline-tables-only -fsanitize=fuzzer,address,undefined
            -fno-sanitize-recover=undefined)
  # Each library source is compiled once for every fuzz target that names
  # it (the common-utilities sources serve six), with the include
  # directories of the first: the fuzz include directories hold no two
  # headers of one name, so any of them finds the same headers.
  set(objs)
  set(obj_targets)
  foreach(src ${F_LIB_SOURCES})
    get_filename_component(path "${src}" ABSOLUTE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${path})
    string(MAKE_C_IDENTIFIER "${rel}" id)
    set(obj ${CMAKE_BINARY_DIR}/fuzz_objects/${id}.o)
    get_property(made GLOBAL PROPERTY QV_FUZZ_OBJECT_${id} SET)
    if(NOT made)
      add_custom_command(OUTPUT ${obj}
        COMMAND ${QV_CLANGXX} ${flags} ${incs} -MD -MF ${obj}.d -c ${path} -o ${obj}
        DEPENDS ${path}
        DEPFILE ${obj}.d
        COMMENT "Compiling ${rel} for the fuzz targets with clang"
        VERBATIM)
      add_custom_target(qv_fuzz_${id} DEPENDS ${obj})
      set_property(GLOBAL PROPERTY QV_FUZZ_OBJECT_${id} ON)
    endif()
    list(APPEND objs ${obj})
    list(APPEND obj_targets qv_fuzz_${id})
  endforeach()
  add_custom_command(OUTPUT ${bin}
    COMMAND ${QV_CLANGXX} ${flags} ${incs} ${srcs} ${objs} ${F_LINK} -lpthread -o ${bin}
    DEPENDS ${srcs} ${objs} ${F_DEPENDS}
    COMMENT "Building the fuzz target ${name} with clang"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${bin})
  if(obj_targets)
    add_dependencies(${name} ${obj_targets})
  endif()
  # New inputs go to the build tree; seeds in the source tree are only read.
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_work)
  file(MAKE_DIRECTORY ${work})
  set(corpus)
  if(F_CORPUS)
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/${F_CORPUS})
  endif()
  add_test(NAME ${name}
           COMMAND ${QV_SANDBOX} ${bin} -max_total_time=${short_seconds} -max_len=${F_MAX_LEN}
                   -rss_limit_mb=2048 -timeout=10 ${work} ${corpus})
  set_tests_properties(${name} PROPERTIES TIMEOUT 240 COST ${short_seconds})
  qv_label_test(${name} fuzz)
  add_test(NAME ${name}_long CONFIGURATIONS FuzzLong
           COMMAND ${QV_SANDBOX} ${bin} -max_total_time=${long_seconds}
                   -max_len=${F_MAX_LEN} -rss_limit_mb=2048 -timeout=10 ${work} ${corpus})
  set_tests_properties(${name}_long PROPERTIES TIMEOUT 600)
  qv_label_test(${name}_long fuzz-long)
endfunction()

# A daemon the subsystem controller starts in the lab: in a sanitized build
# it reports to the lab node's report directory (SDK/base/test/
# lab_sanitizer_reports.h), since the controller gives it no environment.
function(qv_lab_daemon_sanitizer_options target)
  if(QV_SANITIZE)
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/SDK/base/test/sanitizer_options.c)
  endif()
endfunction()
