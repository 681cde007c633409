// The framework's registry tree: one opened registry, the tree's directory
// mounted at "/Server" while mounts are outstanding, the shared table
// objects, lock sets and the selection expander.
#include "rmf/RMTree.h"

#include <stdarg.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nodeutil/cu_ext.h"
#include "rmf/RMClasses.h"
#include "rmf/RMErrors.h"
#include "rmf/RMTable.h"

namespace telk_rmf {

namespace {

const char kFile[] = "SDK/rmf/RMRegistry";

// A node of the tree's list of open table objects. Opens of one name and kind share a node and
// raise refCount; the node is freed when the count reaches zero. The object behind pTable is not
// freed with it, so whoever removes the node has to delete the table too.
struct RMTableElm {
    RMTableElm* pNext;
    RMBaseTable* pTable;
    int32_t refCount;
};

// Holds the tree's mutex for a scope, so an exception releases it as well. Methods that hold it
// call others that take it again (openLocalTable calls incTableRefCnt and addTableToList), so the
// mutex has to be recursive; with a plain one the thread would block on itself.
struct Hold {
    explicit Hold(RMTree* t) : t(t) { t->mutexLock(); }
    ~Hold() { t->mutexUnlock(); }
    RMTree* t;
};

// The level test comes before pRmfTrace is used; the RMTree constructor calls RMTraceInit when the
// pointer is still null.
void Id(unsigned level, unsigned id) {
    if (RMInfoLevel() >= level) pRmfTrace->recordId(kRmfInfo, level, id);
}

// Puts a name below the mount point and adds the slash only when it is absent: both "a/b" and
// "/a/b" give "/Server/a/b". A null name gives "/Server/".
std::string FullServerPath(const char* name) {
    std::string p = "/Server";
    if (name == nullptr || name[0] != '/') p += "/";
    return p + (name ? name : "");
}

// Default values of columns created without one.
char kNullString[] = "";
// The defaults in this group need static storage, because convertColDefns stores their addresses
// in the converted columns and does not copy them. This one is cast to qv_binary_t, so the length
// has to stay in front of the bytes.
struct {
    uint32_t length = 0;
    uint8_t data[4] = {};
} kNullBinary;
// Stands in for a qv_array_t with no elements. The pad keeps the values at offset 8, behind the
// 4-byte count.
struct {
    uint32_t count = 0;
    uint32_t pad = 0;
    uint64_t values[1] = {};
} kNullArray;
qv_resource_handle_t kNullRH = {};
// An empty structured-data value, cast to qv_structured_data_t; count and pad together put the
// elements at offset 8.
struct {
    uint32_t count = 0;
    uint32_t pad = 0;
    uint64_t elements[2] = {};
} kNullSD;

}  // namespace

// One set of tables locked together by one thread. The struct is the head of a single allocation
// that also carries the four arrays its pointers refer to, so one free() releases everything and
// the arrays must not be freed on their own.
struct RMLockSetInt {
    RMLockSetInt* pNext;
    uint8_t srLockSet[16];
    uint32_t flags;
    RMScope_t scope;
    // The thread that took the set. lockTables allows one set per thread, and unlockTables accepts
    // the set from this thread alone.
    pthread_t threadId;
    unsigned numberShared;
    RMBaseTable** pSharedTables;
    unsigned numberSharedHandles;
    uint64_t* pSharedHandles;
    unsigned numberExclusive;
    RMBaseTable** pExclusiveTables;
    unsigned numberExclusiveHandles;
    uint64_t* pExclusiveHandles;
};

// The state behind RMTree. It comes from calloc and goes with free, so no constructor runs: zero
// bytes have to be a valid start for each field, and the mutex is initialised separately.
struct RMTreeData {
    RMTableElm* pItsTables;
    RMLockSetInt* pItsLockSets;
    // Logical mounts outstanding. It can be zero while the registry is still mounted, which
    // itsRegistryMounted records.
    unsigned int itsMountCount;
    sr_opaque_handle_t itsTree;
    pthread_mutex_t itsMutex;
    unsigned int itsDeleteFlag;
    char* pItsDirPath;
    // The registry mount outlives the last logical unmount: building a tree
    // (its topology table, the leftovers scan) on every mount made each
    // table operation between two idle moments cost that much.  It goes
    // with the object.
    unsigned int itsRegistryMounted;
};

// pItsData is set only after the last step that can fail. The destructor does not run for a
// constructor that throws, so each failure path here releases what the steps before it acquired.
RMTree::RMTree(const char* path) : pItsData(nullptr) {
    if (pRmfTrace == nullptr) RMTraceInit();
    Id(1, 420);
    RMTreeData* d = static_cast<RMTreeData*>(calloc(1, sizeof(RMTreeData)));
    if (d == nullptr) throw RMOperError("RMTree::RMTree", __LINE__, kFile, "malloc", 0);
    try {
        RMInitMutex(&d->itsMutex);
    } catch (...) {
        free(d);
        throw;
    }
    d->pItsDirPath = strdup(path ? path : "");
    if (d->pItsDirPath == nullptr) {
        pthread_mutex_destroy(&d->itsMutex);
        free(d);
        throw RMOperError("RMTree::RMTree", __LINE__, kFile, "strdup", 0);
    }
    const int rc = sr_open_tree(&d->itsTree, 0, nullptr, nullptr);
    if (rc != 0) {
        free(d->pItsDirPath);
        pthread_mutex_destroy(&d->itsMutex);
        free(d);
        throw RMOperError("RMTree::RMTree", __LINE__, kFile, "sr_open_tree", rc);
    }
    pItsData = d;
    Id(1, 422);
}

// Tears down in dependency order: tables first, while the tree handle, the mount and the mutex
// still exist for their destructors, then the lock sets, the mount, the tree and last the mutex.
RMTree::~RMTree() {
    Id(1, 423);
    RMTreeData* d = pItsData;
    if (pthread_mutex_lock(&d->itsMutex) != 0) return;
    // A table opened n times is closed n times.
    while (d->pItsTables != nullptr) {
        try {
            closeTable(d->pItsTables->pTable);
        } catch (...) {
            // Drops the head node by hand when closing failed; otherwise the loop would meet the
            // same node again and not end.
            RMTableElm* e = d->pItsTables;
            d->pItsTables = e->pNext;
            free(e);
        }
    }
    // Only the memory of the sets is released. Their table pointers may refer to objects deleted
    // by the loop above, so they must not be followed here.
    while (d->pItsLockSets != nullptr) {
        RMLockSetInt* l = d->pItsLockSets;
        d->pItsLockSets = l->pNext;
        free(l);
    }
    if (d->itsRegistryMounted) {
        const int rc = sr_unmount_directory(d->itsTree, const_cast<char*>(getMountPoint()));
        // A failed unmount is only traced, and the teardown goes on: a destructor has no way to
        // report it to its caller.
        if (rc != 0 && pRmfTrace) pRmfTrace->recordInt32(kRmfErrors, 1, 1, rc);
        d->itsMountCount = 0;
        d->itsRegistryMounted = 0;
    }
    free(d->pItsDirPath);
    sr_close_tree(d->itsTree);
    // The mutex has to be unlocked before it is destroyed, as destroying a locked pthread mutex is
    // undefined. From here on no other thread may be using the tree.
    pthread_mutex_unlock(&d->itsMutex);
    pthread_mutex_destroy(&d->itsMutex);
    free(d);
    Id(1, 425);
}

// The string belongs to the tree and is freed by its destructor, so callers must not free it or
// keep it longer than the tree.
const char* RMTree::getPath() const { return pItsData->pItsDirPath; }
sr_opaque_handle_t RMTree::getRegistryTree() const { return pItsData->itsTree; }
unsigned int RMTree::getMountCount() const { return pItsData->itsMountCount; }
void RMTree::mutexLock() { pthread_mutex_lock(&pItsData->itsMutex); }
void RMTree::mutexUnlock() { pthread_mutex_unlock(&pItsData->itsMutex); }

// Counts a logical mount and mounts the registry directory only if that has not happened yet. For
// mount, unmount, mount the count goes 1, 0, 1, while sr_mount_local_tree is called once. Each
// successful call needs one unmountTree.
void RMTree::mountTree() {
    Hold hold(this);
    Id(3, 426);
    if (++pItsData->itsMountCount == 1 && !pItsData->itsRegistryMounted) {
        const int rc = sr_mount_local_tree(pItsData->itsTree, const_cast<char*>(getMountPoint()),
                                           pItsData->pItsDirPath, 1);
        if (rc != 0) {
            // Takes the count back before the error is raised, so a failed call leaves nothing to
            // unmount and the next call, again seeing a count of 1, retries the mount.
            --pItsData->itsMountCount;
            RMMapErrorToException("RMTree::mountTree", __LINE__, kFile, "sr_mount_local_tree", rc);
        }
        pItsData->itsRegistryMounted = 1;
        const uint64_t self = reinterpret_cast<uintptr_t>(this);
        if (RMInfoLevel() >= 1) pRmfTrace->recordData(kRmfInfo, 1, 430, 1, &self, 8);
    }
    Id(3, 427);
}

// Gives back one logical mount. At zero it only writes a trace record; the registry stays mounted
// until the destructor.
void RMTree::unmountTree() {
    Hold hold(this);
    Id(3, 428);
    // Testing for zero first keeps the unsigned count from wrapping round when there is no mount
    // to give back.
    if (pItsData->itsMountCount > 0 && --pItsData->itsMountCount == 0) {
        const uint64_t self = reinterpret_cast<uintptr_t>(this);
        if (RMInfoLevel() >= 1) pRmfTrace->recordData(kRmfInfo, 1, 431, 1, &self, 8);
    }
    Id(3, 429);
}

// ---- the table list ----------------------------------------------------------------

void RMTree::addTableToList(RMBaseTable* table) {
    Hold hold(this);
    auto* e = static_cast<RMTableElm*>(malloc(sizeof(RMTableElm)));
    if (e == nullptr) throw RMOperError("RMTree::addTableToList", __LINE__, kFile, "malloc", 0);
    e->pTable = table;
    e->refCount = 1;
    e->pNext = pItsData->pItsTables;
    pItsData->pItsTables = e;
}

// Unlinks the node whatever its count and leaves the object alone. openCachedTable uses it to
// withdraw a table whose first load failed; a table that is not listed is ignored.
void RMTree::removeTableFromList(RMBaseTable* table) {
    Hold hold(this);
    // p points at the link that leads to the node, not at the node, so the head and the inner
    // nodes are unlinked by the same assignment.
    for (RMTableElm** p = &pItsData->pItsTables; *p != nullptr; p = &(*p)->pNext) {
        if ((*p)->pTable == table) {
            RMTableElm* e = *p;
            *p = e->pNext;
            free(e);
            return;
        }
    }
}

// Looks up an open table and takes a reference in one step under the mutex, so it cannot be closed
// between the two. The kind is compared too: a global and a cached table of one name are separate
// objects. The result is null when none is open.
RMBaseTable* RMTree::incTableRefCnt(const char* name, int kind) {
    Hold hold(this);
    for (RMTableElm* e = pItsData->pItsTables; e != nullptr; e = e->pNext) {
        if (e->pTable->getType() == kind && strcmp(e->pTable->getTableName(), name) == 0) {
            ++e->refCount;
            return e->pTable;
        }
    }
    return nullptr;
}

// Returns the references left. At zero the node is gone but the object still exists, and the
// caller has to delete it, as closeTable does. A pointer that is not in the list throws and is not
// dereferenced.
int RMTree::decTableRefCnt(RMBaseTable* table) {
    Hold hold(this);
    for (RMTableElm** p = &pItsData->pItsTables; *p != nullptr; p = &(*p)->pNext) {
        if ((*p)->pTable != table) continue;
        const int left = --(*p)->refCount;
        if (left <= 0) {
            RMTableElm* e = *p;
            *p = e->pNext;
            free(e);
        }
        return left;
    }
    throw RMInvalidTablePointer("RMTree::decTableRefCnt", __LINE__, kFile);
}

// Finds an open global table without taking a reference, so the pointer is good only while someone
// else keeps the table open.
RMBaseTable* RMTree::findServerTableI(const char* name) {
    Hold hold(this);
    // 7 is the length of "/Server": "a/b" becomes "/Server/a/b" and then "/a/b", the form in which
    // table names are compared.
    const std::string n = FullServerPath(name).substr(7);
    for (RMTableElm* e = pItsData->pItsTables; e != nullptr; e = e->pNext)
        if (e->pTable->getType() == RM_TABLE_GLOBAL && n == e->pTable->getTableName())
            return e->pTable;
    return nullptr;
}

// Gives back one reference and deletes the object with the last one. The mutex stays held during
// the delete, so a concurrent open cannot slip in before the destructor has finished.
void RMTree::closeTable(RMBaseTable* table) {
    Id(1, 466);
    Hold hold(this);
    if (decTableRefCnt(table) <= 0) delete table;  // virtual: the kind's destructor
    Id(1, 468);
}

// ---- opening --------------------------------------------------------------------------

namespace {
// The name a table object reports for a path given to the tree.
std::string ReportedName(const char* name) { return FullServerPath(name).substr(7); }
}  // namespace

RMBaseTable* RMTree::openServerTable(const char* name, unsigned int mode) {
    return openServerTableI(name, mode, 0);
}

// The mutex is held from the lookup to the insertion; without that, two threads could both miss
// and create two objects for one name. When the table is already open, the existing object is
// returned and mode has no effect.
RMBaseTable* RMTree::openServerTableI(const char* name, unsigned int mode, int) {
    Id(1, 458);
    Hold hold(this);
    RMBaseTable* t = incTableRefCnt(ReportedName(name).c_str(), RM_TABLE_GLOBAL);
    if (t == nullptr) {
        t = new RMTable(this, name, mode, RM_TABLE_GLOBAL, 0);
        try {
            addTableToList(t);
        } catch (...) {
            // The object did not get into the list, so closeTable could not find it and it has to
            // be deleted directly.
            delete t;
            throw;
        }
    }
    Id(1, 460);
    return t;
}

// Works as openServerTableI does, but under the local kind, so a global table of the same name is
// not picked up.
RMBaseTable* RMTree::openLocalTable(const char* name, unsigned int mode) {
    Id(1, 462);
    Hold hold(this);
    RMBaseTable* t = incTableRefCnt(ReportedName(name).c_str(), RM_TABLE_LOCAL);
    if (t == nullptr) {
        t = new RMTable(this, name, mode, RM_TABLE_LOCAL, 0);
        try {
            addTableToList(t);
        } catch (...) {
            delete t;
            throw;
        }
    }
    Id(1, 464);
    return t;
}

// A new object is listed first and loaded afterwards, all under one hold of the mutex, so other
// threads cannot obtain it before reloadCache has finished. If the table is already open as
// cached, mode and select are ignored and no reload takes place.
RMBaseTable* RMTree::openCachedTable(const char* name, unsigned int mode, const char* select) {
    Id(1, 454);
    Hold hold(this);
    RMBaseTable* t = incTableRefCnt(ReportedName(name).c_str(), RM_TABLE_CACHED);
    if (t == nullptr) {
        auto* c = new RMCachedTable(this, name, mode, select);
        try {
            addTableToList(c);
        } catch (...) {
            delete c;
            throw;
        }
        try {
            c->reloadCache();
        } catch (...) {
            // The node has to go before the object; otherwise the list would keep a pointer to
            // freed memory.
            removeTableFromList(c);
            delete c;
            throw;
        }
        t = c;
    }
    Id(1, 456);
    return t;
}

// ---- creating ---------------------------------------------------------------------------

RMBaseTable* RMTree::createTableAt(const char* path, const char* name, RMColumn* columns,
                                   unsigned int count, int kind) {
    // Room for at least one column, so data() points at real storage even for a count of zero. The
    // converted columns live in this buffer, which therefore has to last through both
    // sr_create_table calls.
    std::vector<char> buffer(size_t(count ? count : 1) * sizeof(sr_column_struct_t));
    sr_column_struct_t* cols = nullptr;
    convertColDefns(columns, &cols, count, buffer.data());
    if (RMInfoLevel() > 1) traceColumnDefs(columns, int(count));
    Hold hold(this);
    const bool server = kind == RM_TABLE_GLOBAL;
    // Global paths lie below "/Server", so the directory has to be mounted before the table is
    // created. Local tables take no mount here.
    if (server) mountTree();
    sr_opaque_handle_t handle = 0;
    RMBaseTable* t = nullptr;
    try {
        const sr_opaque_handle_t tree = pItsData->itsTree;
        std::string p = path;
        int rc = sr_create_table(tree, p.data(), cols, count, &handle);
        // On 200 the parent directory is created and the table is tried once more. For
        // "/Server/a/b" the last slash is at 7 + 2 = 9, which gives the directory "/Server/a".
        if (rc == 200) {
            const size_t slash = p.rfind('/');
            // Without a slash, or with the leading one alone as in "/b", there is no parent
            // directory to create.
            if (slash == std::string::npos || slash == 0)
                throw RMInvalidTableName("RMTree::createTable", __LINE__, kFile);
            std::string dir = p.substr(0, slash);
            rc = sr_create_directory(tree, dir.data(), SR_PERSISTENT, 1);
            // 203 is accepted like success here; whether the directory can be used shows in the
            // second sr_create_table.
            if (rc != 0 && rc != 203)
                throw RMOperError("RMTree::createTable", __LINE__, kFile, "sr_create_directory",
                                  rc);
            rc = sr_create_table(tree, p.data(), cols, count, &handle);
            if (rc != 0)
                throw RMOperError("RMTree::createTable", __LINE__, kFile, "sr_create_table", rc);
        } else if (rc == 204) {
            throw RMTableExists("RMTree::createTable", __LINE__, kFile);
        } else if (rc != 0) {
            throw RMOperError("RMTree::createTable", __LINE__, kFile, "sr_create_table", rc);
        }
        // The mount taken above becomes the table's own.
        t = new RMTable(this, name, 3, RMTableType_t(kind), handle);
        addTableToList(t);
    } catch (...) {
        if (t != nullptr) {
            delete t;  // closes the handle and gives the mount back
        } else {
            // No object took over the handle and the mount, so both are returned here. Once t
            // exists this must not happen, since its destructor does the same and they would be
            // released twice.
            if (handle != 0) sr_close_table(handle);
            if (server) unmountTree();
        }
        throw;
    }
    return t;
}

RMBaseTable* RMTree::createServerTable(const char* name, RMColumn* columns, unsigned int count) {
    Id(1, 496);
    RMBaseTable* t =
        createTableAt(FullServerPath(name).c_str(), name, columns, count, RM_TABLE_GLOBAL);
    Id(1, 498);
    return t;
}

// The name serves as the registry path unchanged; no prefix is added.
RMBaseTable* RMTree::createLocalTable(const char* name, RMColumn* columns, unsigned int count) {
    Id(1, 500);
    RMBaseTable* t = createTableAt(name, name, columns, count, RM_TABLE_LOCAL);
    Id(1, 502);
    return t;
}

// Creates the table through a global object, then opens it again by name as a cached one. The
// global object is needed only for the creation and is closed once the cached one is open.
RMBaseTable* RMTree::createCachedTable(const char* name, RMColumn* columns, unsigned int count,
                                       const char* select) {
    Id(1, 492);
    RMBaseTable* server = createServerTable(name, columns, count);
    RMBaseTable* cached = nullptr;
    try {
        cached = openCachedTable(name, 3, select);
        closeTable(server);
    } catch (...) {
        if (cached) closeTable(cached);
        closeTable(server);
        throw;
    }
    Id(1, 494);
    return cached;
}

// ---- deleting and moving ------------------------------------------------------------------

void RMTree::deleteLocalTable(const char* name) {
    std::string p = name;
    const int rc = sr_delete_table(pItsData->itsTree, p.data());
    if (rc != 0 && rc != 400)
        RMMapErrorToException("RMTree::deleteLocalTable", __LINE__, kFile, "sr_delete_table", rc);
}

// The name is appended directly to "/Server", so it has to start with a slash.
void RMTree::deleteServerTable(const char* name) {
    std::string p = std::string("/Server") + name;
    mountTree();
    const int rc = sr_delete_table(pItsData->itsTree, p.data());
    // Unmounts before rc is examined; an exception raised for rc would otherwise leave the mount
    // count one too high.
    unmountTree();
    if (rc != 0 && rc != 400)
        RMMapErrorToException("RMTree::deleteServerTable", __LINE__, kFile, "sr_delete_table", rc);
}

void RMTree::moveLocalTable(const char* from, const char* to, unsigned int) {
    std::string f = from, t = to;
    const int rc = sr_move_entry(pItsData->itsTree, f.data(), t.data(), 1);
    if (rc != 0)
        RMMapErrorToException("RMTree::moveLocalTable", __LINE__, kFile, "sr_move_entry", rc);
}

void RMTree::moveServerTable(const char* from, const char* to, unsigned int option) {
    std::string f = std::string("/Server") + from, t = std::string("/Server") + to;
    mountTree();
    const int rc = sr_move_entry(pItsData->itsTree, f.data(), t.data(), int(option));
    // The count is given back ahead of the error check, as in deleteServerTable.
    unmountTree();
    if (rc != 0)
        RMMapErrorToException("RMTree::moveServerTable", __LINE__, kFile, "sr_move_entry", rc);
}

void RMTree::invalidateCache(const char* name) {
    // The reference taken here keeps another thread's closeTable from deleting the object while
    // its cache is being invalidated. If no cached table of that name is open, there is nothing to
    // do.
    RMBaseTable* t = incTableRefCnt(ReportedName(name).c_str(), RM_TABLE_CACHED);
    if (t == nullptr) return;
    try {
        static_cast<RMCachedTable*>(t)->invalidateCache(1);
    } catch (...) {
        decTableRefCnt(t);
        throw;
    }
    decTableRefCnt(t);
}

// ---- lock sets ------------------------------------------------------------------------------

namespace {

struct Entry {
    RMBaseTable* table;
    RMLockMode_t mode;
};

// All tables of a set in one order, by full path (then kind and address),
// so that overlapping sets taken by several threads cannot deadlock.
bool Before(const Entry& a, const Entry& b) {
    const int c = strcmp(a.table->getFullPath(), b.table->getFullPath());
    if (c != 0) return c < 0;
    if (a.table->getType() != b.table->getType()) return a.table->getType() < b.table->getType();
    return a.table < b.table;
}

}  // namespace

// Locks all the tables or none and returns a set for unlockTables. The arguments are checked
// before anything is allocated or locked: at least one table, local scope, and no table named
// twice. A repeat within one list raises RMTableInBothLists as well.
RMLockSet_t RMTree::lockTables(RMBaseTable** shared, unsigned int nShared, RMBaseTable** exclusive,
                               unsigned int nExclusive, RMScope_t scope) {
    Id(1, 432);
    if (nShared == 0 && nExclusive == 0) throw RMNoTables("RMTree::lockTables", __LINE__, kFile);
    if (scope != RM_SCOPE_LOCAL) throw RMNoGlobalScope("RMTree::lockTables", __LINE__, kFile);
    for (unsigned i = 0; i < nShared; ++i)
        for (unsigned j = i + 1; j < nShared; ++j)
            if (shared[i] == shared[j])
                throw RMTableInBothLists("RMTree::lockTables", __LINE__, kFile);
    for (unsigned i = 0; i < nShared; ++i)
        for (unsigned j = 0; j < nExclusive; ++j)
            if (shared[i] == exclusive[j])
                throw RMTableInBothLists("RMTree::lockTables", __LINE__, kFile);
    for (unsigned i = 0; i < nExclusive; ++i)
        for (unsigned j = i + 1; j < nExclusive; ++j)
            if (exclusive[i] == exclusive[j])
                throw RMTableInBothLists("RMTree::lockTables", __LINE__, kFile);
    const pthread_t self = pthread_self();
    {
        Hold hold(this);
        // A thread that already holds a set is refused. Taking a second one would break the common
        // locking order, which holds only within a single sorted set.
        for (RMLockSetInt* l = pItsData->pItsLockSets; l != nullptr; l = l->pNext)
            if (pthread_equal(l->threadId, self))
                throw RMLockSetActive("RMTree::lockTables", __LINE__, kFile);
    }
    const unsigned n = nShared + nExclusive;
    // Header, n table pointers and n handles in one block. With 2 shared and 1 exclusive table, n
    // is 3: the pointers lie as s0, s1, e0, pExclusiveTables starts at index 2, and the three
    // handles follow, left at zero by calloc.
    const size_t size = sizeof(RMLockSetInt) + n * (sizeof(RMBaseTable*) + sizeof(uint64_t));
    auto* l = static_cast<RMLockSetInt*>(calloc(1, size));
    if (l == nullptr) throw RMOperError("RMTree::lockTables", __LINE__, kFile, "malloc", 0);
    auto* ptrs = reinterpret_cast<RMBaseTable**>(l + 1);
    l->pSharedTables = ptrs;
    l->pExclusiveTables = ptrs + nShared;
    l->pSharedHandles = reinterpret_cast<uint64_t*>(ptrs + n);
    l->pExclusiveHandles = l->pSharedHandles + nShared;
    l->numberShared = nShared;
    l->numberExclusive = nExclusive;
    std::copy(shared, shared + nShared, l->pSharedTables);
    std::copy(exclusive, exclusive + nExclusive, l->pExclusiveTables);
    std::vector<Entry> order;
    for (unsigned i = 0; i < nExclusive; ++i) order.push_back({exclusive[i], RM_LOCK_EXCLUSIVE});
    for (unsigned i = 0; i < nShared; ++i) order.push_back({shared[i], RM_LOCK_SHARED});
    std::sort(order.begin(), order.end(), Before);
    size_t taken = 0;
    try {
        // The tree mutex is not held here, since lock() may have to wait for another thread. That
        // thread needs the mutex in unlockTables to give its tables back, so holding it would
        // block both.
        for (; taken < order.size(); ++taken) order[taken].table->lock(order[taken].mode);
    } catch (...) {
        while (taken > 0) order[--taken].table->unlock();
        // By now the tables already locked have been released in reverse. If the third lock fails,
        // taken is 2 and entries 1 and 0 are unlocked; the failed one is not touched.
        free(l);
        throw;
    }
    // Set before the set is linked in, because other threads compare threadId as soon as they can
    // find it in the list.
    l->threadId = self;
    l->flags = 0;
    l->scope = scope;
    {
        Hold hold(this);
        l->pNext = pItsData->pItsLockSets;
        pItsData->pItsLockSets = l;
    }
    Id(1, 434);
    return l;
}

// Checks and unlinks the set under the mutex, then unlocks the tables after releasing it.
// Afterwards the set is freed and the caller's pointer is dead.
void RMTree::unlockTables(RMLockSet_t lockSet) {
    Id(1, 436);
    {
        Hold hold(this);
        RMLockSetInt** p = &pItsData->pItsLockSets;
        while (*p != nullptr && *p != lockSet) p = &(*p)->pNext;
        // The list is searched by address, so a stale or foreign pointer is rejected without being
        // read.
        if (*p == nullptr) throw RMInvalidLockSet("RMTree::unlockTables", __LINE__, kFile);
        // Tested before unlinking, so a call from the wrong thread leaves the set listed and its
        // tables locked for the owner.
        if (!pthread_equal(lockSet->threadId, pthread_self()))
            throw RMLockSetWrongThread("RMTree::unlockTables", __LINE__, kFile);
        *p = lockSet->pNext;
    }
    for (unsigned i = lockSet->numberShared; i > 0; --i) lockSet->pSharedTables[i - 1]->unlock();
    for (unsigned i = lockSet->numberExclusive; i > 0; --i)
        lockSet->pExclusiveTables[i - 1]->unlock();
    free(lockSet);
    Id(1, 438);
}

// Reports how the calling thread holds the table through its lock set. Without a set the answer is
// RM_LOCK_NONE; with a set that does not contain the table it throws, since this thread could not
// add another lock set to reach it.
RMLockMode_t RMTree::queryLockMode(RMBaseTable* table) {
    Hold hold(this);
    for (RMLockSetInt* l = pItsData->pItsLockSets; l != nullptr; l = l->pNext) {
        if (!pthread_equal(l->threadId, pthread_self())) continue;
        for (unsigned i = 0; i < l->numberExclusive; ++i)
            if (l->pExclusiveTables[i] == table) return RM_LOCK_EXCLUSIVE;
        for (unsigned i = 0; i < l->numberShared; ++i)
            if (l->pSharedTables[i] == table) return RM_LOCK_SHARED;
        throw RMLockSetActive("RMTree::queryLockMode", __LINE__, kFile);
    }
    return RM_LOCK_NONE;
}

namespace {
// Compares addresses only, so l may be a pointer to a set that was already freed. The caller has
// to hold the tree mutex while the list is walked.
bool Held(RMLockSetInt* list, RMLockSet_t l) {
    for (; list != nullptr; list = list->pNext)
        if (list == l) return true;
    return false;
}
}  // namespace

// Has no successful outcome: it validates the set and then throws RMTransactionNotSupported. The
// order of the checks decides which error a caller sees, and l is not read before Held has found
// it.
void RMTree::beginTransaction(RMLockSet_t l) {
    Id(1, 445);
    Hold hold(this);
    if (!Held(pItsData->pItsLockSets, l))
        throw RMInvalidLockSet("RMTree::beginTransaction", __LINE__, kFile);
    if (l->numberExclusive == 0)
        throw RMNoExclusiveTables("RMTree::beginTransaction", __LINE__, kFile);
    if (!pthread_equal(l->threadId, pthread_self()))
        throw RMLockSetWrongThread("RMTree::beginTransaction", __LINE__, kFile);
    for (unsigned i = 0; i < l->numberExclusive; ++i)
        if (l->pExclusiveTables[i]->getType() == RM_TABLE_LOCAL)
            throw RMLocalTableInvalid("RMTree::beginTransaction", __LINE__, kFile);
    throw RMTransactionNotSupported("RMTree::beginTransaction", __LINE__, kFile);
}

// As no transaction can be started, a valid set on its own thread ends in RMNoTransaction.
void RMTree::commitTransaction(RMLockSet_t l) {
    Id(1, 448);
    Hold hold(this);
    if (!Held(pItsData->pItsLockSets, l))
        throw RMInvalidLockSet("RMTree::commitTransaction", __LINE__, kFile);
    if (!pthread_equal(l->threadId, pthread_self()))
        throw RMLockSetWrongThread("RMTree::commitTransaction", __LINE__, kFile);
    throw RMNoTransaction("RMTree::commitTransaction", __LINE__, kFile);
}

void RMTree::cancelTransaction(RMLockSet_t l) {
    Id(1, 451);
    Hold hold(this);
    if (!Held(pItsData->pItsLockSets, l))
        throw RMInvalidLockSet("RMTree::cancelTransaction", __LINE__, kFile);
    throw RMNoTransaction("RMTree::cancelTransaction", __LINE__, kFile);
}

// ---- columns and selections ----------------------------------------------------------------

unsigned int convertColDefns(RMColumn* columns, sr_column_struct_t** out, unsigned int count,
                             char* buffer) {
    auto* cols = reinterpret_cast<sr_column_struct_t*>(buffer);
    for (unsigned i = 0; i < count; ++i) {
        const RMColumn& c = columns[i];
        sr_column_struct_t& r = cols[i];
        // Clears the whole struct first, which also makes zero the default of a numeric column
        // that has none.
        std::memset(&r, 0, sizeof r);
        r.name = c.name;
        r.type = c.type;
        r.qualifier = c.qualifier;
        r.properties = c.properties;
        const void* d = c.default_value_p;
        switch (c.type) {
            case QV_INT32:
            case QV_UINT32:
            case QV_FLOAT32:
                // The width copied follows the column type, 4 bytes here and 8 below, so
                // default_value_p has to point at a value of exactly that type.
                if (d) std::memcpy(&r.default_value, d, 4);
                break;
            case QV_INT64:
            case QV_UINT64:
            case QV_FLOAT64:
                if (d) std::memcpy(&r.default_value, d, 8);
                break;
            case QV_CHAR_PTR:
                // Pointer types get the address of an empty value instead of null when no default
                // is given.
                r.default_value.ptr_char =
                    d ? static_cast<char*>(const_cast<void*>(d)) : kNullString;
                break;
            case QV_BINARY_PTR:
                r.default_value.ptr_binary =
                    static_cast<qv_binary_t*>(d ? const_cast<void*>(d) : &kNullBinary);
                break;
            case QV_RSRC_HANDLE_PTR:
                r.default_value.ptr_rsrc_handle =
                    static_cast<qv_resource_handle_t*>(d ? const_cast<void*>(d) : &kNullRH);
                break;
            case QV_SD_PTR:
                r.default_value.ptr_sd =
                    static_cast<qv_structured_data_t*>(d ? const_cast<void*>(d) : &kNullSD);
                r.sd_defn = c.sd_defn;
                break;
            default:
                // Relies on the array types being numbered in one unbroken range from
                // QV_INT32_ARRAY to QV_SD_PTR_ARRAY. Only the structured-data array needs sd_defn
                // as well.
                if (c.type >= QV_INT32_ARRAY && c.type <= QV_SD_PTR_ARRAY) {
                    r.default_value.ptr_array =
                        static_cast<qv_array_t*>(d ? const_cast<void*>(d) : &kNullArray);
                    if (c.type == QV_SD_PTR_ARRAY) r.sd_defn = c.sd_defn;
                } else {
                    // QV_UNKNOWN, QV_NONE and QV_SBS_PTR: a null default.
                    r.default_value.val_uint64 = 0;
                }
                break;
        }
    }
    *out = cols;
    return count;
}

// Appends length bytes of text to a growing buffer and keeps it terminated. reserve asks for spare
// room without advancing index. A null text still advances index by length, leaving those bytes
// for the caller to fill.
void allocBuffer(bufInfo* b, const char* text, int length, int reserve) {
    if (b->pBuffer == nullptr) {
        b->pBuffer = static_cast<char*>(malloc(1024));
        if (b->pBuffer == nullptr)
            throw RMOperError("allocBuffer", __LINE__, kFile, "realloc", 1024);
        b->lenBuffer = 1024;
        b->index = 0;
    }
    // The extra byte is for the terminator. With index 1000, length 100 and reserve 0, need is
    // 1101, so a buffer of 1024 doubles to 2048.
    int need = b->index + length + reserve + 1;
    if (need > b->lenBuffer) {
        int n = b->lenBuffer;
        while (n < need) n *= 2;
        // The result goes into p first: when realloc fails the old block is still valid and b
        // still owns it, so the caller's cleanup can free it.
        char* p = static_cast<char*>(realloc(b->pBuffer, size_t(n)));
        if (p == nullptr) throw RMOperError("allocBuffer", __LINE__, kFile, "realloc", n);
        b->pBuffer = p;
        b->lenBuffer = n;
    }
    if (text != nullptr && length > 0) std::memcpy(b->pBuffer + b->index, text, size_t(length));
    b->index += length;
    b->pBuffer[b->index] = '\0';
}

// Replaces the $ directives of a selection with values taken in order from args, which points to a
// va_list. The arguments have to match the directives in number and type. "a = $I" with 5 copies
// "a = ", appends "5" and gives "a = 5". Inserted text is not scanned again, as the scan runs over
// format alone.
void expandSelectParms(const char* format, void* args, char** out) {
    va_list* ap = static_cast<va_list*>(args);
    bufInfo b{nullptr, 0, 0};
    const char* copied = format;  // start of the literal piece not yet copied
    char quote = 0;
    // Copies the literal text since the last directive. With no buffer yet and nothing pending it
    // does nothing, so no block is allocated for an empty piece.
    auto flush = [&](const char* upTo) {
        if (b.pBuffer != nullptr || upTo != copied) allocBuffer(&b, copied, int(upTo - copied), 0);
    };
    const char* at = format;
    try {
        while (*at != '\0') {
            const char c = *at;
            // Inside a quoted literal a $ is ordinary text. A backslash takes the next character
            // with it, so an escaped quote does not end the literal.
            if (quote != 0) {
                if (c == '\\' && at[1] != '\0') {
                    at += 2;
                    continue;
                }
                if (c == quote) quote = 0;
                ++at;
                continue;
            }
            if (c == '"' || c == '\'') {
                quote = c;
                ++at;
                continue;
            }
            if (c != '$') {
                ++at;
                continue;
            }
            // A directive?
            const char d = at[1];
            int len = 0;
            std::string text;
            char tmp[128];
            if (d == 'I') {
                len = 2;
                std::snprintf(tmp, sizeof tmp, "%d", va_arg(*ap, int));
                text = tmp;
            } else if (d == 'L') {
                len = 2;
                std::snprintf(tmp, sizeof tmp, "%lld", va_arg(*ap, long long));
                text = tmp;
            } else if (d == 'U' && at[2] == 'I') {
                len = 3;
                // Unsigned values are written in fixed-width hexadecimal: 255 becomes 0x000000ff,
                // and $UL uses 16 digits.
                std::snprintf(tmp, sizeof tmp, "0x%08x", va_arg(*ap, unsigned));
                text = tmp;
            } else if (d == 'U' && at[2] == 'L') {
                len = 3;
                std::snprintf(tmp, sizeof tmp, "0x%016llx", va_arg(*ap, unsigned long long));
                text = tmp;
            } else if (d == 'F' || d == 'D') {
                len = 2;
                std::snprintf(tmp, sizeof tmp, "%f", va_arg(*ap, double));
                text = tmp;
            } else if (d == 'S') {
                len = 2;
                // One literal of the language, '"' and '\' escaped: the
                // text can neither end it nor be expanded again.
                const char* s = va_arg(*ap, const char*);
                char* q = cu_quote_expr_string_1(s ? s : "");
                if (q == nullptr)
                    throw RMOperError("expandSelectParms", __LINE__, kFile, "realloc", 0);
                text = q;
                free(q);
            } else if (d == 'B') {
                len = 2;
                const auto* bin = va_arg(*ap, const qv_binary_t*);
                // Written as a quoted hexadecimal string: the bytes 0a ff become "0x0aff". A null
                // or empty binary gives "0x".
                text = "\"0x";
                for (uint32_t i = 0; bin && i < bin->length; ++i) {
                    std::snprintf(tmp, sizeof tmp, "%02x", bin->data[i]);
                    text += tmp;
                }
                text += "\"";
            } else if (d == 'R' && at[2] == 'H') {
                len = 3;
                const auto* h = va_arg(*ap, const qv_resource_handle_t*);
                // A null handle is formatted as one with all fields zero.
                qv_resource_handle_t z{};
                if (h == nullptr) h = &z;
                std::snprintf(tmp, sizeof tmp, "\"0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x\"",
                              h->header_halves[0], h->header_halves[1], h->id.id1, h->id.id2,
                              h->id.id3, h->id.id4);
                text = tmp;
            }
            if (len == 0) {
                // Not a directive: "$" and the next character stay.
                at += at[1] != '\0' ? 2 : 1;
                continue;
            }
            flush(at);
            allocBuffer(&b, text.data(), int(text.size()), 0);
            at += len;
            copied = at;
        }
        // No directive was found, so *out is format itself and nothing was allocated. Callers have
        // to compare the two pointers and free *out only when they differ.
        if (b.pBuffer == nullptr) {
            *out = const_cast<char*>(format);
            return;
        }
        flush(at);
    } catch (...) {
        free(b.pBuffer);
        throw;
    }
    *out = b.pBuffer;
}

// Tells whether an unquoted $ occurs, using the same quote and backslash rules as
// expandSelectParms. It does not check that a known directive follows, so "$x" also gives true
// although the expander would leave it unchanged. A null selection gives false.
bool RMSelectionHasDirective(const char* s) {
    char quote = 0;
    for (; s != nullptr && *s != '\0'; ++s) {
        if (quote != 0) {
            if (*s == '\\' && s[1] != '\0')
                ++s;
            else if (*s == quote)
                quote = 0;
        } else if (*s == '"' || *s == '\'') {
            quote = *s;
        } else if (*s == '$') {
            return true;
        }
    }
    return false;
}

// Writes one record per column with its name, type and properties. The name is sent with its
// terminator, so a column without a name contributes one zero byte.
void traceColumnDefs(RMColumn* columns, int count) {
    for (int i = 0; pRmfTrace && i < count; ++i) {
        const char* n = columns[i].name ? columns[i].name : "";
        int32_t t = columns[i].type, p = columns[i].properties;
        pRmfTrace->recordData(kRmfInfo, 2, 469, 3, n, int(strlen(n) + 1), &t, 4, &p, 4);
    }
}

}  // namespace telk_rmf
