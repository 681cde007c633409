// nodestub: a test resource manager standing in for a managed node's records
// of the management servers that manage it, so that the management server's
// sessions and events can be run against a node of the lab.  It serves the
// class "Zyb.ManagementServer" (nodestub.desc) on the framework's generic
// defaults: resources defined and undefined through the hub with their
// Hostname and ManagerType; the event attribute ConfigChanged (a quantum),
// raised by the resource action Touch (id 1) to whoever monitors it; the
// resource action SyncData (id 0), which answers the structured value the
// node's script file spells out.
//
// Files of the node (its own /var/qv in the lab):
//   /var/qv/nodestub/syncdata  the answer of SyncData, one element a line:
//                              "<type> <value>" with the types uint32,
//                              int32, uint64, int64, string, string_array
//                              (values split at ","), binary (the text's
//                              bytes); no file: one element uint32 0.
//   /var/qv/nodestub/calls     one line per SyncData input and per undefine
//                              (its options): the kind, the element count,
//                              then each element as "|type:value".
//   /var/qv/nodestub/hold      while it exists an undefine, once recorded,
//                              waits before it is carried out (a node that
//                              is slow to answer); at most two minutes,
//                              after which the stub removes it itself.
// Started by the subsystem controller (subsystem "nodestub"), by the hub
// from nodestub.mdef.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "resclient/viz_types.h"
#include "rmf/RMClasses.h"
#include "rmf/RMDaemon.h"
#include "rmf/RMErrors.h"
#include "telk_base/CException.h"

using namespace telk_rmf;

