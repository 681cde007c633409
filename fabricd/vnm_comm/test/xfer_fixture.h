// A hardware-server simulator on TCP 8877 with the transfer layer of the
// switch manager connected to it: the output loop and the input task run in
// threads of their own, as in the daemon.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hwsim/simulator.h"
#include "input_task.h"
#include "vnm/msgq.h"
#include "vnm/pktlib.h"
#include "vnm/xferlib.h"
#include "vnm_test_util.h"

// Vports and frames of the demo scenario.
constexpr unsigned BPA1 = 0x101, BPA2 = 0x102, CSP1 = 0x201, CSP2 = 0x202;
constexpr unsigned FRAME1 = 1, FRAME2 = 2, CSPFRAME1 = 0x20, CSPFRAME2 = 0x21;

loc_id_t loc(unsigned frame, unsigned cage);

// Starts the simulator on the hardware server's port with the demo scenario
// and points this process at it (host 127.0.0.1, own address unknown yet).
void start_demo_simulator(std::unique_ptr<hwsim::Simulator>& sim);
// The same with another scenario file.
void start_simulator(std::unique_ptr<hwsim::Simulator>& sim, const std::string& scenario);

// Registers the connection with the simulator, so that it hears asyncs.
::testing::AssertionResult register_connection(int fd);

class XferFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the output loop and the input task.
    void run_layer();
    // Stops both (exit messages on OUTPUT_MSGQ and INPUT_MSGQ).
    void stop_layer();

    // The next message on queue q within `secs`, or null.
    MSG* take(int q, double secs = PATIENCE.count());
    // Every message on queue q now, oldest first.
    std::vector<std::unique_ptr<MSG>> drain(int q);

    std::unique_ptr<hwsim::Simulator> sim;
    std::unique_ptr<XferLib> out;
    std::unique_ptr<Input_Task> input;
    std::thread out_thread, in_thread;
    LogTail log;
};
