// Zyb.FileSystem's class control point: its tables and the resources loaded
// from them, the code-set converters, the harvest's bookkeeping (resources
// added, removed and changed, the daily schedule) and refresh.
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "FileSystem.h"
#include "FsErrors.h"
#include "FsHarvest.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchema.h"
#include "rmf/RMTree.h"

namespace mountmgrd {

using telk_rmf::lockRccp;
using telk_rmf::RMOperError;

namespace {

const char kFile[] = "rm/FS/FileSystemRccp";
// The daily harvest's operation on the class's scheduler.
const char kHarvestOp[] = "Harvest";

// Maps the codes cu_iconv_open_1 returned in the constructor to a trace text. Code 17 is also the
// one convert() starts from when it has no converter.
const char* IconvText(int rc) {
    switch (rc) {
        case 15:
            return "Iconv - required memory could not be allocated";
        case 16:
            return "Iconv - some system resource is not available";
        case 17:
            return "Iconv - invalid arguments ere specified";
        case 18:
            return "Iconv - conversion between system codeset and UTF-8 is not supported";
        default:
            return "Iconv - unexpected result";
    }
}

// The columns a harvest compares, in id order.
std::vector<char*> AllColumns() {
    // harvestLocked indexes the fetched values by attribute id, so the names must keep the order
    // of kFsAttrs. The cast only fits the table interface, which takes char pointers.
    std::vector<char*> names;
    for (const auto& d : kFsAttrs) names.push_back(const_cast<char*>(d.pName));
    return names;
}

}  // namespace

// ---- construction -------------------------------------------------------------------

FileSystemRccp::FileSystemRccp(const char* className, rm_object_type_t type, telk_rmf::RMRmcp* rmcp)
    : rmshell::StdRccp(className, type, rmcp, fsAttrs(), stdErrors()) {
    rmshell::traceLine(kTrHarvest, "FileSystemRccp: start");
    // The environment's locale and code set, looked up without setting the
    // process's locale: the framework set a UTF-8 one for the other threads.
    if (locale_t env = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(0))) {
        // The string belongs to env, so it is copied into itsCodeSet before freelocale ends its
        // life.
        if (const char* cs = nl_langinfo_l(CODESET, env)) itsCodeSet = cs;
        freelocale(env);
        const char* name = std::getenv("LC_ALL");
        // An empty LC_ALL counts as unset. With LC_ALL="" and LANG="de_DE.UTF-8" the locale
        // becomes "de_DE.UTF-8"; with neither variable set it is the empty string.
        if (name == nullptr || *name == '\0') name = std::getenv("LANG");
        itsLocale = name != nullptr ? name : "";
    } else if (const char* cs = nl_langinfo(CODESET)) {
        itsCodeSet = cs;
    }
    // A converter that cannot be opened does not stop the class from starting. Its pointer stays
    // null, and convert() then answers 17 for each string in that direction.
    if (int rc = cu_iconv_open_1(itsCodeSet.c_str(), 0, &itsToUtf8); rc != 0) {
        itsToUtf8 = nullptr;
        rmshell::traceLine(kTrConvert, "%s", IconvText(rc));
    }
    if (int rc = cu_iconv_open_1(itsCodeSet.c_str(), CU_ICONV_FROM_UTF8, &itsFromUtf8); rc != 0) {
        itsFromUtf8 = nullptr;
        rmshell::traceLine(kTrConvert, "%s", IconvText(rc));
    }
    try {
        // The order matters: loadResources reads the resource table that openTables sets, and the
        // scheduler must exist before the first harvest below, since scheduleHarvest does nothing
        // without one.
        openTables();
        loadResources();
        itsMonitor = new telk_rmf::RMMonitor();
        itsScheduler = new telk_rmf::RMSchedule();
    } catch (...) {
        // The framework keeps nothing of a class that failed to start.
        freeAll();
        // The destructor does not run for an object whose constructor throws, which is why freeAll
        // is called by hand before the exception goes on.
        throw;
    }
    // The first harvest runs inside the constructor and books the next one. harvest() catches
    // std::exception itself, so a registry failure here leaves the class started with the rows it
    // loaded.
    harvest(1);
    rmshell::traceLine(kTrHarvest, "FileSystemRccp: ready");
}

