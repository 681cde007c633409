// One node of the multi-node version-object test: each run builds the
// resource manager's control point and the class control point of
// "Zyb.Sample" (no resource control points of stored rows are made at
// start: only the hooks make them), does one step and prints what it sees.
//
//   rmf_vu_node setup
//   rmf_vu_node define NAME OUT   define here (applied and committed); the
//                                 update buffer to OUT
//   rmf_vu_node apply IN          apply and commit a peer's buffer
//   rmf_vu_node versions OUT      this node's versions buffer
//   rmf_vu_node build IN OUT      the changes a node with versions IN lacks
//   rmf_vu_node stream PREFIX     defines PREFIX0, PREFIX1, ... until killed,
//                                 "ok NAME" once each is answered
//   rmf_vu_node check FILE        every "ok NAME" of FILE is stored, no
//                                 temporary is left, the version file
//                                 counts them ("check ok")
//
// After each step: "rows N", "version V" (upper word), "rcps N" and the
// hooks that ran, one per line.
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cdb_fixture.h"
#include "qvtest/testsupport.h"
#include "rmf/RMClasses.h"
#include "rmf/RMErrors.h"
#include "rmf/RMTable.h"
#include "rmf/RMTree.h"
#include "rmf/RMVerUpd.h"
#include "rmf_test_cdb.h"

using namespace telk_rmf;

