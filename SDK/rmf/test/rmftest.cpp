// rmftest: a resource manager built on the framework's control points for
// the tests.  It serves the class "Zyb.Sample" from its class list; its
// resources answer GetAttributeValues with id * 10, throw before answering
// for id 2 and after completing for id 1.  Class and resources answer the
// notification and monitoring commands themselves (values id * 10, every
// stop and disable with no error), so that the tests see which commands
// reach them.  The class sends every define on to node 7, and every command
// it is asked about while the file of --redirect-all exists; its
// RefreshConfig forgets the library tokens of the class and its resources.
//
//   rmftest RMNAME VERSION --ready FILE --until FILE [--threads N]
//           [--table direct|cached] [--redirect-all FILE]
//
// With --table, GetAttributeValues of id 0 reads the resource's row by key
// from the class's "Resources" table (a server table, or a cached copy).
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "rmf/RMClasses.h"
#include "rmf/RMErrors.h"
#include "rmf/RMTable.h"
#include "rmf/RMTree.h"

using namespace telk_rmf;

namespace {

RMBaseTable* g_table = nullptr;  // the "Resources" table in table mode
std::string g_redirectAll;       // while this file exists, the class redirects all

// Each id answered with the value id * 10, then the completion.
void AnswerValues(RMAttributeValueResponse* resp, const int* ids, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        rm_attribute_value_t v{};
        v.rm_attribute_id = ids[i];
        v.rm_data_type = QV_INT32;
        v.rm_value.val_int32 = ids[i] * 10;
        resp->attributeValueResponse(&v, 1);
    }
    resp->responseComplete();
}
void AnswerValues(RMAttributeValueResponse* resp, const rm_monitoring_data_t* data,
                  unsigned count) {
    std::vector<int> ids;
    for (unsigned i = 0; i < count; ++i) ids.push_back(data[i].rm_attribute_id);
    AnswerValues(resp, ids.data(), count);
}
// Each id answered with no error, then the completion.
void AnswerIds(RMAttributeIdResponse* resp, const int* ids, unsigned count) {
    for (unsigned i = 0; i < count; ++i) resp->attributeIdResponse(ids[i], nullptr);
    resp->responseComplete();
}

class SampleRcp : public RMRcp {
  public:
    SampleRcp(qv_resource_handle_t* h, RMRccp* c) : RMRcp(h, c, 1u) {}
    void getAttributeValues(RMAttributeValueResponse* resp, int* ids, unsigned count) override {
        if (g_table != nullptr && count == 1 && ids[0] == 0) {
            qv_value_t key, v;
            key.ptr_rsrc_handle = getResourceHandle();
            g_table->getFieldByKey(key, QV_RSRC_HANDLE_PTR, const_cast<char*>("First"), &v);
            rm_attribute_value_t a{};
            a.rm_attribute_id = 0;
            a.rm_data_type = QV_INT32;
            a.rm_value = v;
            resp->attributeValueResponse(&a, 1);
            resp->responseComplete();
            return;
        }
        for (unsigned i = 0; i < count; ++i)
            if (ids[i] == 2)
                throw RMOperError("SampleRcp::getAttributeValues", __LINE__, __FILE__, "sample", 2);
        bool late = false;
        for (unsigned i = 0; i < count; ++i) {
            rm_attribute_value_t v{};
            v.rm_attribute_id = ids[i];
            v.rm_data_type = QV_INT32;
            v.rm_value.val_int32 = ids[i] * 10;
            resp->attributeValueResponse(&v, 1);
            late = late || ids[i] == 1;
        }
        resp->responseComplete();
        if (late) throw RMOperError("SampleRcp::getAttributeValues", __LINE__, __FILE__, "late", 1);
    }
    void getResourceACL(RMGetAclResponse* resp) override;
    void enablePersResourceAttrsNotification(RMAttributeValueResponse* resp, int* ids,
                                             unsigned count) override {
        AnswerValues(resp, ids, count);
    }
    void disablePersResourceAttrsNotification(RMAttributeIdResponse* resp, int* ids,
                                              unsigned count) override {
        AnswerIds(resp, ids, count);
    }
    void startMonitoringResourceAttrs(RMAttributeValueResponse* resp, rm_monitoring_data_t* data,
                                      unsigned count) override {
        AnswerValues(resp, data, count);
    }
    void stopMonitoringResourceAttrs(RMAttributeIdResponse* resp, int* ids,
                                     unsigned count) override {
        AnswerIds(resp, ids, count);
    }
};

// The first GetResourceACL deletes the resource (then answers no ACL):
// the hub's later commands meet a deleted RCP.
void SampleRcp::getResourceACL(RMGetAclResponse* resp) {
    deleteRcp();
    resp->getAclResponse(nullptr, nullptr);
}