FileSystemRccp::~FileSystemRccp() { freeAll(); }

void FileSystemRccp::stopOwnThreads() {
    // The resource manager deletes the control points next: a harvest on
    // the scheduler's thread works on them.  One running is let end, so
    // its rows are not left half written, and the next day's never comes.
    if (itsScheduler == nullptr) return;
    // The wait must come before the delete, because the running harvest still books its successor
    // through itsScheduler. The null afterwards turns a second call and any later scheduleHarvest
    // into no-ops, and freeAll then deletes a null pointer, which does nothing.
    itsScheduler->waitOperation(1, kHarvestOp);
    delete itsScheduler;
    itsScheduler = nullptr;
}

// Shared by the destructor and the constructor's failure path, so it must cope with members that
// were never set. Each pointer is nulled once released.
void FileSystemRccp::freeAll() {
    // The scheduler and the monitor first: their threads use the resources.
    delete itsScheduler;
    itsScheduler = nullptr;
    delete itsMonitor;
    // The destructor of a FileSystemRcp asks getMonitor() for the monitor and calls removeObject
    // on it. The pointer therefore has to be null before the resources are deleted below.
    itsMonitor = nullptr;
    enumerateRcps(
        [](void*, telk_rmf::RMRcp* rcp, int) {
            delete rcp;
            return 1;
        },
        nullptr);
    if (itsToUtf8 != nullptr) cu_iconv_close_1(itsToUtf8);
    if (itsFromUtf8 != nullptr) cu_iconv_close_1(itsFromUtf8);
    itsToUtf8 = itsFromUtf8 = nullptr;
    closeTables();
}

// The tree is mounted only while the two tables are created, and is unmounted on the failure path
// as well before the exception goes on to the constructor.
void FileSystemRccp::openTables() {
    telk_rmf::RMTree* tree = getRmcp()->getTree();
    tree->mountTree();
    try {
        setClassTable(telk_rmf::RMCreateClassTable(tree, "/Zyb/FileSystem/Class", kFsClassAttrs, 1,
                                                   "Variety"));
        // In a cluster every node keeps its own rows in the shared table and
        // sees only those.
        char selection[64] = "";
        // A null cluster name or "IW" leaves the selection empty, and the table is then opened
        // with a null selection. Otherwise node id 0x1a gives "NodeIDs==0x000000000000001a", 27
        // characters and the terminator, which fits the 64 bytes.
        const char* cluster = getRmcp()->getClusterName();
        if (cluster != nullptr && std::strcmp(cluster, "IW") != 0)
            std::snprintf(selection, sizeof selection, "NodeIDs==0x%016llx",
                          getRmcp()->getNodeId());
        setResourceTable(telk_rmf::RMCreateResourceTable(
            tree, "/Zyb/FileSystem/Resources", kFsAttrs, kFsAttrCount, "ResourceHandle",
            selection[0] != '\0' ? selection : nullptr, 1));
    } catch (...) {
        tree->unmountTree();
        throw;
    }
    tree->unmountTree();
}

// Makes a control point for each stored row, before any harvest looks for changes. The mount facts
// are not filled in here: online and unmount read them from the row through getMountInfo each
// time.
void FileSystemRccp::loadResources() {
    telk_rmf::RMBaseTable* table = getResourceTable();
    const int rows = rmshell::rowCount(table);
    for (int i = 0; i < rows; ++i) {
        qv_value_t handle{}, manual{}, variety{};
        table->getFieldsByIndexV(unsigned(i), 3, const_cast<char*>("ResourceHandle"), &handle,
                                 const_cast<char*>("ManualMode"), &manual,
                                 const_cast<char*>("Variety"), &variety);
        // A row without a handle cannot be addressed, so it gets no control point; harvestLocked
        // leaves such rows out of its comparison too.
        if (handle.ptr_rsrc_handle == nullptr) continue;
        telk_rmf::RMNewRcp<FileSystemRcp>(handle.ptr_rsrc_handle, this, variety.val_uint32,
                                          manual.val_uint32);
        std::free(handle.ptr_rsrc_handle);
    }
    rmshell::traceLine(kTrHarvest, "Number of file systems in registry table=%d", rows);
}

