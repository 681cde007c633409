// A file system (a resource of Zyb.FileSystem): the standard resource
// operations with the variety and repeated-id checks of this class, its
// dynamic values, the changes a harvest stores, and online, offline and
// reset through the mount and umount calls.
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FileSystem.h"
#include "FsErrors.h"
#include "FsHarvest.h"
#include "qv/timescale.h"
#include "rmf/RMErrors.h"

namespace mountmgrd {

namespace {

const char kFile[] = "rm/FS/FileSystemRcp";
// The traditional magic of the flags word: the kernel then reads the option
// bits below it.
constexpr unsigned long kMountMagic = 0xC0ED0000UL;

cu_error_t* Common(int code, const char* insert) {
    cu_error_t* e = nullptr;
    telk_rmf::RMPkgCommonError(code, nullptr, &e, insert);
    traceError(insert, e);
    return e;
}

template <class Resp>
void AnswerValueError(Resp* resp, int id, cu_error_t* err) {
    resp->attributeValueErrorResponse(id, err);
    cu_rel_error_1(err);
}

void AnswerIdError(telk_rmf::RMAttributeIdResponse* resp, int id, cu_error_t* err) {
    resp->attributeIdResponse(id, err);
    cu_rel_error_1(err);
}

// Values read from the resource's row, freed with it.
struct RowTexts {
    std::vector<qv_value_t> values;
    explicit RowTexts(size_t n) : values(n) {}
    ~RowTexts() {
        for (qv_value_t& v : values) std::free(v.ptr_char);
    }
    std::string text(size_t i) const {
        return values[i].ptr_char != nullptr ? values[i].ptr_char : "";
    }
};

// The resource's Dev, Name, Vfs, MountPoint, Permissions, NoDev, NoSuid.
enum RowText { kRowDev, kRowName, kRowVfs, kRowMountPoint, kRowPerm, kRowNoDev, kRowNoSuid };

void ReadRow(telk_rmf::RMRcp& rcp, RowTexts& row, size_t count) {
    static const char* const kNames[] = {"Dev",         "Name",  "Vfs",   "MountPoint",
                                         "Permissions", "NoDev", "NoSuid"};
    qv_value_t key = rmshell::handleKey(rcp);
    std::vector<qv_value_t*> out;
    for (size_t i = 0; i < count; ++i) out.push_back(&row.values[i]);
    rcp.getRccp()->getResourceTable()->getFieldsByKey(
        key, QV_RSRC_HANDLE_PTR, const_cast<char**>(kNames), out.data(), unsigned(count));
}

}  // namespace

FileSystemRcp::FileSystemRcp(const qv_resource_handle_t* handle, FileSystemRccp* rccp,
                             unsigned int variety, uint32_t manualMode)
    : rmshell::StdRcp(handle, rccp, variety, fsAttrs(), stdErrors()), itsManualMode(manualMode) {}

FileSystemRcp::~FileSystemRcp() {
    if (FileSystemRccp* c = rccp())
        if (telk_rmf::RMMonitor* m = c->getMonitor()) m->removeObject(this);
}

FileSystemRccp* FileSystemRcp::rccp() const {
    return static_cast<FileSystemRccp*>(const_cast<FileSystemRcp*>(this)->getRccp());
}

// ---- the standard operations with this class's checks ---------------------------------------

void FileSystemRcp::getAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                       unsigned int count) {
    const rmshell::AttrTable& defs = fsAttrs().persRes;
    const unsigned int variety = getResourceVariety();
    rmshell::SeenSet seen(kFsAttrCount);
    std::vector<int> good;
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        if (!defs.valid(id))
            AnswerValueError(resp, id, stdErrors().invalidId("getAttributeValues"));
        else if (seen.seenBefore(id))
            AnswerValueError(resp, id, stdErrors().repeated(defs[id].name));
        else if (!persForVariety(id, variety))
            AnswerValueError(resp, id, Common(0x10015, defs[id].name));
        else
            good.push_back(id);
    }
    rmshell::getAttributeValues(*this, fsAttrs(), stdErrors(), resp, good.data(),
                                unsigned(good.size()));
}

