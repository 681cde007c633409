// The resource-manager control point, its dispatch threads, the framework's
// trace component and the trace records of request arguments.
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nodeutil/cu_ext.h"
#include "nodeutil/cu_info.h"
#include "qv/timescale.h"
#include "rmf/RMClasses.h"
#include "rmf/RMErrors.h"
#include "rmf/RMStubs.h"
#include "rmf/RMTree.h"
#include "rmf/RMVerUpd.h"

namespace telk_rmf {

// Runs the framework's side of a resource manager's session with the library. The RMRmcp
// constructor opens the session through initRMapi and a cluster tree, each unless a flag leaves it
// out. Threads made by start then loop in RMRunnable::run, calling dispatchRequests until the
// session ends. Bind requests reach bindRCCP, which finds or creates class objects. Shared state
// hangs off RMRmcpData: linked lists under itsListMutex, thread slots under itsThreadsMutex,
// cluster information under clusterInfoLock. On the way down, termRMapi ends the session and its
// dispatchers before cleanup deletes the classes. The trace functions write nothing while
// pRmfTrace is null.
RMRmcp* pRMRmcp = nullptr;

namespace {

const char kFile[] = "SDK/rmf/RMClasses";
// Sizes both slot arrays in RMRmcpData. When this many threads are still running,
// startCallbackThread throws RMTooManyThreads instead of growing the table.
constexpr int kMaxThreads = 256;
// The cluster information, read anew each time the API is started, is
// read by the daemon's status requests on the main thread.
std::mutex clusterInfoLock;
constexpr int kBusy = 0x1000006;      // rm_term: still quiescing
constexpr int kApiEnded = 0x1000005;  // DispatchRequests: quiesced or ended
constexpr int kLinkLimit = 40;        // links followed to a cluster directory

// Set only when the RMRmcp constructor had to create the trace component itself. The destructor
// and the constructor's failure path test it, so a component that existed beforehand is left in
// place.
bool traceInitedByRmcp = false;
// Read and written under uuidMutex. It turns true only after a successful initialization, so a
// failed one is tried again by the next makeResourceHandles call.
bool uuid_funcs_inited = false;
pthread_mutex_t uuidMutex = PTHREAD_MUTEX_INITIALIZER;

tr_category_description_t kCategories[2] = {{0, "Errors", 1, 0}, {1, "Info", 1, 0}};

// The node comes from malloc and is freed by removeRccp, which leaves the class object itself
// alone. Deleting the object is a separate step, done in cleanup.
struct RccpNode {
    RccpNode* next;
    RMRccp* rccp;
};
struct VerNode {
    VerNode* next;
    RMVerUpd* obj;
};
// The refs field counts the openClusterTree calls that returned this tree, less the
// closeClusterTree calls since. The node owns the tree: when the count reaches zero, both go
// together.
struct TreeNode {
    TreeNode* next;
    RMTree* tree;
    int refs;
};

// The null test sits here so that callers can record an id without checking for a trace component
// first.
void Id(unsigned level, unsigned id) {
    if (pRmfTrace != nullptr) pRmfTrace->recordId(kRmfInfo, level, id);
}

// Widens an address to 64 bits, so that a trace record can give its length as 8 whatever the
// pointer size of the process.
struct Ptr {
    uint64_t v;
    explicit Ptr(const void* p) : v(reinterpret_cast<uintptr_t>(p)) {}
};

}  // namespace

// Allocated with calloc, so it starts with a null handle, empty lists and empty thread slots, and
// the code relies on those zeros. Its members are plain C data, and no constructor or destructor
// runs for them: the mutexes must be set up and destroyed by hand. Of the three, itsMutex is the
// one handed out through lock, trylock and unlock; the other two guard the lists and the thread
// slots.
struct RMRmcpData {
    rm_lib_token_t itsHandle;
    rm_RMCP_methods_t itsMethods;
    pthread_mutex_t itsMutex;
    pthread_mutex_t itsListMutex;
    /* The slots of the callback threads: threads of the classes start theirs
     * while the daemon starts its own. */
    pthread_mutex_t itsThreadsMutex;
    char* pItsRmName;
    int itsVersion;
    RccpNode* pItsRccps;
    VerNode* pItsVerObjs;
    TreeNode* pItsTrees;
    RMTree* pItsTree;
    RMClassList* pItsClassList;
    unsigned int itsClassCount;
    cu_cluster_info_t itsClusterInfo;
    unsigned long long itsNodeId;
    RMRunnable* pItsThreads[kMaxThreads];
    /* The slot holds a dispatch thread the framework made (start), not one
     * a class gave it. */
    bool itsDispatchers[kMaxThreads];
};

namespace {
// Declared ahead of its definition because termRMapi, further up, needs it.
void stopThreads(RMRmcpData* d, bool dispatchersOnly);
}  // namespace

// ---- trace component, mutexes ----------------------------------------------------

void RMTraceInit() {
    // The result is checked before pRmfTrace is assigned, so a failure throws with the global
    // unchanged.
    telk_base::CTraceComponent* c = telk_base::CTraceManager::newComponent("_RMF", kCategories, 2);
    if (c == nullptr) throw RMNoTrace();
    pRmfTrace = c;
}

void RMTraceTerm() {
    if (pRmfTrace == nullptr) return;
    // The pointer is cleared first: the component may be gone after the
    // release, and the framework tests it before every record.
    telk_base::CTraceComponent* c = pRmfTrace;
    pRmfTrace = nullptr;
    telk_base::CTraceManager::deleteComponent(c);
}

// A missing component counts as level 0. That is why callers that have seen a level above 0 go on
// to use pRmfTrace without another null test.
unsigned int RMInfoLevel() {
    return pRmfTrace != nullptr ? pRmfTrace->getDetailLevel(kRmfInfo) : 0;
}

// The mutexes are recursive because locked code calls code that locks again: delAllVerObj, for
// example, holds the list mutex while removeVerObj takes it. With a plain mutex such a call would
// block on itself. The attribute object is destroyed before the result of pthread_mutex_init is
// examined, so it is released on both outcomes.
void RMInitMutex(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0) throw RMOperError("RMInitMutex", __LINE__, kFile, "pthread_mutexattr_init", rc);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    rc = pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) throw RMOperError("RMInitMutex", __LINE__, kFile, "pthread_mutex_init", rc);
}

// ---- value and argument records -----------------------------------------------------

namespace {

// Records id with the pieces (pointer, length), at most four.
void Pieces(unsigned id, int n, const void* const* p, const int* len) {
    if (pRmfTrace == nullptr) return;
    // The number of arguments to recordData is fixed at each call, so each piece count has its own
    // call. The default branch reads four entries whatever n is, which means callers must pass
    // between 1 and 4.
    switch (n) {
        case 1:
            pRmfTrace->recordData(kRmfInfo, 0, id, 1, p[0], len[0]);
            break;
        case 2:
            pRmfTrace->recordData(kRmfInfo, 0, id, 2, p[0], len[0], p[1], len[1]);
            break;
        case 3:
            pRmfTrace->recordData(kRmfInfo, 0, id, 3, p[0], len[0], p[1], len[1], p[2], len[2]);
            break;
        default:
            pRmfTrace->recordData(kRmfInfo, 0, id, 4, p[0], len[0], p[1], len[1], p[2], len[2],
                                  p[3], len[3]);
            break;
    }
}

}  // namespace