namespace {

const char kDir[] = "/var/qv/nodestub";
const char kScript[] = "/var/qv/nodestub/syncdata";
const char kCalls[] = "/var/qv/nodestub/calls";
const char kHold[] = "/var/qv/nodestub/hold";

enum { kName = 0, kResourceHandle, kNodeIDs, kHostname, kManagerType, kPersResCount };
enum { kConfigChanged = 0, kDynResCount };
enum { kResourceDefined = 0, kResourceUndefined, kDynClassCount };
enum { kSyncData = 0, kTouch, kActionCount };

const uint32_t kOne = 1;

RMPersAttrDefs kClassAttrs[] = {{"Variety", QV_UINT32, nullptr, &kOne, 1, 0x20, 2}};
RMPersAttrDefs kResAttrs[kPersResCount] = {
    {"Name", QV_CHAR_PTR, nullptr, nullptr, 0, 0, 2},
    {"ResourceHandle", QV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x1000, 2},
    {"NodeIDs", QV_UINT64_ARRAY, nullptr, nullptr, 0, 0, 2},
    {"Hostname", QV_CHAR_PTR, nullptr, "", 1, 0, 2},
    {"ManagerType", QV_CHAR_PTR, nullptr, "", 1, 0, 2}};
RMDynAttrDefs kDynRes[kDynResCount] = {{"ConfigChanged", QV_NONE, nullptr, VIZ_QUANTUM, 0, 2}};
RMDynAttrDefs kDynClass[kDynClassCount] = {
    {"ResourceDefined", QV_RSRC_HANDLE_PTR, nullptr, VIZ_STATE, 0, 2},
    {"ResourceUndefined", QV_RSRC_HANDLE_PTR, nullptr, VIZ_STATE, 0, 2}};
RMActionDefs kResActions[kActionCount] = {{"SyncData", nullptr, nullptr, 0, 2},
                                          {"Touch", nullptr, nullptr, 0, 2}};
RMClassDef kClassDef = {"Zyb.ManagementServer",
                        1,
                        nullptr,
                        nullptr,
                        nullptr,
                        kClassAttrs,
                        1,
                        kResAttrs,
                        kPersResCount,
                        kDynClass,
                        kDynClassCount,
                        kDynRes,
                        kDynResCount,
                        nullptr,
                        0,
                        kResActions,
                        kActionCount};

std::mutex callsMutex;

// One value as the calls file shows it.
std::string Show(const qv_structured_data_element_t& e) {
    const qv_value_t& v = e.value;
    switch (e.data_type) {
        case QV_INT32:
            return "int32:" + std::to_string(v.val_int32);
        case QV_UINT32:
            return "uint32:" + std::to_string(v.val_uint32);
        case QV_INT64:
            return "int64:" + std::to_string(v.val_int64);
        case QV_UINT64:
            return "uint64:" + std::to_string(v.val_uint64);
        case QV_CHAR_PTR:
            return std::string("string:") + (v.ptr_char ? v.ptr_char : "");
        case QV_CHAR_PTR_ARRAY: {
            std::string s = "string_array:[";
            const qv_array_t* a = v.ptr_array;
            for (uint32_t i = 0; a != nullptr && i < a->element_count; ++i) {
                if (i) s += ",";
                s += a->elements[i].ptr_char ? a->elements[i].ptr_char : "";
            }
            return s + "]";
        }
        default:
            return "type" + std::to_string(int(e.data_type));
    }
}

void Record(const std::string& kind, const qv_structured_data_t* sd) {
    std::string line = kind + " " + std::to_string(sd ? sd->element_count : 0);
    for (uint32_t i = 0; sd != nullptr && i < sd->element_count; ++i)
        line += "|" + Show(sd->elements[i]);
    std::lock_guard<std::mutex> hold(callsMutex);
    mkdir(kDir, 0755);
    std::ofstream(kCalls, std::ios::app) << line << "\n";
}

// The answer the script spells out; it owns every block its values point
// to.
struct Answer {
    std::vector<qv_structured_data_element_t> elements;
    std::vector<void*> blocks;
    qv_structured_data_t* sd = nullptr;
    ~Answer() {
        for (void* b : blocks) std::free(b);
        std::free(sd);
    }
};

void Element(Answer& a, const std::string& type, const std::string& value) {
    qv_structured_data_element_t e{};
    if (type == "uint32") {
        e.data_type = QV_UINT32;
        e.value.val_uint32 = uint32_t(std::strtoul(value.c_str(), nullptr, 0));
    } else if (type == "int32") {
        e.data_type = QV_INT32;
        e.value.val_int32 = int32_t(std::strtol(value.c_str(), nullptr, 0));
    } else if (type == "uint64") {
        e.data_type = QV_UINT64;
        e.value.val_uint64 = std::strtoull(value.c_str(), nullptr, 0);
    } else if (type == "int64") {
        e.data_type = QV_INT64;
        e.value.val_int64 = std::strtoll(value.c_str(), nullptr, 0);
    } else if (type == "string") {
        e.data_type = QV_CHAR_PTR;
        char* s = strdup(value.c_str());
        a.blocks.push_back(s);
        e.value.ptr_char = s;
    } else if (type == "string_array") {
        std::vector<std::string> parts;
        std::istringstream in(value);
        for (std::string p; std::getline(in, p, ',');) parts.push_back(p);
        auto* arr = static_cast<qv_array_t*>(
            std::calloc(1, sizeof(qv_array_t) + parts.size() * sizeof(qv_value_t)));
        a.blocks.push_back(arr);
        arr->element_count = uint32_t(parts.size());
        for (size_t i = 0; i < parts.size(); ++i) {
            char* s = strdup(parts[i].c_str());
            a.blocks.push_back(s);
            arr->elements[i].ptr_char = s;
        }
        e.data_type = QV_CHAR_PTR_ARRAY;
        e.value.ptr_array = arr;
    } else if (type == "binary") {
        auto* b = static_cast<qv_binary_t*>(std::calloc(1, sizeof(qv_binary_t) + value.size()));
        a.blocks.push_back(b);
        b->length = uint32_t(value.size());
        std::memcpy(b->data, value.data(), value.size());
        e.data_type = QV_BINARY_PTR;
        e.value.ptr_binary = b;
    } else {
        return;
    }
    a.elements.push_back(e);
}

void Build(Answer& a) {
    std::ifstream in(kScript);
    if (!in) {
        Element(a, "uint32", "0");
    } else {
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#') continue;
            const size_t sp = line.find(' ');
            Element(a, line.substr(0, sp), sp == std::string::npos ? "" : line.substr(sp + 1));
        }
    }
    const size_t n = a.elements.size();
    a.sd = static_cast<qv_structured_data_t*>(std::calloc(
        1, sizeof(qv_structured_data_t) + (n ? n : 1) * sizeof(qv_structured_data_element_t)));
    a.sd->element_count = uint32_t(n);
    for (size_t i = 0; i < n; ++i) a.sd->elements[i] = a.elements[i];
}