void FileSystemRcp::setAttributeValues(telk_rmf::RMAttributeIdResponse* resp,
                                       rm_attribute_value_t* values, unsigned int count) {
    // Every attribute is read-only: each value gets its error, the first
    // check it fails, and nothing is written.
    const rmshell::AttrTable& defs = fsAttrs().persRes;
    const unsigned int variety = getResourceVariety();
    rmshell::SeenSet seen(kFsAttrCount);
    for (unsigned i = 0; i < count; ++i) {
        const int id = values[i].rm_attribute_id;
        cu_error_t* err;
        if (!defs.valid(id))
            err = stdErrors().invalidId("setAttributeValues");
        else if (seen.seenBefore(id))
            err = stdErrors().repeated(defs[id].name);
        else if (!persForVariety(id, variety))
            err = Common(0x10015, defs[id].name);
        else if (values[i].rm_data_type != defs[id].type)
            err = stdErrors().wrongType(defs[id].name);
        else
            err = stdErrors().readOnly(defs[id].name);
        AnswerIdError(resp, id, err);
    }
    resp->responseComplete();
}

void FileSystemRcp::enablePersResourceAttrsNotification(telk_rmf::RMAttributeValueResponse* resp,
                                                        int* ids, unsigned int count) {
    const unsigned int variety = getResourceVariety();
    std::vector<int> good;
    for (unsigned i = 0; i < count; ++i) {
        if (!fsAttrs().persRes.valid(ids[i]))
            AnswerValueError(resp, ids[i], Common(0x18000, "enablePersResourceAttrsNotification"));
        else if (!persForVariety(ids[i], variety))
            AnswerValueError(resp, ids[i], Common(0x10015, kFsAttrs[ids[i]].pName));
        else
            good.push_back(ids[i]);
    }
    rmshell::enablePersResourceAttrsNotification(*this, fsAttrs(), stdErrors(), resp, good.data(),
                                                 unsigned(good.size()));
}

void FileSystemRcp::disablePersResourceAttrsNotification(telk_rmf::RMAttributeIdResponse* resp,
                                                         int* ids, unsigned int count) {
    const unsigned int variety = getResourceVariety();
    std::vector<int> good;
    for (unsigned i = 0; i < count; ++i) {
        if (!fsAttrs().persRes.valid(ids[i]))
            AnswerIdError(resp, ids[i], Common(0x18000, "disablePersResourceAttrsNotification"));
        else if (!persForVariety(ids[i], variety))
            AnswerIdError(resp, ids[i], Common(0x10015, kFsAttrs[ids[i]].pName));
        else
            good.push_back(ids[i]);
    }
    rmshell::disablePersResourceAttrsNotification(*this, fsAttrs(), stdErrors(), resp, good.data(),
                                                  unsigned(good.size()));
}

// ---- monitoring -------------------------------------------------------------------------------

void FileSystemRcp::startMonitoringResourceAttrs(telk_rmf::RMAttributeValueResponse* resp,
                                                 rm_monitoring_data_t* data, unsigned int count) {
    FileSystemRccp* c = rccp();
    telk_rmf::RMMonitor* monitor = c != nullptr ? c->getMonitor() : nullptr;
    const unsigned int variety = getResourceVariety();
    rmshell::SeenSet seen(kFsDynCount);
    // One entry per dynamic attribute at most: an id named twice, or one
    // monitored already, is taken once.
    std::vector<int> started;
    for (unsigned i = 0; i < count; ++i) {
        const int id = data[i].rm_attribute_id;
        if (id < 0 || id >= kFsDynCount) {
            AnswerValueError(resp, id, Common(0x18000, "startMonitoringResourceAttrs"));
            continue;
        }
        if (variety >= 64 || !((kFsDyn[id].varieties >> variety) & 1)) {
            AnswerValueError(resp, id, Common(0x10015, kFsDyn[id].pName));
            continue;
        }
        if (seen.seenBefore(id)) continue;
        if (!testMonitoringFlag(id)) {
            // The state attributes are polled at a fixed interval, the
            // quantities at the client's; both scaled for tests.
            const double seconds = kFsDyn[id].varType == VIZ_STATE
                                       ? kStatePoll
                                       : double(std::max(1, int(data[i].rm_reporting_interval)));
            const int interval = std::max(1, int(std::lround(seconds * qv::time_scale())));
            try {
                if (monitor != nullptr) monitor->addRcpAttribute(this, interval, id, 0);
            } catch (std::exception& e) {
                AnswerValueError(resp, id, telk_rmf::RMMapExceptionToError(e));
                continue;
            }
            setMonitoringFlag(id);
        }
        started.push_back(id);
    }
    if (!started.empty()) reportDynAttributeValues(started.data(), unsigned(started.size()), resp);
    resp->responseComplete();
}