namespace {

const int32_t kZero = 0;
RMPersAttrDefs ResAttrs[] = {
    {"Name", QV_CHAR_PTR, nullptr, nullptr, 0, 0, 2},
    {"ResourceHandle", QV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x1000, 2},
    {"Value", QV_INT32, nullptr, &kZero, 1, 0, 2},
};
const unsigned char ReqdRcp[] = {(1 << 1) | (1 << 2)};

class Rccp : public RMRccp {
  public:
    using RMRccp::RMRccp;
    RMRcp* createRCP(qv_resource_handle_t* h, rm_attribute_value_t* v, unsigned int n) override {
        ++made;
        return new RMRcp(h, this, v, n);
    }
    void newResourceCommitted(qv_resource_handle_t*, rm_attribute_value_t*, unsigned int,
                              qv_structured_data_t*) override {
        std::printf("hook newResourceCommitted\n");
    }
    int made = 0;
};

struct DefineResp : RMDefineResourceResponse {
    std::string code = "none";
    int defineResourceResponse(qv_resource_handle_t*, cu_error_t* e) override {
        char b[32];
        snprintf(b, sizeof b, "0x%x", e ? e->cu_error_id : 0);
        code = b;
        return 0;
    }
    int redirectResponse(unsigned long long) override { return 0; }
    int getClientLocale(rm_get_locale_type_t, int, char** out) override {
        *out = nullptr;
        return 0;
    }
};

std::vector<unsigned char> Read(const char* path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}
bool Write(const char* path, const void* data, unsigned length) {
    std::ofstream f(path, std::ios::binary);
    f.write(static_cast<const char*>(data), length);
    return bool(f);
}

int Rcps(RMRccp* rccp) {
    int n = 0;
    rccp->enumerateRcps(
        [](void* u, RMRcp*, int) {
            ++*static_cast<int*>(u);
            return 1;
        },
        &n);
    return n;
}

// After a kill: the construction recovered the version objects; every
// answered define is stored and no temporary is left.
int Check(RMRccp* rccp, const char* answered) {
    int missing = 0;
    std::ifstream f(answered);
    std::string word, name;
    int n = 0;
    while (f >> word >> name) {
        if (word != "ok") continue;  // a hook's line
        ++n;
        char* col[] = {const_cast<char*>("ResourceHandle")};
        RMBaseTable* sel = rccp->getResourceTable()->select(col, 1, "Name == $S", name.c_str());
        RMTableMetadata* m = sel->getMetadata(0);
        if (m->number_of_rows != 1) {
            std::printf("missing %s\n", name.c_str());
            ++missing;
        }
        sel->freeMetadata(m);
        sel->getTree()->closeTable(sel);
    }
    RMTree* tree = rccp->getVerUpd()->getTree();
    tree->mountTree();
    int temporaries = 0;
    for (const char* t :
         {"/Server/Zyb/Sample/Resources__tmp", "/tmp/Server/Zyb/Sample/Resources"}) {
        sr_opaque_handle_t h = 0;
        if (sr_open_table(tree->getRegistryTree(), const_cast<char*>(t), 1, &h) == 0) {
            std::printf("left %s\n", t);
            sr_close_table(h);
            ++temporaries;
        }
    }
    tree->unmountTree();
    if (access("/var/qv/IW/registry/TestRM.vu.tmp", F_OK) == 0) {
        std::printf("left the version file's .tmp\n");
        ++temporaries;
    }
    // A version file that did not parse would have been rebuilt with no
    // versions: each answered define committed one.
    unsigned long long version = 0;
    rccp->getVerUpd()->getCommittedVersion(&version);
    const bool behind = (version >> 32) < static_cast<unsigned long long>(n);
    if (behind) std::printf("version %llu behind %d answered\n", version >> 32, n);
    std::printf("answered %d\n", n);
    const bool ok = missing == 0 && temporaries == 0 && !behind;
    if (ok) std::printf("check ok\n");
    return ok ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "C.UTF-8");
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc < 2) return 2;
    const std::string cmd = argv[1];
    if (cmd == "setup") {
        const int rc = qvtest::shell(
                           "mkdir -p /var/qv/IW/cfg /var/qv/IW/lck/mc /var/qv/IW/soc/mc "
                           "/var/qv/IW/registry/local_tree && chmod 0755 /var/qv/IW/lck/mc && "
                           "mkdir -p /var/qv/$NODEUTIL_STANDIN_CLUSTER_ID/cfg "
                           "/var/qv/$NODEUTIL_STANDIN_CLUSTER_ID/registry/local_tree")
                           .status;
        const char* cluster = getenv("NODEUTIL_STANDIN_CLUSTER_ID");
        const std::string id = cluster && *cluster ? cluster : "IW";
        return rc == 0 && mgrlink_test::write_cdb(kDescription, "/var/qv/IW/cfg/mc.cdb") &&
                       mgrlink_test::write_cdb(kDescription, "/var/qv/" + id + "/cfg/mc.cdb")
                   ? 0
                   : 1;
    }
    RMClassDef def{};
    def.pClassName = "Zyb.Sample";
    def.pReqdRcpAttrs = ReqdRcp;
    def.pPersResAttrs = ResAttrs;
    def.persResAttrCount = 3;
    def.properties = 1;  // unique names
    int rc = 0;
    try {
        RMRmcp rmcp("TestRM", 1, nullptr, 0, 1);
        auto* rccp = new Rccp(&def, &rmcp, 0);
        RMVerUpd* vu = rccp->getVerUpd();
        void* buffer = nullptr;
        unsigned length = 0;
        if (cmd == "define" && argc == 4) {
            // Recorded here, taken as the buffer every node applies, then
            // applied and committed here too.
            qv_resource_handle_t h{};
            rccp->makeResourceHandles(0, 0, 1, &h);
            rm_attribute_value_t row[3] = {};
            row[0].rm_attribute_id = 0;
            row[0].rm_data_type = QV_CHAR_PTR;
            row[0].rm_value.ptr_char = argv[2];
            row[1].rm_attribute_id = 1;
            row[1].rm_data_type = QV_RSRC_HANDLE_PTR;
            row[1].rm_value.ptr_rsrc_handle = &h;
            row[2].rm_attribute_id = 2;
            row[2].rm_data_type = QV_INT32;
            row[2].rm_value.val_int32 = 42;
            vu->addResource(static_cast<unsigned>(rccp->getObjectId()), &h, row, 3, nullptr);
            vu->getUpdates(&buffer, &length);
            std::vector<unsigned char> copy(static_cast<unsigned char*>(buffer),
                                            static_cast<unsigned char*>(buffer) + length);
            if (!Write(argv[3], copy.data(), length)) rc = 1;
            vu->getTree()->mountTree();
            vu->applyUpdates(copy.data());
            vu->commitUpdates(nullptr);
            vu->getTree()->unmountTree();
            vu->clearUpdates();
        } else if (cmd == "apply" && argc == 3) {
            std::vector<unsigned char> in = Read(argv[2]);
            in.resize(in.size() + 8);
            vu->getTree()->mountTree();
            try {
                vu->applyUpdates(in.data());
                vu->commitUpdates(nullptr);
            } catch (telk_base::CErrorException&) {
                std::printf("refused\n");
                rc = 3;
            }
            vu->getTree()->unmountTree();
        } else if (cmd == "versions" && argc == 3) {
            vu->getVersions(&buffer, &length);
            if (!Write(argv[2], buffer, length)) rc = 1;
        } else if (cmd == "build" && argc == 4) {
            std::vector<unsigned char> in = Read(argv[2]);
            vu->bldChanges(in.data(), &buffer, &length);
            if (buffer == nullptr || !Write(argv[3], buffer, length)) rc = 1;
            free(buffer);  // the caller's (a versions buffer stays the library's)
        } else if (cmd == "stream" && argc == 3) {
            for (int i = 0;; ++i) {
                const std::string name = argv[2] + std::to_string(i);
                rm_attribute_value_t v{};
                v.rm_data_type = QV_CHAR_PTR;
                v.rm_value.ptr_char = const_cast<char*>(name.c_str());
                DefineResp resp;
                rccp->defineResource(&resp, nullptr, &v, 1);
                if (resp.code == "0x0") std::printf("ok %s\n", name.c_str());
            }
        } else if (cmd == "check" && argc == 3) {
            rc = Check(rccp, argv[2]);
        } else {
            rc = 2;
        }
        RMTableMetadata* m = rccp->getResourceTable()->getMetadata(0);
        std::printf("rows %d\n", m->number_of_rows);
        rccp->getResourceTable()->freeMetadata(m);
        unsigned long long v = 0;
        vu->getCommittedVersion(&v);
        std::printf("version %llu\n", v >> 32);
        std::printf("rcps %d\n", Rcps(rccp));
    } catch (std::exception& e) {
        std::printf("failed: %s\n", e.what());
        rc = 1;
    }
    return rc;
}
