// Zyb.Host: the one resource of the host the daemon runs on, its facts kept
// current by the configuration check and its metrics sampled through
// libhostperf at each report.
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "HostRM.h"
#include "qv/timescale.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchema.h"
#include "rmf/RMTree.h"

namespace sysinfod {

using telk_rmf::RMOperError;

namespace {

const char kFile[] = "rm/HostRM/HostRccp";
constexpr unsigned kCheckPeriodMs = 20000;  // the check while ConfigChanged is monitored
// Starting to monitor ConfigChanged schedules a check after this short delay, so the first
// comparison does not wait a whole kCheckPeriodMs.
constexpr unsigned kFirstCheckMs = 5;

// The group each dynamic attribute needs (-1 none).
int GroupOf(int id) {
    // Attributes that share a group are filled from a single sample per report. Ids that end in
    // -1, such as UpTime and ActiveMgtScopes, are computed without a sample and so cannot be lost
    // to a sampling failure.
    switch (id) {
        case kTotalPgSpSize:
        case kTotalPgSpFree:
        case kPctTotalPgSpUsed:
        case kPctTotalPgSpFree:
        case kPctRealMemFree:
            return MT_GROUP_SYSINFO;
        case kPctTotalTimeIdle:
        case kPctTotalTimeWait:
        case kPctTotalTimeUser:
        case kPctTotalTimeKernel:
        case kVMPgInRate:
        case kVMPgOutRate:
        case kVMPgSpInRate:
        case kVMPgSpOutRate:
            return MT_GROUP_KSTAT;
        case kNumUsers:
            return MT_GROUP_LOGIN;
        case kLoadAverage:
            return MT_GROUP_LOADAVG;
        default:
            return -1;
    }
}

bool ForVariety(const telk_rmf::RMDynAttrDefs& d, unsigned variety) {
    // Bit v of the mask stands for variety v: mask 0x6 admits varieties 1 and 2, mask 0x2 only
    // variety 1. The range test comes first because shifting a 64-bit value by 64 or more is
    // undefined.
    return variety < 64 && ((d.varieties >> variety) & 1);
}

std::string HostName() {
    // The zeroed buffer and the size less one keep the last byte zero, since a truncated
    // gethostname result need not be terminated.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        throw RMOperError("HostRcp::updateConfig", __LINE__, kFile, "gethostname", errno);
    return name;
}

struct utsname Uname(const char* routine) {
    struct utsname u {};
    if (uname(&u) != 0) throw RMOperError(routine, __LINE__, kFile, "uname", errno);
    return u;
}

// Copies at most size - 1 characters.
void Append(char* to, size_t size, const std::string& text) {
    // The target must already hold a terminated string. The test below also keeps size - 1 - have
    // from wrapping round to a huge unsigned count when the buffer is full.
    const size_t have = std::strlen(to);
    if (have + 1 >= size) return;
    std::strncat(to, text.c_str(), size - 1 - have);
}

// Leaves room for the terminator: "12.4" cut for a buffer of 4 gives "12.", and a size of 0 gives
// an empty string instead of wrapping.
std::string Cut(const std::string& s, size_t size) { return s.substr(0, size > 0 ? size - 1 : 0); }

// The first line of a file that exists; throws for one that cannot be read.
FILE* OpenRelease(const std::string& path) {
    // The "e" flag closes the descriptor on exec, so child programs do not inherit it.
    FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) throw RMOperError("HostRccp::getDistroInfo", __LINE__, kFile, "fopen", errno);
    return f;
}

// On failure this closes the file before throwing; on success the caller still owns it and must
// close it. At most 127 characters are taken, and the newline stays in the result if it fits.
std::string FirstLine(FILE* f) {
    char line[128];
    if (std::fgets(line, sizeof line, f) == nullptr) {
        // Saved first, because fclose may change errno.
        const int e = errno;
        std::fclose(f);
        throw RMOperError("HostRccp::getDistroInfo", __LINE__, kFile, "fread", e);
    }
    return line;
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first token that starts with a digit at the start of the line or
// right after white space.
std::string FirstNumericToken(const std::string& line) {
    // "release 8.4 (x)" gives "8.4", while "v7.2 9" gives "9", because the 7 follows a letter. The
    // cast matters: isdigit is undefined for negative char values.
    for (size_t i = 0; i < line.size(); ++i) {
        if ((i == 0 || Blank(line[i - 1])) && std::isdigit(static_cast<unsigned char>(line[i]))) {
            size_t j = i;
            while (j < line.size() && !Blank(line[j])) ++j;
            return line.substr(i, j - i);
        }
    }
    return "";
}

}  // namespace

uint32_t mgtScopes(uint32_t mode) {
    // Bit 0 is set for every mode, and mode bits 0 and 1 each move up one place: mode 0 gives 1,
    // mode 2 gives 5 and mode 3 gives 7. Higher mode bits are ignored.
    uint32_t scopes = 1;
    if (mode & 1) scopes |= 2;
    if (mode & 2) scopes |= 4;
    return scopes;
}

CpuPercent computeCpuSum(mt_cpu_times& previous, const mt_cpu_times& now) {
    // A counter that went backwards counts as no progress; a plain unsigned subtraction would wrap
    // to an enormous share. With deltas of idle 150, wait 10, user 30 and kernel 10 the total is
    // 200, which gives user 15, kernel 5, wait 5 and idle 75.
    auto delta = [](uint64_t n, uint64_t p) { return n >= p ? n - p : 0; };
    const uint64_t idle = delta(now.idle, previous.idle);
    const uint64_t wait = delta(now.wait, previous.wait);
    const uint64_t user = delta(now.user, previous.user);
    const uint64_t kernel = delta(now.kernel, previous.kernel);
    // The baseline moves on every call, even one that finds no progress, so each result covers
    // just the time since the call before. Callers must therefore not call twice for one sample.
    previous = now;
    CpuPercent p;
    const long double total = (long double)idle + wait + user + kernel;
    // Two identical samples have no interval to divide by, so the default percentages are
    // returned.
    if (total == 0) return p;
    p.user = double(user * 100.0L / total);
    p.kernel = double(kernel * 100.0L / total);
    p.wait = double(wait * 100.0L / total);
    // Idle is the remainder rather than its own quotient, so the four add up to 100 apart from
    // rounding. Rounding can push it just below zero, hence the clamp.
    p.idle = double(100.0L - (long double)p.user - p.kernel - p.wait);
    if (p.idle < 0) p.idle = 0;
    return p;
}

void getDistroInfo(const std::string& root, char* name, size_t nameSize, char* version,
                   size_t versionSize) {
    // The kind selects how the version is parsed further down. Kinds without a branch there (3, 4
    // and 6) yield a name and the version "Unknown".
    struct Entry {
        const char* file;
        int kind;
        const char* name;
    };
    // Order decides, as the first file that exists wins: a host with both redhat-release and
    // debian_version is reported as Red Hat. The SuSE entry has no name because its file's first
    // line settles it.
    static const Entry kTable[] = {
        {"/etc/redhat-release", 1, "Red Hat"},        {"/etc/SuSE-release", 2, ""},
        {"/etc/turbolinux-release", 3, "turbolinux"}, {"/etc/mandrake-release", 6, "Mandrake"},
        {"/etc/debian_version", 5, "Debian"},         {"/etc/system.cnf", 4, "Caldera"}};
    if (nameSize > 0) name[0] = '\0';
    if (versionSize > 0) version[0] = '\0';
    const Entry* found = nullptr;
    for (const Entry& e : kTable) {
        struct stat st {};
        // Existence is all that is tested here. A file that exists but cannot be opened makes
        // OpenRelease throw, and the search does not move on to the next entry.
        if (stat((root + e.file).c_str(), &st) == 0) {
            found = &e;
            break;
        }
    }
    // Stays in place when no release file is found, in which case the name is empty, and when a
    // file holds no usable version.
    std::string v = "Unknown";
    if (found != nullptr) {
        Append(name, nameSize, found->name);
        const std::string path = root + found->file;
        if (found->kind == 1) {
            FILE* f = OpenRelease(path);
            const std::string t = FirstNumericToken(FirstLine(f));
            std::fclose(f);
            if (!t.empty()) v = t;
        } else if (found->kind == 2) {
            FILE* f = OpenRelease(path);
            const std::string first = FirstLine(f);
            Append(name, nameSize, first.find("SLES") != std::string::npos ? "SLES" : "SuSE");
            char line[128];
            // Continues on the same open file after its first line. "VERSION = 12" gives "12".
            while (std::fgets(line, sizeof line, f) != nullptr) {
                const char* p = line;
                while (*p == ' ' || *p == '\t') ++p;
                // Only the prefix is compared, and the first line that has it ends the search
                // through the break below, even if no '=' and digit follow; the version is then
                // still "Unknown".
                if (std::strncmp(p, "VERSION", 7) != 0) continue;
                p += 7;
                while (*p == ' ' || *p == '\t') ++p;
                if (*p == '=') {
                    ++p;
                    while (*p == ' ' || *p == '\t') ++p;
                    if (std::isdigit(static_cast<unsigned char>(*p))) {
                        const char* q = p;
                        while (*q != '\0' && !Blank(*q)) ++q;
                        v.assign(p, size_t(q - p));
                    }
                }
                break;
            }
            std::fclose(f);
        } else if (found->kind == 5) {
            FILE* f = OpenRelease(path);
            // Eight characters and the terminator, matching the width in %8s; a longer word is
            // cut, so "bookworm/sid" becomes "bookworm".
            char text[9] = {};
            if (std::fscanf(f, "%8s", text) == 1) v = text;
            std::fclose(f);
        }
    }
    std::snprintf(version, versionSize, "%s", Cut(v, versionSize).c_str());
}

// ---- the class ------------------------------------------------------------------------

uint64_t HostRccp::getTotalRam() {
    // The library states the size of the group's data, so the buffer is sized at run time. No
    // instance is needed, and both createResource and HostRcp::updateConfig use this, so the
    // stored and the compared value come from the same source.
    std::vector<unsigned char> info(mt_get_datagroup_size(MT_GROUP_SYSINFO));
    void* buffers[MT_GROUP_COUNT] = {info.data(), nullptr, nullptr, nullptr};
    if (mt_get_datagroup(MT_GROUP_SYSINFO, buffers) == -1)
        throw RMOperError("HostRccp::getTotalRam", __LINE__, kFile, "mt_get_datagroup", errno);
    return mt_get_total_ram(buffers);
}

// Runs in two stages, each with its own cleanup, because the destructor does not run for an object
// whose constructor throws. The first opens the tables with the tree mounted and adds the row if
// there is none; the second starts the performance library, builds the resource object from row 0
// and brings its row up to date.
HostRccp::HostRccp(const char* className, rm_object_type_t type, HostRMRmcp* rmcp)
    : rmshell::StdRccp(className, type, rmcp, hostAttrs(), stdErrors()) {
    telk_rmf::RMTree* tree = rmcp->getTree();
    tree->mountTree();
    try {
        setClassTable(
            telk_rmf::RMCreateClassTable(tree, "/Zyb/Host/Class", kHostClassAttrs, 1, "Variety"));
        setResourceTable(telk_rmf::RMCreateResourceTable(
            tree, "/Zyb/Host/Resources", kHostAttrs, kHostPersCount, "ResourceHandle", nullptr, 1));
        // A row left by an earlier run is kept with its resource handle, and updateConfig corrects
        // its facts later. The rest of the code works on row 0 alone.
        if (rmshell::rowCount(getResourceTable()) == 0) createResource();
    } catch (...) {
        tree->unmountTree();
        closeTables();
        throw;
    }
    tree->unmountTree();
    mt_init();
    itsPerfStarted = true;
    try {
        qv_value_t handle{}, variety{};
        getResourceTable()->getFieldsByIndexV(0, 2, const_cast<char*>("ResourceHandle"), &handle,
                                              const_cast<char*>("Variety"), &variety);
        // Frees the handle read from the table when the block ends, also when something below
        // throws.
        std::unique_ptr<qv_resource_handle_t, void (*)(void*)> held(handle.ptr_rsrc_handle,
                                                                    std::free);
        if (handle.ptr_rsrc_handle == nullptr)
            throw RMOperError("HostRccp::HostRccp", __LINE__, kFile, "getFieldsByIndexV", ENOENT);
        auto* rcp = telk_rmf::RMNewRcp<HostRcp>(handle.ptr_rsrc_handle, this, variety.val_uint32);
        // The full check catches a kernel or distribution that changed while the daemon was down;
        // the periodic checks do not compare those.
        rcp->updateConfig(1);
        // Read once and kept; UpTime is the current time minus this value at each report.
        itsBootTime = mt_get_boottime();
        itsMonitor = new telk_rmf::RMMonitor();
    } catch (...) {
        // Undoes the second stage: the resource objects go first, while the tables are still open,
        // and the library is ended last.
        rmshell::deleteRcps(*this);
        closeTables();
        mt_term();
        throw;
    }
}

HostRccp::~HostRccp() {
    delete itsMonitor;
    // getMonitor hands this pointer out, and its users in HostRcp test it for null.
    itsMonitor = nullptr;
    closeTables();
    if (itsPerfStarted) mt_term();
}

telk_rmf::RMMonitor* HostRccp::getMonitor() { return itsMonitor; }

// Builds the complete row for the host. The values point into locals of this function (the name,
// the handle, the node array, the utsname fields and the distribution buffers), so all of them
// must stay alive until addRow returns.
void HostRccp::createResource() {
    HostRMRmcp* rmcp = static_cast<HostRMRmcp*>(getRmcp());
    char* name = nullptr;
    const std::string host = HostName();
    // If the name cannot be converted to UTF-8, its bytes are stored as they are instead of giving
    // up on the resource.
    if (rmcp->convSysToUtf8(host.c_str(), &name) != 0) name = strdup(host.c_str());
    std::unique_ptr<char, void (*)(void*)> heldName(name, std::free);
    qv_resource_handle_t handle{};
    makeResourceHandles(rmcp->getNodeNumber(), 1, 1, &handle);
    std::unique_ptr<qv_array_t, void (*)(void*)> nodes(
        telk_rmf::RMMakeArrayImm(QV_UINT64_ARRAY, 1, rmcp->getNodeId()), std::free);
    if (nodes == nullptr)
        throw RMOperError("HostRccp::createResource", __LINE__, kFile, "malloc", ENOMEM);
    const uint32_t processors = uint32_t(sysconf(_SC_NPROCESSORS_CONF));
    const int64_t ram = int64_t(getTotalRam());
    const struct utsname u = Uname("HostRccp::createResource");
    char distro[64], version[64];
    getDistroInfo("", distro, sizeof distro, version, sizeof version);
    // Indexed by attribute id, as kHostAttrs is, so the loop below can pair each value with its
    // column name and type. An id added to the table needs a value here too, or a zero is stored
    // for it.
    qv_value_t v[kHostPersCount] = {};
    v[kName].ptr_char = name;
    v[kResourceHandle].ptr_rsrc_handle = &handle;
    v[kVariety].val_uint32 = kHostVariety;
    v[kNodeIDs].ptr_array = nodes.get();
    v[kNumProcessors].val_uint32 = processors;
    v[kRealMemSize].val_int64 = ram;
    v[kOSName].ptr_char = const_cast<char*>(u.sysname);
    v[kKernelVersion].ptr_char = const_cast<char*>(u.release);
    v[kDistributionName].ptr_char = distro;
    v[kDistributionVersion].ptr_char = version;
    v[kArchitecture].ptr_char = const_cast<char*>(u.machine);
    std::vector<char*> names;
    std::vector<qv_value_t*> values;
    std::vector<qv_data_type_t> types;
    for (int id = 0; id < kHostPersCount; ++id) {
        names.push_back(const_cast<char*>(kHostAttrs[id].pName));
        values.push_back(&v[id]);
        types.push_back(kHostAttrs[id].dataType);
    }
    getResourceTable()->addRow(names.data(), values.data(), types.data(), kHostPersCount);
    rmshell::traceLine(kTrConfig, "host resource created for \"%s\"", host.c_str());
}

void HostRccp::refreshConfig(telk_rmf::RMSimpleResponse* resp) {
    enumerateRcps(
        [](void*, telk_rmf::RMRcp* rcp, int) {
            // A full check, so a refresh also picks up OS and distribution changes, which
            // getAttributeValues does not look for.
            static_cast<HostRcp*>(rcp)->updateConfig(1);
            return 1;
        },
        nullptr);
    resp->simpleResponse(nullptr);
}

telk_rmf::RMRccp* initHost(char* className, rm_object_type_t type, rmshell::ShellRmcp* rmcp) {
    // The cast is unchecked: the rmcp passed in must really be a HostRMRmcp.
    return new HostRccp(className, type, static_cast<HostRMRmcp*>(rmcp));
}

// ---- the resource ------------------------------------------------------------------------

HostRcp::HostRcp(const qv_resource_handle_t* handle, HostRccp* rccp, unsigned int variety)
    : rmshell::StdRcp(handle, rccp, variety, hostAttrs(), stdErrors()) {}

// Passes the lock that schedule holds while it stores the token, so a cancel cannot interleave
// with a check being scheduled.
void HostRcp::cancelCheck() { removeScheduled(itsTokenLock, itsToken); }

HostRcp::~HostRcp() {
    // A check still scheduled never runs on the destroyed resource.
    itsEnding = true;
    cancelCheck();
    // The monitor may hold this resource from startMonitoringResourceAttrs, so it has to let go
    // before the object is gone.
    if (HostRccp* c = rccp())
        if (telk_rmf::RMMonitor* m = c->getMonitor()) m->removeObject(this);
}

void HostRcp::schedule(unsigned int milliseconds) {
    // Without a scheduler no check is planned, and the caller is not told.
    telk_rmf::RMSchedule* s = hostRmcp() != nullptr ? hostRmcp()->getScheduler() : nullptr;
    if (s == nullptr) return;
    // Scaled for tests.
    const long long us = qv::scaled_seconds(milliseconds / 1000.0).count();
    timespec when{};
    telk_rmf::RMGetCurrentTime(&when);
    telk_rmf::RMAddTime(&when, int(us / 1000000), int(us % 1000000));
    // Held across both adding the operation and storing its token; otherwise a cancel in between
    // would miss the new check.
    std::lock_guard<std::mutex> hold(itsTokenLock);
    itsToken = s->addOperation("HostHarvest", this, nullptr, &when);
}

void HostRcp::callback(void* argument) {
    // schedule passes a null argument, so a call with any other argument is not the configuration
    // check.
    if (argument != nullptr) return;
    try {
        updateConfig(0);
    } catch (std::exception& e) {
        // The exception is traced and goes no further, so one failed check does not end the
        // series: the next one is still scheduled below.
        traceException("HostRcp::callback", e);
    }
    // Still monitored: the next check (stopping the monitoring took the
    // token, and waits for this run before it returns).
    if (testMonitoringFlag(kHostConfigChanged) && !itsEnding) schedule(kCheckPeriodMs);
}

void HostRcp::getAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                 unsigned int count) {
    // These three can change while the host runs and are served from the table, so the table is
    // brought up to date first. One partial check covers all three, hence the break. Other
    // attributes are answered from the row as last stored.
    for (unsigned i = 0; i < count; ++i)
        if (ids[i] == kName || ids[i] == kNumProcessors || ids[i] == kRealMemSize) {
            updateConfig(0);
            break;
        }
    rmshell::StdRcp::getAttributeValues(resp, ids, count);
}

