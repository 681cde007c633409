# The daemon's start-up pieces: options, daemonising and the single-instance
# lock, the hardware list and test scripts, the system task and the tasks of
# the later subsystems.
target_sources(vnmcore PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/vnm_tasks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vnm_options.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vnm_hwdump.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vnm_events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vnm_discovery.cpp)
target_link_libraries(vnmcore PUBLIC quill)

# A program that runs the daemon's first steps (globals, options, daemonising,
# lock) with the lock claimed before the log opens, as the daemon does.
add_executable(vnm_options_probe ${CMAKE_CURRENT_LIST_DIR}/test/options_probe.cpp)
target_link_libraries(vnm_options_probe PRIVATE vnmcore)

# The probe moves the daemon log aside, so its tests run in a program of
# their own.
qv_sandbox_test(vnm_options_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test/test_options.cpp
  LIBS vnmcore
  DEPENDS vnm_options_probe)
qv_sandbox_test(vnm_daemon_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test/test_hwdump.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test/test_systask.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test/vnm_test_util.cpp
  LIBS vnmcore)

# The start-up discovery against the hardware-server simulator on TCP 8877.
qv_sandbox_test(vnm_discovery_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test/test_discovery.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test/xfer_fixture.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test/vnm_test_util.cpp
  LIBS vnmcore hwsim qvcommon)
target_compile_definitions(vnm_discovery_test PRIVATE
  HWSIM_SCENARIOS="${CMAKE_SOURCE_DIR}/platform/hwserver/scenarios")

# The communication task and the daemon's start-up, output loop and shutdown.
target_sources(vnmcore PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/comm_task.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vnm_comm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vnm_stop.cpp)

add_executable(fabricd ${CMAKE_CURRENT_LIST_DIR}/src/fabricd_main.cpp)
target_link_libraries(fabricd PRIVATE vnmcore)

# The communication task's handlers, in-process against the simulator.
qv_sandbox_test(vnm_commtask_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test/test_commtask.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test/xfer_fixture.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test/vnm_test_util.cpp
  LIBS vnmcore hwsim qvcommon)
target_compile_definitions(vnm_commtask_test PRIVATE
  HWSIM_SCENARIOS="${CMAKE_SOURCE_DIR}/platform/hwserver/scenarios")

# The fabricd program itself against the simulator.
qv_sandbox_test(fabricd_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test/test_fabricd.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test/vnm_test_util.cpp
  LIBS vnmcore hwsim qvcommon
  DEPENDS fabricd)
target_compile_definitions(fabricd_test PRIVATE
  HWSIM_SCENARIOS="${CMAKE_SOURCE_DIR}/platform/hwserver/scenarios"
  FABRICD_GOLDEN="${CMAKE_CURRENT_LIST_DIR}/test/golden")
