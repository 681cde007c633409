// fakedrm: a test resource manager standing in for a partition's
// dynamic-partitioning manager.  Its class Zyb.DRM answers the class actions
// "QueryPartition" and "DCommand" from the node's fixture file, read at every
// call so that a test changes the answers while it runs:
//
//   query RC DCAPS CMDCAPS     the capability answer (DCAPS, CMDCAPS hex)
//   query error NUMBER         the query refused with that error number
//   dcommand RC PASSES TEXT    a command's return code, pass count, output
//   dcommand error NUMBER      the command refused with that error number
//   hold SECONDS [TEXT]        a command (one holding TEXT) takes that long
//   qhold SECONDS              a query takes that long
//   node RC HOST LPAR OS LEVEL ACTIVE   one partition of "getNodesInfo"
//
// Each call is logged ("<ms> query <which>", "<ms> begin <level> [<cmd>]",
// "<ms> end"), so that the test sees what reached the partition and when.
// Zyb.Host holds the host resources the test defines (the operating-system
// level the console reads); Zyb.Gkt's "getNodesInfo" answers the fixture's
// partitions, one answer each, then the end mark (ReturnCode 1).  Started by the subsystem
// controller (subsystem "fakedrm"), by the hub from fakedrm.mdef.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Sd.h"
#include "rmftest/test_manager.h"

using namespace telk_rmf;

namespace {

const char kFixture[] = "/var/qv/fakedrm/answers";
const char kCalls[] = "/var/qv/fakedrm/calls";

const uint32_t kOne = 1;
RMPersAttrDefs kClassAttrs[] = {{"Variety", QV_UINT32, nullptr, &kOne, 1, 0x20, 2}};

RMActionDefs kDrmActions[] = {{"QueryPartition", nullptr, nullptr, 0, 2},
                              {"DCommand", nullptr, nullptr, 0, 2}};
RMClassDef kDrmDef = {"Zyb.DRM", 0, nullptr, nullptr, nullptr,     kClassAttrs, 1,       nullptr, 0,
                      nullptr,   0, nullptr, 0,       kDrmActions, 2,           nullptr, 0};

enum { kName = 0, kResourceHandle, kNodeIDs, kOSName, kKernelVersion, kDistribution, kHostCount };
RMPersAttrDefs kHostAttrs[kHostCount] = {
    {"Name", QV_CHAR_PTR, nullptr, nullptr, 0, 0, 2},
    {"ResourceHandle", QV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x1000, 2},
    {"NodeIDs", QV_UINT64_ARRAY, nullptr, nullptr, 0, 0, 2},
    {"OSName", QV_CHAR_PTR, nullptr, "", 1, 0, 2},
    {"KernelVersion", QV_CHAR_PTR, nullptr, "", 1, 0, 2},
    {"DistributionName", QV_CHAR_PTR, nullptr, "", 1, 0, 2}};
RMClassDef kHostDef = {"Zyb.Host", 1,          nullptr,    nullptr, nullptr, kClassAttrs,
                       1,          kHostAttrs, kHostCount, nullptr, 0,       nullptr,
                       0,          nullptr,    0,          nullptr, 0};

RMActionDefs kGktActions[] = {{"getNodesInfo", nullptr, nullptr, 0, 2}};
RMClassDef kGktDef = {"Zyb.Gkt", 0, nullptr, nullptr, nullptr,     kClassAttrs, 1,       nullptr, 0,
                      nullptr,   0, nullptr, 0,       kGktActions, 1,           nullptr, 0};

// The fixture's words after `key` on each of its lines.
std::vector<std::string> FixtureLines(const std::string& key) {
    std::vector<std::string> v;
    std::ifstream in(kFixture);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, key.size() + 1, key + " ") == 0)
            v.push_back(line.substr(key.size() + 1));
    return v;
}
// Those of its first line ("" when it has none).
std::string Fixture(const std::string& key) {
    const std::vector<std::string> v = FixtureLines(key);
    return v.empty() ? "" : v[0];
}

std::mutex g_log;
void Log(const std::string& what) {
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    std::lock_guard<std::mutex> hold(g_log);
    std::ofstream(kCalls, std::ios::app) << ms << " " << what << "\n";
}

// The fixture's delay of `key`, if it has one (for a command that holds
// the delay's text, when it names one).
void Hold(const std::string& key, const std::string& command = "") {
    std::istringstream words(Fixture(key));
    double hold = 0;
    std::string text;
    words >> hold;
    std::getline(words >> std::ws, text);
    if (hold > 0 && command.find(text) != std::string::npos)
        std::this_thread::sleep_for(std::chrono::duration<double>(hold));
}

