// The resource-class and resource control points: lists, reservations, bit
// arrays, binding and the library passthroughs.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>

#include "RMVerData.h"
#include "nodeutil/cu_ext.h"
#include "resclient/viz_types.h"
#include "rmf/RMClasses.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchedule.h"
#include "rmf/RMSchema.h"
#include "rmf/RMStubs.h"
#include "rmf/RMTable.h"
#include "rmf/RMTree.h"
#include "rmf/RMVerUpd.h"

namespace telk_rmf {

namespace {

const char kFile[] = "SDK/rmf/RMClasses";
constexpr uint32_t kDeleted = 0x80000000u;
constexpr uint32_t kUnmade = 0x40000000u;
// Set, while it is unmade, on one whose resource went meanwhile: its making
// ends by deleting it.
constexpr uint32_t kDropped = 0x20000000u;
// Set, while it is unmade, on one a bind is making: only such a one may be
// dropped.
constexpr uint32_t kBindMaking = 0x08000000u;
// Set on one about to be deleted once it is out of its monitor, before its
// class's internal mutex is taken to delete it: its destructors do not go
// to the monitor again under that mutex, where they would wait for a
// report in flight that may be waiting for the mutex.
constexpr uint32_t kLeft = 0x10000000u;

// The outermost RMRcpMaking of this thread: one made inside it joins it.
thread_local RMRcpMaking* tMaking = nullptr;

struct Hold {
    explicit Hold(pthread_mutex_t* m) : m(m) { pthread_mutex_lock(m); }
    ~Hold() { pthread_mutex_unlock(m); }
    pthread_mutex_t* m;
};

// Linked both ways: a point found through the index leaves the list without
// a walk over every resource of the class.
struct RcpNode {
    RcpNode* next;
    RcpNode* prev;
    RMRcp* rcp;
    uint64_t order;  // later additions are found first, as the list had them
};

// The resource control points by resource handle (class and id words, what
// cu_rsrcs_are_same_1 compares): a request finds its point without walking
// every resource of the class.
struct RcpKey {
    uint32_t w[5];
    bool operator==(const RcpKey& o) const { return std::memcmp(w, o.w, sizeof w) == 0; }
};
struct RcpKeyHash {
    size_t operator()(const RcpKey& k) const {
        uint64_t h = 1469598103934665603ull;
        for (uint32_t x : k.w) h = (h ^ x) * 1099511628211ull;
        return size_t(h);
    }
};
struct RcpIndex {
    std::unordered_multimap<RcpKey, RcpNode*, RcpKeyHash> byHandle;
    uint64_t added = 0;
};

RcpKey KeyOf(const qv_resource_handle_t* h) {
    return {{cu_get_resource_class_id_1(h), h->id.id1, h->id.id2, h->id.id3, h->id.id4}};
}

void Id(unsigned level, unsigned id) {
    if (RMInfoLevel() >= level) pRmfTrace->recordId(kRmfInfo, level, id);
}

// Two bit arrays in one buffer: monitoring first, notification after it.
struct FlagBits {
    unsigned char* bits = nullptr;
    int16_t mon = 0, notify = 0;