void FileSystemRcp::stopMonitoringResourceAttrs(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                                unsigned int count) {
    FileSystemRccp* c = rccp();
    telk_rmf::RMMonitor* monitor = c != nullptr ? c->getMonitor() : nullptr;
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        cu_error_t* err = nullptr;
        if (id < 0 || id >= kFsDynCount) {
            err = Common(0x18000, "stopMonitoringResourceAttrs");
        } else if (testMonitoringFlag(id)) {
            try {
                if (monitor != nullptr) monitor->removeRcpAttribute(this, id);
                clearMonitoringFlag(id);
            } catch (std::exception& e) {
                err = telk_rmf::RMMapExceptionToError(e);
            }
        }
        resp->attributeIdResponse(id, err);
        if (err != nullptr) cu_rel_error_1(err);
    }
    resp->responseComplete();
}

void FileSystemRcp::reportDynAttributeValues(int* ids, unsigned int count,
                                             telk_rmf::RMAttributeValueResponse* resp) {
    FileSystemRccp* c = rccp();
    if (c == nullptr || count == 0) return;
    // A harvest does not change the resource while it is measured.
    telk_rmf::lockRccp hold(c);
    if (itsGoing) return;
    // Offline with 0 percent unless the device is found mounted and its
    // directory measured.
    fsharvest::LinuxAttrData measured;
    try {
        RowTexts row(3);
        ReadRow(*this, row, 3);
        const std::string dev = row.text(kRowDev);
        rmshell::traceLine(kTrReport, "Dev=\"%s\", Name=\"%s\", Vfs=\"%s\"", dev.c_str(),
                           row.text(kRowName).c_str(), row.text(kRowVfs).c_str());
        fsharvest::Harvester lookup(*c);
        std::string mountDir;
        if (lookup.findMtDir(dev.c_str(), &mountDir) == fsharvest::kOk)
            lookup.findLinuxStat(mountDir.c_str(), &measured, dev.c_str());
    } catch (std::exception& e) {
        // A report runs on the monitor's thread too: nothing may escape it.
        cu_error_t* err = telk_rmf::RMMapExceptionToError(e);
        traceError("FileSystemRcp::reportDynAttributeValues", err);
        cu_rel_error_1(err);
        return;
    }
    rmshell::SeenSet handled(kFsDynCount);
    std::vector<rm_attribute_value_t> values;
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        if (id < 0 || id >= kFsDynCount || handled.seenBefore(id) || !testMonitoringFlag(id))
            continue;
        rm_attribute_value_t v{};
        v.rm_attribute_id = id;
        v.rm_data_type = kFsDyn[id].dataType;
        switch (id) {
            case kConfigChanged: {
                // Like OpState, a poll reports it only when it changed: a 1
                // is followed by one 0, not by a 0 on every poll.
                const uint32_t value = itsConfigChanged.exchange(0);
                if (resp == nullptr && value == itsLastConfigChanged.load()) continue;
                itsLastConfigChanged = value;
                v.rm_value.val_uint32 = value;
                break;
            }
            case kOpState: {
                const int last = itsLastOpState.load();
                const int set = itsOpState.load();
                int state;
                if (itsBusy.load() != 0 && last != set)
                    state = set;
                else if (resp != nullptr || int(measured.opState) != last)
                    state = int(measured.opState);
                else
                    continue;  // unchanged: left out of a monitored report
                itsLastOpState = state;
                v.rm_value.val_uint32 = uint32_t(state);
                break;
            }
            case kPercentTotUsed:
                v.rm_value.val_int32 = measured.percentUsed;
                break;
            default:
                v.rm_value.val_int32 = measured.percentInodesUsed;
                break;
        }
        values.push_back(v);
    }
    if (values.empty()) return;
    if (resp != nullptr)
        resp->attributeValueResponse(values.data(), unsigned(values.size()));
    else
        notifyDynamicResourceAttrsModified(values.data(), unsigned(values.size()));
}