// Reads the stored facts, gathers the current ones, and writes and reports only those that differ.
// A partial check (full == 0) covers name, processors and memory; a full one adds the OS, kernel
// and distribution fields. The resource stays locked throughout, so two checks cannot both find
// and report the same change.
void HostRcp::updateConfig(int full) {
    telk_rmf::lockRcp hold(this);
    HostRMRmcp* rmcp = hostRmcp();
    telk_rmf::RMBaseTable* table = getRccp()->getResourceTable();
    // Zeroed so that the strings a partial check does not read stay null, which the cleanup below
    // can pass to free.
    qv_value_t stored[kHostPersCount] = {};
    std::vector<char*> readNames = {const_cast<char*>("Name"), const_cast<char*>("NumProcessors"),
                                    const_cast<char*>("RealMemSize")};
    std::vector<int> readIds = {kName, kNumProcessors, kRealMemSize};
    if (full)
        for (int id : {kOSName, kKernelVersion, kDistributionName, kDistributionVersion}) {
            readNames.push_back(const_cast<char*>(kHostAttrs[id].pName));
            readIds.push_back(id);
        }
    std::vector<qv_value_t*> out;
    for (int id : readIds) out.push_back(&stored[id]);
    table->getFieldsByIndex(0, readNames.data(), out.data(), unsigned(readNames.size()));
    // Frees the strings read from the table on every way out, including the early return and
    // exceptions.
    struct Free {
        qv_value_t* v;
        ~Free() {
            for (int id : {kName, kOSName, kKernelVersion, kDistributionName, kDistributionVersion})
                std::free(v[id].ptr_char);
        }
    } freeStored{stored};

    std::vector<int> changed;
    qv_value_t now[kHostPersCount] = {};
    // Owns the new strings until the function ends, because the table write and the reports after
    // it use the pointers in now.
    std::vector<std::unique_ptr<char, void (*)(void*)>> texts;
    auto keep = [&](char* p) {
        texts.emplace_back(p, std::free);
        return p;
    };

    const std::string host = HostName();
    char* storedSys = nullptr;
    // The comparison is made in the system's encoding. A missing stored name, a missing rmcp or a
    // failed conversion counts as a change, so the name is then written again.
    const bool same = stored[kName].ptr_char != nullptr && rmcp != nullptr &&
                      rmcp->convUtf8ToSys(stored[kName].ptr_char, &storedSys) == 0 &&
                      host == storedSys;
    std::free(storedSys);
    if (!same) {
        char* utf8 = nullptr;
        if (rmcp == nullptr || rmcp->convSysToUtf8(host.c_str(), &utf8) != 0)
            utf8 = strdup(host.c_str());
        now[kName].ptr_char = keep(utf8);
        changed.push_back(kName);
    }
    const uint32_t processors = uint32_t(sysconf(_SC_NPROCESSORS_CONF));
    if (processors != stored[kNumProcessors].val_uint32) {
        now[kNumProcessors].val_uint32 = processors;
        changed.push_back(kNumProcessors);
    }
    const int64_t ram = int64_t(HostRccp::getTotalRam());
    if (ram != stored[kRealMemSize].val_int64) {
        now[kRealMemSize].val_int64 = ram;
        changed.push_back(kRealMemSize);
    }
    if (full) {
        const struct utsname u = Uname("HostRcp::updateConfig");
        char distro[64], version[64];
        getDistroInfo("", distro, sizeof distro, version, sizeof version);
        // These point into u, distro and version, which end with this block; a changed text is
        // therefore duplicated into texts before it goes into now.
        const std::pair<int, const char*> texts4[] = {{kOSName, u.sysname},
                                                      {kKernelVersion, u.release},
                                                      {kDistributionName, distro},
                                                      {kDistributionVersion, version}};
        for (const auto& [id, text] : texts4) {
            // A field never stored compares as empty text, so an empty distribution name does not
            // count as a change.
            const char* was = stored[id].ptr_char != nullptr ? stored[id].ptr_char : "";
            if (std::strcmp(was, text) != 0) {
                now[id].ptr_char = keep(strdup(text));
                changed.push_back(id);
            }
        }
    }
    // An unchanged configuration causes no table write, no report and no ConfigChanged.
    if (changed.empty()) return;
    std::vector<char*> names;
    std::vector<qv_value_t*> values;
    std::vector<qv_data_type_t> types;
    for (int id : changed) {
        names.push_back(const_cast<char*>(kHostAttrs[id].pName));
        values.push_back(&now[id]);
        types.push_back(kHostAttrs[id].dataType);
    }
    // The row is written before anything is reported, so a client that reads back after a
    // notification finds the new values.
    table->setFieldsByIndex(0, names.data(), values.data(), types.data(), unsigned(names.size()));
    rmshell::traceLine(kTrConfig, "configuration check: %d changed", int(changed.size()));
    reportPersAttributeValues(changed.data(), unsigned(changed.size()), nullptr);
    if (testMonitoringFlag(kHostConfigChanged)) {
        // Set before the call because reportDynAttributeValues takes the value and resets it to 0.
        itsConfigChanged = 1;
        int id = kHostConfigChanged;
        reportDynAttributeValues(&id, 1, nullptr);
    }
}