// Writes one record made of up to three caller-supplied pieces followed by the value itself. The
// pieces come as pairs of a pointer and an int length, and count is the number of pairs, not of
// arguments. The last piece is present even for a null value, with length 0.
void RMTraceValue(unsigned int id, qv_data_type_t type, qv_value_t* value, int count, ...) {
    if (pRmfTrace == nullptr) return;
    // The type selects the record, so that each type can have a format of its own. For a type
    // numbered 2, id 373 gives record 375, and an id of -1 gives 578 + 2 = 580.
    const unsigned record = id == unsigned(-1) ? 578 + unsigned(type) : id + unsigned(type);
    const void* p[4];
    int len[4];
    int n = 0;
    va_list ap;
    va_start(ap, count);
    // Three pairs at most, since the fourth place in p and len is reserved for the value. Pairs
    // beyond the third are ignored.
    for (int i = 0; i < count && i < 3; ++i) {
        p[n] = va_arg(ap, const void*);
        len[n] = va_arg(ap, int);
        ++n;
    }
    va_end(ap);
    // Gives vp a valid address from the start. A null value, a null pointer inside it or a failed
    // allocation then leaves vlen at 0, and the record is still written.
    static const char kNull[] = "";
    char stackCopy[4096];
    char* heap = nullptr;
    const void* vp = kNull;
    int vlen = 0;
    if (value != nullptr) {
        switch (type) {
            case QV_INT32:
            case QV_UINT32:
            case QV_FLOAT32:
                vp = value, vlen = 4;
                break;
            case QV_INT64:
            case QV_UINT64:
            case QV_FLOAT64:
                vp = value, vlen = 8;
                break;
            case QV_CHAR_PTR:
                // The length takes in the terminating zero: a string of 5 characters is recorded
                // as 6 bytes.
                if (value->ptr_char) vp = value->ptr_char, vlen = int(strlen(value->ptr_char) + 1);
                break;
            case QV_BINARY_PTR:
                // Four bytes are added for the length field that stands before the data, so a
                // binary of length 10 is recorded as 14 bytes.
                if (value->ptr_binary)
                    vp = value->ptr_binary, vlen = int(4 + value->ptr_binary->length);
                break;
            case QV_RSRC_HANDLE_PTR:
                if (value->ptr_rsrc_handle) vp = value->ptr_rsrc_handle, vlen = 20;
                break;
            default:
                // The range test depends on the order of the enumeration: the array types must
                // stay between QV_INT32_ARRAY and QV_SD_PTR_ARRAY. Types outside it, and not
                // handled above, are recorded with an empty value.
                if (type == QV_SD_PTR || (type >= QV_INT32_ARRAY && type <= QV_SD_PTR_ARRAY)) {
                    // A relative-form deep copy: readable without the
                    // process's addresses.
                    const int size = RMSizeValue(type, value);
                    char* buf = stackCopy;
                    // Copies of up to 4096 bytes use the stack buffer, and larger ones are
                    // allocated. If malloc fails, buf is null and the value is recorded as empty
                    // rather than the trace call failing.
                    if (size > int(sizeof stackCopy)) buf = heap = static_cast<char*>(malloc(size));
                    if (buf != nullptr && size > 0) {
                        qv_value_t to;
                        char* cursor = buf;
                        // The cursor starts at buf and is moved on by the copy, so its distance
                        // from buf afterwards is the length to record.
                        RMCopyValue(type, value, &to, &cursor, buf);
                        vp = buf, vlen = int(cursor - buf);
                    }
                }
                break;
        }
    }
    p[n] = vp;
    len[n] = vlen;
    ++n;
    Pieces(record, n, p, len);
    // Released only after Pieces has run, as vp may point into this buffer. When the stack copy
    // was used, heap is null and the call does nothing.
    free(heap);
}

void traceRHList(qv_resource_handle_t* handles, unsigned int count) {
    // The loop condition also tests the trace component and the list, so either being null means
    // no records. Each handle gets its own record, led by its index.
    for (unsigned i = 0; pRmfTrace && handles && i < count; ++i)
        pRmfTrace->recordData(kRmfInfo, 0, 396, 2, &i, 4, &handles[i], 20);
}

void traceRHPtrList(qv_resource_handle_t** handles, unsigned int count) {
    // Stands in for a null entry, so that the entry still gets a record under its index and the
    // numbering has no gaps.
    static const qv_resource_handle_t kZero{};
    for (unsigned i = 0; pRmfTrace && handles && i < count; ++i)
        pRmfTrace->recordData(kRmfInfo, 0, 396, 2, &i, 4, handles[i] ? handles[i] : &kZero, 20);
}

void traceAttrValues(rm_attribute_value_t* values, unsigned int count) {
    for (unsigned i = 0; values && i < count; ++i) {
        // Copied into a 32-bit variable so that the object traced matches the length 4 passed with
        // it.
        int32_t attr = values[i].rm_attribute_id;
        RMTraceValue(373, values[i].rm_data_type, &values[i].rm_value, 2, &i, 4, &attr, 4);
    }
}

void traceMatchSetList(rm_match_set_change_t* changes, unsigned int count) {
    // The kind of change is carried by the record number rather than by the data: a change type of
    // 1 is written as record 613.
    for (unsigned i = 0; pRmfTrace && changes && i < count; ++i)
        pRmfTrace->recordData(kRmfInfo, 0, 612 + unsigned(changes[i].rm_change_type), 2, &i, 4,
                              &changes[i].rm_match_set_id, 8);
}

void traceSd(unsigned int id, qv_structured_data_t* sd) {
    if (sd == nullptr) return;
    qv_value_t v;
    v.ptr_sd = sd;
    // RMTraceValue adds the type to the id, so the type is subtracted here first and the record
    // comes out as the id given. For id 86 it is 86 whatever the value of QV_SD_PTR, as unsigned
    // arithmetic wraps and the two steps cancel.
    RMTraceValue(id - unsigned(QV_SD_PTR), QV_SD_PTR, &v, 0);
}

void traceDefineParms(qv_structured_data_t* options, rm_attribute_value_t* values,
                      unsigned int count) {
    traceSd(86, options);
    traceAttrValues(values, count);
}

void traceOnlineParms(qv_structured_data_t* options, unsigned long long* nodeIds,
                      unsigned int count) {
    for (unsigned i = 0; pRmfTrace && nodeIds && i < count; ++i)
        pRmfTrace->recordData(kRmfInfo, 0, 890, 2, &i, 4, &nodeIds[i], 8);
    traceSd(86, options);
}

void traceAclData(qv_binary_t* acl) {
    // An ACL of length 0 is skipped altogether instead of giving an empty record.
    if (pRmfTrace && acl && acl->length != 0)
        pRmfTrace->recordData(kRmfInfo, 1, 92, 1, acl->data, int(acl->length));
}

void traceUndefineParms(qv_structured_data_t* options, qv_resource_handle_t* handles,
                        unsigned int count) {
    traceSd(86, options);
    traceRHList(handles, count);
}

