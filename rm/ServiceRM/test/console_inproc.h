// Both control points of the service resource manager in process over the
// registry tree of the sandbox, with one stored event whose cache is
// loaded, and two machines of 9117-570 in the machine table.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <clocale>
#include <filesystem>
#include <vector>

#include "GktRccp.h"
#include "ServiceEventRccp.h"
#include "ServiceEventRcp.h"
#include "ServiceRM.h"
#include "fixture.h"

namespace srmfx {

class ConsoleInProcess : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::setlocale(LC_ALL, "C.UTF-8");
        std::filesystem::create_directories(kCfg);
        ASSERT_EQ("", BuildCdb());
        ASSERT_TRUE(initServiceTrace());
    }
    void SetUp() override {
        std::filesystem::remove_all("/var/qv/IW/registry");
        for (const char* d : {"/var/qv/IW/lck/mc", "/var/qv/IW/soc/mc", "/var/vyt/gkt/sedata"})
            std::filesystem::create_directories(d);
        chmod("/var/qv/IW/lck/mc", 0755);
        std::string why;
        handles = WriteEvents({Event{}}, &why);
        ASSERT_EQ(1u, handles.size()) << why;
        rmcp = new ServiceRMRmcp(kServiceRMName, 1);
        se = static_cast<ServiceEventRccp*>(
            rmcp->createRCCP(const_cast<char*>(kServiceEventClass), nullptr));
        gkt = static_cast<GktRccp*>(rmcp->createRCCP(const_cast<char*>(kGktClass), nullptr));
        ASSERT_TRUE(se != nullptr && gkt != nullptr);
        r = static_cast<ServiceEventRcp*>(se->findRcpByHandle(&handles.at(0)));
        ASSERT_NE(nullptr, r);
        r->getMyData();
        for (const char* ms : {"10ABCDE", "20FGHIJ"}) ASSERT_TRUE(gkt->addCEC("9117-570", ms));
    }
    void TearDown() override { delete rmcp; }

    ServiceRMRmcp* rmcp = nullptr;
    ServiceEventRccp* se = nullptr;
    GktRccp* gkt = nullptr;
    ServiceEventRcp* r = nullptr;
    std::vector<qv_resource_handle_t> handles;
};

}  // namespace srmfx
