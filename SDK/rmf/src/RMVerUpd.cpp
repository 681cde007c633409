/*
 * Keeps a cluster's files, registry tables and resource classes under version control by wrapping
 * the vu library in an object. The constructor makes sure the objects exist, hands their paths to
 * the library and registers the callbacks; if any step throws, it takes back what it had made.
 * Change methods pass rows, files or tables to the library, and the resource and class forms put a
 * marker in front of the caller's options so that their records can be recognised later. doUpdates
 * then runs the cycle of fetching, applying, committing and clearing under the object's lock. The
 * private state behind pItsData is shared by all methods, and most library failures become
 * exceptions that carry the result code.
 */
#include "rmf/RMVerUpd.h"

#include <cxxabi.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "RMVerData.h"
#include "nodeutil/cu_error.h"
#include "rmf/RMClasses.h"
#include "rmf/RMErrors.h"
#include "rmf/RMTable.h"
#include "rmf/RMTree.h"
#include "tabversions/vu.h"

namespace telk_rmf {

namespace {

const char kFile[] = "SDK/rmf/RMVerUpd";
// Includes the terminating zero, so a version path may have at most 255 characters.
constexpr size_t kVersionPathMax = 256;

// Does nothing while no trace object is set up.
void Id(unsigned level, unsigned id) {
    if (pRmfTrace != nullptr) pRmfTrace->recordId(kRmfInfo, level, id);
}
// Entry and exit points: the id alone at level 1.
void At1(unsigned id) {
    if (RMInfoLevel() == 1) Id(1, id);
}
// Traces a failure once: the bare id1 at level 1, or id2 together with the result code at higher
// levels.
void Result(unsigned id1, unsigned id2, int rc) {
    if (RMInfoLevel() == 1) Id(1, id1);
    if (RMInfoLevel() > 1) pRmfTrace->recordInt32(kRmfInfo, 2, id2, rc);
}

}  // namespace

// "/<prefix>/<rest>" of a class name; a name without an inner "." or longer
// than a registry name allows cannot name a class directory.
std::string RMClassDirectory(const char* className, const char* method) {
    // Only the first dot separates the parts: "Abc.Host" gives "/Abc/Host" and "a.b.c" gives
    // "/a/b.c".
    const char* dot = className ? strchr(className, '.') : nullptr;
    // Refuses a null name, "Host" without a dot, ".Host" and "Abc.", any of which would leave one
    // part of the directory empty or undefined.
    if (dot == nullptr || dot == className || dot[1] == '\0' || strlen(className) > 255)
        throw RMClassDefMissing(method, __LINE__, kFile);
    return "/" + std::string(className, dot - className) + "/" + (dot + 1);
}

namespace {

// Null when the id belongs to no class object, even if a file or table uses it; callers turn that
// into RMInvalidObject.
RMClassDef* ClassOf(RMVerData* d, unsigned id) {
    for (ObjInfo& o : d->objects)
        if (o.type == kRmVuClass && o.id == id) return static_cast<RMClassDef*>(o.data);
    return nullptr;
}

// The first attribute with property bit 0x1000 supplies the name. The fallback covers definitions
// in which no attribute has the bit.
const char* KeyNameOf(RMPersAttrDefs* defs, unsigned count, const char* fallback) {
    for (unsigned i = 0; i < count; ++i)
        if (defs[i].properties & 0x1000) return defs[i].pName;
    return fallback;
}

// The marker structured data followed by the caller's elements.
struct Marker {
    // Layout: element 0 is the marker number, element 1 the subject (a resource handle or a class
    // name), and the caller's options start at element 2. Code that reads the options back has to
    // skip the first two.
    Marker(qv_data_type_t type, qv_value_t value, qv_structured_data_t* options) {
        const unsigned extra = options ? options->element_count : 0;
        // Sized for the head plus all elements: with 3 options that is 5 elements of 16 bytes
        // after an 8 byte head, 88 bytes.
        mem.resize(offsetof(qv_structured_data_t, elements) +
                   (2 + extra) * sizeof(qv_structured_data_element_t));
        sd = reinterpret_cast<qv_structured_data_t*>(mem.data());
        sd->element_count = 2 + extra;
        sd->elements[0].data_type = QV_UINT32;
        sd->elements[0].value.val_uint32 = kRmVuMarker;
        sd->elements[1].data_type = type;
        sd->elements[1].value = value;
        // A shallow copy: pointers inside the options still refer to the caller's memory, which
        // must stay valid until the library call returns.
        for (unsigned i = 0; i < extra; ++i) sd->elements[2 + i] = options->elements[i];
    }
    std::vector<unsigned char> mem;
    // Points into `mem`, so it is usable only as long as this Marker lives.
    qv_structured_data_t* sd;
};

// Names, value pointers and types of the entries with a data type, the
// names taken from the definitions by the entries' attribute ids.
struct Columns {
    // Builds the three parallel arrays the library expects. The values are not copied: the
    // pointers lead into the caller's array, which must outlive the call.
    Columns(RMPersAttrDefs* defs, unsigned defCount, rm_attribute_value_t* v, unsigned count,
            const char* where) {
        for (unsigned i = 0; i < count; ++i) {
            // An entry of unknown type is left out altogether, so the arrays may be shorter than
            // `count`; callers pass names.size() as the column count.
            if (v[i].rm_data_type == QV_UNKNOWN) continue;
            // The attribute id is used as an index into the definitions, so it is checked at both
            // ends before the lookup. With 5 definitions, ids 0 to 4 pass.
            if (v[i].rm_attribute_id < 0 || static_cast<unsigned>(v[i].rm_attribute_id) >= defCount)
                throw RMOperError(where, __LINE__, kFile, "attribute id", v[i].rm_attribute_id);
            names.push_back(const_cast<char*>(defs[v[i].rm_attribute_id].pName));
            values.push_back(&v[i].rm_value);
            types.push_back(v[i].rm_data_type);
        }
    }
    std::vector<char*> names;
    std::vector<qv_value_t*> values;
    std::vector<qv_data_type_t> types;
};

}  // namespace

// Recognises records built by Marker. Both leading elements must be present, so a caller that gets
// 1 may read the subject in element 1.
int RMVerUpd::isFrameworkRecord(const qv_structured_data_t* sd) {
    return sd != nullptr && sd->element_count >= 2 && sd->elements[0].data_type == QV_UINT32 &&
                   sd->elements[0].value.val_uint32 == kRmVuMarker
               ? 1
               : 0;
}

void RMVerUpd::traceObjectList(RMVuObject* objects, unsigned int count) {
    for (unsigned i = 0; i < count; ++i) {
        const RMVuObject& o = objects[i];
        // This runs before the constructor has checked the types. An unknown type yields a null
        // name here and is simply not traced.
        const char* name = o.type == kRmVuFile    ? static_cast<const char*>(o.pData)
                           : o.type == kRmVuTable ? static_cast<RMTableDef*>(o.pData)->pTablePath
                           : o.type == kRmVuClass ? static_cast<RMClassDef*>(o.pData)->pClassName
                                                  : nullptr;
        const unsigned id = o.type == kRmVuFile ? 785 : o.type == kRmVuTable ? 786 : 787;
        if (name != nullptr)
            pRmfTrace->recordData(kRmfInfo, 2, id, 2, &o.id, 4, name, strlen(name) + 1);
    }
}

// Works in stages: check the arguments, set up the locks, open the tree, create or open the
// objects, start the library, then publish the object. Each stage leaves a note of what it did,
// which the catch block uses to undo exactly that much.
RMVerUpd::RMVerUpd(RMVuObject* objects, unsigned int count, RMRmcp* rmcp, const char* clusterName,
                   const char* suffix)
    : pItsData(nullptr) {
    At1(779);
    if (RMInfoLevel() > 1) {
        const uint64_t r = reinterpret_cast<uintptr_t>(rmcp);
        const char* cn = clusterName ? clusterName : "";
        pRmfTrace->recordData(kRmfInfo, 2, 780, 3, &count, 4, &r, 8, cn, strlen(cn) + 1);
        if (objects) traceObjectList(objects, count);
    }
    // The argument checks come before any allocation, so these throws have nothing to undo.
    if (rmcp == nullptr) throw RMRmcpMissing("RMVerUpd::RMVerUpd", __LINE__, kFile);
    if (clusterName == nullptr) throw RMClusterNameMissing("RMVerUpd::RMVerUpd", __LINE__, kFile);
    if (objects == nullptr || count == 0)
        throw RMObjectListMissing("RMVerUpd::RMVerUpd", __LINE__, kFile);

    RMVerData* d = new RMVerData;
    d->rmcp = rmcp;
    d->clusterName = clusterName;
    // Counts the locks in the order they were made, so that the clean-up never destroys one that
    // was not initialised.
    int inited = 0;  // 1 mutex, 2 first rwlock, 3 second
    bool mounted = false;
    // Only what this constructor found missing goes in these lists; objects that existed before
    // must survive a failed start.
    std::vector<std::string> createdFiles, createdTables;
    try {
        RMInitMutex(&d->mutex);
        inited = 1;
        int rc = pthread_rwlock_init(&d->rw, nullptr);
        if (rc != 0)
            throw RMOperError("RMVerUpd::RMVerUpd", __LINE__, kFile, "pthread_rwlock_init", rc);
        inited = 2;
        rc = pthread_rwlock_init(&d->rwForVU, nullptr);
        if (rc != 0)
            throw RMOperError("RMVerUpd::RMVerUpd", __LINE__, kFile, "pthread_rwlock_init(reg)",
                              rc);
        inited = 3;
        d->tree = rmcp->openClusterTree(clusterName);
        const std::string mount = RMTree::getMountPoint();

        // Every type is checked before the first file or table is made, so a bad entry late in the
        // list leaves no trace on disk.
        for (unsigned i = 0; i < count; ++i)
            if (objects[i].type != kRmVuFile && objects[i].type != kRmVuTable &&
                objects[i].type != kRmVuClass)
                throw RMInvalidObject("RMVerUpd::RMVerUpd", __LINE__, kFile);
        // Same order and size as the caller's list; getObjectDesc relies on this when it takes an
        // index.
        d->objects.resize(count);

        // Library objects: paths kept apart so the pointers stay put.
        std::vector<std::string> paths;
        // Entry k of `types`, `ids` and `paths` describes the same library object. A class can
        // contribute two entries, so k is not the index of the caller's object.
        std::vector<uint32_t> types, ids;
        auto libObject = [&](uint32_t type, uint32_t id, std::string path) {
            types.push_back(type);
            ids.push_back(id);
            paths.push_back(std::move(path));
        };
        // Opens and closes a table; one that does not exist is made by
        // `make` and remembered as created here.
        auto ensureTable = [&](const std::string& rel, auto make) {
            try {
                // Opening is only a test for existence, so the table is closed at once. Errors
                // other than RMNoTable go on to the outer catch block.
                d->tree->closeTable(d->tree->openServerTable(rel.c_str(), 1));
            } catch (RMNoTable&) {
                make();
                // Added after `make` has returned, so a table whose creation threw is not listed
                // for deletion.
                createdTables.push_back(rel);
            }
        };

        // The tree stays mounted across all table work and the library's start; `mounted` tells
        // the catch block whether an unmount is still owed.
        d->tree->mountTree();
        mounted = true;
        for (unsigned i = 0; i < count; ++i) {
            RMVuObject& o = objects[i];
            ObjInfo& info = d->objects[i];
            info.type = o.type;
            info.id = o.id;
            info.data = o.pData;
            if (o.type == kRmVuTable) {
                RMTableDef* def = static_cast<RMTableDef*>(o.pData);
                // The library receives the full path below the mount point, while the tree's own
                // calls take the path relative to it.
                libObject(VU_OBJECT_TABLE, o.id, mount + def->pTablePath);
                ensureTable(def->pTablePath, [&] {
                    d->tree->closeTable(d->tree->createServerTable(def->pTablePath, def->pColumns,
                                                                   def->numColumns));
                });
            } else if (o.type == kRmVuFile) {
                char buf[4096];
                // The caller's path is a format that may name the cluster: "/tmp/%s.cfg" with
                // cluster "c1" becomes "/tmp/c1.cfg".
                const int n =
                    snprintf(buf, sizeof buf, static_cast<const char*>(o.pData), clusterName);
                // snprintf returns the length it needed, so a value of 4096 or more means the path
                // was cut off and would name the wrong file.
                if (n < 0 || static_cast<size_t>(n) >= sizeof buf)
                    throw RMOperError("RMVerUpd::RMVerUpd", __LINE__, kFile, "snprintf()",
                                      ENAMETOOLONG);
                info.path = buf;
                // The unexpanded template is dropped; NameOf and getObjectDesc use info.path for
                // files.
                info.data = nullptr;
                libObject(VU_OBJECT_FILE, o.id, buf);
                // O_EXCL tells a file made here from one that was already there. Only the former
                // is remembered for removal, while EEXIST is a normal outcome and leaves the
                // content alone.
                const int fd = open(buf, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
                if (fd >= 0) {
                    close(fd);
                    createdFiles.push_back(buf);
                } else if (errno != EEXIST) {
                    throw RMOperError("RMVerUpd::RMVerUpd", __LINE__, kFile, "open", errno);
                }
            } else {
                // A class stands for up to two tables, one for class attributes and one for
                // resources, each present only if the class has persistent attributes of that
                // kind.
                RMClassDef* def = static_cast<RMClassDef*>(o.pData);
                if (def == nullptr) throw RMInvalidObject("RMVerUpd::RMVerUpd", __LINE__, kFile);
                const std::string dir = RMClassDirectory(def->pClassName, "RMVerUpd::RMVerUpd");
                if (rmcp->getResourceClassId(def->pClassName, &info.classId) != 0)
                    throw RMInvalidObject("RMVerUpd::RMVerUpd", __LINE__, kFile);
                if (def->persClassAttrCount > 0) {
                    const std::string rel = dir + "/Class";
                    // The extra bit keeps the class table's id apart from the resource table's,
                    // which uses the plain object id. chgClass sets the same bit to reach it.
                    libObject(VU_OBJECT_TABLE, o.id | kRmVuClassTableBit, mount + rel);
                    // The empty `make` only gets a missing table noted as new; the call that
                    // follows does the creating.
                    ensureTable(rel, [] {});
                    // Runs for an existing table as well as a missing one. The returned table is
                    // not needed here and is closed at once.
                    d->tree->closeTable(RMCreateClassTable(
                        d->tree, rel.c_str(), def->pPersClassAttrs, def->persClassAttrCount,
                        KeyNameOf(def->pPersClassAttrs, def->persClassAttrCount,
                                  def->pPersClassAttrs[0].pName)));
                    info.resHandleId = RMlookupPersAttrId(def->pPersResAttrs, def->persResAttrCount,
                                                          "ResourceHandle");
                    info.clsConfigChanged = RMlookupDynAttrId(
                        def->pDynClassAttrs, def->dynClassAttrCount, "ConfigChanged");
                    info.clsChangedAttrs = RMlookupDynAttrId(
                        def->pDynClassAttrs, def->dynClassAttrCount, "ChangedAttributes");
                    info.clsDefined = RMlookupDynAttrId(def->pDynClassAttrs, def->dynClassAttrCount,
                                                        "ResourceDefined");
                    info.clsUndefined = RMlookupDynAttrId(
                        def->pDynClassAttrs, def->dynClassAttrCount, "ResourceUndefined");
                }
                if (def->persResAttrCount > 0) {
                    const std::string rel = dir + "/Resources";
                    libObject(VU_OBJECT_TABLE, o.id, mount + rel);
                    ensureTable(rel, [] {});
                    d->tree->closeTable(RMCreateResourceTable(
                        d->tree, rel.c_str(), def->pPersResAttrs, def->persResAttrCount,
                        KeyNameOf(def->pPersResAttrs, def->persResAttrCount, "ResourceHandle"),
                        nullptr, 1));
                    // Stays kRmNoAttr if the class does not define the attribute, so users of the
                    // id must test for that value.
                    info.resConfigChanged =
                        RMlookupDynAttrId(def->pDynResAttrs, def->dynResAttrCount, "ConfigChanged");
                    info.resChangedAttrs = RMlookupDynAttrId(
                        def->pDynResAttrs, def->dynResAttrCount, "ChangedAttributes");
                }
            }
        }

        char versionPath[kVersionPathMax];
        // With cluster "c1", manager "Mgr" and no suffix the path is "/var/qv/c1/registry/Mgr.vu".
        // A suffix goes in before ".vu", which lets one manager keep several version files for a
        // cluster.
        const int n = snprintf(versionPath, sizeof versionPath, "/var/qv/%s/registry/%s%s.vu",
                               clusterName, rmcp->getResourceManagerName(), suffix ? suffix : "");
        if (n < 0 || static_cast<size_t>(n) >= sizeof versionPath)
            throw RMOperError("RMVerUpd::RMVerUpd", __LINE__, kFile, "snprintf()", ENAMETOOLONG);
        // Built only once `paths` is complete. Taking c_str() earlier would be wrong, since a
        // growing vector moves its strings and short ones keep their text inside the string
        // object.
        std::vector<vu_object_t> lib(paths.size());
        for (size_t k = 0; k < paths.size(); ++k)
            lib[k] = {types[k], ids[k], const_cast<char*>(paths[k].c_str())};
        rc = vu_init_1(lib.data(), static_cast<uint32_t>(lib.size()), versionPath,
                       d->tree->getRegistryTree(), &d->handle);
        // Unmounted before the result is tested, so success and failure both leave the mount
        // balanced.
        d->tree->unmountTree();
        mounted = false;
        if (rc != 0) throw RMOperError("RMVerUpd::RMVerUpd", __LINE__, kFile, "vu_init()", rc);

        // Set before the callbacks are registered, because the object's methods reach their state
        // through this pointer.
        pItsData = d;
        RMVuRegisterCallbacks(this, d->handle);
        // Comes last, so the resource manager lists the object only when it is fully set up.
        rmcp->addVerObj(this);
    } catch (std::exception&) {
        // A constructor that throws gets no destructor call, so everything is released here. The
        // object is taken off the manager's list first, whether or not it had been added.
        rmcp->removeVerObj(this);
        if (d->handle != nullptr) vu_term_1(d->handle);
        for (const std::string& f : createdFiles) unlink(f.c_str());
        if (d->tree != nullptr) {
            // The tables are deleted before the tree is unmounted and closed, as the deletion goes
            // through the tree.
            for (const std::string& t : createdTables) {
                // A table that cannot be deleted must not stop the rest of the clean-up or replace
                // the original exception.
                try {
                    d->tree->deleteServerTable(t.c_str());
                } catch (std::exception&) {
                }
            }
            if (mounted) d->tree->unmountTree();
            rmcp->closeClusterTree(d->tree);
        }
        // Each test covers its own stage and the later ones: with `inited` at 2, the first rwlock
        // and the mutex are destroyed and the second rwlock is left alone.
        if (inited >= 3) pthread_rwlock_destroy(&d->rwForVU);
        if (inited >= 2) pthread_rwlock_destroy(&d->rw);
        if (inited >= 1) pthread_mutex_destroy(&d->mutex);
        delete d;
        pItsData = nullptr;
        At1(782);
        throw;
    }
    At1(781);
}

// The object leaves the manager's list first, then the library handle ends while the tree is still
// open, and the state goes last. No thread may hold or wait for one of the locks by then, because
// destroying a lock in use is undefined.
RMVerUpd::~RMVerUpd() {
    At1(783);
    RMVerData* d = pItsData;
    d->rmcp->removeVerObj(this);
    RMVuFreeWork(d);
    vu_term_1(d->handle);
    d->rmcp->closeClusterTree(d->tree);
    pthread_mutex_destroy(&d->mutex);
    pthread_rwlock_destroy(&d->rw);
    pthread_rwlock_destroy(&d->rwForVU);
    delete d;
    At1(784);
}

// ---- queries -----------------------------------------------------------------

RMTree* RMVerUpd::getTree() { return pItsData->tree; }
RMRmcp* RMVerUpd::getRmcp() { return pItsData->rmcp; }
const char* RMVerUpd::getClusterName() { return pItsData->clusterName.c_str(); }

// The name given to the constructor may be the cluster's name or its id, so either match counts. A
// null from the manager is treated as no match.
int RMVerUpd::isCurrentCluster() {
    const char* name = pItsData->rmcp->getClusterName();
    const char* id = pItsData->rmcp->getClusterId();
    return (name && pItsData->clusterName == name) || (id && pItsData->clusterName == id) ? 1 : 0;
}

namespace {
// Files are known by their expanded path, not by the template passed to the constructor; lookups
// by name must use that form.
const char* NameOf(const ObjInfo& o) {
    switch (o.type) {
        case kRmVuFile:
            return o.path.c_str();
        case kRmVuTable:
            return static_cast<RMTableDef*>(o.data)->pTablePath;
        default:
            return static_cast<RMClassDef*>(o.data)->pClassName;
    }
}
}  // namespace

// Builds on getObjectId, where 0 means not found, so the answer is meaningful only for objects
// with a nonzero id.
int RMVerUpd::isObjectPresent(unsigned int type, const char* name) {
    return name && getObjectId(type, name) != 0 ? 1 : 0;
}

unsigned int RMVerUpd::getObjectId(unsigned int type, const char* name) {
    if (name == nullptr) return 0;
    // The type must match as well as the name, and the first match in constructor order is
    // returned.
    for (const ObjInfo& o : pItsData->objects)
        if (o.type == type && strcmp(NameOf(o), name) == 0) return o.id;
    return 0;
}

// Returns the caller's own definition, not a copy, so it must stay alive as long as this object is
// used.
RMClassDef* RMVerUpd::getClassDef(const char* className) {
    if (className == nullptr) return nullptr;
    for (const ObjInfo& o : pItsData->objects)
        if (o.type == kRmVuClass && strcmp(NameOf(o), className) == 0)
            return static_cast<RMClassDef*>(o.data);
    return nullptr;
}

// Walks the objects by index: start at 0 and stop at -1. Outputs the caller does not want may be
// null.
int RMVerUpd::getObjectDesc(unsigned int index, unsigned int* type, unsigned int* id, void** data) {
    if (index >= pItsData->objects.size()) return -1;
    ObjInfo& o = pItsData->objects[index];
    if (type) *type = o.type;
    if (id) *id = o.id;
    // For a file this points into the object's own path string, valid until the object is
    // destroyed; for others it is the pointer given at construction.
    if (data) *data = o.type == kRmVuFile ? const_cast<char*>(o.path.c_str()) : o.data;
    return 0;
}

// The lock methods return the pthread result and do not throw, so callers that ignore it will not
// notice a failed lock.
int RMVerUpd::lock() { return pthread_mutex_lock(&pItsData->mutex); }
int RMVerUpd::unlock() { return pthread_mutex_unlock(&pItsData->mutex); }
int RMVerUpd::lockrd() { return pthread_rwlock_rdlock(&pItsData->rw); }
int RMVerUpd::lockwr() { return pthread_rwlock_wrlock(&pItsData->rw); }
// Releases a read or a write hold alike; the calling thread must own one.
int RMVerUpd::unlockrw() { return pthread_rwlock_unlock(&pItsData->rw); }
// A separate lock from `rw`, so it needs its own unlock call; unlockrw does not release it.
int RMVerUpd::lockrdForVU() { return pthread_rwlock_rdlock(&pItsData->rwForVU); }
int RMVerUpd::lockwrForVU() { return pthread_rwlock_wrlock(&pItsData->rwForVU); }
int RMVerUpd::unlockrwForVU() { return pthread_rwlock_unlock(&pItsData->rwForVU); }

// ---- forwarding to the library ------------------------------------------------------

void RMVerUpd::getUpdates(void** buffer, unsigned int* length) {
    At1(800);
    // The length goes through a local, so the caller's `length` is written only on success and may
    // be null.
    uint32_t len = 0;
    const int rc = vu_get_updates_1(pItsData->handle, buffer, &len);
    if (rc != 0) {
        Result(802, 803, rc);
        throw RMOperError("RMVerUpd::getUpdates", __LINE__, kFile, "vu_get_updates()", rc);
    }
    if (length) *length = len;
    At1(801);
}

// Throws if the library refuses. The failure path of doUpdates therefore calls the library
// directly instead of this method.
void RMVerUpd::clearUpdates() {
    At1(804);
    const int rc = vu_clear_updates_1(pItsData->handle);
    if (rc != 0) {
        Result(806, 807, rc);
        throw RMOperError("RMVerUpd::clearUpdates", __LINE__, kFile, "vu_clear_updates()", rc);
    }
    At1(805);
}

namespace {
// A version query: entry id e, exit e+1 (e+2 with the version), failure
// e+3 (e+4 with the result).
void VersionQuery(int (*call)(vu_handle_t, vu_version_t*), vu_handle_t h, unsigned e,
                  const char* method, const char* name, unsigned long long* version) {
    // For the committed version e is 812: entry 812, exit 813 or 814 with the version, failure 815
    // or 816 with the result.
    At1(e);
    vu_version_t v = 0;
    const int rc = call(h, &v);
    if (rc != 0) {
        Result(e + 3, e + 4, rc);
        throw RMOperError(method, __LINE__, kFile, name, rc);
    }
    // Written only after the result has been checked, so a failed query leaves the caller's
    // variable as it was.
    if (version) *version = v;
    if (RMInfoLevel() == 1) Id(1, e + 1);
    if (RMInfoLevel() > 1) pRmfTrace->recordUint64(kRmfInfo, 2, e + 2, v);
}
}  // namespace

void RMVerUpd::getCommittedVersion(unsigned long long* version) {
    VersionQuery(&vu_get_committed_version_1, pItsData->handle, 812,
                 "RMVerUpd::getCommittedVersion", "vu_get_committed_version()", version);
}

void RMVerUpd::getAppliedVersion(unsigned long long* version) {
    // Uses trace ids 817 to 821, directly after the five of getCommittedVersion; a new query needs
    // five free ids of its own.
    VersionQuery(&vu_get_applied_version_1, pItsData->handle, 817, "RMVerUpd::getAppliedVersion",
                 "vu_get_applied_version()", version);
}

// `id` is a library id: for a class the plain id means the resource table, and the id with
// kRmVuClassTableBit means the class table.
void RMVerUpd::getObjectVersion(unsigned int id, unsigned long long* version) {
    vu_version_t v = 0;
    const int rc = vu_get_object_version_1(pItsData->handle, id, &v);
    if (rc != 0)
        throw RMOperError("RMVerUpd::getObjectVersion", __LINE__, kFile, "vu_get_object_version()",
                          rc);
    if (version) *version = v;
}

// Counts library objects, which can differ from the number given to the constructor, because a
// class may register two tables or none.
void RMVerUpd::getNumObjects(unsigned int* count) {
    uint32_t n = 0;
    const int rc = vu_get_num_objects_1(pItsData->handle, &n);
    if (rc != 0)
        throw RMOperError("RMVerUpd::getNumObjects", __LINE__, kFile, "vu_get_num_objects()", rc);
    if (count) *count = n;
}

void RMVerUpd::getVersions(void** buffer, unsigned int* length) {
    uint32_t n = 0;
    const int rc = vu_get_versions_1(pItsData->handle, buffer, &n);
    if (rc != 0)
        throw RMOperError("RMVerUpd::getVersions", __LINE__, kFile, "vu_get_versions()", rc);
    if (length) *length = n;
}

void RMVerUpd::bldChanges(void* peerVersions, void** buffer, unsigned int* length) {
    At1(822);
    uint32_t n = 0;
    // The library reads the registry tree during this call, so the tree is mounted just around it.
    // The unmount precedes the result check, which keeps the throw below from leaving it mounted.
    pItsData->tree->mountTree();
    const int rc = vu_bld_changes_1(pItsData->handle, peerVersions,
                                    pItsData->tree->getRegistryTree(), buffer, &n);
    pItsData->tree->unmountTree();
    if (rc != 0) {
        Result(824, 825, rc);
        throw RMOperError("RMVerUpd::bldChanges", __LINE__, kFile, "vu_bld_changes()", rc);
    }
    if (length) *length = n;
    At1(823);
}

// Entry, the call, exit or failure with the entry id plus 1 or 2.
#define RMF_VU_FORWARD(entry, method, call, expr)                               \
    do {                                                                        \
        At1(entry);                                                             \
        const int rc_ = (expr);                                                 \
        if (rc_ != 0) {                                                         \
            At1((entry) + 2);                                                   \
            throw RMOperError("RMVerUpd::" method, __LINE__, kFile, call, rc_); \
        }                                                                       \
        At1((entry) + 1);                                                       \
    } while (0)

void RMVerUpd::addRow(unsigned int id, char** names, qv_value_t** values, qv_data_type_t* types,
                      unsigned int count, qv_structured_data_t* options) {
    // Trace ids are 838 on entry, 839 on success and 840 on failure; the forwarders below follow
    // the same pattern of three. The options go to the library as given, without a marker, so
    // isFrameworkRecord does not take such a row for a resource record unless the caller put the
    // marker there.
    RMF_VU_FORWARD(838, "addRow", "vu_add_row()",
                   vu_add_row_1(pItsData->handle, id, names, values, types, count, options));
}

void RMVerUpd::deleteRows(unsigned int id, char* selection, qv_structured_data_t* options) {
    RMF_VU_FORWARD(841, "deleteRows", "vu_delete_rows()",
                   vu_delete_rows_1(pItsData->handle, id, selection, options));
}

void RMVerUpd::setFieldsByKey(unsigned int id, qv_value_t key, qv_data_type_t keyType, char** names,
                              qv_value_t** values, qv_data_type_t* types, unsigned int count,
                              qv_structured_data_t* options) {
    RMF_VU_FORWARD(844, "setFieldsByKey", "vu_set_fields_by_key()",
                   vu_set_fields_by_key_1(pItsData->handle, id, key, keyType, names, values, types,
                                          count, options));
}

void RMVerUpd::setFieldsByIndex(unsigned int id, unsigned int index, char** names,
                                qv_value_t** values, qv_data_type_t* types, unsigned int count,
                                qv_structured_data_t* options) {
    RMF_VU_FORWARD(847, "setFieldsByIndex", "vu_set_fields_by_index()",
                   vu_set_fields_by_index_1(pItsData->handle, id, static_cast<int32_t>(index),
                                            names, values, types, count, options));
}

void RMVerUpd::replaceFile(unsigned int id, char* sourcePath, qv_structured_data_t* options) {
    RMF_VU_FORWARD(850, "replaceFile", "vu_replace_file()",
                   vu_replace_file_1(pItsData->handle, id, sourcePath, options));
}

void RMVerUpd::replaceTable(unsigned int id, char* sourceTablePath, qv_structured_data_t* options) {
    RMF_VU_FORWARD(853, "replaceTable", "vu_replace_table()",
                   vu_replace_table_1(pItsData->handle, id, sourceTablePath,
                                      pItsData->tree->getRegistryTree(), options));
}

// ---- framework records ---------------------------------------------------------------

void RMVerUpd::addResource(unsigned int id, qv_resource_handle_t* handle,
                           rm_attribute_value_t* values, unsigned int count,
                           qv_structured_data_t* options) {
    // The definition is needed to turn attribute ids into column names. An id that is not a class
    // throws before anything reaches the library.
    RMClassDef* def = ClassOf(pItsData, id);
    if (def == nullptr) throw RMInvalidObject("RMVerUpd::addResource", __LINE__, kFile);
    Columns c(def->pPersResAttrs, def->persResAttrCount, values, count, "RMVerUpd::addResource");
    qv_value_t h;
    h.ptr_rsrc_handle = handle;
    // The marker carries the handle, so whoever handles the record later can tell which resource
    // it concerns without searching the columns. It lives on the stack and must last until the
    // call below returns.
    Marker m(QV_RSRC_HANDLE_PTR, h, options);
    RMF_VU_FORWARD(826, "addResource", "vu_add_row()",
                   vu_add_row_1(pItsData->handle, id, c.names.data(), c.values.data(),
                                c.types.data(), static_cast<uint32_t>(c.names.size()), m.sd));
}

void RMVerUpd::delResource(unsigned int id, qv_resource_handle_t* handle,
                           qv_structured_data_t* options) {
    // A null handle selects nothing, so the call returns without a record, a trace or an error.
    if (handle == nullptr) return;
    // Room to spare: the expression always comes to 77 characters, since each number is printed at
    // its full fixed width.
    char selection[128];
    // The 32-bit header is printed as two 16-bit halves, the low one first: 0x00056001 gives
    // "0x6001 0x0005". The four id words follow in order.
    snprintf(selection, sizeof selection,
             "ResourceHandle == \"0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x\"",
             handle->header & 0xFFFFu, handle->header >> 16, handle->id.id1, handle->id.id2,
             handle->id.id3, handle->id.id4);
    qv_value_t h;
    h.ptr_rsrc_handle = handle;
    Marker m(QV_RSRC_HANDLE_PTR, h, options);
    RMF_VU_FORWARD(829, "delResource", "vu_delete_rows()",
                   vu_delete_rows_1(pItsData->handle, id, selection, m.sd));
}

void RMVerUpd::chgResource(unsigned int id, qv_resource_handle_t* handle,
                           rm_attribute_value_t* values, unsigned int count,
                           qv_structured_data_t* options) {
    // As in delResource, a null handle makes the call do nothing; the test comes before the class
    // lookup, so a bad id goes unreported in that case.
    if (handle == nullptr) return;
    RMClassDef* def = ClassOf(pItsData, id);
    if (def == nullptr) throw RMInvalidObject("RMVerUpd::chgResource", __LINE__, kFile);
    Columns c(def->pPersResAttrs, def->persResAttrCount, values, count, "RMVerUpd::chgResource");
    qv_value_t h;
    h.ptr_rsrc_handle = handle;
    // The handle is used twice: here as the record's subject and below as the key that finds the
    // row.
    Marker m(QV_RSRC_HANDLE_PTR, h, options);
    RMF_VU_FORWARD(832, "chgResource", "vu_set_fields_by_key()",
                   vu_set_fields_by_key_1(pItsData->handle, id, h, QV_RSRC_HANDLE_PTR,
                                          c.names.data(), c.values.data(), c.types.data(),
                                          static_cast<uint32_t>(c.names.size()), m.sd));
}

void RMVerUpd::chgClass(unsigned int id, rm_attribute_value_t* values, unsigned int count,
                        qv_structured_data_t* options) {
    RMClassDef* def = ClassOf(pItsData, id);
    if (def == nullptr) throw RMInvalidObject("RMVerUpd::chgClass", __LINE__, kFile);
    Columns c(def->pPersClassAttrs, def->persClassAttrCount, values, count, "RMVerUpd::chgClass");
    qv_value_t name;
    name.ptr_char = const_cast<char*>(def->pClassName);
    // A class has no resource handle, so its name is the subject. The element's type, QV_CHAR_PTR
    // instead of QV_RSRC_HANDLE_PTR, tells class records from resource records.
    Marker m(QV_CHAR_PTR, name, options);
    // Changes the row at index 0 of the class table, under the id the constructor registered for
    // it. That table exists to the library only if the class has persistent class attributes.
    RMF_VU_FORWARD(835, "chgClass", "vu_set_fields_by_index()",
                   vu_set_fields_by_index_1(pItsData->handle, id | kRmVuClassTableBit, 0,
                                            c.names.data(), c.values.data(), c.types.data(),
                                            static_cast<uint32_t>(c.names.size()), m.sd));
}
#undef RMF_VU_FORWARD

// ---- the update cycle ---------------------------------------------------------------

namespace {
// Raises the error the library left for the calling thread, so it must run on the thread whose
// call failed.
[[noreturn]] void ThrowThreadError() {
    cu_error_t* err = nullptr;
    cu_get_error_1(&err);
    throw telk_base::CErrorException(err);
}
}  // namespace

// Does not mount the tree itself; doUpdates does so around this call. After success the saved
// values stay in place for the commit or abort that must follow.
void RMVerUpd::applyUpdates(void* buffer) {
    At1(792);
    const int rc = vu_apply_updates_1(pItsData->handle, buffer, pItsData->tree->getRegistryTree());
    if (rc != 0) {
        Result(794, 795, rc);
        RMVuFreeWork(pItsData);
        ThrowThreadError();
    }
    At1(793);
}

void RMVerUpd::commitUpdates(void*) {
    At1(796);
    // Held until the function ends, including when it throws, so holders of the read side are kept
    // out for the whole commit and its clean-up.
    RMVerUpdWrLockForVU guard(this);
    const int rc = vu_commit_updates_1(pItsData->handle, pItsData->tree->getRegistryTree());
    // The thread's error object is taken before the clean-up, which makes
    // registry calls of its own.
    cu_error_t* err = nullptr;
    if (rc != 0) cu_get_error_1(&err);
    RMVuFreeWork(pItsData);
    // Drops only the list of tables; the tables themselves are not deleted here.
    pItsData->invalidated.clear();
    pItsData->invalidated.shrink_to_fit();
    if (rc != 0) {
        Result(798, 799, rc);
        // Thrown after the clean-up, so a failed commit also leaves no saved values behind.
        throw telk_base::CErrorException(err);
    }
    At1(797);
}

void RMVerUpd::abortUpdates() {
    At1(788);
    const int rc = vu_abort_updates_1(pItsData->handle, pItsData->tree->getRegistryTree());
    cu_error_t* err = nullptr;
    // Taken before RMVuFreeWork for the same reason as in commitUpdates: later registry calls
    // could replace the thread's error.
    if (rc != 0) cu_get_error_1(&err);
    RMVuFreeWork(pItsData);
    if (rc != 0) {
        Result(790, 791, rc);
        throw telk_base::CErrorException(err);
    }
    At1(789);
}

void RMVerUpd::doUpdates(char*) {
    At1(808);
    // Held across the whole cycle, so that two threads using doUpdates cannot mix their fetch,
    // apply and clear steps.
    RMVerUpdLock guard(this);
    bool mounted = false;
    try {
        void* buffer = nullptr;
        unsigned int length = 0;
        getUpdates(&buffer, &length);
        // Mounted once for both steps below, since neither applyUpdates nor commitUpdates mounts
        // the tree.
        pItsData->tree->mountTree();
        mounted = true;
        applyUpdates(buffer);
        commitUpdates(buffer);
        pItsData->tree->unmountTree();
        // Reset before clearUpdates, which may throw; otherwise the catch block would unmount a
        // second time.
        mounted = false;
        clearUpdates();
    } catch (...) {
        if (mounted) pItsData->tree->unmountTree();
        try {
            // The updates are cleared after a failure as well, so they do not stay behind for the
            // next cycle. The result is ignored on purpose of keeping the first exception, which
            // is rethrown below.
            vu_clear_updates_1(pItsData->handle);
        } catch (...) {
        }
        At1(810);
        throw;
    }
    At1(809);
}

// ---- the version object's own hooks: trace points only -----------------------------

#define RMF_VU_HOOK(Name, id, Params) \
    void RMVerUpd::Name Params {      \
        At1(id);                      \
        At1((id) + 1);                \
    }
// Each hook takes two trace ids, its own on entry and the next on exit, so the ids go up in steps
// of two: 856 and 857 here, 884 and 885 for the last one.
RMF_VU_HOOK(repFileApplied, 856, (char*, void*, unsigned int, qv_structured_data_t*))
RMF_VU_HOOK(repFileCommitted, 858, (char*, void*, unsigned int, qv_structured_data_t*))
RMF_VU_HOOK(repFileAborted, 860, (char*, void*, unsigned int, qv_structured_data_t*))
RMF_VU_HOOK(addRowApplied, 862,
            (char*, char**, qv_value_t**, qv_data_type_t*, unsigned int, qv_structured_data_t*))
RMF_VU_HOOK(addRowCommitted, 864,
            (char*, char**, qv_value_t**, qv_data_type_t*, unsigned int, qv_structured_data_t*))
RMF_VU_HOOK(addRowAborted, 866,
            (char*, char**, qv_value_t**, qv_data_type_t*, unsigned int, qv_structured_data_t*))
RMF_VU_HOOK(delRowApplied, 868, (char*, char*, qv_structured_data_t*))
RMF_VU_HOOK(delRowCommitted, 870, (char*, char*, qv_structured_data_t*))
RMF_VU_HOOK(delRowAborted, 872, (char*, char*, qv_structured_data_t*))
RMF_VU_HOOK(chgRowByKeyApplied, 874,
            (char*, qv_value_t, qv_data_type_t, char**, qv_value_t**, qv_data_type_t*, unsigned int,
             qv_structured_data_t*))
RMF_VU_HOOK(chgRowByKeyCommitted, 876,
            (char*, qv_value_t, qv_data_type_t, char**, qv_value_t**, qv_data_type_t*, unsigned int,
             qv_structured_data_t*))
RMF_VU_HOOK(chgRowByKeyAborted, 878,
            (char*, qv_value_t, qv_data_type_t, char**, qv_value_t**, qv_data_type_t*, unsigned int,
             qv_structured_data_t*))
RMF_VU_HOOK(chgRowByIndexApplied, 880,
            (char*, unsigned int, char**, qv_value_t**, qv_data_type_t*, unsigned int,
             qv_structured_data_t*))
RMF_VU_HOOK(chgRowByIndexCommitted, 882,
            (char*, unsigned int, char**, qv_value_t**, qv_data_type_t*, unsigned int,
             qv_structured_data_t*))
RMF_VU_HOOK(chgRowByIndexAborted, 884,
            (char*, unsigned int, char**, qv_value_t**, qv_data_type_t*, unsigned int,
             qv_structured_data_t*))
#undef RMF_VU_HOOK

}  // namespace telk_rmf
