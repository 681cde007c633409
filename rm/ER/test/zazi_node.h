// The node of the suites and the benchmark of evrespd's audit log: logkeepd's
// node behind the hub (rm/AuditRM/test/audit_hub_support.h) with more of the
// product's classes in its database, evrespd's catalogue for logkeepd, and
// more managers as subsystems started by the hub.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "audit_client.h"
#include "rmshell/Catalogues.h"

namespace {
namespace zazinode {

using namespace audittest;

// The descriptions (names under viz/mcconfig/classdefs, without ".desc")
// added to a class database beside logkeepd's (the product's, or another one
// made for the purpose); "" or what failed.
inline std::string AddDescriptions(const std::vector<std::string>& rmNames,
                                   const std::string& output = kProductCdb) {
    if (output != kProductCdb)
        if (std::string e = assemble(kDescription, output); !e.empty()) return e;
    const std::string defs = output + ".cdefs";
    for (const std::string& rm : rmNames) {
        auto r = qvtest::run(
            {qvtest::bin("cdbfixture"), "--cdef",
             std::string(QV_SOURCE_DIR) + "/viz/mcconfig/classdefs/" + rm + ".desc", defs});
        if (r.status != 0) return "cdbfixture " + rm + ": " + r.err;
    }
    auto r =
        qvtest::run({qvtest::bin("classdbgen"), kClassIds},
                    {"VIZ_CLASSDBGEN_INPUT_DIRECTORY=" + defs,
                     "VIZ_CLASSDBGEN_OUTPUT_DIRECTORY=" + fs::path(output).parent_path().string(),
                     "VIZ_CLASSDBGEN_OUTPUT_FILENAME=" + fs::path(output).filename().string()});
    return r.status == 0 ? "" : "classdbgen: " + r.err;
}

// "Zyb.ZAzi.cat" with the daemon's texts where logkeepd finds catalogues, so
// that message fields and formats of the "ZAZI" log read as those texts.
inline std::string ZaziCatalogue() {
    std::vector<std::pair<int, std::string>> texts;
    for (int n = 1; n < rmshell::kZAziMessages; ++n) texts.push_back({n, rmshell::zaziText(n)});
    return MakeCatalogue(kNls + "/Zyb.ZAzi.cat", CatalogueSource(texts));
}

// A manager as a subsystem run as root with the mechanism of the local
// clients and the catalogues' path (the controller gives it only the
// environment of its start request); "" or what failed.
inline std::string AddManager(const std::string& subsystem, const std::string& env = "") {
    const std::string out = sh(bin("subsysadd") + " -s " + subsystem + " -u 0 -o /var/qv/" +
                               subsystem + ".out -e /var/qv/" + subsystem +
                               ".out -i /dev/null -p /usr/bin/env -a 'QV_SEC_CONFIG=" + kSecCfg +
                               " NLSPATH=" + kNlsPath + (env.empty() ? "" : " " + env) + " " +
                               bin(subsystem) + "' -O -K");
    return out.find("has been added") != std::string::npos ||
                   out.find("0513-075") != std::string::npos
               ? ""
               : out;
}

// The hub's definition file of a manager (its name under viz/mcconfig/rmdefs).
inline void AddDefinition(const std::string& rmName) {
    fs::copy_file(std::string(QV_SOURCE_DIR) + "/viz/mcconfig/rmdefs/" + rmName + ".mdef",
                  kRmDefs + "/" + rmName + ".mdef", fs::copy_options::overwrite_existing);
    fs::create_directories("/var/qv/IW/run/mc/" + rmName);
    fs::create_directories("/var/qv/IW/log/mc/" + rmName);
}

// ---- records ---------------------------------------------------------------------------

// A record of the "ZAZI" log as GetRecords answers it: template id,
// category, format and the fields after the six common elements, as text.
struct RecordText {
    uint32_t templ = 0, category = 0;
    std::vector<std::string> fields;
    std::string format;
};
inline std::vector<RecordText> ZaziRecords(Session& s, Store& st) {
    const qv_resource_handle_t h = LogHandle(s, "ZAZI");
    const qv_structured_data_t* in =
        st.sd({{QV_CHAR_PTR, st.text("")}, {QV_UINT32, Store::u32(1)}});
    Reply a = Action(s, h, "GetRecords", in);
    EXPECT_EQ(0u, a.error) << a.message;
    std::vector<RecordText> out;
    for (const Sd& sd : a.data) {
        if (sd.texts.size() < 6) continue;
        RecordText r;
        r.category = uint32_t(std::stoul(sd.texts[3]));
        r.templ = uint32_t(std::stoul(sd.texts[4]));
        r.format = sd.texts[5];
        r.fields.assign(sd.texts.begin() + 6, sd.texts.end());
        out.push_back(r);
    }
    return out;
}

// ---- the hub with evrespd and cmdgauged ----------------------------------------------

// logkeepd, evrespd and cmdgauged started by the hub from their definition
// files, and a session of the test.
class ZaziHub : public AuditHub {
  protected:
    // The suite's node; `sensorEnv`, more of cmdgauged's environment.
    static void SetUpZaziSuite(const std::string& sensorEnv = "") {
        AuditHub::SetUpTestSuite();
        if (HasFatalFailure()) return;
        ASSERT_EQ("", AddDescriptions({"Zyb.ZAZI", "Zyb.SensorRM"}));
        ASSERT_EQ("", ZaziCatalogue());
        ASSERT_EQ("", AddManager("evrespd", "QV_TIME_SCALE=0.02"));
        ASSERT_EQ("", AddManager("cmdgauged", sensorEnv));
    }
    void SetUp() override {
        AuditHub::SetUp();
        AddDefinition("Zyb.ZAZI");
        AddDefinition("Zyb.SensorRM");
        beforeHub();
        hub();
        s_ = std::make_unique<Session>();
    }
    void TearDown() override {
        s_.reset();
        AuditHub::TearDown();
        EXPECT_TRUE(inoperative("evrespd"));
        EXPECT_TRUE(inoperative("cmdgauged"));
        EXPECT_EQ("", qvtest::sanitizer_report("/var/qv/evrespd.out"));
    }
    // What a suite puts in place before the hub starts its managers.
    virtual void beforeHub() {}

    std::string trace() { return sh(bin("ringdump") + " /var/qv/IW/log/mc/Zyb.ZAZI/trace 2>&1"); }

    std::unique_ptr<Session> s_;
};

}  // namespace zazinode
}  // namespace