// ---- what a harvest changes -----------------------------------------------------------------

void FileSystemRcp::setPraValues(rm_attribute_value_t* values, unsigned int count) {
    const rmshell::AttrTable& defs = fsAttrs().persRes;
    const unsigned int variety = getResourceVariety();
    std::vector<char*> names;
    std::vector<qv_value_t> written;
    std::vector<qv_data_type_t> types;
    std::vector<rm_attribute_value_t> notified;
    for (unsigned i = 0; i < count; ++i) {
        const int id = values[i].rm_attribute_id;
        cu_error_t* err = nullptr;
        if (!defs.valid(id))
            err = stdErrors().invalidId("setPraValues");
        else if (!persForVariety(id, variety))
            err = Common(0x10015, defs[id].name);
        else if (values[i].rm_data_type != defs[id].type)
            err = stdErrors().wrongType(defs[id].name);
        if (err != nullptr) {
            cu_rel_error_1(err);
            continue;
        }
        names.push_back(const_cast<char*>(defs[id].name));
        written.push_back(values[i].rm_value);
        types.push_back(values[i].rm_data_type);
        if (testNotificationFlag(id)) notified.push_back(values[i]);
    }
    if (names.empty()) return;
    try {
        qv_value_t key = rmshell::handleKey(*this);
        std::vector<qv_value_t*> in;
        for (qv_value_t& v : written) in.push_back(&v);
        getRccp()->getResourceTable()->setFieldsByKey(
            key, QV_RSRC_HANDLE_PTR, names.data(), in.data(), types.data(), unsigned(names.size()));
    } catch (std::exception& e) {
        cu_error_t* err = telk_rmf::RMMapExceptionToError(e);
        traceError("setPraValues", err);
        cu_rel_error_1(err);
        return;
    }
    if (!notified.empty())
        notifyPersistentResourceAttrsModified(notified.data(), unsigned(notified.size()));
    if (testMonitoringFlag(kConfigChanged)) {
        itsConfigChanged = 1;
        int id = kConfigChanged;
        reportDynAttributeValues(&id, 1, nullptr);
        itsConfigChanged = 0;
    }
}

void FileSystemRcp::saveMountInfo(const char* dev, const char* mountPoint, const char* vfs) {
    FileSystemRccp* c = rccp();
    rmshell::traceLine(kTrMount, "Dev=\"%s\", MountPoint=\"%s\", Vfs=\"%s\"", dev ? dev : "",
                       mountPoint ? mountPoint : "", vfs ? vfs : "");
    itsDevice = dev != nullptr ? dev : "";
    itsType = vfs != nullptr ? vfs : "";
    itsDeviceSys.clear();
    itsPathSys.clear();
    if (c != nullptr) {
        c->utf8ToSys(itsDevice, itsDeviceSys);
        c->utf8ToSys(mountPoint != nullptr ? mountPoint : "", itsPathSys);
    }
    rmshell::traceLine(
        kTrMount, "itsDevice=\"%s\", itsDeviceSys=\"%s\", itsPathSys=\"%s\", itsType=\"%s\"",
        itsDevice.c_str(), itsDeviceSys.c_str(), itsPathSys.c_str(), itsType.c_str());
}