// Null until the constructor has made the monitor and again once freeAll has deleted it, so
// callers test the result before using it.
telk_rmf::RMMonitor* FileSystemRccp::getMonitor() { return itsMonitor; }

void FileSystemRccp::refreshConfig(telk_rmf::RMSimpleResponse* resp) {
    // The 0 keeps a client's refresh from booking a further daily harvest; otherwise each refresh
    // would start another cycle beside the one already running.
    harvest(0);
    resp->simpleResponse(nullptr);
}

// ---- conversions -------------------------------------------------------------------

int FileSystemRccp::convert(cu_iconv_t* conv, const char* in, char** out) {
    *out = nullptr;
    // The result that stands when there is no converter, the code for invalid arguments.
    int rc = 17;
    if (conv != nullptr) {
        // A converter carries state from call to call and is shared by the threads of the daemon,
        // so one conversion at a time may use it. The one lock covers both directions.
        std::lock_guard<std::mutex> hold(itsConvLock);
        size_t inLength = 0, outLength = 0;
        rc = cu_iconv_str_1(conv, CU_ICONV_MODE_DEFAULT, in != nullptr ? in : "", &inLength, out,
                            &outLength);
    }
    itsLastConversion = rc;
    if (rc != 0) {
        *out = nullptr;
        rmshell::traceLine(kTrConvert, "Conversion of \"%s\" failed", in != nullptr ? in : "");
    }
    // On success the caller owns the text in *out and releases it with std::free, as sysToUtf8 and
    // utf8ToSys do; on failure *out is null.
    return rc;
}

int FileSystemRccp::convSysToUtf8(const char* in, char** out) {
    return convert(itsToUtf8, in, out);
}

int FileSystemRccp::convUtf8ToSys(const char* in, char** out) {
    return convert(itsFromUtf8, in, out);
}

// On failure out keeps its former value, so a caller that must not see an old text clears the
// string first.
bool FileSystemRccp::sysToUtf8(const std::string& in, std::string& out) {
    char* c = nullptr;
    if (convSysToUtf8(in.c_str(), &c) != 0) return false;
    out = c;
    std::free(c);
    return true;
}

// Same contract as sysToUtf8. saveMountInfo and getMountInfo in FileSystemRcp clear their strings
// beforehand, so a device name that cannot be converted ends up empty instead of keeping the
// previous one.
bool FileSystemRccp::utf8ToSys(const std::string& in, std::string& out) {
    char* c = nullptr;
    if (convUtf8ToSys(in.c_str(), &c) != 0) return false;
    out = c;
    std::free(c);
    return true;
}

// ---- the harvest -------------------------------------------------------------------

namespace {
// The scheduler takes a plain function and a pointer, hence this adapter. Passing 1 makes each
// scheduled run book the next, which is what keeps the cycle going.
void StubHarvest(void* rccp) { static_cast<FileSystemRccp*>(rccp)->harvest(1); }
}  // namespace

// Books one single run, kHarvestPeriod from now. As it is called when a harvest ends, the start
// time moves on each day by the length of the harvest.
void FileSystemRccp::scheduleHarvest() {
    if (itsScheduler == nullptr) return;
    timespec when{};
    telk_rmf::RMGetCurrentTime(&when);
    telk_rmf::RMAddTime(&when, kHarvestPeriod, 0);
    // The caller is the destructor of Next, which is noexcept by default: an exception leaving it
    // would terminate the process. A failed booking is traced and the error released.
    try {
        itsScheduler->addOperation(kHarvestOp, StubHarvest, this, &when);
    } catch (std::exception& e) {
        cu_error_t* err = telk_rmf::RMMapExceptionToError(e);
        traceError("FileSystemRccp::harvest", err);
        cu_rel_error_1(err);
    }
}

