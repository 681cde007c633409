// The network-device classes Zyb.EthernetDevice, Zyb.TokenRingDevice,
// Zyb.FDDIDevice and Zyb.ATMDevice: one resource per interface whose name
// starts with the class's prefix, found by the harvest (at the class's
// creation and on every refresh), its counters read at each report.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "HostRM.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchema.h"
#include "rmf/RMTree.h"

namespace sysinfod {

using telk_rmf::lockRccp;
using telk_rmf::RMOperError;

namespace {

const char kFile[] = "rm/HostRM/NetDevice";
// The scan that ends a harvest leaves live devices at kMarkGone. During the next harvest
// processDevice raises the mark to kMarkSeen or kMarkMade, so a device still at kMarkGone when the
// scan reaches it has vanished.
constexpr uint8_t kMarkGone = 0, kMarkMade = 1, kMarkSeen = 4;

using Getter = int64_t (*)(const void*);
// The getter of dynamic ids 1 to 18 (a rate and its total read the same one).
const Getter kGetters[9] = {
    mt_get_nddstat_ierrors,  mt_get_nddstat_ipackets_drop, mt_get_nddstat_opackets_drop,
    mt_get_nddstat_oerrors,  mt_get_nddstat_xmitque_ovf,   mt_get_nddstat_ibytes,
    mt_get_nddstat_ipackets, mt_get_nddstat_obytes,        mt_get_nddstat_opackets};
// The data an attribute needs: 0 none, 1 the statistics record.
const uint16_t kDataPerAttr[kNetDynCount] = {0, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                             1, 1, 1, 1, 1, 1, 1, 1, 1};

// Reaches the scan's callback as a void pointer, because that callback is a plain function without
// captures. batch holds copies of handles, while gone keeps the removed devices until the class
// lock is released.
struct HarvestContext {
    NetDeviceRccp* rccp;
    std::vector<qv_resource_handle_t> batch;
    int defined = 0, undefined = 0;
    bool* mounted;
    std::vector<NetDeviceRcp*> gone;
};

// Mounts the tree at the first row change of a harvest; later calls do nothing, and a harvest
// without changes leaves it unmounted. The flag is set after mountTree returns, so a throw there
// causes no unmount.
void Mount(telk_rmf::RMRmcp* rmcp, bool& mounted) {
    if (!mounted) rmcp->getTree()->mountTree();
    mounted = true;
}

}  // namespace

NetDeviceRccp::NetDeviceRccp(const char* className, rm_object_type_t type, HostRMRmcp* rmcp,
                             const char* resTable, const char* classTable, const char* prefix)
    : rmshell::StdRccp(className, type, rmcp, netAttrs(), stdErrors()),
      itsPrefix(std::string(prefix).substr(0, 7)),
      itsResTable(resTable),
      itsClassTable(classTable) {
    // The order is tables, stored devices, harvest, monitor. C++ runs no destructor for an object
    // whose constructor throws, so both handlers below close the tables themselves before passing
    // the exception on.
    telk_rmf::RMTree* tree = rmcp->getTree();
    tree->mountTree();
    try {
        setClassTable(telk_rmf::RMCreateClassTable(tree, itsClassTable.c_str(), kNetClassAttrs, 2,
                                                   "Variety"));
        // Limits the rows to this node when the cluster has a name other than "IW": node id 0x1a
        // gives "NodeIDs==0x000000000000001a". Otherwise the text stays empty and a null selection
        // is passed.
        char selection[64] = "";
        const char* cluster = rmcp->getClusterName();
        if (cluster != nullptr && std::strcmp(cluster, "IW") != 0)
            std::snprintf(selection, sizeof selection, "NodeIDs==0x%016llx", rmcp->getNodeId());
        setResourceTable(telk_rmf::RMCreateResourceTable(
            tree, itsResTable.c_str(), kNetAttrs, 4, "ResourceHandle",
            selection[0] != '\0' ? selection : nullptr, 1));
    } catch (...) {
        tree->unmountTree();
        closeTables();
        throw;
    }
    tree->unmountTree();
    try {
        telk_rmf::RMBaseTable* table = getResourceTable();
        const int rows = rmshell::rowCount(table);
        for (int i = 0; i < rows; ++i) {
            qv_value_t handle{}, name{};
            table->getFieldsByIndexV(unsigned(i), 2, const_cast<char*>("ResourceHandle"), &handle,
                                     const_cast<char*>("Name"), &name);
            // The handle and the name are released with free at the end of each pass, also when
            // the row is skipped or the conversion throws.
            std::unique_ptr<qv_resource_handle_t, void (*)(void*)> h(handle.ptr_rsrc_handle,
                                                                     std::free);
            std::unique_ptr<char, void (*)(void*)> n(name.ptr_char, std::free);
            if (h == nullptr) continue;
            char* sys = nullptr;
            // Rows hold the name in UTF-8, but the harvest compares names as the kernel gives
            // them. Without this conversion back, a name that differs between the two would be
            // taken for vanished and added a second time. A row without a name is loaded with an
            // empty one.
            if (rmcp->convUtf8ToSys(n.get() != nullptr ? n.get() : "", &sys) != 0)
                throw RMOperError("NetDeviceRccp::NetDeviceRccp", __LINE__, kFile, "convUtf8ToSys",
                                  EINVAL);
            std::unique_ptr<char, void (*)(void*)> s(sys, std::free);
            telk_rmf::RMNewRcp<NetDeviceRcp>(h.get(), this, sys);
        }
        // A device loaded from its row gets its kernel handle here, once the harvest finds its
        // name in the kernel's list. Rows whose interface has gone are dropped in the same pass.
        doHarvest();
        itsMonitor = new telk_rmf::RMMonitor();
    } catch (...) {
        rmshell::deleteRcps(*this);
        closeTables();
        throw;
    }
}

NetDeviceRccp::~NetDeviceRccp() {
    stopMonitor();
    closeTables();
}

// The pointer is cleared after the delete, so a second call does nothing and a device destroyed
// later sees no monitor to leave.
void NetDeviceRccp::stopMonitor() {
    delete itsMonitor;
    itsMonitor = nullptr;
}

telk_rmf::RMMonitor* NetDeviceRccp::getMonitor() { return itsMonitor; }

// The answer goes out after the harvest has returned, so the table already matches the kernel's
// list when the caller hears of it.
void NetDeviceRccp::refreshConfig(telk_rmf::RMSimpleResponse* resp) {
    doHarvest();
    resp->simpleResponse(nullptr);
}

// Compares whole names, byte for byte, and passes over deleted devices, so an interface that
// returns after its removal gets a new resource. The callback returns 0 to end the walk at the
// first match; without one the result is null.
NetDeviceRcp* NetDeviceRccp::findRcpByName(const std::string& name) {
    struct Arg {
        const std::string* name;
        NetDeviceRcp* found;
    } arg{&name, nullptr};
    enumerateRcps(
        [](void* a, telk_rmf::RMRcp* rcp, int) {
            auto* x = static_cast<Arg*>(a);
            auto* d = static_cast<NetDeviceRcp*>(rcp);
            if (!rcp->isDeleted() && d->getName() == *x->name) {
                x->found = d;
                return 0;
            }
            return 1;
        },
        &arg);
    return arg.found;
}

void NetDeviceRccp::announceUndefined(std::vector<qv_resource_handle_t>& batch) {
    if (batch.empty()) return;
    // The pointers lead into batch, so it must not grow or be cleared until the notice has been
    // sent.
    std::vector<qv_resource_handle_t*> list;
    for (qv_resource_handle_t& h : batch) list.push_back(&h);
    rmshell::traceLine(kTrHarvest, "%s: %u resources undefined in one notice",
                       getResourceClassName(), unsigned(list.size()));
    notifyResourcesUndefined(list.data(), unsigned(list.size()));
    batch.clear();
}

// A name outside the prefix is ignored: with "eth", "eth0" passes and "tr0" does not. A known
// device is marked seen, and an unknown one gets an object and a row.
void NetDeviceRccp::processDevice(const char* name, uint64_t handle, bool& mounted) {
    if (std::strncmp(name, itsPrefix.c_str(), itsPrefix.size()) != 0) return;
    if (NetDeviceRcp* rcp = findRcpByName(name)) {
        rcp->setHarvestFlags(kMarkSeen);
        rcp->setKernelHandle(handle);
        return;
    }
    HostRMRmcp* rmcp = static_cast<HostRMRmcp*>(getRmcp());
    char* utf8 = nullptr;
    if (rmcp->convSysToUtf8(name, &utf8) != 0) {
        // The kernel takes any bytes but '/', ':' and blanks in a name: one
        // that is no text of the code set has no Name to give, and failing
        // the harvest for it left every device of the class unserved (its
        // bind failed with it).
        std::free(utf8);
        rmshell::traceLine(kTrHarvest, "%s: a device name not in the code set: left out",
                           getResourceClassName());
        return;
    }
    // The row's Name value points at this text, so it must live until addTo has stored the row.
    std::unique_ptr<char, void (*)(void*)> heldName(utf8, std::free);
    Mount(rmcp, mounted);
    qv_resource_handle_t h{};
    makeResourceHandles(0, 1, 1, &h);
    // The object comes before the row. If building or storing the row throws, the handler deletes
    // the object, so no device is left without its row.
    auto* rcp = telk_rmf::RMNewRcp<NetDeviceRcp>(&h, this, name);
    try {
        rmshell::NewRow row;
        qv_value_t v{};
        v.ptr_rsrc_handle = &h;
        row.add("ResourceHandle", v, QV_RSRC_HANDLE_PTR);
        qv_value_t n{};
        n.ptr_char = utf8;
        row.add("Name", n, QV_CHAR_PTR);
        qv_value_t variety{};
        variety.val_uint32 = 1;
        row.add("Variety", variety, QV_UINT32);
        row.addNodeIds(rmcp->getNodeId(), "NetDeviceRccp::processDevice", kFile);
        row.addTo(getResourceTable());
    } catch (...) {
        delete rcp;
        throw;
    }
    // Marked once the row is stored, so the scan counts finished devices as defined.
    rcp->setHarvestFlags(kMarkMade);
    rcp->setKernelHandle(handle);
    rmshell::traceLine(kTrHarvest, "%s: device \"%s\" added", getResourceClassName(), name);
}

// Under the class lock the kernel's list is read, matched by name and followed by a scan for
// vanished devices. Deleting those and reporting the totals comes after the lock is released.
void NetDeviceRccp::doHarvest() {
    bool mounted = false;
    HarvestContext ctx{this, {}, 0, 0, &mounted, {}};
    {
        // The class lock keeps the monitor's reports off the devices while
        // their handles change and vanished ones go.
        lockRccp hold(this);
        // Declared after the lock, so it is destroyed first: the tree is unmounted while the lock
        // is still held, on an exception too. It holds a reference to the flag and so sees a mount
        // made later.
        struct Unmount {
            NetDeviceRccp* c;
            bool& m;
            ~Unmount() {
                if (m) c->getRmcp()->getTree()->unmountTree();
            }
        } unmount{this, mounted};
        int number = 0;
        int rc = mt_get_num_nddstats(&number);
        if (rc != 0)
            throw RMOperError("NetDeviceRccp::doHarvest", __LINE__, kFile, "get_num_nddstats", rc);
        std::vector<unsigned char> records;
        if (number >= 0) {
            for (;;) {
                // Five spare records allow for interfaces added since the count was taken. A
                // completely filled buffer may have cut the list, so it is read again: a count of
                // 3 gives room for 8, and if 8 come back the next try has room for 13.
                const int room = number + 5;
                records.assign(size_t(room) * mt_get_nddstat_size(), 0);
                rc = mt_get_nddstats(records.data(), room, &number);
                if (rc != 0)
                    throw RMOperError("NetDeviceRccp::doHarvest", __LINE__, kFile, "get_nddstats",
                                      rc);
                if (number < room) break;
            }
            for (int i = 0; i < number; ++i)
                processDevice(mt_get_nddstat_name(records.data(), i),
                              mt_get_nddstat_handle(records.data(), i), mounted);
        }
        enumerateRcps(
            [](void* a, telk_rmf::RMRcp* r, int last) {
                auto* c = static_cast<HarvestContext*>(a);
                auto* d = static_cast<NetDeviceRcp*>(r);
                if (!r->isDeleted()) {
                    if (d->getHarvestFlags() == kMarkGone) {
                        // A failure is traced and the scan goes on. The row is deleted before the
                        // device joins gone, so a failed device stays in service, and its reset
                        // mark lets the next harvest try again.
                        try {
                            Mount(c->rccp->getRmcp(), *c->mounted);
                            c->rccp->getResourceTable()->deleteRows("ResourceHandle == $RH",
                                                                    d->getResourceHandle());
                            if (c->rccp->isBoundTo()) {
                                // A full batch is sent before the next handle is added, so no
                                // notice exceeds kUndefineBatch handles.
                                if (c->batch.size() >= kUndefineBatch)
                                    c->rccp->announceUndefined(c->batch);
                                c->batch.push_back(*d->getResourceHandle());
                            }
                            c->gone.push_back(d);
                            ++c->undefined;
                        } catch (std::exception& e) {
                            traceException("NetDeviceRccp::harvestScanCB", e);
                        }
                    } else if (d->getHarvestFlags() == kMarkMade) {
                        ++c->defined;
                    }
                    // Reset for the next harvest, whatever this one found.
                    d->setHarvestFlags(kMarkGone);
                }
                if (last) c->rccp->announceUndefined(c->batch);
                return 1;
            },
            &ctx);
        // The batch of the last resource went at its end; one left over when
        // the last one was already deleted goes now.
        announceUndefined(ctx.batch);
    }
    // The removed devices go once the class lock is given back: the
    // monitor's thread may be waiting for it inside a report, and a device's
    // end waits for that report (which then finds it deleted).
    for (NetDeviceRcp* d : ctx.gone) d->deleteRcp();
    rmshell::traceLine(kTrHarvest, "%s: harvest: %d defined, %d undefined", getResourceClassName(),
                       ctx.defined, ctx.undefined);
    // One report per harvest, not one per device: three new devices still give a single call with
    // id 0. The same holds for removals with id 1.
    if (ctx.defined > 0) {
        int id = 0;
        reportDynAttributeValues(&id, 1, nullptr);
    }
    if (ctx.undefined > 0) {
        int id = 1;
        reportDynAttributeValues(&id, 1, nullptr);
    }
}

// ---- a device --------------------------------------------------------------------------

NetDeviceRcp::NetDeviceRcp(const qv_resource_handle_t* handle, NetDeviceRccp* rccp,
                           const std::string& name)
    : rmshell::StdRcp(handle, rccp, 2, netAttrs(), stdErrors()), itsName(name) {}

// Leaves the monitor so that it keeps no pointer to a destroyed device. Class and monitor may both
// be absent, and then there is nothing to leave.
NetDeviceRcp::~NetDeviceRcp() {
    if (auto* c = static_cast<NetDeviceRccp*>(getRccp()))
        if (telk_rmf::RMMonitor* m = c->getMonitor()) m->removeObject(this);
}

void NetDeviceRcp::reportDynAttributeValues(int* ids, unsigned int count,
                                            telk_rmf::RMAttributeValueResponse* resp) {
    auto* c = static_cast<NetDeviceRccp*>(getRccp());
    if (c == nullptr) return;
    // Not while a harvest changes the handle or removes the device.
    lockRccp hold(c);
    if (isDeleted()) return;
    // Ids that are out of range, repeated or not monitored are dropped without an error. The range
    // test must come first, as the id indexes the tables below.
    rmshell::SeenSet seen(kNetDynCount);
    std::vector<unsigned char> record;
    bool fetched = false;
    unsigned reads = 0;
    std::vector<rm_attribute_value_t> values;
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        if (id < 0 || id >= kNetDynCount || seen.seenBefore(id) || !testMonitoringFlag(id))
            continue;
        // The record is read when the first counter needs it and then shared by the rest. A failed
        // read leaves fetched unset, so the next counter tries again; a kernel handle of 0 means
        // no read at all.
        if (kDataPerAttr[id] == 1 && !fetched && itsKernelHandle != 0) {
            record.assign(mt_get_nddstat_size(), 0);
            ++reads;
            const int rc = mt_get_nddstat(record.data(), itsKernelHandle);
            if (rc == 0)
                fetched = true;
            else
                rmshell::traceLine(kTrReport, "statistics of \"%s\": %d", itsName.c_str(), rc);
        }
        rm_attribute_value_t v{};
        v.rm_attribute_id = id;
        v.rm_data_type = kNetDyn[id].dataType;
        if (id == kNetConfigChanged) {
            v.rm_value.val_uint32 = 0;
        } else {
            // Without a record the counter is left out of the report instead of being sent as 0.
            if (!fetched) continue;
            // Ids 1 to 9 and 10 to 18 share the nine getters: ids 1 and 10 both give index 0, ids
            // 9 and 18 both give index 8.
            v.rm_value.val_int64 = kGetters[(id - 1) % 9](record.data());
        }
        values.push_back(v);
    }
    // What one report cost: the statistics are read once for all its
    // counters.
    rmshell::traceLine(kTrReport, "report of \"%s\": %zu values, %u statistics reads",
                       itsName.c_str(), values.size(), reads);
    rmshell::sendDynValues(*this, values, resp);
}