void trace_start_mon_parms(rm_monitoring_data_t* data, unsigned int count) {
    for (unsigned i = 0; pRmfTrace && data && i < count; ++i)
        pRmfTrace->recordData(kRmfInfo, 1, 119, 3, &i, 4, &data[i].rm_attribute_id, 4,
                              &data[i].rm_reporting_interval, 4);
}

void traceAttrIds(unsigned int id, int* ids, unsigned int count) {
    for (unsigned i = 0; pRmfTrace && ids && i < count; ++i)
        pRmfTrace->recordData(kRmfInfo, 1, id, 2, &i, 4, &ids[i], 4);
}

void trace_bind_RCP_data(rm_bind_RCP_data_t* data, unsigned int count) {
    static const qv_resource_handle_t kZero{};
    for (unsigned i = 0; pRmfTrace && data && i < count; ++i) {
        const Ptr t(data[i].rm_lib_token);
        const qv_resource_handle_t* h =
            data[i].p_resource_handle ? data[i].p_resource_handle : &kZero;
        pRmfTrace->recordData(kRmfInfo, 2, 68, 3, &i, 4, &t, 8, h, 20);
    }
}

void trace_unbind_RCP_data(void** rcps, unsigned int count) {
    static const qv_resource_handle_t kZero{};
    for (unsigned i = 0; pRmfTrace && rcps && i < count; ++i) {
        const Ptr p(rcps[i]);
        // The entries must still be live RMRcp objects, because the handle is fetched by calling
        // into them. Tracing therefore has to come before anything that deletes them.
        RMRcp* rcp = static_cast<RMRcp*>(rcps[i]);
        const qv_resource_handle_t* h = rcp ? rcp->getResourceHandle() : &kZero;
        pRmfTrace->recordData(kRmfInfo, 2, 72, 3, &i, 4, &p, 8, h, 20);
    }
}

void trace_bind_RCCP_data(rm_bind_RCCP_data_t* data, unsigned int count) {
    for (unsigned i = 0; pRmfTrace && data && i < count; ++i) {
        const Ptr t(data[i].rm_lib_token);
        uint16_t id = data[i].rm_class_id;
        pRmfTrace->recordData(kRmfInfo, 2, 35, 3, &i, 4, &t, 8, &id, 2);
    }
}

void trace_unbind_RCCP_data(void** rccps, unsigned int count) {
    for (unsigned i = 0; pRmfTrace && rccps && i < count; ++i) {
        const Ptr p(rccps[i]);
        // As with the handles above, the name is read from the object itself, so each entry that
        // is not null has to be a live RMRccp.
        RMRccp* c = static_cast<RMRccp*>(rccps[i]);
        const char* name = c ? c->getResourceClassName() : "";
        pRmfTrace->recordData(kRmfInfo, 2, 39, 3, &i, 4, &p, 8, name, int(strlen(name) + 1));
    }
}

// ---- the dispatch thread ---------------------------------------------------------------

RMRunnable::RMRunnable(unsigned int stackSize, char ownStack, unsigned int guardSize,
                       int blockSignals)
    : CRunnable(stackSize, ownStack, guardSize, blockSignals) {}

RMRunnable::~RMRunnable() = default;

// The argument is the control point that startCallbackThread passed to start. The loop has a
// single exit, the kApiEnded code, which dispatchRequests also returns when there is no dispatch
// method.
void* RMRunnable::run(void* arg) {
    RMRmcp* rmcp = static_cast<RMRmcp*>(arg);
    // After an error other than the end, back off (doubling up to a second)
    // so that a failing dispatcher does not spin.
    const auto first = qv::scaled_seconds(0.01), most = qv::scaled_seconds(1.0);
    // Before scaling, repeated errors wait 10, 20, 40, 80, 160, 320 and 640 ms, and from then on
    // 1000 ms, since doubling 640 would pass the upper bound.
    auto pause = first;
    for (;;) {
        const int rc = rmcp->dispatchRequests(RM_DISPATCH_ASSIGN_THREAD);
        if (rc == kApiEnded) break;
        if (rc == 0) {
            // One successful dispatch ends the back-off, so the next error waits only the shortest
            // time again.
            pause = first;
            continue;
        }
        if (pRmfTrace && pRmfTrace->getDetailLevel(kRmfErrors) != 0)
            pRmfTrace->recordError(kRmfErrors, 1, 1, "DispatchRequests", __LINE__, kFile);
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, most);
        // Gives a pending cancellation a point to act on during a long run of errors, when the
        // loop would otherwise keep going round.
        pthread_testcancel();
    }
    return nullptr;
}

// ---- RMRmcp ---------------------------------------------------------------------------

RMRmcp::RMRmcp(const char* rmName, int version, RMClassList* classList, unsigned int classCount,
               unsigned int flags)
    : pItsData(nullptr) {
    if (pRmfTrace == nullptr) {
        RMTraceInit();
        traceInitedByRmcp = true;
    }
    // Record 568 carries no data, which suits level 1 and also a missing name, for which there
    // would be nothing to put in record 569.
    if (rmName == nullptr || *rmName == '\0' || RMInfoLevel() == 1) {
        Id(1, 568);
    } else if (RMInfoLevel() > 1) {
        int32_t v = version;
        pRmfTrace->recordData(kRmfInfo, 2, 569, 2, rmName, int(strlen(rmName) + 1), &v, 4);
    }
    RMRmcpData* d = static_cast<RMRmcpData*>(calloc(1, sizeof(RMRmcpData)));
    if (d == nullptr) throw RMOperError("RMRmcp::RMRmcp", __LINE__, kFile, "malloc", 0);
    // Tells the handler below whether all three mutexes exist. If one fails to initialize, the
    // inner handlers have already destroyed those made before it, and destroying them twice must
    // not happen.
    bool mutexes = false;
    try {
        RMInitMutex(&d->itsMutex);
        try {
            RMInitMutex(&d->itsListMutex);
        } catch (...) {
            pthread_mutex_destroy(&d->itsMutex);
            throw;
        }
        try {
            RMInitMutex(&d->itsThreadsMutex);
        } catch (...) {
            pthread_mutex_destroy(&d->itsMutex);
            pthread_mutex_destroy(&d->itsListMutex);
            throw;
        }
        mutexes = true;
        d->pItsClassList = classList;
        d->itsClassCount = classCount;
        d->itsVersion = version;
        if (rmName != nullptr) {
            d->pItsRmName = strdup(rmName);
            if (d->pItsRmName == nullptr)
                throw RMOperError("RMRmcp::RMRmcp", __LINE__, kFile, "malloc", 0);
        }
        // Has to come before initRMapi and openClusterTree, as both reach the data through
        // pItsData.
        pItsData = d;
        // Bit 2 collects the cluster information, the node id and the default methods but opens no
        // session, so itsHandle stays null. Bit 1, tested further down, skips the cluster tree.
        // With flags 0 there is both a session and a tree; with flags 3 there is neither.
        if (flags & 2) {
            int rc = cu_get_cluster_info_1(&d->itsClusterInfo);
            if (rc != 0)
                throw RMOperError("RMRmcp::RMRmcp", __LINE__, kFile, "cu_get_cluster_info", rc);
            uint64_t node = 0;
            rc = cu_get_node_id_1(&node);
            if (rc != 0) throw RMOperError("RMRmcp::RMRmcp", __LINE__, kFile, "cu_get_node_id", rc);
            d->itsNodeId = node;
            rc = rm_get_default_RMCP_methods(&d->itsMethods);
            if (rc != 0)
                throw RMOperError("RMRmcp::RMRmcp", __LINE__, kFile, "rm_get_default_RMCP_methods",
                                  rc);
        } else {
            initRMapi();
        }
        // The tree is looked up by cluster ID, except that a cluster named IW uses that name as
        // its directory. This must follow the branches above, which fill itsClusterInfo.
        if (!(flags & 1))
            d->pItsTree = openClusterTree(strcmp(d->itsClusterInfo.cu_cluster_name, "IW") == 0
                                              ? "IW"
                                              : d->itsClusterInfo.cu_cluster_ID);
    } catch (...) {
        // C++ does not run the destructor of an object whose constructor throws, so everything
        // acquired so far is undone here. The session goes first, then the trees, the mutexes and
        // the memory that holds them, and the trace component last.
        pItsData = nullptr;
        if (d->itsHandle != nullptr) {
            rm_quiesce(d->itsHandle);
            rm_term(d->itsHandle);
        }
        for (TreeNode* t = d->pItsTrees; t != nullptr;) {
            TreeNode* next = t->next;
            delete t->tree;
            free(t);
            t = next;
        }
        if (mutexes) {
            pthread_mutex_destroy(&d->itsMutex);
            pthread_mutex_destroy(&d->itsListMutex);
            pthread_mutex_destroy(&d->itsThreadsMutex);
        }
        free(d->pItsRmName);
        free(d);
        if (traceInitedByRmcp) {
            traceInitedByRmcp = false;
            RMTraceTerm();
        }
        throw;
    }
    // Set as the last step, so the global never refers to a control point whose construction
    // failed.
    pRMRmcp = this;
    Id(1, 570);
}

