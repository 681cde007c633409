# cmake -DBUILD=<build dir> -DSOURCE=<source dir> -DSTAGE=<dir> -DPREFIX=<prefix>
#       -DOBJCOPY=<objcopy> "-DPROBES=file=text;..." -P check-source-paths.cmake
# Installs the build into an empty staging directory and checks that no
# installed program or library carries a path of the machine that built it
# in its read-only or initialised data: neither the source or build
# directory nor the source directory's path from the build directory (the
# name ccache with CCACHE_BASEDIR hands the compiler), which __FILE__ left
# in the texts of traced errors and error packets.  Each PROBES entry
# names an installed file (relative to the prefix) and a text its data must
# hold: a source named by its path in the tree.  Debug information is not
# read: it keeps the build's paths.
cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/stage-install.cmake)

# A regular expression that matches TEXT literally.
function(literal text out)
  string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The source directory from the build directory is ".." for an in-tree
# build: it counts only as the start of a path into the tree ("../viz/"),
# not in a text of its own.
file(RELATIVE_PATH from_build ${BUILD} ${SOURCE})
string(REGEX REPLACE "/$" "" from_build "${from_build}")
file(GLOB tops RELATIVE ${SOURCE} LIST_DIRECTORIES true ${SOURCE}/*)
set(top_dirs "")
foreach(t ${tops})
  if(IS_DIRECTORY ${SOURCE}/${t} AND NOT t MATCHES "^\\.")
    literal("${t}" t)
    list(APPEND top_dirs "${t}")
  endif()
endforeach()
list(JOIN top_dirs "|" top_dirs)
literal("${SOURCE}/" source_re)
literal("${BUILD}/" build_re)
set(paths "${source_re}|${build_re}")
if(from_build)
  literal("${from_build}" from_build_re)
  string(APPEND paths "|${from_build_re}/(${top_dirs})/")
endif()

set(scratch ${STAGE}.section)
# The texts of FILE's read-only and initialised data that match REGEX.
function(data_texts file regex out)
  set(found "")
  foreach(section .rodata .data)
    file(REMOVE ${scratch})
    execute_process(COMMAND ${OBJCOPY} -O binary --only-section=${section} ${file} ${scratch}
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(rc EQUAL 0 AND EXISTS ${scratch})
      file(STRINGS ${scratch} texts REGEX "${regex}")
      list(APPEND found ${texts})
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

set(bad "")
set(scanned 0)
file(GLOB_RECURSE installed LIST_DIRECTORIES false ${STAGE}/*)
foreach(f ${installed})
  set(not_elf "")
  file(READ_ELF ${f} CAPTURE_ERROR not_elf)
  if(not_elf OR IS_SYMLINK ${f})
    continue()
  endif()
  math(EXPR scanned "${scanned} + 1")
  data_texts(${f} "${paths}" texts)
  file(RELATIVE_PATH name ${STAGE} ${f})
  foreach(t ${texts})
    list(APPEND bad "/${name}: \"${t}\"")
  endforeach()
endforeach()
if(scanned EQUAL 0)
  list(APPEND bad "no program or library installed under ${STAGE}")
endif()
foreach(probe ${PROBES})
  string(REGEX MATCH "^([^=]*)=(.*)$" _ "${probe}")
  set(f ${STAGE}${PREFIX}/${CMAKE_MATCH_1})
  set(text "${CMAKE_MATCH_2}")
  literal("${text}" text_re)
  data_texts(${f} "(^|[^A-Za-z0-9_./-])${text_re}$" texts)
  if(NOT texts)
    list(APPEND bad "${CMAKE_MATCH_1}: no text \"${text}\"")
  endif()
endforeach()
file(REMOVE ${scratch})
if(bad)
  list(JOIN bad "\n  " text)
  message(FATAL_ERROR "Build paths in the installed files' data:\n  ${text}")
endif()
file(REMOVE_RECURSE ${STAGE})