int FileSystemRccp::harvest(int schedule) {
    // What the caller gets when an exception ends the harvest before harvestLocked has returned a
    // result.
    int rc = fsharvest::kCannotOpen;
    try {
        {
            // The inner block gives the class lock back before finishDeletes, which takes it again
            // briefly and must delete control points without it. If harvestLocked throws,
            // finishDeletes is skipped, and the entries already in itsGoing wait for the next
            // harvest that gets this far.
            lockRccp hold(this);
            rc = harvestLocked(schedule);
        }
        finishDeletes();
    } catch (std::exception& e) {
        // A registry failure ends this harvest only: the daily one runs on
        // the scheduler's thread, which nothing may leave.
        cu_error_t* err = telk_rmf::RMMapExceptionToError(e);
        traceError("FileSystemRccp::harvest", err);
        cu_rel_error_1(err);
    }
    return rc;
}

// Needs the class lock held by the caller. It compares the stored rows with the partitions found,
// then adds, deletes, updates changed rows and reports states, in that order. Returns kCannotOpen
// when the partitions cannot be listed, else 0.
int FileSystemRccp::harvestLocked(int schedule) {
    rmshell::traceLine(kTrHarvest, "harvest: start (schedule=%d, first=%d)", schedule,
                       int(itsFirst));
    // A failing daily harvest is tried again the next day: the cycle never
    // ends while the daemon runs.
    struct Next {
        FileSystemRccp* c;
        int schedule;
        // Being a destructor, this runs on the early return and on an exception too. itsFirst thus
        // stays true for the whole first harvest, whose findLinuxAttrs calls receive it, and is
        // false afterwards even if that harvest failed.
        ~Next() {
            c->itsFirst = false;
            if (schedule != 0) c->scheduleHarvest();
        }
    } next{this, schedule};

    telk_rmf::RMBaseTable* table = getResourceTable();
    // The stored rows: handle, name and device.
    std::vector<fsharvest::SaveEntry> stored;
    const int rows = rmshell::rowCount(table);
    for (int i = 0; i < rows; ++i) {
        qv_value_t handle{}, name{}, dev{};
        table->getFieldsByIndexV(unsigned(i), 3, const_cast<char*>("ResourceHandle"), &handle,
                                 const_cast<char*>("Name"), &name, const_cast<char*>("Dev"), &dev);
        // Only rows with a handle take part in the comparison, but the three values are freed for
        // each row; std::free accepts the null ones.
        if (handle.ptr_rsrc_handle != nullptr) {
            fsharvest::SaveEntry e;
            e.handle = *handle.ptr_rsrc_handle;
            e.name = name.ptr_char != nullptr ? name.ptr_char : "";
            e.dev = dev.ptr_char != nullptr ? dev.ptr_char : "";
            stored.push_back(std::move(e));
        }
        std::free(handle.ptr_rsrc_handle);
        std::free(name.ptr_char);
        std::free(dev.ptr_char);
    }
    rmshell::traceLine(kTrHarvest, "Number of file systems in registry table=%d",
                       int(stored.size()));

    fsharvest::Harvester harvester(*this);
    std::vector<fsharvest::LinuxEntry> found;
    // Leaving before the comparison keeps an unreadable list from being taken for a machine
    // without partitions, which would put the stored resources up for deletion.
    if (harvester.getLinuxNewList(&found) == fsharvest::kCannotOpen) return fsharvest::kCannotOpen;
    std::vector<size_t> additions;
    std::vector<qv_resource_handle_t> deletions;
    // additions holds indexes into found, so found must keep its order until the loop below is
    // done; the update pass reads the marks of the same entries.
    fsharvest::compareList(found, stored, &additions, &deletions);

    int added = 0;
    for (size_t p : additions) {
        fsharvest::LinuxAttrData facts;
        rm_attribute_value_t values[fsharvest::kMaxHarvestValues];
        const int n = harvester.findLinuxAttrs(itsFirst, 1, &facts, found[p].deviceUtf8.c_str(),
                                               found[p].deviceSys.c_str(), values);
        // A partition whose facts cannot be read ends the adding: the rest
        // wait for the next harvest.
        if (n == fsharvest::kCannotOpen || n == fsharvest::kNotSupported || n < 0) break;
        addResources(values, unsigned(n));
        // addResources returns no result, so this counts the partitions handed to it, including
        // one it rejected.
        ++added;
    }
    if (added > 0) rmshell::traceLine(kTrHarvest, "numOfAdd=%d", added);
    if (!deletions.empty()) {
        deleteResources(deletions);
        rmshell::traceLine(kTrHarvest, "numOfDelete=%d", int(deletions.size()));
    }

    // The update pass over the rows as they are now; the ones just added
    // carry the facts already.
    const std::vector<char*> columns = AllColumns();
    // The count is taken again because the additions and deletions above have changed the table
    // since rows was read.
    const int now = rmshell::rowCount(table);
    for (int i = 0; i < now; ++i) {
        rmshell::ValueList row;
        row.values.assign(kFsAttrCount, rm_attribute_value_t{});
        row.borrowed.assign(kFsAttrCount, false);
        std::vector<qv_value_t> raw(kFsAttrCount);
        std::vector<qv_value_t*> out;
        for (qv_value_t& v : raw) out.push_back(&v);
        table->getFieldsByIndex(unsigned(i), const_cast<char**>(columns.data()), out.data(),
                                kFsAttrCount);
        // The table returns bare values. The id and type are added so that updatePra can compare
        // the row with the harvested values; raw[id] matches because the columns were asked for in
        // id order.
        for (int id = 0; id < kFsAttrCount; ++id) {
            row.values[size_t(id)].rm_attribute_id = id;
            row.values[size_t(id)].rm_data_type = kFsAttrs[id].dataType;
            row.values[size_t(id)].rm_value = raw[size_t(id)];
        }
        const qv_resource_handle_t* handle = raw[kResourceHandle].ptr_rsrc_handle;
        const std::string dev = raw[kDev].ptr_char != nullptr ? raw[kDev].ptr_char : "";
        const std::string name = raw[kName].ptr_char != nullptr ? raw[kName].ptr_char : "";
        const fsharvest::LinuxEntry* partition = nullptr;
        // A row is matched by its UTF-8 device name alone, and the first entry with that name
        // wins. A row whose device was not found is left as it is.
        for (const fsharvest::LinuxEntry& e : found)
            if (e.deviceUtf8 == dev) {
                partition = &e;
                break;
            }
        if (partition == nullptr || partition->mark == fsharvest::kMarkAdd || handle == nullptr)
            continue;
        fsharvest::LinuxAttrData facts;
        rm_attribute_value_t values[fsharvest::kMaxHarvestValues];
        const int n = harvester.findLinuxAttrs(itsFirst, 0, &facts, partition->deviceUtf8.c_str(),
                                               partition->deviceSys.c_str(), values);
        // Unlike in the adding loop, unreadable facts skip only this row, and the later ones are
        // still updated.
        if (n == fsharvest::kCannotOpen || n == fsharvest::kNotSupported || n < 0) continue;
        rm_attribute_value_t changed[fsharvest::kMaxHarvestValues];
        const int c =
            fsharvest::updatePra(int(found.size()), n, row.values.data(), values, changed);
        if (c <= 0) continue;
        rmshell::traceLine(kTrResource, "Resource \"%s\", \"%s\" had %d changes in pers attr",
                           name.c_str(), dev.c_str(), c);
        // The cast gives null when no control point has this handle, and the row then stays
        // unchanged. Otherwise setPraValues writes the row and notifies the clients that asked for
        // it.
        if (auto* rcp = dynamic_cast<FileSystemRcp*>(findRcpByHandle(handle)))
            rcp->setPraValues(changed, unsigned(c));
    }

    // The state pass: monitored state changes go out.  ConfigChanged is
    // left to the poll: reported here it would follow the 1 that
    // setPraValues just sent with a 0 at once, and a client that samples
    // the latest value could miss the change.
    enumerateRcps(
        [](void*, telk_rmf::RMRcp* rcp, int) {
            int id = kOpState;
            // The null response marks this as a monitored report: a resource whose OpState is not
            // monitored, or still equals the last one reported, sends nothing. The call takes the
            // class lock that this thread already holds, so it relies on that lock being
            // recursive.
            rcp->reportDynAttributeValues(&id, 1, nullptr);
            return 1;
        },
        nullptr);
    rmshell::traceLine(kTrHarvest, "harvest: end");
    return 0;
}