void FileSystemRcp::getMountInfo() {
    FileSystemRccp* c = rccp();
    RowTexts row(7);
    {
        telk_rmf::lockRccp hold(c);
        ReadRow(*this, row, 7);
    }
    itsDevice = row.text(kRowDev);
    itsType = row.text(kRowVfs);
    itsDeviceSys.clear();
    itsPathSys.clear();
    c->utf8ToSys(itsDevice, itsDeviceSys);
    c->utf8ToSys(row.text(kRowMountPoint), itsPathSys);
    // The partition's own restrictions: those stored from its table line,
    // and those its line in "/etc/fstab" holds now (the table may have
    // changed since the last harvest), so that no mount lifts one.
    itsReadOnly = row.text(kRowPerm) == "ro";
    itsNoDev = row.text(kRowNoDev) == "nodev";
    itsNoSuid = row.text(kRowNoSuid) == "nosuid";
    // No attribute keeps "noexec": the table's line alone gives it.
    itsNoExec = false;
    const fsharvest::MountTables tables = fsharvest::readMountTables();
    if (const fsharvest::MountLine* line = fsharvest::findFstabLine(tables, itsDeviceSys)) {
        itsReadOnly = itsReadOnly || fsharvest::hasOption(line->options, "ro");
        itsNoDev = itsNoDev || fsharvest::hasOption(line->options, "nodev");
        itsNoSuid = itsNoSuid || fsharvest::hasOption(line->options, "nosuid");
        itsNoExec = fsharvest::hasOption(line->options, "noexec");
    }
    rmshell::traceLine(kTrMount, "itsDeviceSys=\"%s\", itsPathSys=\"%s\", itsType=\"%s\"",
                       itsDeviceSys.c_str(), itsPathSys.c_str(), itsType.c_str());
}

bool FileSystemRcp::mountedAt(std::string& dir) const {
    // Where the kernel has the device now: its stored mount point when it is
    // listed there, else the first place it is listed (a mount behind the
    // manager's back, or a harvest not yet run since the table changed).
    std::vector<fsharvest::MountLine> mounts, mtab;
    if (!fsharvest::readMountTable(fsharvest::kSystemFiles.mounts, &mounts)) {
        dir = itsPathSys;  // unknown: the kernel decides
        return true;
    }
    fsharvest::readMountTable(fsharvest::kSystemFiles.mtab, &mtab);
    dir.clear();
    for (const fsharvest::MountLine& l : mounts)
        if (l.device == itsDeviceSys && (dir.empty() || l.mountPoint == itsPathSys))
            dir = l.mountPoint;
    if (dir.empty())
        if (const fsharvest::MountLine* root = fsharvest::findMounted(mtab, {}, itsDeviceSys))
            dir = root->mountPoint;
    return !dir.empty();
}

// ---- online, offline and reset ---------------------------------------------------------------

namespace {
// Reports OpState as the monitored clients see it.
void ReportState(FileSystemRcp& rcp) {
    int id = kOpState;
    rcp.reportDynAttributeValues(&id, 1, nullptr);
}
}  // namespace