void HostRcp::startMonitoringResourceAttrs(telk_rmf::RMAttributeValueResponse* resp,
                                           rm_monitoring_data_t* data, unsigned int count) {
    // Works in three steps: check and flag each id, answer with current values, then hand the
    // periodic ones to the monitor. A rejected id gets its own error response and does not stop
    // the others.
    const unsigned variety = getResourceVariety();
    std::vector<int> started;
    std::vector<std::pair<int, int>> sampled;  // interval, id
    for (unsigned i = 0; i < count; ++i) {
        const int id = data[i].rm_attribute_id;
        cu_error_t* err = nullptr;
        // The range test must come before the variety test, which indexes kHostDyn with the id.
        if (id < 0 || id >= kHostDynCount)
            err = hostError("HostRcp::startMonitoringResourceAttrs", 0x18000, kMsgAttrInvalid);
        else if (!ForVariety(kHostDyn[id], variety))
            err = hostError("HostRcp::startMonitoringResourceAttrs", 0x10015, kMsgAttrInvalid);
        if (err != nullptr) {
            resp->attributeValueErrorResponse(id, err);
            cu_rel_error_1(err);
            continue;
        }
        // An id repeated in the request is answered once and registered once.
        if (std::find(started.begin(), started.end(), id) != started.end()) continue;
        const bool already = testMonitoringFlag(id) != 0;
        // The flag must be set before the report below, which drops ids that are not monitored.
        setMonitoringFlag(id);
        started.push_back(id);
        // An id monitored earlier still gets its value in the answer, but no second check is
        // scheduled and its interval at the monitor is left as it was.
        if (already) continue;
        if (id == kHostConfigChanged) schedule(kFirstCheckMs);
        // Only counters and quantities go to the monitor; state attributes such as LoadAverage are
        // not registered here. An interval below 1 is raised to 1.
        if (kHostDyn[id].varType == VIZ_COUNTER || kHostDyn[id].varType == VIZ_QUANTITY)
            sampled.push_back({std::max(1, int(data[i].rm_reporting_interval)), id});
    }
    if (!started.empty()) reportDynAttributeValues(started.data(), unsigned(started.size()), resp);
    // The answer is completed before the monitor learns of the attributes, so its samples for them
    // start after the initial values.
    resp->responseComplete();
    telk_rmf::RMMonitor* monitor = rccp()->getMonitor();
    for (const auto& [interval, id] : sampled)
        if (monitor != nullptr) monitor->addRcpAttribute(this, interval, id, 0);
}

