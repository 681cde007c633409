// What the audit-log client suites share: the hub monitord under the real
// controller starting logkeepd from its definition file (the audit-log
// suites' own set-up), the library's catalogue made with gencat, and the
// records of the "CLOG" log read back through GetRecords.
#pragma once

#include "audit_client.h"
#include "clog/clog.h"
#include "clog_texts.h"

namespace {
namespace clogtest {

using namespace audittest;

#if defined(__SANITIZE_ADDRESS__)
// The programs the tests run inherit the suppression of glibc's own leak
// (lsan.supp).
inline const bool kLsanSet = qvtest::suppress_leaks(QV_SOURCE_DIR "/clog/test/lsan.supp");
#endif

inline const std::string kClogCat = kNls + "/Zyb.CLOG.cat";

// A record of the "CLOG" log as GetRecords gives it.
struct Rec {
    std::string time, category, templateId, format, component, message;
};

class ClogHub : public AuditHub {
  protected:
    static void SetUpTestSuite() {
        AuditHub::SetUpTestSuite();
        std::vector<std::pair<int, std::string>> texts;
        for (int n = 1; n < clogtext::kMessages; ++n) texts.push_back({n, clogtext::text(n)});
        ASSERT_EQ("", MakeCatalogue(kClogCat, CatalogueSource(texts)));
    }
    void SetUp() override {
        AuditHub::SetUp();
        hub();
    }
    // The hub again, answering for logkeepd as for a manager that is not
    // running: its definition starts nothing and has a short start window.

    // The records of the "CLOG" log, oldest first.
    static std::vector<Rec> records(const std::string& match = "") {
        Session s;
        const qv_resource_handle_t h = LogHandle(s, "CLOG");
        Store st;
        const Reply r = Action(s, h, "GetRecords",
                               st.sd({{QV_CHAR_PTR, st.text(match)}, {QV_UINT32, Store::u32(1)}}));
        EXPECT_EQ(0u, r.error) << r.message;
        std::vector<Rec> out;
        for (const Sd& sd : r.data) {
            if (sd.texts.size() < 8) {
                ADD_FAILURE() << "short record";
                continue;
            }
            out.push_back(
                {sd.texts[0], sd.texts[3], sd.texts[4], sd.texts[5], sd.texts[6], sd.texts[7]});
        }
        return out;
    }
    // How many resources of a class match a selection.
    static uint32_t count(const char* cls, const std::string& sel) {
        Session s;
        mc_enumerate_rsp_t* r = nullptr;
        qv_uint32_t n = 0;
        uint32_t found = 0;
        EXPECT_EQ(0, mc_enumerate_resources_bp_1(s.h, &r, &n, cls, sel.c_str()));
        for (uint32_t i = 0; i < n; ++i) found += r[i].mc_rsrc_handle_count;
        if (r != nullptr) mc_free_response_1(r);
        return found;
    }
    static uint32_t logs() { return count("Zyb.AuditLog", "Name == \"CLOG\""); }
    static uint32_t templates() {
        return count("Zyb.AuditLogTemplate", "Subsystem == \"CLOG\" && TemplateId == 0");
    }

    void hubWithoutManager() {
        write_file(kRmDefs + "/Zyb.AuditRM.mdef",
                   "ResourceManager\n\tClassKey=1\n\tStartCommand=\"/bin/true\"\n"
                   "\tStopCommand=\"/bin/true\"\n\tStartTime=4\n");
        hub();
    }
};

}  // namespace clogtest
}  // namespace