    bool test(bool notification, int id) const {
        const int len = notification ? notify : mon;
        if (id < 0 || id >= len) return false;
        const unsigned char* a = bits + (notification ? mon / 8 : 0);
        return (a[id / 8] >> (id % 8)) & 1;
    }
    void clear(bool notification, int id) {
        const int len = notification ? notify : mon;
        if (id < 0 || id >= len) return;
        unsigned char* a = bits + (notification ? mon / 8 : 0);
        a[id / 8] &= static_cast<unsigned char>(~(1u << (id % 8)));
    }
    void set(bool notification, int id, const char* function) {
        if (id < 0) return;
        const int len = notification ? notify : mon;
        if (id >= len) {
            int newMon = mon ? mon : 32, newNotify = notify ? notify : 32;
            int& grow = notification ? newNotify : newMon;
            while (grow <= id) {
                if (grow >= 0x4000) throw RMOperError(function, __LINE__, kFile, "malloc", 0);
                grow *= 2;
            }
            auto* b = static_cast<unsigned char*>(calloc(1, size_t(newMon + newNotify) / 8));
            if (b == nullptr) throw RMOperError(function, __LINE__, kFile, "malloc", 0);
            if (bits != nullptr) {
                memcpy(b, bits, size_t(mon) / 8);
                memcpy(b + newMon / 8, bits + mon / 8, size_t(notify) / 8);
            }
            free(bits);
            bits = b;
            mon = int16_t(newMon);
            notify = int16_t(newNotify);
        }
        unsigned char* a = bits + (notification ? mon / 8 : 0);
        a[id / 8] |= static_cast<unsigned char>(1u << (id % 8));
    }
    bool any(bool notification) const {
        const int len = notification ? notify : mon;
        const unsigned char* a = bits + (notification ? mon / 8 : 0);
        for (int i = 0; i < len / 8; ++i)
            if (a[i] != 0) return true;
        return false;
    }
};

// The answer of an operation whose generic default comes with the class and
// resource tables: the service is not available yet.
cu_error_t* Unavailable() {
    cu_error_t* e = nullptr;
    RMPkgCommonError(0x10000, nullptr, &e);
    return e;
}
struct Err {
    cu_error_t* e = Unavailable();
    ~Err() {
        if (e) cu_rel_error_1(e);
    }
};

// The hub's token of a class or resource is set by the session's reader
// thread when the hub binds it, and read by any thread that reports or
// commits for it.
void* LoadToken(void*& token) {
    return std::atomic_ref<void*>(token).load(std::memory_order_acquire);
}
void StoreToken(void*& token, void* value) {
    std::atomic_ref<void*>(token).store(value, std::memory_order_release);
}

}  // namespace

struct RMRccpData {
    void* itsLibToken;
    RMClassDef* pItsClassDef;
    RMRmcp* pItsRmcp;
    rm_RCCP_methods_t itsDefRccpMethods;
    rm_RCCP_methods_t itsRccpMethods;
    rm_RCP_methods_t itsDefRcpMethods;
    rm_RCP_methods_t itsRcpMethods;
    pthread_mutex_t itsMutex;
    pthread_mutex_t itsIntMutex;
    // Signalled, under the internal mutex, when a making of one of its RCPs
    // ends or an RCP leaves: a bind waits on it for the RCP being made.
    pthread_cond_t itsMadeCond;
    RcpNode* pItsRcps;
    RcpIndex* pItsRcpIndex;
    unsigned short itsClassId;
    char* pItsClassName;
    RMMonitor* pItsMonitor;
    RMBaseTable* pItsResourceTable;
    RMBaseTable* pItsClassTable;
    uint32_t itsTableFlags;
    RMVerUpd* pItsVerUpd;
    int itsObjectId;
    FlagBits flags;
    uint16_t itsAttrIds[kRccpAttrIdCount];
};

struct RMRcpData {
    void* itsLibToken;
    RMRccp* pItsRccp;
    RMRmcp* pItsRmcp;
    rm_RCP_methods_t* pItsDefRcpMethods;
    pthread_mutex_t itsMutex;
    pthread_mutex_t itsIntMutex;
    qv_resource_handle_t itsResourceHandle;
    uint32_t itsProperties;
    int itsReserveCount;
    unsigned int itsVariety;
    FlagBits flags;
    // While unmade: the thread making it, the RMRcpMaking it is listed in
    // and the next RCP there.
    pthread_t itsMaker;
    RMRcpMaking* pItsMaking;
    RMRcp* pItsNextUnmade;
};

// ---- RMRccp ------------------------------------------------------------------------

RMRccp::RMRccp(const char* className, rm_object_type_t type, RMRmcp* rmcp) : pItsData(nullptr) {
    if (className == nullptr || *className == '\0') {
        Id(1, 562);
        throw RMClassNameMissing("RMRccp::RMRccp", __LINE__, kFile);
    }
    if (RMInfoLevel() == 1) Id(1, 562);
    if (RMInfoLevel() > 1) pRmfTrace->recordString(kRmfInfo, 2, 563, className);
    const size_t len = strlen(className) + 1;
    auto* d = static_cast<RMRccpData*>(calloc(1, sizeof(RMRccpData) + len));
    if (d == nullptr) throw RMOperError("RMRccp::RMRccp", __LINE__, kFile, "malloc", 0);
    d->pItsClassName = reinterpret_cast<char*>(d + 1);
    memcpy(d->pItsClassName, className, len);
    int rc = rm_get_default_RCCP_methods(type, &d->itsDefRccpMethods);
    if (rc != 0) {
        free(d);
        throw RMOperError("RMRccp::RMRccp", __LINE__, kFile, "rm_get_default_RCCP_methods", rc);
    }
    d->itsRccpMethods = d->itsDefRccpMethods;
    setRCCPStubAddresses(&d->itsRccpMethods);
    rc = rm_get_default_RCP_methods(type, &d->itsDefRcpMethods);
    if (rc != 0) {
        free(d);
        throw RMOperError("RMRccp::RMRccp", __LINE__, kFile, "rm_get_default_RCP_methods", rc);
    }
    d->itsRcpMethods = d->itsDefRcpMethods;
    setRCPStubAddresses(&d->itsRcpMethods);
    try {
        RMInitMutex(&d->itsMutex);
        try {
            RMInitMutex(&d->itsIntMutex);
        } catch (...) {
            pthread_mutex_destroy(&d->itsMutex);
            throw;
        }
    } catch (...) {
        free(d);
        throw;
    }
    pthread_cond_init(&d->itsMadeCond, nullptr);  // cannot fail without attributes
    pItsData = d;
    d->pItsRmcp = rmcp;
    try {
        unsigned short id = 0;
        rc = rmcp ? rmcp->getResourceClassId(className, &id) : -1;
        if (rc != 0) throw RMOperError("RMRccp::RMRccp", __LINE__, kFile, "getResourceClassId", rc);
        d->itsClassId = id;
        rmcp->addRccp(this);
    } catch (...) {
        pthread_mutex_destroy(&d->itsMutex);
        pthread_mutex_destroy(&d->itsIntMutex);
        pthread_cond_destroy(&d->itsMadeCond);
        free(d);
        pItsData = nullptr;
        throw;
    }
    Id(1, 564);
}

namespace {
const char* const kRccpAttrNames[kRccpAttrIdCount] = {
    "AggregateResource", "NodeIDs",      "Variety",       "ResourceHandle",    "Name",
    "OpState",           "ResourceType", "ConfigChanged", "ChangedAttributes", "ManualMode"};
}  // namespace

bool RMAttrSampled(int varType, unsigned int properties) {
    return varType == VIZ_COUNTER || varType == VIZ_QUANTITY || (properties & 0x100) != 0;
}

namespace {

// Whether any dynamic attribute of the class is sampled by the monitor.
bool RMClassSampled(RMClassDef* def) {
    for (uint32_t i = 0; def->pDynResAttrs && i < def->dynResAttrCount; ++i)
        if (RMAttrSampled(def->pDynResAttrs[i].varType, def->pDynResAttrs[i].properties))
            return true;
    for (uint32_t i = 0; def->pDynClassAttrs && i < def->dynClassAttrCount; ++i)
        if (RMAttrSampled(def->pDynClassAttrs[i].varType, def->pDynClassAttrs[i].properties))
            return true;
    return false;
}

}  // namespace

RMRccp::RMRccp(RMClassDef* classDef, RMRmcp* rmcp, unsigned int flags) : pItsData(nullptr) {
    if (classDef == nullptr) {
        Id(1, 562);
        throw RMClassDefMissing("RMRccp::RMRccp", __LINE__, kFile);
    }
    if (RMInfoLevel() == 1) Id(1, 562);
    if (RMInfoLevel() > 1 && classDef->pClassName)
        pRmfTrace->recordString(kRmfInfo, 2, 563, classDef->pClassName);
    auto* d = static_cast<RMRccpData*>(calloc(1, sizeof(RMRccpData)));
    if (d == nullptr) throw RMOperError("RMRccp::RMRccp", __LINE__, kFile, "malloc", 0);
    d->pItsClassDef = classDef;
    d->pItsClassName = const_cast<char*>(classDef->pClassName);
    d->pItsRmcp = rmcp;
    RMTree* mounted = nullptr;
    bool createdVerUpd = false;
    int mutexes = 0;
    try {
        if (rmcp == nullptr) throw RMRmcpMissing("RMRccp::RMRccp", __LINE__, kFile);
        for (unsigned i = 0; i < kRccpAttrIdCount; ++i)
            d->itsAttrIds[i] = static_cast<uint16_t>(RMlookupPersAttrId(
                classDef->pPersResAttrs, classDef->persResAttrCount, kRccpAttrNames[i]));
        if ((flags & 2) == 0) {
            d->pItsVerUpd = rmcp->findVerObjByClass(d->pItsClassName, rmcp->getClusterName());
            if (d->pItsVerUpd == nullptr) {
                RMVuObject obj{kRmVuClass, 1, classDef};
                d->pItsVerUpd = new RMVerUpd(
                    &obj, 1, rmcp, (classDef->properties & 2) ? "IW" : rmcp->getClusterName(),
                    nullptr);
                createdVerUpd = true;
            }
            d->itsObjectId =
                static_cast<int>(d->pItsVerUpd->getObjectId(kRmVuClass, d->pItsClassName));
        }
        if ((flags & 4) == 0 && d->pItsVerUpd != nullptr) {
            const std::string dir = RMClassDirectory(d->pItsClassName, "RMRccp::RMRccp");
            RMTree* tree = d->pItsVerUpd->getTree();
            tree->mountTree();
            mounted = tree;
            // A class without persistent class attributes has no columns to
            // make a class table of.
            if (classDef->persClassAttrCount > 0) {
                d->pItsClassTable =
                    RMCreateClassTable(tree, (dir + "/Class").c_str(), classDef->pPersClassAttrs,
                                       classDef->persClassAttrCount, "Variety");
                d->itsTableFlags |= 1;
            }
            if (classDef->pPersResAttrs != nullptr) {
                d->pItsResourceTable = RMCreateResourceTable(
                    tree, (dir + "/Resources").c_str(), classDef->pPersResAttrs,
                    classDef->persResAttrCount, "ResourceHandle", nullptr, 1);
                d->itsTableFlags |= 2;
            }
            tree->unmountTree();
            mounted = nullptr;
        }
        int rc = rm_get_default_RCCP_methods(RM_OBJECT_BASIC, &d->itsDefRccpMethods);
        if (rc != 0)
            throw RMOperError("RMRccp::RMRccp", __LINE__, kFile, "rm_get_default_RCCP_methods", rc);
        d->itsRccpMethods = d->itsDefRccpMethods;
        setRCCPStubAddresses(&d->itsRccpMethods);
        rc = rm_get_default_RCP_methods(RM_OBJECT_BASIC, &d->itsDefRcpMethods);
        if (rc != 0)
            throw RMOperError("RMRccp::RMRccp", __LINE__, kFile, "rm_get_default_RCP_methods", rc);
        d->itsRcpMethods = d->itsDefRcpMethods;
        setRCPStubAddresses(&d->itsRcpMethods);
        RMInitMutex(&d->itsMutex);
        mutexes = 1;
        RMInitMutex(&d->itsIntMutex);
        pthread_cond_init(&d->itsMadeCond, nullptr);
        mutexes = 2;
        unsigned short id = 0;
        rc = rmcp->getResourceClassId(d->pItsClassName, &id);
        if (rc != 0) throw RMOperError("RMRccp::RMRccp", __LINE__, kFile, "getResourceClassId", rc);
        d->itsClassId = id;
        if ((flags & 8) != 0 || RMClassSampled(classDef)) d->pItsMonitor = new RMMonitor();
        pItsData = d;
        rmcp->addRccp(this);
    } catch (...) {
        pItsData = nullptr;
        delete d->pItsMonitor;
        if (d->itsTableFlags & 1) d->pItsClassTable->getTree()->closeTable(d->pItsClassTable);
        if (d->itsTableFlags & 2) d->pItsResourceTable->getTree()->closeTable(d->pItsResourceTable);
        if (mounted) mounted->unmountTree();
        if (mutexes >= 2) {
            pthread_cond_destroy(&d->itsMadeCond);
            pthread_mutex_destroy(&d->itsIntMutex);
        }
        if (mutexes >= 1) pthread_mutex_destroy(&d->itsMutex);
        if (createdVerUpd) delete d->pItsVerUpd;
        free(d);
        Id(1, 564);
        throw;
    }
    Id(1, 564);
}

unsigned short RMRccp::getAttrId(unsigned int which) {
    return which < kRccpAttrIdCount ? pItsData->itsAttrIds[which] : kRmNoAttr;
}

RMRccp::~RMRccp() {
    RMRccpData* d = pItsData;
    if (RMInfoLevel() == 1) Id(1, 565);
    if (RMInfoLevel() > 1) pRmfTrace->recordString(kRmfInfo, 2, 566, d->pItsClassName);
    // The monitor ends first: its thread reports RCPs and may take the
    // class's locks, and the RCPs' destructors then find no monitor.
    RMMonitor* monitor = d->pItsMonitor;
    d->pItsMonitor = nullptr;
    delete monitor;
    pthread_mutex_lock(&d->itsIntMutex);
    // Each RCP's destructor unlinks itself.
    while (d->pItsRcps != nullptr) delete d->pItsRcps->rcp;
    if (d->itsTableFlags & 1) d->pItsClassTable->getTree()->closeTable(d->pItsClassTable);
    if (d->itsTableFlags & 2) d->pItsResourceTable->getTree()->closeTable(d->pItsResourceTable);
    if (d->pItsRmcp) d->pItsRmcp->removeRccp(this);
    pthread_mutex_unlock(&d->itsIntMutex);
    pthread_cond_destroy(&d->itsMadeCond);
    pthread_mutex_destroy(&d->itsIntMutex);
    pthread_mutex_destroy(&d->itsMutex);
    free(d->flags.bits);
    delete d->pItsRcpIndex;
    free(d);
    Id(1, 567);
}

RMBaseTable* RMRccp::getClassTable() { return pItsData->pItsClassTable; }
RMBaseTable* RMRccp::getResourceTable() { return pItsData->pItsResourceTable; }
RMMonitor* RMRccp::getMonitor() { return pItsData->pItsMonitor; }
RMRcp* RMRccp::createRCP(qv_resource_handle_t*, cu_error_t**) { return nullptr; }
RMRcp* RMRccp::createRCP(qv_resource_handle_t*, rm_attribute_value_t*, unsigned int) {
    return nullptr;
}

void RMRccp::addRcp(RMRcp* rcp) {
    Hold h(&pItsData->itsIntMutex);
    if (pItsData->pItsRcpIndex == nullptr) pItsData->pItsRcpIndex = new RcpIndex;
    auto* n = static_cast<RcpNode*>(malloc(sizeof(RcpNode)));
    if (n == nullptr) throw RMOperError("RMRccp::addRcp", __LINE__, kFile, "malloc", 0);
    n->rcp = rcp;
    n->order = ++pItsData->pItsRcpIndex->added;
    try {
        pItsData->pItsRcpIndex->byHandle.emplace(KeyOf(rcp->getResourceHandle()), n);
    } catch (const std::bad_alloc&) {
        free(n);
        throw RMOperError("RMRccp::addRcp", __LINE__, kFile, "malloc", 0);
    }
    n->prev = nullptr;
    n->next = pItsData->pItsRcps;
    if (n->next != nullptr) n->next->prev = n;
    pItsData->pItsRcps = n;
}

void RMRccp::removeRcp(RMRcp* rcp) {
    Hold h(&pItsData->itsIntMutex);
    RcpNode* n = nullptr;
    if (pItsData->pItsRcpIndex != nullptr) {
        auto& index = pItsData->pItsRcpIndex->byHandle;
        auto range = index.equal_range(KeyOf(rcp->getResourceHandle()));
        for (auto i = range.first; i != range.second; ++i) {
            if (i->second->rcp == rcp) {
                n = i->second;
                index.erase(i);
                break;
            }
        }
    }
    // A point's handle is set before it is added and never changes: one the
    // index does not hold was never added.
    if (n == nullptr) return;
    (n->prev != nullptr ? n->prev->next : pItsData->pItsRcps) = n->next;
    if (n->next != nullptr) n->next->prev = n->prev;
    free(n);
    // A bind waiting for it while it was being made creates its own.
    pthread_cond_broadcast(&pItsData->itsMadeCond);
}

namespace {

// Neither deleted nor still being made by another thread: a half-made one
// has only the base's virtuals and members.
bool Findable(RMRcp* rcp) { return !rcp->isDeleted() && rcp->isMade(); }

// The newest point of that handle that is made and not deleted (the caller
// holds the class's internal mutex); *making is set when, besides, another
// thread is still making one of that handle.
RMRcp* FindRcp(RcpIndex* index, const qv_resource_handle_t* handle, bool* making = nullptr) {
    if (index == nullptr) return nullptr;
    RcpNode* best = nullptr;
    auto range = index->byHandle.equal_range(KeyOf(handle));
    for (auto i = range.first; i != range.second; ++i) {
        RMRcp* rcp = i->second->rcp;
        if (Findable(rcp)) {
            if (best == nullptr || i->second->order > best->order) best = i->second;
        } else if (making != nullptr && !rcp->isDeleted()) {
            *making = true;
        }
    }
    return best ? best->rcp : nullptr;
}

}  // namespace

RMRcp* RMRccp::findRcpByHandle(const qv_resource_handle_t* handle) {
    Id(1, 615);
    RMRcp* found = nullptr;
    {
        Hold h(&pItsData->itsIntMutex);
        found = FindRcp(pItsData->pItsRcpIndex, handle);
    }
    Id(1, 616);
    return found;
}

RMRcp* RMRccp::findAndReserveRcp(const qv_resource_handle_t* handle) {
    Id(1, 618);
    Hold h(&pItsData->itsIntMutex);
    RMRcp* found = FindRcp(pItsData->pItsRcpIndex, handle);
    if (found) found->reserve();
    Id(1, 619);
    return found;
}

RMRcp* RMRccp::reserveRcpOnceMade(const qv_resource_handle_t* handle) {
    Hold h(&pItsData->itsIntMutex);
    for (;;) {
        bool making = false;
        RMRcp* found = FindRcp(pItsData->pItsRcpIndex, handle, &making);
        if (found != nullptr || !making) {
            if (found) found->reserve();
            return found;
        }
        pthread_cond_wait(&pItsData->itsMadeCond, &pItsData->itsIntMutex);
    }
}

int RMRccp::isRcpListed(const qv_resource_handle_t* handle) {
    Hold h(&pItsData->itsIntMutex);
    bool making = false;
    return FindRcp(pItsData->pItsRcpIndex, handle, &making) != nullptr || making ? 1 : 0;
}

void RMRccp::dropRcpsBeingMade(int (*drop)(void*, const qv_resource_handle_t*), void* user) {
    Hold h(&pItsData->itsIntMutex);
    for (RcpNode* n = pItsData->pItsRcps; n != nullptr; n = n->next) {
        RMRcp* rcp = n->rcp;
        if (rcp->isDeleted() || rcp->isMade() ||
            (__atomic_load_n(&rcp->pItsData->itsProperties, __ATOMIC_RELAXED) & kBindMaking) == 0 ||
            !drop(user, rcp->getResourceHandle()))
            continue;
        // Its making ends under this mutex, so it cannot be made meanwhile.
        __atomic_fetch_or(&rcp->pItsData->itsProperties, kDropped, __ATOMIC_RELAXED);
    }
}

void RMRccp::enumerateRcps(int (*callback)(void*, RMRcp*, int), void* user) {
    Hold h(&pItsData->itsIntMutex);
    for (RcpNode* n = pItsData->pItsRcps; n != nullptr;) {
        RcpNode* next = n->next;
        if (Findable(n->rcp) && callback(user, n->rcp, next == nullptr ? 1 : 0) == 0) break;
        n = next;
    }
}

void RMRccp::unbindRCP(RMUnbindRCPResponse* resp, RMRcp** rcps, unsigned int count) {
    for (unsigned i = 0; i < count; ++i) {
        RMRcp* r = rcps[i];
        if (r != nullptr && r->getLibraryToken() != nullptr) {
            resp->unbindRCPResponse(r->getLibraryToken(), nullptr);
            r->setLibraryToken(nullptr);
            r->unreserve();
        } else {
            cu_error_t* err = nullptr;
            cu_pkg_error_1(&err, 0x10008, nullptr, nullptr, 1, 1, "Invalid handle specified.");
            resp->unbindRCPResponse(nullptr, err);
            if (err) cu_rel_error_1(err);
        }
    }
    resp->responseComplete();
}

void RMRccp::refreshConfig(RMSimpleResponse* resp) { resp->simpleResponse(nullptr); }
void RMRccp::coordinatorElected(RMSimpleResponse* resp) { resp->simpleResponse(nullptr); }
unsigned long long RMRccp::getTargetNodeId(RMClassOps) { return 0; }

RMRccpData* RMRccp::getData() { return pItsData; }
void RMRccp::makeResourceHandles(unsigned int nodeNumber, unsigned int fixed, unsigned int count,
                                 qv_resource_handle_t* out) {
    RMRmcp::makeResourceHandles(pItsData->itsClassId, nodeNumber, fixed, count, out);
}

// The bit arrays are read and regrown under the internal mutex: regrowth
// frees the old buffer.
void RMRccp::setMonitoringFlag(int id) {
    Hold h(&pItsData->itsIntMutex);
    pItsData->flags.set(false, id, "RMRccp::setMonitoringFlag");
}
int RMRccp::testMonitoringFlag(int id) {
    Hold h(&pItsData->itsIntMutex);
    return pItsData->flags.test(false, id);
}
void RMRccp::clearMonitoringFlag(int id) {
    Hold h(&pItsData->itsIntMutex);
    pItsData->flags.clear(false, id);
}
int RMRccp::isMonitored() {
    Hold h(&pItsData->itsIntMutex);
    return pItsData->flags.any(false);
}
void RMRccp::setNotificationFlag(int id) {
    Hold h(&pItsData->itsIntMutex);
    pItsData->flags.set(true, id, "RMRccp::setNotificationFlag");
}
int RMRccp::testNotificationFlag(int id) {
    Hold h(&pItsData->itsIntMutex);
    return pItsData->flags.test(true, id);
}
void RMRccp::clearNotificationFlag(int id) {
    Hold h(&pItsData->itsIntMutex);
    pItsData->flags.clear(true, id);
}
int RMRccp::isNotificationEnabled() {
    Hold h(&pItsData->itsIntMutex);
    return pItsData->flags.any(true);
}
void RMRccp::getFlagLengths(int* monitoring, int* notification) {
    Hold h(&pItsData->itsIntMutex);
    *monitoring = pItsData->flags.mon;
    *notification = pItsData->flags.notify;
}

RMRmcp* RMRccp::getRmcp() { return pItsData->pItsRmcp; }
RMClassDef* RMRccp::getClassDef() { return pItsData->pItsClassDef; }
RMVerUpd* RMRccp::getVerUpd() { return pItsData->pItsVerUpd; }
int RMRccp::getObjectId() { return pItsData->itsObjectId; }
void* RMRccp::getLibraryToken() { return LoadToken(pItsData->itsLibToken); }
void RMRccp::setLibraryToken(void* token) { StoreToken(pItsData->itsLibToken, token); }
int RMRccp::isBoundTo() { return LoadToken(pItsData->itsLibToken) != nullptr; }
unsigned short RMRccp::getResourceClassId() { return pItsData->itsClassId; }
const char* RMRccp::getResourceClassName() { return pItsData->pItsClassName; }
rm_RCCP_methods_t* RMRccp::getRccpMethods() { return &pItsData->itsRccpMethods; }
rm_RCP_methods_t* RMRccp::getRcpMethods() { return &pItsData->itsRcpMethods; }
rm_RCP_methods_t* RMRccp::getDefRcpMethods() { return &pItsData->itsDefRcpMethods; }
rm_RCCP_methods_t* RMRccp::getDefRccpMethods() { return &pItsData->itsDefRccpMethods; }
pthread_mutex_t* RMRccp::getIntMutex() { return &pItsData->itsIntMutex; }
void RMRccp::setResourceTable(RMBaseTable* table) { pItsData->pItsResourceTable = table; }
int RMRccp::lock() { return pthread_mutex_lock(&pItsData->itsMutex); }
int RMRccp::trylock() { return pthread_mutex_trylock(&pItsData->itsMutex); }
int RMRccp::unlock() { return pthread_mutex_unlock(&pItsData->itsMutex); }

// ---- RMRcp ------------------------------------------------------------------------------

namespace {

RMRcpData* NewRcpData(const qv_resource_handle_t* handle, RMRccp* rccp, unsigned int variety) {
    if (RMInfoLevel() == 1) Id(1, 556);
    if (RMInfoLevel() > 1 && handle) pRmfTrace->recordData(kRmfInfo, 2, 557, 1, handle, 20);
    auto* d = static_cast<RMRcpData*>(calloc(1, sizeof(RMRcpData)));
    if (d == nullptr) throw RMOperError("RMRcp::RMRcp", __LINE__, kFile, "malloc", 0);
    d->itsReserveCount = 1;
    d->itsVariety = variety;
    try {
        RMInitMutex(&d->itsMutex);
        try {
            RMInitMutex(&d->itsIntMutex);
        } catch (...) {
            pthread_mutex_destroy(&d->itsMutex);
            throw;
        }
    } catch (...) {
        free(d);
        throw;
    }
    d->pItsRccp = rccp;
    d->pItsRmcp = rccp ? rccp->getRmcp() : nullptr;
    d->pItsDefRcpMethods = rccp ? rccp->getDefRcpMethods() : nullptr;
    if (handle) d->itsResourceHandle = *handle;
    return d;
}

void FreeRcpData(RMRcpData* d) {
    pthread_mutex_destroy(&d->itsMutex);
    pthread_mutex_destroy(&d->itsIntMutex);
    free(d->flags.bits);
    free(d);
}

unsigned int VarietyOf(RMRccp* rccp, rm_attribute_value_t* values, unsigned int count) {
    RMClassDef* def = rccp ? rccp->getClassDef() : nullptr;
    if (def == nullptr) return 1;
    const unsigned id = RMlookupPersAttrId(def->pPersResAttrs, def->persResAttrCount, "Variety");
    if (id == kRmNoAttr) return 1;
    if (count == 0) {
        const void* dv = def->pPersResAttrs[id].pDefaultValue;
        return dv ? *static_cast<const uint32_t*>(dv) : 1;
    }
    return values[0].rm_attribute_id == int(id) ? values[0].rm_value.val_uint32 : 1;
}

}  // namespace

RMRcp::RMRcp(const qv_resource_handle_t* handle, RMRccp* rccp, unsigned int variety)
    : pItsData(NewRcpData(handle, rccp, variety)) {
    added(rccp);
}

RMRcp::RMRcp(const qv_resource_handle_t* handle, RMRccp* rccp, rm_attribute_value_t* values,
             unsigned int count)
    : pItsData(NewRcpData(handle, rccp, VarietyOf(rccp, values, count))) {
    added(rccp);
}

// Listed unmade first when a making is held, so no other thread finds it
// before the making ends.
void RMRcp::added(RMRccp* rccp) {
    if (RMRcpMaking* m = tMaking) {
        pItsData->itsProperties |= m->itsForBind ? kUnmade | kBindMaking : kUnmade;
        pItsData->itsMaker = pthread_self();
        pItsData->pItsMaking = m;
        pItsData->pItsNextUnmade = m->pItsRcps;
        m->pItsRcps = this;
    }
    try {
        if (rccp) rccp->addRcp(this);
    } catch (...) {
        forgetMaking();
        FreeRcpData(pItsData);
        throw;
    }
    Id(1, 558);
}

// Out of its making's list: a derived constructor that throws destroys the
// RCP before the making ends.
void RMRcp::forgetMaking() {
    RMRcpMaking* m = pItsData->pItsMaking;
    if (m == nullptr) return;
    for (RMRcp** p = &m->pItsRcps; *p != nullptr; p = &(*p)->pItsData->pItsNextUnmade) {
        if (*p == this) {
            *p = pItsData->pItsNextUnmade;
            break;
        }
    }
    pItsData->pItsMaking = nullptr;
}

// A making inside another of this thread (RMNewRcp in a manager's createRCP,
// which a bind or a commit calls under its own) joins the outer one: what it
// makes stays unmade, with the outer maker's kind, until the outer making
// ends.  Ended on its own, the point would be found by other threads before
// the outer maker holds it (a bind reserves it only once createRCP returns),
// and a bind's point would not be the bind's, which a catch-up dropping its
// row must delete as its making ends.
RMRcpMaking::RMRcpMaking(bool forBind)
    : pItsOuter(tMaking), pItsRcps(nullptr), itsForBind(forBind) {
    if (pItsOuter == nullptr) tMaking = this;
}

RMRcpMaking::~RMRcpMaking() {
    if (pItsOuter != nullptr) return;
    tMaking = nullptr;
    for (RMRcp* r = pItsRcps; r != nullptr;) {
        RMRcp* rcp = r;
        RMRcpData* d = r->pItsData;
        r = d->pItsNextUnmade;
        d->pItsMaking = nullptr;
        bool dropped = false;
        {
            // Under its class's internal mutex, so a bind waiting for it
            // cannot miss the signal, nor take one dropped meanwhile.
            RMRccpData* c = d->pItsRccp != nullptr ? d->pItsRccp->getData() : nullptr;
            std::optional<Hold> held;
            if (c != nullptr) held.emplace(&c->itsIntMutex);
            dropped = (__atomic_load_n(&d->itsProperties, __ATOMIC_RELAXED) & kDropped) != 0;
            if (dropped) {
                Hold own(&d->itsIntMutex);
                __atomic_fetch_or(&d->itsProperties, kDeleted, __ATOMIC_RELEASE);
            }
            // Release: a thread that then finds it sees every member its
            // constructors set.
            __atomic_fetch_and(&d->itsProperties, ~(kUnmade | kBindMaking), __ATOMIC_RELEASE);
            if (c != nullptr) pthread_cond_broadcast(&c->itsMadeCond);
        }
        // The list's reservation, as deleteRcp gives it back; a maker that
        // took its own (a bind) still holds the RCP, deleted.
        if (dropped) rcp->unreserve();
    }
}

RMRcp::~RMRcp() {
    if (RMInfoLevel() == 1) Id(1, 559);
    if (RMInfoLevel() > 1)
        pRmfTrace->recordData(kRmfInfo, 2, 560, 1, &pItsData->itsResourceHandle, 20);
    if (pItsData->pItsRccp) {
        // Late for a derived part (already gone), but no entry may outlive
        // the RCP it names.
        leaveMonitor();
        pItsData->pItsRccp->removeRcp(this);
    }
    forgetMaking();
    FreeRcpData(pItsData);
    Id(1, 561);
}

void RMRcp::leaveMonitor() {
    if (pItsData->pItsRccp == nullptr) return;
    if ((__atomic_load_n(&pItsData->itsProperties, __ATOMIC_ACQUIRE) & kLeft) != 0) return;
    if (RMMonitor* m = pItsData->pItsRccp->getMonitor()) m->removeObject(this);
}

void RMRcp::leaveMonitorForGood() {
    leaveMonitor();
    __atomic_fetch_or(&pItsData->itsProperties, kLeft, __ATOMIC_RELEASE);
}

void RMRcp::setResourceVariety(unsigned int variety) { pItsData->itsVariety = variety; }
unsigned int RMRcp::getResourceVariety() { return pItsData->itsVariety; }

void RMRcp::deleteRcp() {
    {
        Hold h(&pItsData->itsIntMutex);
        __atomic_fetch_or(&pItsData->itsProperties, kDeleted, __ATOMIC_RELEASE);
    }
    unreserve();
}

void RMRcp::reserve() {
    Hold h(&pItsData->itsIntMutex);
    ++pItsData->itsReserveCount;
}

void RMRcp::unreserve() {
    pthread_mutex_lock(&pItsData->itsIntMutex);
    const int left = --pItsData->itsReserveCount;
    if (left > 0) {
        pthread_mutex_unlock(&pItsData->itsIntMutex);
        return;
    }
    if (!(pItsData->itsProperties & kDeleted)) {
        // The last reservation of a resource that is not deleted: a caller
        // gave back more than it took.  The RCP stays.
        pItsData->itsReserveCount = 0;
        pthread_mutex_unlock(&pItsData->itsIntMutex);
        RMTraceError("RMRcp::unreserve", __LINE__, kFile, 1, kRmfInternalErrorCode, nullptr,
                     kRmfCatalogue, kRmfSet, 0, "unreserve of an RCP that is not deleted");
        return;
    }
    pthread_mutex_unlock(&pItsData->itsIntMutex);
    // Out of the monitor while still whole, and before the class's mutex: a
    // report in flight may take it, and removal waits for that report.
    // Nothing monitors a deleted RCP anew, lookups skip it.
    leaveMonitorForGood();
    // The class's list mutex first, as lookups take it, so no lookup can
    // hand the RCP out between the check and the deletion.
    RMRccp* rccp = pItsData->pItsRccp;
    if (rccp) pthread_mutex_lock(rccp->getIntMutex());
    pthread_mutex_lock(&pItsData->itsIntMutex);
    const bool gone = pItsData->itsReserveCount == 0;
    pthread_mutex_unlock(&pItsData->itsIntMutex);
    if (gone) delete this;
    if (rccp) pthread_mutex_unlock(rccp->getIntMutex());
}

int RMRcp::getReserveCount() {
    Hold h(&pItsData->itsIntMutex);
    return pItsData->itsReserveCount;
}

// The library's defaults answer the commands this resource does not serve.
void RMRcp::invokeAction(RMActionResponse* resp, int actionId, qv_structured_data_t* data) {
    pItsData->pItsDefRcpMethods->InvokeAction(this, resp->getLibResp(), viz_action_id_t(actionId),
                                              data);
}
void RMRcp::online(RMSimpleResponse* resp, unsigned long long* nodeIds, unsigned int count,
                   qv_structured_data_t* options) {
    pItsData->pItsDefRcpMethods->Online(this, resp->getLibResp(),
                                        reinterpret_cast<uint64_t*>(nodeIds), count, options);
}
void RMRcp::offline(RMSimpleResponse* resp, rm_offline_opts_t option,
                    qv_structured_data_t* options) {
    pItsData->pItsDefRcpMethods->Offline(this, resp->getLibResp(), option, options);
}
void RMRcp::reset(RMSimpleResponse* resp, qv_structured_data_t* options) {
    pItsData->pItsDefRcpMethods->Reset(this, resp->getLibResp(), options);
}
void RMRcp::getResourceACL(RMGetAclResponse* resp) {
    pItsData->pItsDefRcpMethods->GetResourceACL(this, resp->getLibResp());
}
void RMRcp::setResourceACL(RMSimpleResponse* resp, qv_binary_t* acl) {
    pItsData->pItsDefRcpMethods->SetResourceACL(this, resp->getLibResp(), acl);
}
unsigned long long RMRcp::getTargetNodeId(RMResourceOps) { return 0; }

void RMRcp::setMonitoringFlag(int id) {
    Hold h(&pItsData->itsIntMutex);
    pItsData->flags.set(false, id, "RMRcp::setMonitoringFlag");
}
int RMRcp::testMonitoringFlag(int id) {
    Hold h(&pItsData->itsIntMutex);
    return pItsData->flags.test(false, id);
}
void RMRcp::clearMonitoringFlag(int id) {
    Hold h(&pItsData->itsIntMutex);
    pItsData->flags.clear(false, id);
}
int RMRcp::isMonitored() {
    Hold h(&pItsData->itsIntMutex);
    return pItsData->flags.any(false);
}
void RMRcp::setNotificationFlag(int id) {
    Hold h(&pItsData->itsIntMutex);
    pItsData->flags.set(true, id, "RMRcp::setNotificationFlag");
}
int RMRcp::testNotificationFlag(int id) {
    Hold h(&pItsData->itsIntMutex);
    return pItsData->flags.test(true, id);
}
void RMRcp::clearNotificationFlag(int id) {
    Hold h(&pItsData->itsIntMutex);
    pItsData->flags.clear(true, id);
}
int RMRcp::isNotificationEnabled() {
    Hold h(&pItsData->itsIntMutex);
    return pItsData->flags.any(true);
}
void RMRcp::getFlagLengths(int* monitoring, int* notification) {
    Hold h(&pItsData->itsIntMutex);
    *monitoring = pItsData->flags.mon;
    *notification = pItsData->flags.notify;
}

int RMRcp::notifyPersistentResourceAttrsModified(rm_attribute_value_t* values, unsigned int count) {
    void* const token = LoadToken(pItsData->itsLibToken);
    if (token == nullptr) return -1;
    Id(1, 249);
    const int rc = pItsData->pItsDefRcpMethods->NotifyPersistentResourceAttrsModified(
        this, token, values, count);
    Id(1, 251);
    return rc;
}
int RMRcp::notifyDynamicResourceAttrsModified(rm_attribute_value_t* values, unsigned int count) {
    void* const token = LoadToken(pItsData->itsLibToken);
    if (token == nullptr) return -1;
    Id(1, 253);
    const int rc =
        pItsData->pItsDefRcpMethods->NotifyDynamicResourceAttrsModified(this, token, values, count);
    Id(1, 255);
    return rc;
}

RMRccp* RMRcp::getRccp() { return pItsData->pItsRccp; }
RMRmcp* RMRcp::getRmcp() { return pItsData->pItsRmcp; }
qv_resource_handle_t* RMRcp::getResourceHandle() { return &pItsData->itsResourceHandle; }
void* RMRcp::getLibraryToken() { return LoadToken(pItsData->itsLibToken); }
void RMRcp::setLibraryToken(void* token) { StoreToken(pItsData->itsLibToken, token); }
int RMRcp::isBoundTo() { return LoadToken(pItsData->itsLibToken) != nullptr; }
int RMRcp::lock() { return pthread_mutex_lock(&pItsData->itsMutex); }
int RMRcp::trylock() { return pthread_mutex_trylock(&pItsData->itsMutex); }
int RMRcp::unlock() { return pthread_mutex_unlock(&pItsData->itsMutex); }
pthread_mutex_t* RMRcp::getMutex() { return &pItsData->itsMutex; }
pthread_mutex_t* RMRcp::getIntMutex() { return &pItsData->itsIntMutex; }
// Asked for every request to the resource: read without the mutex.  The
// flag is set once, under it, by an atomic or (deleteRcp).
int RMRcp::isDeleted() {
    return (__atomic_load_n(&pItsData->itsProperties, __ATOMIC_ACQUIRE) & kDeleted) != 0;
}
// The maker is set before the RCP is listed and read only while it is
// unmade.
int RMRcp::isMade() {
    if ((__atomic_load_n(&pItsData->itsProperties, __ATOMIC_ACQUIRE) & kUnmade) == 0) return 1;
    return pthread_equal(pItsData->itsMaker, pthread_self()) ? 1 : 0;
}

}  // namespace telk_rmf