void HostRcp::stopMonitoringResourceAttrs(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                          unsigned int count) {
    const unsigned variety = getResourceVariety();
    telk_rmf::RMMonitor* monitor = rccp()->getMonitor();
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        cu_error_t* err = nullptr;
        if (id < 0 || id >= kHostDynCount) {
            err = hostError("HostRcp::stopMonitoringResourceAttrs", 0x18000, kMsgAttrInvalid);
        } else if (!ForVariety(kHostDyn[id], variety)) {
            err = hostError("HostRcp::stopMonitoringResourceAttrs", 0x10015, kMsgAttrInvalid);
        } else if (testMonitoringFlag(id)) {
            // The same types that were registered at the start are taken from the monitor, while
            // the flag is still set.
            if ((kHostDyn[id].varType == VIZ_COUNTER || kHostDyn[id].varType == VIZ_QUANTITY) &&
                monitor != nullptr)
                monitor->removeRcpAttribute(this, id);
            // Cleared before the check is cancelled, so a callback that tests the flag from here
            // on does not schedule another run.
            clearMonitoringFlag(id);
            if (id == kHostConfigChanged) cancelCheck();
        }
        // Each requested id gets exactly one response. An id that was not being monitored is
        // answered without an error, so stopping twice does no harm.
        resp->attributeIdResponse(id, err);
        if (err != nullptr) cu_rel_error_1(err);
    }
    resp->responseComplete();
}