// The order matters. The session and the classes go first through cleanup, then the version
// objects and the trees, then the threads still in their slots, and at the end the mutexes and the
// data they guard. The list mutex is held over most of this, which works with the nested locking
// in cleanup and delAllVerObj because it is recursive.
RMRmcp::~RMRmcp() {
    Id(1, 571);
    RMRmcpData* d = pItsData;
    pthread_mutex_lock(&d->itsListMutex);
    pRMRmcp = nullptr;
    cleanup();
    delAllVerObj();
    // The next pointer is saved before the node is freed. Trees are deleted whatever their refs
    // count, so a tree pointer from openClusterTree is not valid after this.
    for (TreeNode* t = d->pItsTrees; t != nullptr;) {
        TreeNode* next = t->next;
        delete t->tree;
        free(t);
        t = next;
    }
    d->pItsTrees = nullptr;
    // Takes the slots that termRMapi passed over, which are those holding threads given to
    // startCallbackThread by a caller.
    cleanupCallbackThreads();
    free(d->pItsRmName);
    pthread_mutex_unlock(&d->itsListMutex);
    pthread_mutex_destroy(&d->itsMutex);
    pthread_mutex_destroy(&d->itsListMutex);
    pthread_mutex_destroy(&d->itsThreadsMutex);
    free(d);
    pItsData = nullptr;
    Id(1, 572);
    // Comes after the closing record above, which still needs the component.
    if (traceInitedByRmcp) {
        traceInitedByRmcp = false;
        RMTraceTerm();
    }
}

// Does nothing while a session is open. After termRMapi has cleared the handle it can be called
// again, and it then reads the cluster information, node id and methods afresh.
void RMRmcp::initRMapi() {
    RMRmcpData* d = pItsData;
    if (d->itsHandle != nullptr) return;
    // Shared failure path: turns the return code into an error identifier and throws it with the
    // name of the call. The exception is built while ffdc is still allocated, and ffdc is freed
    // before the throw because nothing after it would run.
    auto failed = [&](const char* call, int rc) {
        char* ffdc = nullptr;
        RMProcessError(rc, &ffdc, 1, call, __LINE__, kFile);
        RMOperError e("RMRmcp::RMRmcp", __LINE__, kFile, ffdc, call, rc);
        free(ffdc);
        throw e;
    };
    // Read into a local first and copied under the lock afterwards. Readers such as getClusterId
    // then see either the old information or the new, never a mixture, and a failed read leaves
    // the old in place.
    cu_cluster_info_t info{};
    int rc = cu_get_cluster_info_1(&info);
    if (rc != 0) failed("cu_get_cluster_info", rc);
    {
        std::lock_guard<std::mutex> hold(clusterInfoLock);
        d->itsClusterInfo = info;
    }
    uint64_t node = 0;
    rc = cu_get_node_id_1(&node);
    if (rc != 0) failed("cu_get_node_id", rc);
    d->itsNodeId = node;
    rc = rm_get_default_RMCP_methods(&d->itsMethods);
    if (rc != 0) failed("rm_get_default_RMCP_methods", rc);
    // The stubs go into a copy that is handed to rm_init. The member keeps the library's default
    // methods, which dispatchRequests, getDescriptor and asyncError call later.
    rm_RMCP_methods_t methods = d->itsMethods;
    methods.BindRCCP = stubBindRCCP;
    methods.UnbindRCCP = stubUnbindRCCP;
    methods.ConnectionChanged = stubConnectionChangedRmcp;
    methods.AsyncError = stubAsyncError;
    rc = rm_init(d->pItsRmName, d->itsVersion, this, &methods, &d->itsHandle);
    if (rc != 0) {
        // The null handle is what marks the API as not started: a later initRMapi will try again,
        // and termRMapi will return at once.
        d->itsHandle = nullptr;
        char* ffdc = nullptr;
        RMProcessError(rc, &ffdc, 1, "rm_init", __LINE__, kFile);
        free(ffdc);
        throw RMOperError("RMRmcp::initRMapi", __LINE__, kFile, "rm_init", rc);
    }
}

// A null handle makes this a no-op, so it can be called when no session was opened or after an
// earlier call. A failing rm_quiesce is only recorded, and the attempt to end the session goes
// ahead.
void RMRmcp::termRMapi() {
    RMRmcpData* d = pItsData;
    if (d->itsHandle == nullptr) return;
    int rc = rm_quiesce(d->itsHandle);
    if (rc != 0 && pRmfTrace)
        pRmfTrace->recordError(kRmfErrors, 1, 1, "rm_quiesce", __LINE__, kFile);
    // The library answers "busy" while requests are still running; retried
    // up to a deadline so that a stuck request cannot hang the shutdown.
    const auto deadline = std::chrono::steady_clock::now() + qv::scaled_seconds(30.0);
    for (;;) {
        rc = rm_term(d->itsHandle);
        if (rc == 0) break;
        // Only the busy code is worth another try, and only until the deadline. Any other error
        // ends the loop at once. In both cases the failure is recorded and the handle is still
        // cleared below, so the session is not ended a second time.
        if (rc != kBusy || std::chrono::steady_clock::now() >= deadline) {
            if (pRmfTrace) pRmfTrace->recordError(kRmfErrors, 1, 1, "rm_term", __LINE__, kFile);
            break;
        }
        usleep(10000);
    }
    // The dispatch threads end with the session, before anything a request
    // reaches can go: the caller deletes the control points next (or the
    // control point itself, part by part), and a dispatcher left running
    // would ask the library again with the handle cleared here.  The
    // threads the classes gave the slots end with their classes.
    stopThreads(d, true);
    d->itsHandle = nullptr;
}