// An answer refused with the fixture's error number, when it gives one.
bool Refused(RMActionResponse* resp, int actionId, std::istringstream& words) {
    std::string first;
    const std::streampos at = words.tellg();
    if (!(words >> first) || first != "error") {
        words.clear();
        words.seekg(at);
        return false;
    }
    std::string number;
    words >> number;
    cu_error_t* e = nullptr;
    cu_pkg_error_1(&e, unsigned(std::strtoul(number.c_str(), nullptr, 0)), nullptr, nullptr, 1, 1,
                   "fakedrm: refused by the fixture.");
    resp->actionErrorResponse(actionId, e);
    cu_rel_error_1(e);
    return true;
}

class DrmRccp : public RMRccp {
  public:
    // Nothing of its own to keep: no version object.
    explicit DrmRccp(RMRmcp* rmcp) : RMRccp(&kDrmDef, rmcp, 2) {}
    void invokeClassAction(RMActionResponse* resp, int actionId,
                           qv_structured_data_t* data) override {
        if (actionId == 0)
            query(resp, data);
        else
            command(resp, data);
        resp->responseComplete();
    }

  private:
    static void query(RMActionResponse* resp, qv_structured_data_t* data) {
        Log("query " + std::string(lparcmd::sdString(data, 0)));
        Hold("qhold");
        std::istringstream words(Fixture("query"));
        if (Refused(resp, 0, words)) return;
        int32_t rc = 0;
        std::string caps = "0", cmds = "0";
        words >> rc >> caps >> cmds;
        lparcmd::Sd out(5);
        out.setInt32(0, rc);
        out.setUint32(1, uint32_t(std::strtoul(caps.c_str(), nullptr, 16)));
        const uint8_t info[16] = {};
        out.setInt32Array(2, info);
        out.setUint32(3, uint32_t(std::strtoul(cmds.c_str(), nullptr, 16)));
        out.setString(4, "");
        resp->actionResponse(0, out.get());
    }
    static void command(RMActionResponse* resp, qv_structured_data_t* data) {
        Log("begin " + std::to_string(lparcmd::sdInt(data, 1)) + " [" + lparcmd::sdString(data, 0) +
            "]");
        Hold("hold", lparcmd::sdString(data, 0));
        std::istringstream words(Fixture("dcommand"));
        if (!Refused(resp, 1, words)) {
            int32_t rc = 0, passes = 0;
            words >> rc >> passes;
            std::string text;
            std::getline(words >> std::ws, text);
            lparcmd::Sd out(4);
            out.setInt32(0, rc);
            out.setString(1, text);
            out.setString(2, "");
            out.setInt32(3, passes);
            resp->actionResponse(1, out.get());
        }
        Log("end");
    }
};

class HostRccp : public RMRccp {
  public:
    explicit HostRccp(RMRmcp* rmcp) : RMRccp(&kHostDef, rmcp, 0) {}
    RMRcp* createRCP(qv_resource_handle_t* h, cu_error_t**) override {
        return new RMRcp(h, this, 1u);
    }
    RMRcp* createRCP(qv_resource_handle_t* h, rm_attribute_value_t*, unsigned) override {
        return new RMRcp(h, this, 1u);
    }
};

class GktRccp : public RMRccp {
  public:
    explicit GktRccp(RMRmcp* rmcp) : RMRccp(&kGktDef, rmcp, 2) {}
    void invokeClassAction(RMActionResponse* resp, int, qv_structured_data_t* data) override {
        Log("nodes " + std::string(lparcmd::sdString(data, 0)) + " " + lparcmd::sdString(data, 1));
        for (const std::string& line : FixtureLines("node")) {
            std::istringstream words(line);
            int32_t rc = 0, active = 0;
            std::string host, lpar, os, level;
            words >> rc >> host >> lpar >> os >> level >> active;
            answer(resp, rc, host, lpar, os, level, active);
        }
        answer(resp, 1, "", "", "", "", 0);
        resp->responseComplete();
    }

  private:
    static void answer(RMActionResponse* resp, int32_t rc, const std::string& host,
                       const std::string& lpar, const std::string& os, const std::string& level,
                       int32_t active) {
        lparcmd::Sd out(6);
        out.setInt32(0, rc);
        out.setString(1, host);
        out.setString(2, lpar);
        out.setString(3, os);
        out.setString(4, level);
        out.setInt32(5, active);
        resp->actionResponse(0, out.get());
    }
};

RMRccp* MakeDrm(const char*, RMRmcp* rmcp) { return new DrmRccp(rmcp); }
RMRccp* MakeGkt(const char*, RMRmcp* rmcp) { return new GktRccp(rmcp); }
RMRccp* MakeHost(const char*, RMRmcp* rmcp) { return new HostRccp(rmcp); }

RMClassList kClasses[] = {
    {"Zyb.DRM", nullptr, MakeDrm}, {"Zyb.Host", nullptr, MakeHost}, {"Zyb.Gkt", nullptr, MakeGkt}};

}  // namespace

int main() {
    return rmftest::RunManager("fakedrm", kClasses, 3, [](RMRmcp* rmcp) {
        new DrmRccp(rmcp);
        new HostRccp(rmcp);
        new GktRccp(rmcp);
    });
}