void FileSystemRcp::online(telk_rmf::RMSimpleResponse* resp, unsigned long long*, unsigned int,
                           qv_structured_data_t*) {
    static const char kRoutine[] = "FileSystemRcp::online";
    // The facts are read again for every mount: a harvest may have changed
    // the mount point or the options since.
    itsBusy = 1;
    cu_error_t* err = nullptr;
    try {
        getMountInfo();
    } catch (std::exception& e) {
        err = telk_rmf::RMMapExceptionToError(e);
    }
    if (err == nullptr) {
        rmshell::traceLine(kTrMount, "Device \"%s\" is requested to be mounted at \"%s\".",
                           itsDevice.c_str(), itsPathSys.c_str());
        itsOpState = kPendingOnline;
        ReportState(*this);
        // The client's options never reach the kernel: only the partition's
        // own restrictions do, so a mount never lifts them.
        unsigned long flags = kMountMagic;
        if (itsNoSuid) flags |= MS_NOSUID;
        if (itsNoDev) flags |= MS_NODEV;
        if (itsReadOnly) flags |= MS_RDONLY;
        if (itsNoExec) flags |= MS_NOEXEC;
        if (::mount(itsDeviceSys.c_str(), itsPathSys.c_str(), itsType.c_str(), flags, nullptr) ==
            0) {
            fsharvest::write_to_mtab(itsDeviceSys.c_str(), itsPathSys.c_str());
            itsOpState = kOnline;
            ReportState(*this);
            itsBusy = 0;
            rmshell::traceLine(kTrMount, "Device \"%s\" is now mounted over \"%s\". ",
                               itsDevice.c_str(), itsPathSys.c_str());
            resp->simpleResponse(nullptr);
            return;
        }
        const int error = errno;
        err = mountError(kRoutine, "mount", error);
        rmshell::traceLine(kTrMount,
                           "Device \"%s\" online failed. The probable cause is shown above.",
                           itsDevice.c_str());
    }
    itsBusy = 0;
    ReportState(*this);
    resp->simpleResponse(err);
    cu_rel_error_1(err);
}

cu_error_t* FileSystemRcp::unmount(bool reset) {
    static const char kRoutine[] = "FileSystemRcp::offline";
    itsBusy = 1;
    try {
        // Read again every time, as for a mount: a harvest may have moved
        // the mount point since.
        getMountInfo();
    } catch (std::exception& e) {
        itsBusy = 0;
        return telk_rmf::RMMapExceptionToError(e);
    }
    rmshell::traceLine(kTrMount, "Device \"%s\" is requested to be unmounted.", itsDevice.c_str());
    itsOpState = kPendingOffline;
    ReportState(*this);
    std::string target;
    const bool listed = mountedAt(target);
    // A device mounted nowhere is not unmounted: umount of its stored
    // directory would take down whatever else is mounted there and report
    // that as this one's offline.  The kernel's answer for a directory with
    // nothing mounted on it stands for it.  Nor is one that another mount
    // covers: umount takes the top one, so the device is held as busy.
    const bool covered =
        listed && fsharvest::coveredAt(fsharvest::kSystemFiles.mounts, itsDeviceSys, target);
    if (listed && !covered && ::umount(target.c_str()) == 0) {
        fsharvest::remove_from_mtab(itsDeviceSys.c_str(), target.c_str());
        itsOpState = kOffline;
        ReportState(*this);
        itsBusy = 0;
        rmshell::traceLine(kTrMount, "Device \"%s\" is now unmounted.", itsDevice.c_str());
        return nullptr;
    }
    const int error = !listed ? EINVAL : covered ? EBUSY : errno;
    cu_error_t* err = mountError(kRoutine, "umount", error);
    if (error == EBUSY) {
        itsOpState = kStuckOnline;
        ReportState(*this);
    }
    itsBusy = 0;
    ReportState(*this);
    rmshell::traceLine(kTrMount,
                       reset ? "Device \"%s\" offline failed. It may be offline already."
                             : "Device \"%s\" offline failed. The probable cause is shown above.",
                       itsDevice.c_str());
    return err;
}

void FileSystemRcp::offline(telk_rmf::RMSimpleResponse* resp, rm_offline_opts_t,
                            qv_structured_data_t*) {
    // The offline option (a forced offline among them) changes nothing.
    cu_error_t* err = unmount(false);
    resp->simpleResponse(err);
    if (err != nullptr) cu_rel_error_1(err);
}

void FileSystemRcp::reset(telk_rmf::RMSimpleResponse* resp, qv_structured_data_t*) {
    cu_error_t* err = unmount(true);
    resp->simpleResponse(err);
    if (err != nullptr) cu_rel_error_1(err);
}

}  // namespace mountmgrd
