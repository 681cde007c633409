# Included by the checks that read an install: installs the build BUILD
# into the empty staging directory STAGE (DESTDIR, so that files installed
# outside the prefix PREFIX stay inside it too).
file(REMOVE_RECURSE ${STAGE})
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${STAGE} ${CMAKE_COMMAND} --install ${BUILD}
                        --prefix ${PREFIX}
                OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${out}")
endif()