class SampleRccp : public RMRccp {
  public:
    SampleRccp(const char* name, RMRmcp* rmcp) : RMRccp(name, RM_OBJECT_BASIC, rmcp) {}
    RMRcp* createRCP(qv_resource_handle_t* h, cu_error_t**) override {
        if (g_table != nullptr) {
            qv_value_t key, first;
            key.ptr_rsrc_handle = h;
            first.val_int32 = 42;
            try {
                g_table->addRowV(2, "ResourceHandle", &key, int(QV_RSRC_HANDLE_PTR), "First",
                                 &first, int(QV_INT32));
            } catch (RMOperError&) {
                // Bound again: the row is there.
            }
        }
        return new SampleRcp(h, this);
    }
    unsigned long long getTargetNodeId(RMClassOps op) override {
        if (op == RM_CLSOPS_DEFINE_RESOURCE) return 7;
        return !g_redirectAll.empty() && access(g_redirectAll.c_str(), F_OK) == 0 ? 7 : 0;
    }
    void refreshConfig(RMSimpleResponse* resp) override {
        setLibraryToken(nullptr);
        enumerateRcps(
            [](void*, RMRcp* rcp, int) {
                rcp->setLibraryToken(nullptr);
                return 1;
            },
            nullptr);
        resp->simpleResponse(nullptr);
    }
    void enablePersClassAttrsNotification(RMAttributeValueResponse* resp, int* ids,
                                          unsigned count) override {
        AnswerValues(resp, ids, count);
    }
    void disablePersClassAttrsNotification(RMAttributeIdResponse* resp, int* ids,
                                           unsigned count) override {
        AnswerIds(resp, ids, count);
    }
    void startMonitoringClassAttrs(RMAttributeValueResponse* resp, rm_monitoring_data_t* data,
                                   unsigned count) override {
        AnswerValues(resp, data, count);
    }
    void stopMonitoringClassAttrs(RMAttributeIdResponse* resp, int* ids, unsigned count) override {
        AnswerIds(resp, ids, count);
    }
    void startMonitoringMatchSet(RMEnumResourcesResponse* resp, char*, unsigned long long,
                                 rm_match_set_monitor_opts_t) override {
        resp->responseComplete();
    }
    void stopMonitoringMatchSet(RMSimpleResponse* resp, unsigned long long) override {
        resp->simpleResponse(nullptr);
    }
};

RMRccp* MakeSample(const char* name, RMRmcp* rmcp) { return new SampleRccp(name, rmcp); }

RMClassList kClasses[] = {{"Zyb.Sample", nullptr, MakeSample}};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::string ready, until, table;
    int threads = 2;
    for (int i = 3; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--ready")) ready = argv[i + 1];
        if (!strcmp(argv[i], "--until")) until = argv[i + 1];
        if (!strcmp(argv[i], "--threads")) threads = atoi(argv[i + 1]);
        if (!strcmp(argv[i], "--table")) table = argv[i + 1];
        if (!strcmp(argv[i], "--redirect-all")) g_redirectAll = argv[i + 1];
    }
    // The daemon shell sets the locale in a daemon; the library needs UTF-8.
    std::setlocale(LC_ALL, "C.UTF-8");
    try {
        RMRmcp* rmcp = new RMRmcp(argv[1], atoi(argv[2]), kClasses, 1, 0);
        RMTree* tree = rmcp->getTree();
        if (!table.empty()) {
            RMColumn cols[2] = {
                {const_cast<char*>("ResourceHandle"), QV_RSRC_HANDLE_PTR, SR_PRIMARY_KEY, nullptr,
                 0, nullptr},
                {const_cast<char*>("First"), QV_INT32, SR_STANDARD, nullptr, 0, nullptr}};
            try {
                tree->closeTable(tree->createServerTable("/Zyb/Sample/Resources", cols, 2));
            } catch (RMTableExists&) {
            }
            g_table = table == "cached" ? tree->openCachedTable("/Zyb/Sample/Resources", 3, nullptr)
                                        : tree->openServerTable("/Zyb/Sample/Resources", 3);
        }
        for (int i = 0; i < threads; ++i) rmcp->start(nullptr);
        if (!ready.empty()) std::ofstream(ready) << "ready\n";
        while (until.empty() || access(until.c_str(), F_OK) != 0) usleep(20000);
        // The API ends first: no request reads the table after it is closed.
        rmcp->termRMapi();
        if (g_table != nullptr) tree->closeTable(g_table);
        delete rmcp;
    } catch (std::exception& e) {
        fprintf(stderr, "rmftest: %s\n", e.what());
        return 1;
    }
    return 0;
}
