// What the tests of partflash and partload share: the simulator in-process
// on 8877 with the frames of scenarios/frames.scn (and lines a test adds),
// the test releases in the sandbox's DCF directory, jotterd for the traces,
// and the program run as a child.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "hwsim/simulator.h"
#include "qvtest/testsupport.h"
#include "ucode_fixture.h"

namespace installer {

inline const char* const kDir = "/var/vyt/correctiveservice/frame/";
inline const std::string kFramesScenario = QV_SOURCE_DIR "/platform/hwserver/scenarios/frames.scn";
// Frame A's MTMS as its BPAs give it; frame B's.
inline const char* const kMtmsA = "9458-100A000001";
inline const char* const kMtmsB = "9458-100B000002";
constexpr uint32_t kA1 = 0x101, kA2 = 0x102, kB = 0x103;

class JotterdEnv : public ::testing::Environment {
  public:
    void SetUp() override { jotterd = std::make_unique<qvtest::Jotterd>(); }
    void TearDown() override { jotterd.reset(); }
    std::unique_ptr<qvtest::Jotterd> jotterd;
};

// The handshake's seconds pass in hundredths: the client's answer limit
// (120 s) is then 1.2 s, far above a busy machine's delays.
inline const char* const kScale = "QV_TIME_SCALE=0.01";

class Installer : public ::testing::Test {
  protected:
    void SetUp() override {
        mkdir("/var/vyt/correctiveservice", 0755);
        mkdir(kDir, 0755);
        qvtest::empty_dir(kDir);
        release = ucfix::write_frame_release(kDir);
    }
    void TearDown() override { stop(); }

    // A fresh simulator: frames.scn (or the given text) and extra lines.
    void start(const std::string& extra = "", bool frames = true) {
        stop();
        std::istringstream in((frames ? qvtest::slurp(kFramesScenario) : std::string()) + "\n" +
                              extra);
        std::string err;
        auto scn = hwsim::Scenario::parse(in, &err);
        ASSERT_TRUE(scn.has_value()) << err;
        sim = std::make_unique<hwsim::Simulator>(std::move(*scn));
        ASSERT_EQ(sim->listen(8877), 8877);
        sim->start();
    }
    void stop() {
        if (sim) sim->stop();
        sim.reset();
    }
    void control(const std::string& line) {
        const std::string r = sim->control(line);
        ASSERT_EQ(r.substr(r.size() - 3), "OK\n") << line << ": " << r;
    }
    qvtest::RunResult run(const std::string& program, std::vector<std::string> args,
                          const std::string& cwd = "") {
        args.insert(args.begin(), qvtest::bin(program));
        qvtest::RunOptions o;
        o.cwd = cwd;
        return qvtest::run(args, {kScale}, o);
    }
    // The BPA commands the simulator saw, "vport cage payload".
    std::vector<std::string> commands() {
        std::vector<std::string> v;
        char b[32];
        for (const auto& r : sim->request_log())
            if (r.major == 0x80) {
                snprintf(b, sizeof b, "%x %d ", r.vport, r.cage);
                v.push_back(b + r.payload);
            }
        return v;
    }
    // What the installation did, in order: minlic on and off per vport
    // ("on 101", "off 101") and the FRUs downloaded ("dl 101/1/90": vport,
    // cage, port), each FRU once per run of its commands.
    std::vector<std::string> install_events() {
        std::vector<std::string> ev;
        char b[48];
        for (const auto& r : sim->request_log()) {
            if (r.major != 0x80) continue;
            const std::string& p = r.payload;
            if (p == "120001" || p == "120000") {
                snprintf(b, sizeof b, "%s %x", p == "120001" ? "on" : "off", r.vport);
            } else if ((p.rfind("78", 0) == 0 && p.substr(6, 2) != "ff" && p.size() >= 8) ||
                       p.rfind("ad", 0) == 0) {
                const unsigned port = std::stoul(p.substr(p[0] == 'a' ? 6 : 4, 2), nullptr, 16);
                snprintf(b, sizeof b, "dl %x/%d/%x", r.vport, r.cage, port);
            } else {
                continue;
            }
            if (ev.empty() || ev.back() != b) ev.push_back(b);
        }
        return ev;
    }
    std::string bpa_report(uint32_t vport) {
        const std::string r = sim->control("bpa " + std::to_string(vport));
        return r.substr(0, r.find('\n'));
    }
    hwsim::FepromView view(uint32_t vport, uint8_t cage, uint8_t id) {
        hwsim::FepromView v;
        EXPECT_TRUE(sim->feprom(vport, cage, id, v)) << vport << " " << int(cage) << " " << int(id);
        return v;
    }
    // Whether a trace line from `from` on holds the text.
    static bool traced(size_t from, const std::string& text) {
        return qvtest::eventually([&] {
            const auto lines = qvtest::read_lines(qvtest::kTraceFile);
            for (size_t i = from; i < lines.size(); ++i)
                if (lines[i].find(text) != std::string::npos) return true;
            return false;
        });
    }
    static size_t trace_lines() { return qvtest::read_lines(qvtest::kTraceFile).size(); }

    ucfix::FrameRelease release;
    std::unique_ptr<hwsim::Simulator> sim;
};

}  // namespace installer
