// pseventstub: a partition's service resource manager as the console
// meets it, on the framework's generic defaults.  It serves
// "Zyb.ServiceEvent" (the console's class definitions, so that the
// console's selections and attribute lists apply): events defined through
// the hub are stored by the framework; ConfigChanged reads 1 and a set is
// told as ConfigChangedName; the class actions answer as a partition's manager does:
//   GetServiceInfo  GetID 6: {Rc = the support mask, "", "", ""}; any
//                   GetID N with the file /var/qv/psevent.info.N: its
//                   words "RC CMD FILE MESSAGE..." ("-" an empty FILE)
//   SetServiceInfo  {Rc 0, RcMsg 0, "", ""}
//   getHighestChangeCounter  {Value = the highest ChangeCounter stored},
//                   or an error while the file FAIL-FILE exists; while the
//                   file HOLD-FILE exists the answer waits (on a thread of
//                   its own, so that defines go on) until it is removed
//   transferEEDFile {ReturnCode, SequenceNum, EEDData} per 31744 bytes of
//                   the file FileName of this node, then {1, n, empty};
//                   {23} without the file.  A word in "FileName.script"
//                   changes the answer: "empty" (no answer at all), "gap"
//                   (SequenceNum 1 left out), "rc2" (the first piece, then
//                   {2, 1, empty}); a chunk of a download (Action 2)
//                   {the code in /var/qv/psevent.mic, 0 without it}
// and every class action is appended to the call log, one line each, when
// it arrives:
//   ACTION [NODE] ELEMENT|ELEMENT...
// An attribute set is appended to the set log as it arrives:
//   set HANDLE ID,ID...|Status=STATUS
// and refused (every attribute, nothing changed) while REFUSE-FILE exists;
// otherwise, as a partition's manager, it stores only the values that
// differ from the stored ones and are not the event's node entries,
// counters or console ids (those are answered and left as they are).
// A selection of the events waits while SELECT-HOLD-FILE exists, as the
// highest counter's answer waits for HOLD-FILE: a test can then make a
// notice reach the console while its pull is copying, instead of hoping
// that it comes within the copy's few milliseconds.
// Started by a partition node's hub from its definition file:
//   pseventstub --log FILE [--mask N] [--fail-highest FAIL-FILE] [--hold-highest HOLD-FILE]
//               [--hold-select SELECT-HOLD-FILE] [--set-log FILE] [--refuse-set REFUSE-FILE]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "resclient/viz_types.h"
#include "rmf/RMClasses.h"
#include "rmf/RMDaemon.h"
#include "rmf/RMErrors.h"
#include "rmf/RMTable.h"
#include "seModel.h"
#include "seValues.h"
#include "telk_base/CException.h"

using namespace telk_rmf;