// Works in two passes after the session has ended: the first stops the threads of every class, the
// second deletes the classes with their control points.
void RMRmcp::cleanup() {
    termRMapi();
    // Every class's own threads end before any control point goes: an
    // operation or sequence of one class may work on another's points.
    // The list is read anew for each, as a sequence ending may delete a
    // class.
    std::vector<RMRccp*> stopped;
    for (;;) {
        RMRccp* rccp = nullptr;
        pthread_mutex_lock(&pItsData->itsListMutex);
        // Picks the first class not yet handled, comparing addresses with those in the stopped
        // vector. With two classes, the first two rounds stop one each and the third finds none
        // and leaves the loop.
        for (RccpNode* n = pItsData->pItsRccps; n != nullptr && rccp == nullptr; n = n->next)
            if (std::find(stopped.begin(), stopped.end(), n->rccp) == stopped.end()) rccp = n->rccp;
        pthread_mutex_unlock(&pItsData->itsListMutex);
        if (rccp == nullptr) break;
        stopped.push_back(rccp);
        rccp->stopOwnThreads();
    }
    for (;;) {
        RMRccp* rccp;
        {
            pthread_mutex_lock(&pItsData->itsListMutex);
            // Takes whichever class is at the head in each round. The loop therefore depends on
            // the deletion at its end taking the class off the list; if the node stayed, the next
            // round would meet a deleted object.
            rccp = pItsData->pItsRccps ? pItsData->pItsRccps->rccp : nullptr;
            pthread_mutex_unlock(&pItsData->itsListMutex);
        }
        if (rccp == nullptr) break;
        // Out of the monitor first, as a deleted one leaves it, before the
        // class's internal mutex is taken: a report in flight may take that
        // mutex, and the removal waits for the report.  Held meanwhile, so
        // a deletion on another thread leaves it to the class's end.
        std::vector<RMRcp*> rcps;
        rccp->enumerateRcps(
            [](void* u, RMRcp* rcp, int) {
                rcp->reserve();
                static_cast<std::vector<RMRcp*>*>(u)->push_back(rcp);
                return 1;
            },
            &rcps);
        for (RMRcp* rcp : rcps) rcp->leaveMonitorForGood();
        rccp->enumerateRcps(
            [](void*, RMRcp* rcp, int) {
                delete rcp;
                return 1;
            },
            nullptr);
        delete rccp;
    }
}

namespace {
// Scope guard for any of the pthread mutexes here, used for the thread slots as well as the lists.
// The unlock in the destructor covers early returns and exceptions, of which the functions below
// have many.
struct ListLock {
    explicit ListLock(pthread_mutex_t* m) : m(m) { pthread_mutex_lock(m); }
    ~ListLock() { pthread_mutex_unlock(m); }
    pthread_mutex_t* m;
};

// Stops and joins the threads of the slots (only the framework's dispatch
// threads with `dispatchersOnly`), each taken out under the lock and stopped
// without it: a thread being stopped may be starting another.  A thread that
// calls this keeps its slot: it cannot join itself, and its object must
// outlive it (the control point's destructor collects it).
void stopThreads(RMRmcpData* d, bool dispatchersOnly) {
    for (int i = 0; i < kMaxThreads; ++i) {
        RMRunnable* r;
        {
            // The lock lasts for the inner block only, and the continue releases it as well. It
            // has to be gone before syncStop, which waits for a thread that may need this mutex
            // itself.
            ListLock held(&d->itsThreadsMutex);
            r = d->pItsThreads[i];
            if (r == nullptr || (dispatchersOnly && !d->itsDispatchers[i]) ||
                pthread_equal(r->getThreadId(), pthread_self()))
                continue;
            // Emptying the slot under the lock makes this caller the sole owner of the object, so
            // two callers cannot both stop and delete the same thread.
            d->pItsThreads[i] = nullptr;
            d->itsDispatchers[i] = false;
        }
        r->syncStop();
        delete r;
    }
}

}  // namespace

// A null runnable asks startCallbackThread to create a dispatch thread of the framework's own.
void RMRmcp::start(unsigned long* tid) { startCallbackThread(tid, nullptr); }

// Finds a slot for a thread and clears out finished ones on the way. A given runnable is stored as
// it is and not started here, and the slot takes ownership: a later scan or stopThreads deletes
// it. Because the scan treats a runnable that is not running as finished, it should be started
// before it is handed over.
void RMRmcp::startCallbackThread(unsigned long* tid, RMRunnable* runnable) {
    RMRmcpData* d = pItsData;
    ListLock held(&d->itsThreadsMutex);
    int free_slot = -1;
    for (int i = 0; i < kMaxThreads; ++i) {
        RMRunnable* r = d->pItsThreads[i];
        if (r != nullptr) {
            sched_param param;
            int policy;
            // A thread that has left run() (or no longer exists) frees its
            // slot.
            if (!r->getRunning() ||
                pthread_getschedparam(r->getThreadId(), &policy, &param) == ESRCH) {
                delete r;
                d->pItsThreads[i] = nullptr;
                // Cleared together with the slot. Left set, it would make a class's thread that
                // later takes this slot look like a dispatcher, and termRMapi would stop it too
                // early.
                d->itsDispatchers[i] = false;
            }
        }
        // Keeps the lowest free slot but does not leave the loop, so the remaining slots are still
        // checked for finished threads.
        if (d->pItsThreads[i] == nullptr && free_slot < 0) free_slot = i;
    }
    if (free_slot < 0) throw RMTooManyThreads("RMRmcp::startCallbackThread", __LINE__, kFile);
    if (runnable != nullptr) {
        d->pItsThreads[free_slot] = runnable;
    } else {
        RMRunnable* r = new RMRunnable(0, 0, 1, 1);
        d->pItsThreads[free_slot] = r;
        try {
            r->start(this);
        } catch (...) {
            // If the thread cannot be started, the slot is emptied before the object is deleted.
            // The mutex is still held, so no other thread finds the slot pointing at it.
            d->pItsThreads[free_slot] = nullptr;
            delete r;
            throw;
        }
        // Marks the slot as the framework's only once the thread has started. This flag is what
        // lets termRMapi stop the dispatchers and pass over the threads of the classes.
        d->itsDispatchers[free_slot] = true;
    }
    if (tid != nullptr) *tid = static_cast<unsigned long>(d->pItsThreads[free_slot]->getThreadId());
}

void RMRmcp::cleanupCallbackThreads() { stopThreads(pItsData, false); }

// ---- lists ------------------------------------------------------------------------

void RMRmcp::addRccp(RMRccp* rccp) {
    ListLock l(&pItsData->itsListMutex);
    RccpNode* n = static_cast<RccpNode*>(malloc(sizeof(RccpNode)));
    if (n == nullptr) throw RMOperError("RMRmcp::addRccp", __LINE__, kFile, "malloc", 0);
    n->rccp = rccp;
    // New classes go to the front, so if two share an id or a name, the lookups below return the
    // one added last.
    n->next = pItsData->pItsRccps;
    pItsData->pItsRccps = n;
}