// Checks all values first, so a bad one leaves neither a row nor a control point behind. Errors
// end here and are not passed to the caller.
void FileSystemRccp::addResources(rm_attribute_value_t* values, unsigned int count) {
    static const char kRoutine[] = "addResources";
    const rmshell::AttrTable& defs = fsAttrs().persRes;
    rmshell::SeenSet given(kFsAttrCount);
    uint32_t variety = kHarvestVariety;
    std::string dev, mountPoint, vfs;
    cu_error_t* err = nullptr;
    for (unsigned i = 0; i < count && err == nullptr; ++i) {
        const rm_attribute_value_t& v = values[i];
        const int id = v.rm_attribute_id;
        // The id must be checked before the other branches, which index defs with it, and the type
        // before the last ones, which read the value union as that type.
        if (!defs.valid(id)) {
            err = fsError(kRoutine, 0x18000, kMsgAttrInvalid);
        } else if (given.seenBefore(id)) {
            err = fsError(kRoutine, 0x18000, kMsgRepeated, defs[id].name);
        } else if (v.rm_data_type != defs[id].type) {
            err = fsError(kRoutine, 0x18005, kMsgWrongType, defs[id].name);
        } else if (id == kVariety) {
            variety = v.rm_value.val_uint32;
        } else if (id == kMountPoint || id == kDev || id == kVfs) {
            std::string text = v.rm_value.ptr_char != nullptr ? v.rm_value.ptr_char : "";
            // The limits are in bytes and touch only the copies for saveMountInfo: a mount point
            // of 300 bytes is cut to 255 there, while the row gets the value as harvested. The
            // minimum keeps resize from padding shorter texts.
            text.resize(std::min(text.size(), size_t(id == kVfs ? 31 : 255)));
            (id == kMountPoint ? mountPoint : id == kDev ? dev : vfs) = text;
        }
    }
    // Name is the one attribute a new resource cannot do without; a missing variety falls back to
    // kHarvestVariety, and missing node ids are filled in below.
    if (err == nullptr && !given.has(kName))
        err = fsError(kRoutine, 0x18006, kMsgRequired, defs[kName].name);
    if (err != nullptr) {
        cu_rel_error_1(err);
        return;
    }

    qv_resource_handle_t handle{};
    FileSystemRcp* rcp = nullptr;
    try {
        rmshell::NewRow row;
        if (!given.has(kNodeIDs))
            row.addNodeIds(getRmcp()->getNodeId(), "FileSystemRccp::addResource", kFile);
        makeResourceHandles(getRmcp()->getNodeNumber(), 1, 1, &handle);
        qv_value_t h{};
        // The row refers to the local handle by pointer, so handle is declared outside the try
        // block and outlives row.
        h.ptr_rsrc_handle = &handle;
        row.add("ResourceHandle", h, QV_RSRC_HANDLE_PTR);
        row.addValues(defs, values, count);
        // The control point is made before the row is written: if memory runs out no row exists
        // yet, and if addTo fails the handler below can remove the control point again.
        rcp = telk_rmf::RMNewRcp<FileSystemRcp>(std::nothrow, &handle, this, variety, 0);
        if (rcp == nullptr)
            throw RMOperError("FileSystemRccp::addResource", __LINE__, kFile, "new FileSystemRcp",
                              ENOMEM);
        row.addTo(getResourceTable());
        rcp->saveMountInfo(dev.c_str(), mountPoint.c_str(), vfs.c_str());
    } catch (std::exception& e) {
        if (rcp != nullptr) rcp->deleteRcp();
        cu_error_t* failed = telk_rmf::RMMapExceptionToError(e);
        traceError(kRoutine, failed);
        cu_rel_error_1(failed);
        return;
    }
    rmshell::traceLine(kTrResource, "file system \"%s\" on \"%s\" added", mountPoint.c_str(),
                       dev.c_str());
    // Class clients hear of the new resource only now, when its row is stored and its control
    // point holds the mount facts.
    int defined = kResourceDefined;
    reportDynAttributeValues(&defined, 1, nullptr);
}