class ServerRcp : public RMRcp {
  public:
    ServerRcp(qv_resource_handle_t* h, RMRccp* c) : RMRcp(h, c, 1u) {}
    // ConfigChanged has no value to report: its monitoring starts without
    // one, and each Touch is the event.
    void reportDynAttributeValues(int*, unsigned, RMAttributeValueResponse*) override {}
    void invokeAction(RMActionResponse* resp, int actionId, qv_structured_data_t* data) override {
        if (actionId == kSyncData) {
            Record("SyncData", data);
            Answer a;
            Build(a);
            resp->actionResponse(actionId, a.sd);
        } else if (actionId == kTouch) {
            if (testMonitoringFlag(kConfigChanged)) {
                rm_attribute_value_t v{};
                v.rm_attribute_id = kConfigChanged;
                v.rm_data_type = QV_NONE;
                notifyDynamicResourceAttrsModified(&v, 1);
            }
        } else {
            cu_error_t* e = nullptr;
            cu_pkg_error_1(&e, 0x1000e, nullptr, nullptr, 1, 1, "The action is not supported.");
            resp->actionErrorResponse(actionId, e);
            cu_rel_error_1(e);
        }
        resp->responseComplete();
    }
};

class ServerRccp : public RMRccp {
  public:
    explicit ServerRccp(RMRmcp* rmcp) : RMRccp(&kClassDef, rmcp, 0) {}
    RMRcp* createRCP(qv_resource_handle_t* h, cu_error_t**) override {
        return new ServerRcp(h, this);
    }
    RMRcp* createRCP(qv_resource_handle_t* h, rm_attribute_value_t*, unsigned) override {
        return new ServerRcp(h, this);
    }
    void undefineResources(RMUndefineResourcesResponse* resp, qv_structured_data_t* options,
                           qv_resource_handle_t* handles, unsigned count) override {
        Record("Undefine", options);
        struct stat st;
        for (int i = 0; i < 2400 && stat(kHold, &st) == 0; ++i) usleep(50000);
        unlink(kHold);
        RMRccp::undefineResources(resp, options, handles, count);
    }
};

RMRccp* MakeServer(const char*, RMRmcp* rmcp) { return new ServerRccp(rmcp); }

class StubRmcp : public RMRmcp {
  public:
    StubRmcp(RMClassList* classes, unsigned count) : RMRmcp("nodestub", 1, classes, count, 0) {}
    // The API's session ends while the object is whole: a dispatch thread
    // may still be serving a request until then.
    ~StubRmcp() override { cleanup(); }
};

RMClassList kClasses[] = {{"Zyb.ManagementServer", nullptr, MakeServer}};

class StubDaemon : public RMDaemon {
  public:
    StubDaemon() : RMDaemon("nodestub", 1 << 20, 0, "_RMF:*=1", "_RMF:*=3", 0) {}
    void mainInitThread(void*) override {}
};

}  // namespace

int main() {
    StubDaemon* daemon = nullptr;
    RMRmcp* rmcp = nullptr;
    int rc = 1;
    try {
        daemon = new StubDaemon();
        rmcp = new StubRmcp(kClasses, 1);
        new ServerRccp(rmcp);
        rmcp->start(nullptr);
        daemon->startInitThread(nullptr);
        rc = daemon->handleSRC(0);
    } catch (std::exception& e) {
        std::printf("nodestub: %s\n", e.what());
        rc = 2;
    }
    delete rmcp;
    delete daemon;
    std::fflush(stdout);
    return rc;
}