namespace {

std::string g_log;
std::string g_failHighest;
std::string g_holdHighest;
std::string g_holdSelect;
std::string g_setLog;
std::string g_refuseSet;
uint32_t g_mask = 0;
std::mutex g_logMutex;

RMClassDef kClassDef = {"Zyb.ServiceEvent",
                        1,
                        nullptr,
                        nullptr,
                        nullptr,
                        seClassAttrs,
                        SC_COUNT,
                        sePersAttrs,
                        SE_PERS_COUNT,
                        seDynClassAttrs,
                        SD_COUNT,
                        seDynResAttrs,
                        SR_COUNT,
                        seClassActions,
                        SA_COUNT,
                        nullptr,
                        0};

std::string element(const qv_structured_data_element_t& e) {
    switch (e.data_type) {
        case QV_INT32:
            return std::to_string(e.value.val_int32);
        case QV_UINT32:
            return std::to_string(e.value.val_uint32);
        case QV_CHAR_PTR:
            return e.value.ptr_char != nullptr ? e.value.ptr_char : "(null)";
        case QV_BINARY_PTR:
            return "bin:" + std::to_string(e.value.ptr_binary ? e.value.ptr_binary->length : 0);
        default:
            return "?" + std::to_string(int(e.data_type));
    }
}

void append(const std::string& path, const std::string& line) {
    std::lock_guard<std::mutex> hold(g_logMutex);
    if (FILE* f = fopen(path.c_str(), "a")) {
        fputs(line.c_str(), f);
        fclose(f);
    }
}

void record(const char* action, const qv_structured_data_t* input) {
    std::string line = action;
    for (unsigned i = 0; input != nullptr && i < input->element_count; ++i)
        line += (i ? "|" : " ") + element(input->elements[i]);
    append(g_log, line + "\n");
}

bool exists(const std::string& path) { return !path.empty() && access(path.c_str(), F_OK) == 0; }

void recordSet(const qv_resource_handle_t* h, const rm_attribute_value_t* values, unsigned count) {
    if (g_setLog.empty()) return;
    char text[96] = "";
    if (h != nullptr)
        snprintf(text, sizeof text, "0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x",
                 h->header_halves[0], h->header_halves[1], h->id.id1, h->id.id2, h->id.id3,
                 h->id.id4);
    std::string line = std::string("set ") + text + " ";
    std::string status;
    for (unsigned i = 0; i < count; ++i) {
        line += (i ? "," : "") + std::to_string(values[i].rm_attribute_id);
        if (values[i].rm_attribute_id == SE_Status && values[i].rm_data_type == QV_CHAR_PTR &&
            values[i].rm_value.ptr_char != nullptr)
            status = values[i].rm_value.ptr_char;
    }
    append(g_setLog, line + "|Status=" + status + "\n");
}

// An answer of `n` elements, the first an integer, the rest empty texts.
struct Answer {
    explicit Answer(unsigned n) {
        sd = static_cast<qv_structured_data_t*>(
            calloc(1, sizeof(qv_structured_data_t) + n * sizeof(qv_structured_data_element_t)));
        sd->element_count = n;
        for (unsigned i = 0; i < n; ++i) {
            sd->elements[i].data_type = QV_CHAR_PTR;
            sd->elements[i].value.ptr_char = const_cast<char*>("");
        }
    }
    ~Answer() { free(sd); }
    qv_structured_data_t* sd;
};

// A chunk of a download (Action 2) is answered {code}, the code of
// /var/qv/psevent.mic (0 without it).
bool download(RMActionResponse* resp, int id, const qv_structured_data_t* input) {
    if (input == nullptr || input->element_count < 8 || input->elements[1].data_type != QV_INT32 ||
        input->elements[1].value.val_int32 != 2)
        return false;
    int32_t code = 0;
    std::ifstream("/var/qv/psevent.mic") >> code;
    Answer a(1);
    a.sd->elements[0].data_type = QV_INT32;
    a.sd->elements[0].value.val_int32 = code;
    resp->actionResponse(id, a.sd);
    return true;
}

// The pieces of a file as this node's manager answers transferEEDFile.
void transfer(RMActionResponse* resp, int id, const qv_structured_data_t* input) {
    if (download(resp, id, input)) return;
    const char* name =
        input != nullptr && input->element_count > 0 && input->elements[0].data_type == QV_CHAR_PTR
            ? input->elements[0].value.ptr_char
            : nullptr;
    std::ifstream in(name != nullptr ? name : "", std::ios::binary);
    if (name == nullptr || !in) {
        Answer a(1);
        a.sd->elements[0].data_type = QV_INT32;
        a.sd->elements[0].value.val_int32 = 23;
        resp->actionResponse(id, a.sd);
        return;
    }
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string script;
    std::ifstream(std::string(name) + ".script") >> script;
    if (script == "empty") return;
    constexpr size_t kPiece = 31744;
    auto* piece = static_cast<qv_binary_t*>(calloc(1, sizeof(qv_binary_t) + kPiece));
    Answer a(3);
    a.sd->elements[0].data_type = a.sd->elements[1].data_type = QV_INT32;
    a.sd->elements[2].data_type = QV_BINARY_PTR;
    a.sd->elements[2].value.ptr_binary = piece;
    int32_t seq = 0;
    for (size_t at = 0; at < body.size(); at += kPiece, ++seq) {
        if (script == "gap" && seq == 1) ++seq;
        piece->length = uint32_t(std::min(kPiece, body.size() - at));
        memcpy(piece->data, body.data() + at, piece->length);
        a.sd->elements[0].value.val_int32 = 0;
        a.sd->elements[1].value.val_int32 = seq;
        resp->actionResponse(id, a.sd);
        if (script == "rc2") break;
    }
    piece->length = 0;
    a.sd->elements[0].value.val_int32 = script == "rc2" ? 2 : 1;
    a.sd->elements[1].value.val_int32 = script == "rc2" ? 1 : seq;
    resp->actionResponse(id, a.sd);
    free(piece);
}

bool sameValue(qv_data_type_t type, const qv_value_t& a, const qv_value_t& b);

bool sameSD(const qv_structured_data_t* a, const qv_structured_data_t* b) {
    if (a == nullptr || b == nullptr) return a == b;
    if (a->element_count != b->element_count) return false;
    for (unsigned i = 0; i < a->element_count; ++i)
        if (a->elements[i].data_type != b->elements[i].data_type ||
            !sameValue(a->elements[i].data_type, a->elements[i].value, b->elements[i].value))
            return false;
    return true;
}

// Whether two values of one type hold the same data (texts by content, a
// null text as the empty one).
bool sameValue(qv_data_type_t type, const qv_value_t& a, const qv_value_t& b) {
    switch (type) {
        case QV_INT32:
        case QV_UINT32:
            return a.val_uint32 == b.val_uint32;
        case QV_INT64:
        case QV_UINT64:
            return a.val_uint64 == b.val_uint64;
        case QV_CHAR_PTR:
            return strcmp(a.ptr_char ? a.ptr_char : "", b.ptr_char ? b.ptr_char : "") == 0;
        case QV_RSRC_HANDLE_PTR:
            if (a.ptr_rsrc_handle == nullptr || b.ptr_rsrc_handle == nullptr)
                return a.ptr_rsrc_handle == b.ptr_rsrc_handle;
            return memcmp(a.ptr_rsrc_handle, b.ptr_rsrc_handle, sizeof(qv_resource_handle_t)) == 0;
        case QV_SD_PTR:
            return sameSD(a.ptr_sd, b.ptr_sd);
        case QV_INT32_ARRAY:
        case QV_UINT32_ARRAY:
        case QV_INT64_ARRAY:
        case QV_UINT64_ARRAY:
        case QV_CHAR_PTR_ARRAY:
        case QV_SD_PTR_ARRAY: {
            const qv_array_t* x = a.ptr_array;
            const qv_array_t* y = b.ptr_array;
            const unsigned nx = x ? x->element_count : 0, ny = y ? y->element_count : 0;
            if (nx != ny) return false;
            const qv_data_type_t element = type == QV_CHAR_PTR_ARRAY ? QV_CHAR_PTR
                                           : type == QV_SD_PTR_ARRAY ? QV_SD_PTR
                                           : type == QV_INT64_ARRAY || type == QV_UINT64_ARRAY
                                               ? QV_UINT64
                                               : QV_UINT32;
            for (unsigned i = 0; i < nx; ++i)
                if (!sameValue(element, x->elements[i], y->elements[i])) return false;
            return true;
        }
        default:
            return false;
    }
}

// One stored event; its ConfigChanged reads 1, so that a registration
// evaluated at once reports every event; a set of its attributes is told
// as ConfigChangedName {Count, List} with the names set.
class EventRcp : public RMRcp {
  public:
    EventRcp(qv_resource_handle_t* h, RMRccp* c) : RMRcp(h, c, 1u) {}
    void reportDynAttributeValues(int* ids, unsigned count,
                                  RMAttributeValueResponse* resp) override {
        for (unsigned i = 0; i < count; ++i) {
            if (ids[i] == SR_ConfigChanged) {
                rm_attribute_value_t v{};
                v.rm_attribute_id = SR_ConfigChanged;
                v.rm_data_type = QV_UINT32;
                v.rm_value.val_uint32 = 1;
                send(&v, resp);
            } else if (ids[i] == SR_ConfigChangedName) {
                changedNames(nullptr, 0, resp);
            }
        }
    }
    void setAttributeValues(RMAttributeIdResponse* resp, rm_attribute_value_t* values,
                            unsigned int count) override {
        recordSet(getResourceHandle(), values, count);
        if (exists(g_refuseSet)) {
            for (unsigned i = 0; i < count; ++i) {
                cu_error_t* e = nullptr;
                cu_pkg_error_1(&e, 0x10005, nullptr, nullptr, 1, 1, "Refused by the stand-in.");
                resp->attributeIdResponse(values[i].rm_attribute_id, e);
                cu_rel_error_1(e);
            }
            resp->responseComplete();
            return;
        }
        // As a partition's manager, a value equal to the stored one changes
        // nothing and is not told: the console's copy of an event set back
        // on the partition it came from ends there.
        std::vector<rm_attribute_value_t> changed = differing(values, count);
        if (changed.empty()) {
            for (unsigned i = 0; i < count; ++i)
                resp->attributeIdResponse(values[i].rm_attribute_id, nullptr);
            resp->responseComplete();
            return;
        }
        RMRcp::setAttributeValues(resp, changed.data(), unsigned(changed.size()));
        if (testMonitoringFlag(SR_ConfigChangedName))
            changedNames(changed.data(), unsigned(changed.size()), nullptr);
    }

