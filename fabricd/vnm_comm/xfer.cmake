# The hardware-server transfer layer and the input task.
target_sources(vnmcore PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/input_task.cpp)

# Against the hardware-server simulator over TCP 8877; the runtime logs to
# the fixed daemon log, so the program runs in the sandbox.
qv_sandbox_test(vnm_xfer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test/test_xfer.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test/xfer_fixture.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test/vnm_test_util.cpp
  LIBS vnmcore hwsim qvcommon)
target_compile_definitions(vnm_xfer_test PRIVATE
  HWSIM_SCENARIOS="${CMAKE_SOURCE_DIR}/platform/hwserver/scenarios")