// ---- the factories ----------------------------------------------------------------------

namespace {
// The cast is unchecked: rmcp must really be a HostRMRmcp.
telk_rmf::RMRccp* Make(char* className, rm_object_type_t type, rmshell::ShellRmcp* rmcp,
                       const char* res, const char* cls, const char* prefix) {
    return new NetDeviceRccp(className, type, static_cast<HostRMRmcp*>(rmcp), res, cls, prefix);
}
}  // namespace

// The table names of the four classes.
const char* pATMClsTableName = "/Zyb/ATMDevice/Class";
const char* pATMResTableName = "/Zyb/ATMDevice/Resources";
const char* pEthernetClsTableName = "/Zyb/EthernetDevice/Class";
const char* pEthernetResTableName = "/Zyb/EthernetDevice/Resources";
const char* pFDDIClsTableName = "/Zyb/FDDIDevice/Class";
const char* pFDDIResTableName = "/Zyb/FDDIDevice/Resources";
const char* pTokenRingClsTableName = "/Zyb/TokenRingDevice/Class";
const char* pTokenRingResTableName = "/Zyb/TokenRingDevice/Resources";

// The resource table goes before the class table. Both are plain strings, so the compiler would
// not notice them swapped.
telk_rmf::RMRccp* initATMDevice(char* n, rm_object_type_t t, rmshell::ShellRmcp* r) {
    return Make(n, t, r, pATMResTableName, pATMClsTableName, "atm");
}
telk_rmf::RMRccp* initEthernetDevice(char* n, rm_object_type_t t, rmshell::ShellRmcp* r) {
    return Make(n, t, r, pEthernetResTableName, pEthernetClsTableName, "eth");
}
telk_rmf::RMRccp* initFDDIDevice(char* n, rm_object_type_t t, rmshell::ShellRmcp* r) {
    return Make(n, t, r, pFDDIResTableName, pFDDIClsTableName, "fi");
}
telk_rmf::RMRccp* initTokenRingDevice(char* n, rm_object_type_t t, rmshell::ShellRmcp* r) {
    return Make(n, t, r, pTokenRingResTableName, pTokenRingClsTableName, "tr");
}

}  // namespace sysinfod