  private:
    // What a partition's manager takes from a set and leaves as it is: its
    // node entries and counters are its own, the console's ids and the
    // read-only ones are not changed by a set.
    static bool consoleOwn(int id) {
        return id == SE_ChangeCounter || id == SE_VYTId || id == SE_VYTName || id == SE_PtrVytEED ||
               id == SE_Nodes || id == SE_Variety || id == SE_NodeIDs;
    }
    // The values of the set that differ from the stored ones (all of them
    // when the row cannot be read; ids outside the class are left to the
    // framework's answer).
    std::vector<rm_attribute_value_t> differing(const rm_attribute_value_t* values,
                                                unsigned count) {
        std::vector<rm_attribute_value_t> out;
        std::vector<char*> names;
        std::vector<rm_attribute_value_t> stored;
        for (unsigned i = 0; i < count; ++i) {
            const int id = values[i].rm_attribute_id;
            if (id <= 0 || id >= SE_PERS_COUNT ||
                values[i].rm_data_type != sePersAttrs[id].dataType)
                return {values, values + count};
            names.push_back(const_cast<char*>(sePersAttrs[id].pName));
            stored.push_back({id, sePersAttrs[id].dataType, {}});
        }
        std::vector<qv_value_t*> places;
        for (rm_attribute_value_t& v : stored) places.push_back(&v.rm_value);
        qv_value_t key;
        key.ptr_rsrc_handle = getResourceHandle();
        try {
            getRccp()->getResourceTable()->getFieldsByKey(key, QV_RSRC_HANDLE_PTR, names.data(),
                                                          places.data(), count);
        } catch (std::exception&) {
            return {values, values + count};
        }
        for (unsigned i = 0; i < count; ++i) {
            if (!consoleOwn(values[i].rm_attribute_id) &&
                !sameValue(values[i].rm_data_type, values[i].rm_value, stored[i].rm_value))
                out.push_back(values[i]);
            seFreeValue(stored[i].rm_data_type, stored[i].rm_value);
        }
        return out;
    }
    void send(rm_attribute_value_t* v, RMAttributeValueResponse* resp) {
        if (resp != nullptr)
            resp->attributeValueResponse(v, 1);
        else
            notifyDynamicResourceAttrsModified(v, 1);
    }
    void changedNames(const rm_attribute_value_t* values, unsigned count,
                      RMAttributeValueResponse* resp) {
        qv_structured_data_t* sd = static_cast<qv_structured_data_t*>(
            calloc(1, sizeof(qv_structured_data_t) + sizeof(qv_structured_data_element_t)));
        qv_array_t* list = static_cast<qv_array_t*>(
            calloc(1, sizeof(qv_array_t) + (count + 1) * sizeof(qv_value_t)));
        for (unsigned i = 0; i < count; ++i)
            if (values[i].rm_attribute_id >= 0 && values[i].rm_attribute_id < SE_PERS_COUNT)
                list->elements[list->element_count++].ptr_char =
                    const_cast<char*>(sePersAttrs[values[i].rm_attribute_id].pName);
        sd->element_count = 2;
        sd->elements[0].data_type = QV_INT32;
        sd->elements[0].value.val_int32 = int32_t(list->element_count);
        sd->elements[1].data_type = QV_CHAR_PTR_ARRAY;
        sd->elements[1].value.ptr_array = list;
        rm_attribute_value_t v{};
        v.rm_attribute_id = SR_ConfigChangedName;
        v.rm_data_type = QV_SD_PTR;
        v.rm_value.ptr_sd = sd;
        send(&v, resp);
        free(list);
        free(sd);
    }
};

class EventRccp : public RMRccp {
  public:
    explicit EventRccp(RMRmcp* rmcp) : RMRccp(&kClassDef, rmcp, 0) {}
    RMRcp* createRCP(qv_resource_handle_t* h, cu_error_t**) override {
        return new EventRcp(h, this);
    }
    RMRcp* createRCP(qv_resource_handle_t* h, rm_attribute_value_t*, unsigned) override {
        return new EventRcp(h, this);
    }