void RMRmcp::removeRccp(RMRccp* rccp) {
    ListLock l(&pItsData->itsListMutex);
    // Walks the links rather than the nodes, so removing the head needs no special case. Only the
    // first match is removed, and a class that is not on the list changes nothing.
    for (RccpNode** p = &pItsData->pItsRccps; *p != nullptr; p = &(*p)->next) {
        if ((*p)->rccp == rccp) {
            RccpNode* n = *p;
            *p = n->next;
            free(n);
            return;
        }
    }
}

RMRccp* RMRmcp::findRccpById(unsigned short classId) {
    ListLock l(&pItsData->itsListMutex);
    for (RccpNode* n = pItsData->pItsRccps; n != nullptr; n = n->next)
        if (n->rccp->getResourceClassId() == classId) return n->rccp;
    return nullptr;
}

RMRccp* RMRmcp::findRccpByName(const char* className) {
    ListLock l(&pItsData->itsListMutex);
    // Compared with strcmp, so className must not be null.
    for (RccpNode* n = pItsData->pItsRccps; n != nullptr; n = n->next)
        if (strcmp(n->rccp->getResourceClassName(), className) == 0) return n->rccp;
    return nullptr;
}

// Calls back for each class until the callback returns 0, with a third argument of 1 for the last
// one. The list mutex is held throughout, but being recursive it lets the callback use the list
// methods on the same thread.
void RMRmcp::enumerateRccps(int (*callback)(void*, RMRccp*, int), void* user) {
    ListLock l(&pItsData->itsListMutex);
    for (RccpNode* n = pItsData->pItsRccps; n != nullptr;) {
        // Saved before the call, so the callback may remove the class it was given. It must not
        // remove the one after it, whose node is already held here.
        RccpNode* next = n->next;
        if (callback(user, n->rccp, next == nullptr ? 1 : 0) == 0) break;
        n = next;
    }
}

void RMRmcp::addVerObj(RMVerUpd* obj) {
    ListLock l(&pItsData->itsListMutex);
    VerNode* n = static_cast<VerNode*>(malloc(sizeof(VerNode)));
    if (n == nullptr) throw RMOperError("RMRmcp::addVerObj", __LINE__, kFile, "malloc", 0);
    n->obj = obj;
    n->next = pItsData->pItsVerObjs;
    pItsData->pItsVerObjs = n;
}

RMVerUpd* RMRmcp::findVerObjByClass(const char* className, const char* clusterName) {
    ListLock l(&pItsData->itsListMutex);
    // An object matches when it contains the class and belongs to the named cluster. A null
    // clusterName matches no object rather than every one.
    for (VerNode* n = pItsData->pItsVerObjs; n != nullptr; n = n->next)
        if (n->obj->isObjectPresent(kRmVuClass, className) && clusterName != nullptr &&
            strcmp(n->obj->getClusterName(), clusterName) == 0)
            return n->obj;
    return nullptr;
}

void RMRmcp::delAllVerObj() {
    ListLock l(&pItsData->itsListMutex);
    while (pItsData->pItsVerObjs != nullptr) {
        // The pointer is copied out first because removeVerObj frees the node that holds it. The
        // object is taken off the list before it is deleted, so the list does not refer to a dead
        // object.
        RMVerUpd* obj = pItsData->pItsVerObjs->obj;
        removeVerObj(obj);
        delete obj;
    }
}

void RMRmcp::removeVerObj(RMVerUpd* obj) {
    ListLock l(&pItsData->itsListMutex);
    for (VerNode** p = &pItsData->pItsVerObjs; *p != nullptr; p = &(*p)->next) {
        if ((*p)->obj == obj) {
            VerNode* n = *p;
            *p = n->next;
            free(n);
            return;
        }
    }
}

// ---- the library's own functions ---------------------------------------------------

int RMRmcp::dispatchRequests(rm_dispatch_opts_t option) {
    // Read once, so that the entry and exit records are of the same kind even if the level changes
    // while a request is running.
    const unsigned level = RMInfoLevel();
    if (level == 1) Id(1, 47);
    if (level > 1) pRmfTrace->recordInt32(kRmfInfo, 2, 48, int32_t(option));
    // Without a dispatch method the answer is the end code rather than an error. A thread in
    // RMRunnable::run then finishes instead of backing off and retrying for good.
    const int rc = pItsData->itsMethods.DispatchRequests
                       ? pItsData->itsMethods.DispatchRequests(pItsData->itsHandle, option)
                       : kApiEnded;
    if (level == 1) Id(1, 49);
    if (level > 1) pRmfTrace->recordInt32(kRmfInfo, 2, 50, rc);
    return rc;
}

int RMRmcp::getDescriptor(int* fd) {
    Id(1, 51);
    // If the call leaves the value alone, the caller and the trace record both get -1. The result
    // is passed on even when the return code reports an error.
    int32_t v = -1;
    const int rc = pItsData->itsMethods.GetDescriptor(pItsData->itsHandle, &v);
    if (fd) *fd = v;
    if (RMInfoLevel() == 1) Id(1, 52);
    if (RMInfoLevel() > 1) pRmfTrace->recordData(kRmfInfo, 2, 53, 2, &rc, 4, &v, 4);
    return rc;
}

int RMRmcp::freeDescriptor(int fd) {
    if (RMInfoLevel() == 1) Id(1, 54);
    if (RMInfoLevel() > 1) pRmfTrace->recordInt32(kRmfInfo, 2, 55, fd);
    const int rc = pItsData->itsMethods.FreeDescriptor(pItsData->itsHandle, fd);
    if (RMInfoLevel() == 1) Id(1, 56);
    if (RMInfoLevel() > 1) pRmfTrace->recordInt32(kRmfInfo, 2, 57, rc);
    return rc;
}

int RMRmcp::getResourceClassId(const char* name, unsigned short* id) {
    if (RMInfoLevel() == 1) Id(1, 58);
    if (RMInfoLevel() > 1 && name) pRmfTrace->recordString(kRmfInfo, 2, 59, name);
    viz_resource_class_id_t v = 0;
    const int rc = pItsData->itsMethods.GetResourceClassId
                       ? pItsData->itsMethods.GetResourceClassId(pItsData->itsHandle, name, &v)
                       : -1;
    // The caller's id is written only on success; on failure, or when the method is missing and -1
    // is returned, it keeps its old value.
    if (rc == 0 && id) *id = v;
    if (RMInfoLevel() == 1) Id(1, 60);
    if (RMInfoLevel() > 1) pRmfTrace->recordData(kRmfInfo, 2, 61, 2, &rc, 4, &v, 2);
    return rc;
}