// The row goes first. If deleting it fails, the resource is neither marked nor queued and stays in
// service. Expects the class lock, which harvest holds.
void FileSystemRccp::deleteResources(const std::vector<qv_resource_handle_t>& handles) {
    for (const qv_resource_handle_t& handle : handles) {
        auto* rcp = dynamic_cast<FileSystemRcp*>(findRcpByHandle(&handle));
        if (rcp == nullptr) {
            cu_rel_error_1(fsError("deleteResources", 0x10008, kMsgNoHandle));
            continue;
        }
        try {
            getResourceTable()->deleteRows(const_cast<char*>("ResourceHandle == $RH"), &handle);
            // Its reports end now; the control point goes once the class
            // lock is given back (finishDeletes), since the monitor's thread
            // may be waiting for that lock to report it.
            rcp->markGoing();
            // The handle and the bound state are noted now because finishDeletes needs them after
            // deleteRcp, when the control point can no longer be asked.
            itsGoing.push_back({rcp, handle, rcp->isBoundTo() != 0});
        } catch (std::exception& e) {
            cu_error_t* err = telk_rmf::RMMapExceptionToError(e);
            traceError("deleteResources", err);
            cu_rel_error_1(err);
        }
    }
}

// Second half of the deletion, to be called without the class lock. Clients are told of the bound
// resources in batches, after their control points have gone.
void FileSystemRccp::finishDeletes() {
    std::vector<Going> going;
    {
        lockRccp hold(this);
        // The swap hands the whole list to this thread, so two harvests ending together cannot
        // delete the same control point twice.
        going.swap(itsGoing);
    }
    if (going.empty()) return;
    // Up to three deletions use kUndefineBatch as the batch size; more are announced together.
    // With five deletions, all bound, the fifth triggers one notification for all; with four of
    // them bound, the last call below sends the four.
    const size_t batch = going.size() <= 3 ? kUndefineBatch : going.size();
    std::vector<qv_resource_handle_t> announced;
    auto announce = [&] {
        std::vector<qv_resource_handle_t*> ptrs;
        // The pointers refer to elements of announced, so that list is cleared only after the
        // notification has been sent.
        for (qv_resource_handle_t& h : announced) ptrs.push_back(&h);
        if (!ptrs.empty()) notifyResourcesUndefined(ptrs.data(), unsigned(ptrs.size()));
        announced.clear();
    };
    for (Going& g : going) {
        g.rcp->deleteRcp();
        if (!g.bound) continue;
        announced.push_back(g.handle);
        if (announced.size() >= batch) announce();
    }
    int undefined = kResourceUndefined;
    reportDynAttributeValues(&undefined, 1, nullptr);
    // Sends what did not fill a batch; with nothing left over the call does nothing.
    announce();
}

telk_rmf::RMRccp* initFileSystem(char* className, rm_object_type_t type, rmshell::ShellRmcp* rmcp) {
    // An exception from opening the tables or loading the resources passes through to the caller,
    // after the constructor has released what it had acquired.
    return new FileSystemRccp(className, type, rmcp);
}

}  // namespace mountmgrd