    void invokeClassAction(RMActionResponse* resp, int actionId,
                           qv_structured_data_t* input) override {
        const char* name =
            actionId >= 0 && actionId < SA_COUNT ? seClassActions[actionId].pName : "unknown";
        record(name, input);
        if (actionId == SA_GetServiceInfo && scripted(input, resp)) {
        } else if (actionId == SA_GetServiceInfo) {
            Answer a(4);
            a.sd->elements[0].data_type = QV_INT32;
            a.sd->elements[0].value.val_int32 = int32_t(g_mask);
            resp->actionResponse(actionId, a.sd);
        } else if (actionId == SA_SetServiceInfo) {
            Answer a(4);
            a.sd->elements[0].data_type = a.sd->elements[1].data_type = QV_INT32;
            a.sd->elements[0].value.val_int32 = a.sd->elements[1].value.val_int32 = 0;
            resp->actionResponse(actionId, a.sd);
        } else if (actionId == SA_transferEEDFile) {
            transfer(resp, actionId, input);
        } else if (actionId == SA_getHighestChangeCounter) {
            if (exists(g_holdHighest)) {
                std::thread([this, resp, actionId] {
                    awaitRemoval(g_holdHighest);
                    answerHighest(resp, actionId);
                }).detach();
                return;
            }
            answerHighest(resp, actionId);
            return;
        } else {
            notServed(resp, actionId);
        }
        resp->responseComplete();
    }

