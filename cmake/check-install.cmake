# cmake -DBUILD=<build dir> -DSTAGE=<dir> -DPREFIX=<prefix> "-DPRESENT=a;b" "-DABSENT=c"
#       -P check-install.cmake
# Installs the build into an empty staging directory (DESTDIR, so that files
# installed outside the prefix stay inside it too) and checks that the files
# named PRESENT are there (the programs and libraries among them without a
# RUNPATH) and those named ABSENT are not.  Names are relative to the prefix;
# an absolute name is a path outside it.
cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/stage-install.cmake)
# Each name as a path under the staging directory.
function(staged name out)
  if(IS_ABSOLUTE "${name}")
    set(${out} "${STAGE}${name}" PARENT_SCOPE)
  else()
    set(${out} "${STAGE}${PREFIX}/${name}" PARENT_SCOPE)
  endif()
endfunction()
set(bad "")
foreach(f ${PRESENT})
  staged("${f}" path)
  if(NOT EXISTS ${path})
    list(APPEND bad "missing: ${f}")
    continue()
  endif()
  # The build tree's RUNPATH stays behind.
  set(rp "")
  set(not_elf "")
  file(READ_ELF ${path} RUNPATH rp CAPTURE_ERROR not_elf)
  if(NOT not_elf AND NOT rp STREQUAL "")
    list(APPEND bad "installed with a RUNPATH: ${f} [${rp}]")
  endif()
endforeach()
foreach(f ${ABSENT})
  staged("${f}" path)
  if(EXISTS ${path})
    list(APPEND bad "installed but should not be: ${f}")
  endif()
endforeach()
if(bad)
  list(JOIN bad "\n  " text)
  message(FATAL_ERROR "Staging install under ${STAGE}:\n  ${text}")
endif()
file(REMOVE_RECURSE ${STAGE})