int RMRmcp::getResourceClassName(unsigned short id, char* buffer, unsigned int length) {
    // Emptied first so that the buffer holds a readable string on every path, including the one
    // without a method. The trace below prints it, and bindRCCP tests its first character.
    if (buffer && length) buffer[0] = '\0';
    if (RMInfoLevel() == 1) Id(1, 62);
    if (RMInfoLevel() > 1) pRmfTrace->recordData(kRmfInfo, 2, 63, 1, &id, 2);
    const int rc =
        pItsData->itsMethods.GetResourceClassName
            ? pItsData->itsMethods.GetResourceClassName(pItsData->itsHandle, id, buffer, length)
            : -1;
    if (RMInfoLevel() == 1) Id(1, 64);
    if (RMInfoLevel() > 1) {
        const char* b = buffer ? buffer : "";
        // The scan is bounded by the buffer length, and the extra byte takes in the terminating
        // zero.
        pRmfTrace->recordData(kRmfInfo, 2, 65, 2, &rc, 4, b, int(strnlen(b, length) + 1));
    }
    return rc;
}

// ---- virtual defaults -------------------------------------------------------------

void RMRmcp::connectionChanged(rm_conn_changed_t) {}

RMTree* RMRmcp::getTree() { return pItsData->pItsTree; }

// Default for a resource manager that creates no classes this way: it gives error 0x10009 and no
// object. bindRCCP comes here only when the control point was built without a class list.
RMRccp* RMRmcp::createRCCP(char*, cu_error_t** err) {
    if (err) RMPkgCommonError(0x10009, nullptr, err);
    return nullptr;
}

// Answers each entry separately, so one failure does not stop the rest. A class already on the
// list is reused; otherwise its id is turned into a name and the class is created from the class
// list, or through createRCCP when there is no list. The closing responseComplete is sent once,
// even for a count of 0.
void RMRmcp::bindRCCP(RMBindRCCPResponse* resp, rm_bind_RCCP_data_t* data, unsigned int count) {
    RMRmcpData* d = pItsData;
    for (unsigned i = 0; i < count; ++i) {
        RMRccp* rccp = findRccpById(data[i].rm_class_id);
        cu_error_t* err = nullptr;
        if (rccp == nullptr) {
            // mgrlink declares no limit on class names; a cut name would
            // match no class, so the buffer is generous.
            char name[4096];
            if (getResourceClassName(data[i].rm_class_id, name, sizeof name) != 0 ||
                name[0] == '\0') {
                RMPkgCommonError(0x10009, nullptr, &err);
            } else if (d->pItsClassList != nullptr && d->itsClassCount != 0) {
                RMClassList* e = nullptr;
                // Stops at the first entry with this name, so a second entry of the same name is
                // never used. Entries without a name are passed over.
                for (unsigned k = 0; k < d->itsClassCount && e == nullptr; ++k)
                    if (d->pItsClassList[k].pClassName &&
                        strcmp(d->pItsClassList[k].pClassName, name) == 0)
                        e = &d->pItsClassList[k];
                if (e == nullptr) {
                    RMPkgCommonError(0x10009, nullptr, &err);
                } else {
                    // The data hook runs before the hook that creates the class, and either may be
                    // absent. Without pRccpInit no class results, and the check further down turns
                    // that into an error.
                    if (e->pDataInit) e->pDataInit(e->pClassName, this);
                    if (e->pRccpInit) rccp = e->pRccpInit(e->pClassName, this);
                }
            } else {
                rccp = createRCCP(name, &err);
            }
            // Catches a creation step that returned no object and gave no reason. The success path
            // below calls a method on rccp and so needs every null to have ended in an error.
            if (rccp == nullptr && err == nullptr) RMPkgCommonError(0x10009, nullptr, &err);
        }
        // An error takes precedence even if an object was returned with it. It is released only
        // after the response has been given it.
        if (err != nullptr) {
            resp->bindRCCPErrorResponse(data[i].rm_lib_token, err);
            cu_rel_error_1(err);
            continue;
        }
        resp->bindRCCPResponse(data[i].rm_lib_token, rccp);
        // The token also marks the class as bound: unbindRCCP accepts a class only while its token
        // is set.
        rccp->setLibraryToken(data[i].rm_lib_token);
    }
    resp->responseComplete();
}

void RMRmcp::unbindRCCP(RMUnbindRCCPResponse* resp, RMRccp** rccps, unsigned int count) {
    for (unsigned i = 0; i < count; ++i) {
        RMRccp* c = rccps[i];
        // A null entry and a class without a token are both answered as invalid handles. Since the
        // token is cleared after a successful unbind, unbinding the same class twice gives success
        // and then an error.
        if (c != nullptr && c->getLibraryToken() != nullptr) {
            // The response needs the token, so it is sent before the token is cleared.
            resp->unbindRCCPResponse(c->getLibraryToken(), nullptr);
            c->setLibraryToken(nullptr);
        } else {
            cu_error_t* err = nullptr;
            cu_pkg_error_1(&err, 0x10008, nullptr, nullptr, 1, 1, "Invalid object handle.");
            resp->unbindRCCPResponse(nullptr, err);
            if (err) cu_rel_error_1(err);
        }
    }
    resp->responseComplete();
}

void RMRmcp::asyncError(rm_async_error_level_t level, int code, cu_error_t* err) {
    // Hands the error to the library's default handler, which itsMethods still holds because
    // initRMapi put the stubs only into its copy.
    if (pItsData->itsMethods.AsyncError) pItsData->itsMethods.AsyncError(this, level, code, err);
}

// ---- handles and identity -------------------------------------------------------------

void RMRmcp::makeResourceHandles(unsigned short classId, unsigned int nodeNumber,
                                 unsigned int fixed, unsigned int count,
                                 qv_resource_handle_t* out) {
    // A resource not fixed to a node gets 0xFFFF whatever the caller passed: node 5 stays 5 with
    // fixed set to 1 and becomes 65535 with fixed set to 0.
    if (fixed == 0) nodeNumber = 0xFFFF;
    // Covers only the one-time initialization. The ids are generated after the unlock, and the
    // failure path unlocks before it throws, so the next caller is not blocked.
    pthread_mutex_lock(&uuidMutex);
    if (!uuid_funcs_inited) {
        const int rc = cu_gen_rsrc_ids_init_1();
        if (rc != 0) {
            pthread_mutex_unlock(&uuidMutex);
            char* ffdc = nullptr;
            RMProcessError(rc, &ffdc, 1, "cu_create_uuids_init", __LINE__, kFile);
            RMOperError e("RMRccp::makeResourceHandle", __LINE__, kFile, ffdc,
                          "cu_create_uuids_init", rc);
            free(ffdc);
            throw e;
        }
        uuid_funcs_inited = true;
    }
    pthread_mutex_unlock(&uuidMutex);
    for (unsigned i = 0; i < count; ++i) {
        qv_resource_id_t id;
        const int rc = cu_gen_rsrc_ids_1(&id, 1);
        // A failure part way through throws with the earlier entries of out already filled, so a
        // caller that catches the error should not use the array as a whole.
        if (rc != 0) {
            char* ffdc = nullptr;
            RMProcessError(rc, &ffdc, 1, "cu_create_uuids", __LINE__, kFile);
            RMOperError e("RMRccp::makeResourceHandle", __LINE__, kFile, ffdc, "cu_create_uuids",
                          rc);
            free(ffdc);
            throw e;
        }
        cu_gen_resource_handle_ext_1(&out[i], id.id1, id.id2, id.id3, id.id4, uint16_t(nodeNumber),
                                     classId, int(fixed));
    }
}