void HostRcp::reportDynAttributeValues(int* ids, unsigned int count,
                                       telk_rmf::RMAttributeValueResponse* resp) {
    rmshell::traceLine(kTrReport, "report of %u ids%s", count, resp != nullptr ? " (answer)" : "");
    // Builds one list of values for all the ids and sends it at the end. A null resp means an
    // unrequested report, as from updateConfig; otherwise the values answer a request.
    rmshell::SeenSet seen(kHostDynCount);
    // Fresh zeroed buffers per call; a group whose sampling failed leaves
    // its attributes out of the report.
    std::vector<unsigned char> bufs[MT_GROUP_COUNT];
    void* buffers[MT_GROUP_COUNT] = {};
    // Each group is sampled at most once per call, on first need, so related values such as
    // TotalPgSpSize and TotalPgSpFree describe the same moment. A failed group is not tried again
    // in this call.
    int sampled[MT_GROUP_COUNT] = {};  // 0 not yet, 1 good, -1 failed
    bool cpuDone = false;
    CpuPercent pct;
    std::vector<rm_attribute_value_t> values;
    // Declared outside the loop because the LoadAverage value points into it until sendDynValues
    // has run. The filter on repeated ids keeps it from being replaced while in use.
    std::unique_ptr<qv_array_t, void (*)(void*)> load(nullptr, std::free);
    const unsigned variety = getResourceVariety();
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        // Unknown, repeated and unmonitored ids are dropped silently; an id whose monitoring
        // stopped meanwhile is simply left out.
        if (id < 0 || id >= kHostDynCount || seen.seenBefore(id) || !testMonitoringFlag(id))
            continue;
        if (!ForVariety(kHostDyn[id], variety)) continue;
        const int g = GroupOf(id);
        if (g >= 0 && sampled[g] == 0) {
            bufs[g].assign(mt_get_datagroup_size(g), 0);
            buffers[g] = bufs[g].data();
            const int rc = mt_get_datagroup(g, buffers);
            sampled[g] = rc == -1 ? -1 : 1;
        }
        if (g >= 0 && sampled[g] < 0) continue;
        rm_attribute_value_t v{};
        v.rm_attribute_id = id;
        v.rm_data_type = kHostDyn[id].dataType;
        switch (id) {
            case kHostConfigChanged:
                // Reads and clears in one atomic step, so a change is delivered as 1 once and
                // later reports show 0 until the next change.
                v.rm_value.val_uint32 = itsConfigChanged.exchange(0);
                break;
            case kTotalPgSpSize:
                v.rm_value.val_int64 = int64_t(mt_get_total_swap(buffers));
                break;
            case kTotalPgSpFree:
                v.rm_value.val_int64 = int64_t(mt_get_free_swap(buffers));
                break;
            case kPctTotalPgSpUsed:
            case kPctTotalPgSpFree: {
                // No paging space: nothing is used of it.
                const uint64_t total = mt_get_total_swap(buffers), free = mt_get_free_swap(buffers);
                // The min keeps the unsigned subtraction from wrapping if free exceeds total. With
                // total 4096 and free 1024, used is 75 and free 25; with total 0 they are 0 and
                // 100.
                const double used =
                    total == 0 ? 0.0
                               : double(total - std::min(free, total)) * 100.0 / double(total);
                v.rm_value.val_float64 = id == kPctTotalPgSpUsed ? used : 100.0 - used;
                break;
            }
            case kPctTotalTimeIdle:
            case kPctTotalTimeWait:
            case kPctTotalTimeUser:
            case kPctTotalTimeKernel: {
                // itsPrevious and itsPercent outlive the call and are shared by concurrent
                // reports, so they are read and written under the resource lock.
                telk_rmf::lockRcp hold(this);
                // computeCpuSum moves the baseline, so a second call on this sample would find no
                // progress. The first CPU id does the work and the others in the report reuse its
                // result, so all four cover the same interval.
                if (!cpuDone) {
                    mt_cpu_times t{};
                    mt_get_total_cputimes(buffers, &t);
                    itsPercent = computeCpuSum(itsPrevious, t);
                    cpuDone = true;
                }
                pct = itsPercent;
                v.rm_value.val_float64 = id == kPctTotalTimeIdle   ? pct.idle
                                         : id == kPctTotalTimeWait ? pct.wait
                                         : id == kPctTotalTimeUser ? pct.user
                                                                   : pct.kernel;
                break;
            }
            case kPctRealMemFree: {
                // The result is an integer and the fraction is dropped: 333 free of 1000 pages
                // gives 33. A total of 0 reports 0 instead of dividing by it.
                const uint64_t total = mt_get_total_pages(buffers);
                v.rm_value.val_int64 =
                    total == 0
                        ? 0
                        : int64_t(double(mt_get_free_pages(buffers)) * 100.0 / double(total));
                break;
            }
            case kVMPgInRate:
                // In spite of the attribute's name this is the count from the sample, not divided
                // by time; the table marks these attributes as VIZ_COUNTER.
                v.rm_value.val_int64 = int64_t(mt_get_pagein_count(buffers));
                break;
            case kVMPgOutRate:
                v.rm_value.val_int64 = int64_t(mt_get_pageout_count(buffers));
                break;
            case kVMPgSpInRate:
                v.rm_value.val_int64 = int64_t(mt_get_pgsp_pagein_count(buffers));
                break;
            case kVMPgSpOutRate:
                v.rm_value.val_int64 = int64_t(mt_get_pgsp_pageout_count(buffers));
                break;
            case kLoadAverage:
                load.reset(telk_rmf::RMMakeArrayImm(QV_FLOAT64_ARRAY, 3, mt_get_load_avg_1(buffers),
                                                    mt_get_load_avg_5(buffers),
                                                    mt_get_load_avg_15(buffers)));
                // If the array cannot be allocated, LoadAverage is left out and the rest of the
                // report still goes out.
                if (load == nullptr) continue;
                v.rm_value.ptr_array = load.get();
                break;
            case kNumUsers:
                v.rm_value.val_uint32 = uint32_t(mt_get_num_users(buffers));
                break;
            case kUpTime:
                v.rm_value.val_int64 = int64_t(time(nullptr)) - rccp()->getBootTime();
                break;
            case kActiveMgtScopes:
                // Without an rmcp the mode counts as 0, which still yields scope bit 0.
                v.rm_value.val_uint32 =
                    mgtScopes(hostRmcp() != nullptr ? hostRmcp()->getMode() : 0);
                break;
            default:
                continue;
        }
        values.push_back(v);
    }
    rmshell::sendDynValues(*this, values, resp);
}

}  // namespace sysinfod