    // A defined event counts towards the highest counter and is told to
    // whoever watches ConfigChanged.
    void defineResource(RMDefineResourceResponse* resp, qv_structured_data_t* options,
                        rm_attribute_value_t* values, unsigned count) override {
        for (unsigned i = 0; i < count; ++i)
            if (values[i].rm_attribute_id == SE_ChangeCounter &&
                values[i].rm_value.val_uint32 > highest.load())
                highest.store(values[i].rm_value.val_uint32);
        RMRccp::defineResource(resp, options, values, count);
    }

    void enumerateSelectResources(RMEnumResourcesResponse* resp, char* selectString) override {
        if (!exists(g_holdSelect)) {
            RMRccp::enumerateSelectResources(resp, selectString);
            return;
        }
        std::thread([this, resp, select = std::string(selectString ? selectString : "")] {
            awaitRemoval(g_holdSelect);
            RMRccp::enumerateSelectResources(resp, const_cast<char*>(select.c_str()));
        }).detach();
    }

  private:
    // Bounded, so that a test that forgets the file does not leave a
    // request open for ever.
    static void awaitRemoval(const std::string& path) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (exists(path) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A query answered from its script file.
    bool scripted(const qv_structured_data_t* input, RMActionResponse* resp) {
        if (input == nullptr || input->element_count == 0 ||
            input->elements[0].data_type != QV_INT32)
            return false;
        std::ifstream in("/var/qv/psevent.info." +
                         std::to_string(input->elements[0].value.val_int32));
        int32_t rc = 0, cmd = 0;
        std::string file, message;
        if (!(in >> rc >> cmd >> file)) return false;
        std::getline(in >> std::ws, message);
        if (file == "-") file.clear();
        Answer a(4);
        a.sd->elements[0].data_type = a.sd->elements[1].data_type = QV_INT32;
        a.sd->elements[0].value.val_int32 = rc;
        a.sd->elements[1].value.val_int32 = cmd;
        a.sd->elements[2].value.ptr_char = file.data();
        a.sd->elements[3].value.ptr_char = message.data();
        resp->actionResponse(SA_GetServiceInfo, a.sd);
        return true;
    }
    static void notServed(RMActionResponse* resp, int actionId) {
        cu_error_t* e = nullptr;
        cu_pkg_error_1(&e, 0x1000e, nullptr, nullptr, 1, 1, "Not served by the stand-in.");
        resp->actionErrorResponse(actionId, e);
        cu_rel_error_1(e);
    }
    // The highest counter when the answer goes, not when the ask came.
    void answerHighest(RMActionResponse* resp, int actionId) {
        if (exists(g_failHighest)) {
            notServed(resp, actionId);
        } else {
            Answer a(1);
            a.sd->elements[0].data_type = QV_UINT32;
            a.sd->elements[0].value.val_uint32 = highest.load();
            resp->actionResponse(actionId, a.sd);
        }
        resp->responseComplete();
    }
    std::atomic<uint32_t> highest{0};
};

RMRccp* MakeEvents(const char*, RMRmcp* rmcp) { return new EventRccp(rmcp); }

class EventRmcp : public RMRmcp {
  public:
    EventRmcp(RMClassList* classes, unsigned count) : RMRmcp("pseventstub", 1, classes, count, 0) {}
    // The API's session ends while the object is whole: a dispatch thread
    // may still be serving a request until then.
    ~EventRmcp() override { cleanup(); }
};

RMClassList kClasses[] = {{"Zyb.ServiceEvent", nullptr, MakeEvents}};

class EventDaemon : public RMDaemon {
  public:
    EventDaemon() : RMDaemon("pseventstub", 1 << 20, 0, "_RMF:*=1", "_RMF:*=3", 0) {}
    void mainInitThread(void*) override {}
};

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--log") == 0)
            g_log = argv[i + 1];
        else if (strcmp(argv[i], "--mask") == 0)
            g_mask = uint32_t(strtoul(argv[i + 1], nullptr, 0));
        else if (strcmp(argv[i], "--fail-highest") == 0)
            g_failHighest = argv[i + 1];
        else if (strcmp(argv[i], "--hold-highest") == 0)
            g_holdHighest = argv[i + 1];
        else if (strcmp(argv[i], "--hold-select") == 0)
            g_holdSelect = argv[i + 1];
        else if (strcmp(argv[i], "--set-log") == 0)
            g_setLog = argv[i + 1];
        else if (strcmp(argv[i], "--refuse-set") == 0)
            g_refuseSet = argv[i + 1];
    }
    EventDaemon* daemon = nullptr;
    RMRmcp* rmcp = nullptr;
    int rc = 1;
    try {
        daemon = new EventDaemon();
        rmcp = new EventRmcp(kClasses, 1);
        new EventRccp(rmcp);
        rmcp->start(nullptr);
        daemon->startInitThread(nullptr);
        rc = daemon->handleSRC(0);
    } catch (std::exception& e) {
        std::printf("pseventstub: %s\n", e.what());
        rc = 2;
    }
    delete rmcp;
    delete daemon;
    std::fflush(stdout);
    return rc;
}