const char* RMRmcp::getResourceManagerName() const { return pItsData->pItsRmName; }
// The dispatch threads ask for the cluster while the state-change thread
// starts the API again: each thread gets a copy of its own.
const char* RMRmcp::getClusterId() const {
    // The returned pointer is good until the same thread calls this again, when the text is
    // overwritten. Its size is taken from the structure member, so an ID that fits there is not
    // cut.
    thread_local char copy[sizeof(cu_cluster_info_t{}.cu_cluster_ID)];
    std::lock_guard<std::mutex> hold(clusterInfoLock);
    snprintf(copy, sizeof copy, "%s", pItsData->itsClusterInfo.cu_cluster_ID);
    return copy;
}
const char* RMRmcp::getClusterName() const {
    // A buffer separate from the one in getClusterId, so a thread can hold the name and the ID at
    // the same time.
    thread_local char copy[sizeof(cu_cluster_info_t{}.cu_cluster_name)];
    getClusterNameAndNumber(copy, sizeof copy, nullptr);
    return copy;
}
unsigned int RMRmcp::getNodeNumber() const {
    std::lock_guard<std::mutex> hold(clusterInfoLock);
    return pItsData->itsClusterInfo.cu_node_number;
}
// Reads both values under one lock, so the name and the number belong to the same reading of the
// cluster information. Either output may be null if it is not wanted.
void RMRmcp::getClusterNameAndNumber(char* name, size_t size, unsigned int* number) const {
    std::lock_guard<std::mutex> hold(clusterInfoLock);
    if (name != nullptr && size > 0)
        snprintf(name, size, "%s", pItsData->itsClusterInfo.cu_cluster_name);
    if (number != nullptr) *number = pItsData->itsClusterInfo.cu_node_number;
}
unsigned long long RMRmcp::getNodeId() const { return pItsData->itsNodeId; }
// Changes only which tree getTree returns. Trees from openClusterTree remain on the list with
// their counts and are still released through closeClusterTree or the destructor.
void RMRmcp::setTree(RMTree* tree) { pItsData->pItsTree = tree; }
rm_lib_token_t RMRmcp::getHandle() const { return pItsData->itsHandle; }

// The mutex is recursive, so a thread may take it repeatedly but must unlock it as many times. All
// three methods return the pthread code, and trylock gives EBUSY when another thread holds it.
int RMRmcp::lock() { return pthread_mutex_lock(&pItsData->itsMutex); }
int RMRmcp::trylock() { return pthread_mutex_trylock(&pItsData->itsMutex); }
int RMRmcp::unlock() { return pthread_mutex_unlock(&pItsData->itsMutex); }

// ---- cluster trees -----------------------------------------------------------------------

namespace {

// Follows the links of a cluster directory: at most kLinkLimit of them, a
// relative target taken from the link's own directory.
std::string ResolveClusterDir(const char* name) {
    std::string path = std::string("/var/qv/") + name;
    for (int hops = 0;; ++hops) {
        char target[4096];
        // readlink adds no terminator, so fewer bytes than the buffer holds are asked for, leaving
        // room for the zero written below.
        const ssize_t n = readlink(path.c_str(), target, 4094);
        // Failure is the normal way out: it means the path is not a link, or does not exist, and
        // is taken as the final directory.
        if (n < 0) break;
        // Tested only after another link has been found, so a chain of exactly 40 links is
        // accepted and the 41st raises ELOOP. This is what ends a cycle of links.
        if (hops == kLinkLimit)
            throw RMOperError("RMRmcp::openClusterTree", __LINE__, kFile, "readlink", ELOOP);
        target[n] = '\0';
        if (target[0] == '/') {
            path = target;
        } else {
            // A relative target replaces the last component: the link /var/qv/abc with target
            // ../x/abc becomes /var/qv/../x/abc. A slash is always found because the path starts
            // out absolute and stays so.
            const size_t slash = path.rfind('/');
            path = path.substr(0, slash + 1) + target;
        }
        // Leaves room for the suffix added at the end. It takes 21 bytes with its terminator, so a
        // path of 4075 characters or more is refused, and one of 4074 gives 4094 in total.
        if (path.size() >= 4096 - sizeof "/registry/local_tree")
            throw RMOperError("RMRmcp::openClusterTree", __LINE__, kFile, "readlink", ENAMETOOLONG);
    }
    return path + "/registry/local_tree";
}

}  // namespace

// Returns a shared tree: each successful call counts as one use and needs its own
// closeClusterTree. A name starting with a slash is used as the full path of the tree, while any
// other is resolved to a cluster directory first. A null or empty name throws EINVAL.
RMTree* RMRmcp::openClusterTree(const char* name) {
    ListLock l(&pItsData->itsListMutex);
    if (pRmfTrace) pRmfTrace->recordString(kRmfInfo, 0, 886, name ? name : "");
    if (name == nullptr || *name == '\0')
        throw RMOperError("RMRmcp::openClusterTree", __LINE__, kFile, "readlink", EINVAL);
    const std::string path = name[0] == '/' ? std::string(name) : ResolveClusterDir(name);
    RMTree* tree = nullptr;
    for (TreeNode* t = pItsData->pItsTrees; t != nullptr && tree == nullptr; t = t->next) {
        // Compared after the links have been followed, so two cluster names that lead to the same
        // directory share a tree.
        if (path == t->tree->getPath()) {
            ++t->refs;
            tree = t->tree;
        }
    }
    if (tree == nullptr) {
        TreeNode* n = static_cast<TreeNode*>(malloc(sizeof(TreeNode)));
        if (n == nullptr)
            throw RMOperError("RMRmcp::openClusterTree", __LINE__, kFile, "malloc", 0);
        try {
            // The node is linked into the list only after the tree has been constructed. If that
            // throws, freeing the node is enough and the list is unchanged.
            n->tree = new RMTree(path.c_str());
        } catch (...) {
            free(n);
            throw;
        }
        n->refs = 1;
        n->next = pItsData->pItsTrees;
        pItsData->pItsTrees = n;
        tree = n->tree;
    }
    const Ptr p(tree);
    if (pRmfTrace) pRmfTrace->recordData(kRmfInfo, 1, 887, 1, &p, 8);
    return tree;
}

// Gives up one use of the tree. After two opens, the first close takes refs from 2 to 1 and leaves
// the tree, and the second deletes it. A pointer that is not on the list, null included, changes
// nothing.
void RMRmcp::closeClusterTree(RMTree* tree) {
    ListLock l(&pItsData->itsListMutex);
    const Ptr p(tree);
    if (pRmfTrace) pRmfTrace->recordData(kRmfInfo, 0, 888, 1, &p, 8);
    for (TreeNode** t = &pItsData->pItsTrees; *t != nullptr; t = &(*t)->next) {
        if ((*t)->tree != tree) continue;
        if (--(*t)->refs <= 0) {
            // The node is unlinked before the tree is deleted. The break that follows is needed
            // too, since the loop's step would otherwise go on from a list that has just changed.
            TreeNode* n = *t;
            *t = n->next;
            delete n->tree;
            free(n);
        }
        break;
    }
    Id(1, 889);
}

}  // namespace telk_rmf
