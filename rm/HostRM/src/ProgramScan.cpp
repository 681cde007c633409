// Zyb.Program's process scan: the whole process table read when monitoring
// of a program begins and every 10 s after, the filter test, and the end of
// processes found through the process-watch table.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Program.h"
#include "qv/timescale.h"
#include "rmf/RMErrors.h"

namespace sysinfod {

using telk_rmf::lockRccp;
using telk_rmf::RMOperError;

namespace {

const char kFile[] = "rm/HostRM/ProgramScan";
constexpr uintptr_t kArgNewProc = 1, kArgDeadProc = 2;
constexpr int kFirstArgsSize = 1024;
// The bounds of a process's argument text: exec gives no process more than
// 6 MiB of arguments and environment (three quarters of the 8 MiB stack
// limit the kernel assumes), nor more strings than that makes at 9 bytes
// (an empty string and its pointer) each.  A process that places its
// argument area elsewhere (prctl PR_SET_MM_MAP, no privilege needed) may
// make it any size, even of zero pages that cost it nothing, and a text of
// n empty strings would take 8 n bytes more here.
constexpr size_t kMaxArgsText = size_t(8) << 20;
constexpr size_t kMaxArgs = size_t(1) << 20;
constexpr unsigned kTrScan = 108;

// 'X' and a process not found are gone, 'Z' has ended; 0x4 exiting, 0x2 a
// process to leave out.
bool Skipped(const cu_proc_info_t& r) {
    return r.cu_state == ' ' || r.cu_state == 'Z' || r.cu_state == 'X' || (r.cu_flags & 0x6) != 0;
}

int ProcBucket(pid_t pid) { return (unsigned(pid) & 0xFF) >> 1; }
int ProgBucket(const char* name) { return static_cast<unsigned char>(name[0]); }

}  // namespace

// ---- the program hash ------------------------------------------------------------

void ProgramRccp::addProgHash(ProgramRcp* p) {
    lockRccp hold(this);
    if (p->inHash() || itsProgHash == nullptr) return;
    ProgramRcp*& head = itsProgHash[ProgBucket(p->getProgName())];
    p->setHashPrev(nullptr);
    p->setHashNext(head);
    if (head != nullptr) head->setHashPrev(p);
    head = p;
    p->setInHash(true);
    ++itsProgCount;
}

void ProgramRccp::removeProgHash(ProgramRcp* p) {
    lockRccp hold(this);
    if (!p->inHash() || itsProgHash == nullptr) return;
    if (p->getHashPrev() != nullptr)
        p->getHashPrev()->setHashNext(p->getHashNext());
    else
        itsProgHash[ProgBucket(p->getProgName())] = p->getHashNext();
    if (p->getHashNext() != nullptr) p->getHashNext()->setHashPrev(p->getHashPrev());
    p->setHashNext(nullptr);
    p->setHashPrev(nullptr);
    p->setInHash(false);
    --itsProgCount;
}

// ---- the process table -------------------------------------------------------------

ProcData* ProgramRccp::allocProcData(pid_t pid, const char* name) {
    lockRccp hold(this);
    auto* pd = static_cast<ProcData*>(std::calloc(1, sizeof(ProcData)));
    if (pd == nullptr)
        throw RMOperError("ProgramRccp::allocProcData", __LINE__, kFile, "malloc", ENOMEM);
    pd->pid = pid;
    pd->ruid = pd->euid = -1;
    std::strncpy(pd->name, name, sizeof pd->name - 1);
    ProcData*& head = itsProcs[ProcBucket(pid)];
    pd->next = head;
    if (head != nullptr) head->prev = pd;
    head = pd;
    return pd;
}

void ProgramRccp::freeProcData(ProcData* pd) {
    lockRccp hold(this);
    if (pd->prev != nullptr)
        pd->prev->next = pd->next;
    else
        itsProcs[ProcBucket(pd->pid)] = pd->next;
    if (pd->next != nullptr) pd->next->prev = pd->prev;
    std::free(pd->values[kVarArgs].ptr_array);
    std::free(pd);
}

ProcData* ProgramRccp::findProcData(pid_t pid) {
    for (ProcData* pd = itsProcs[ProcBucket(pid)]; pd != nullptr; pd = pd->next)
        if (pd->pid == pid) return pd;
    return nullptr;
}

cu_proc_info_t* ProgramRccp::readProcTable(unsigned* count) {
    cu_proc_info_t* procs = nullptr;
    *count = 0;
    errno = 0;
    if (const int rc = cu_get_procs_1(count, &procs); rc != 0)
        throw RMOperError("ProgramRccp::readProcTable", __LINE__, kFile, "getprocs",
                          errno != 0 ? errno : rc);
    return procs;
}

// ---- watched processes ------------------------------------------------------------

int ProgramRccp::watchProc(ProcData* pd) {
    if ((pd->flags & kWatched) != 0) return 0;
    const int rc = itsWatch->watchproc(itsWatchHandle, pd->pid);
    if (rc == 0) pd->flags |= kWatched;
    return rc;
}

int ProgramRccp::forgetProc(ProcData* pd) {
    if ((pd->flags & kWatched) == 0) return 0;
    pd->flags &= uint16_t(~kWatched);
    return itsWatch->forgetproc(itsWatchHandle, pd->pid);
}

int ProgramRccp::removeDeadProc(ProcData* pd) {
    int changes = 0;
    for (ProgramRcp* p = itsProgHash[ProgBucket(pd->name)]; p != nullptr && pd->refCnt > 0;
         p = p->getHashNext()) {
        if (std::strcmp(p->getProgName(), pd->name) != 0) continue;
        --pd->refCnt;
        if (p->removePid(pd->pid) != 0) {
            --pd->matchCnt;
            ++changes;
        }
    }
    freeProcData(pd);
    return changes;
}

void ProgramRccp::detectDeadProcs() {
    lockRccp hold(this);
    if (LSRC_checkproc() > 0) checkDeadProcs();
}

void ProgramRccp::checkDeadProcs() {
    lockRccp hold(this);
    int changes = 0;
    for (;;) {
        const pid_t pid = itsWatch->reapaproc(itsWatchHandle);
        if (pid == 0) break;
        if (pid == -1) {
            rmshell::traceLine(kTrScan, "reapaproc failed: errno %d", errno);
            break;
        }
        ProcData* pd = findProcData(pid);
        if (pd == nullptr) {
            rmshell::traceLine(kTrScan, "reaped pid %d is not a program's", int(pid));
            continue;
        }
        pd->flags &= uint16_t(~kWatched);
        changes += removeDeadProc(pd);
    }
    if (changes > 0) sendChanges();
}

// ---- users and arguments ---------------------------------------------------------

const char* ProgramRccp::getUserName(uid_t uid) {
    static char empty[] = "";
    UserName*& head = itsUsers[uid % kUserBuckets];
    for (UserName* u = head; u != nullptr; u = u->next)
        if (u->uid == uid) return u->name;
    const long max = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(max > 0 ? size_t(max) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return empty;
    auto* u = static_cast<UserName*>(std::malloc(sizeof(UserName)));
    char* name = strdup(found->pw_name);
    if (u == nullptr || name == nullptr) {
        std::free(u);
        std::free(name);
        return empty;
    }
    u->uid = uid;
    u->name = name;
    u->next = head;
    head = u;
    return name;
}

qv_array_t* ProgramRccp::getProcArgs(pid_t pid, bool* tooLarge) {
    *tooLarge = false;
    // The library cuts the text to the buffer: a full buffer (size - 1
    // bytes) may have lost its end, so the buffer doubles, up to one that
    // holds the largest text taken and one byte more.
    std::vector<char> buffer(kFirstArgsSize);
    int n;
    for (;;) {
        n = cu_get_proc_args_1(pid, buffer.data(), int(buffer.size()));
        if (n < 0) return nullptr;
        if (size_t(n) < buffer.size() - 1) break;
        if (buffer.size() - 1 > kMaxArgsText) break;
        buffer.resize(std::min(buffer.size() * 2, kMaxArgsText + 2));
    }
    // Strings each ended by NUL; the text may lack the final one.
    const size_t len = size_t(n);
    size_t count = 0;
    for (size_t at = 0; at < len && count <= kMaxArgs; ++at) {
        ++count;
        while (at < len && buffer[at] != '\0') ++at;
    }
    if (len > kMaxArgsText || count > kMaxArgs) {
        rmshell::traceLine(kTrScan, "arguments of pid %d beyond %zu bytes or %zu strings: not read",
                           int(pid), kMaxArgsText, kMaxArgs);
        *tooLarge = true;
        return nullptr;
    }
    // One allocation: the array, then the text its strings point into.
    const size_t strings = std::max<size_t>(count, 1);
    const size_t head = offsetof(qv_array_t, elements) + sizeof(qv_value_t) * strings;
    auto* a = static_cast<qv_array_t*>(std::malloc(head + len + 1));
    if (a == nullptr) return nullptr;
    char* text = reinterpret_cast<char*>(a) + head;
    std::memcpy(text, buffer.data(), len);
    text[len] = '\0';
    a->element_count = uint32_t(strings);
    a->pad = 0;
    a->elements[0].ptr_char = text;
    size_t i = 0;
    for (size_t at = 0; at < len; ++at) {
        a->elements[i++].ptr_char = text + at;
        while (at < len && text[at] != '\0') ++at;
    }
    return a;
}

// ---- the scan ---------------------------------------------------------------------

int ProgramRccp::checkFilterMatch(const cu_proc_info_t& rec, ProgramRcp* prog, ProcData* pd) {
    const unsigned vars = prog->getFilterVars();
    if ((vars & (1u << kVarRuser)) != 0 && pd->ruid != int64_t(rec.cu_uid)) {
        pd->values[kVarRuser].ptr_char = const_cast<char*>(getUserName(rec.cu_uid));
        pd->ruid = rec.cu_uid;
    }
    if ((vars & (1u << kVarUser)) != 0 && pd->euid != int64_t(rec.cu_euid)) {
        pd->values[kVarUser].ptr_char = const_cast<char*>(getUserName(rec.cu_euid));
        pd->euid = rec.cu_euid;
    }
    if ((vars & (1u << kVarArgs)) != 0 && pd->values[kVarArgs].ptr_array == nullptr &&
        (pd->flags & kArgsTooLarge) == 0) {
        bool tooLarge = false;
        pd->values[kVarArgs].ptr_array = getProcArgs(rec.cu_pid, &tooLarge);
        if (tooLarge) pd->flags |= kArgsTooLarge;
    }
    pd->values[kVarExec].val_int32 = (rec.cu_flags & 0x40) == 0 ? 1 : 0;
    int result = 0;
    return cu_exec_expr_1(prog->getFilter(), CU_EXEC_CLIENT, pd->values, kFilterVarCount,
                          &result) == 0 &&
           result != 0;
}

int ProgramRccp::checkNewProcs(int first) {
    lockRccp hold(this);
    unsigned count = 0;
    cu_proc_info_t* procs = readProcTable(&count);
    int changes = 0;
    try {
        for (unsigned i = 0; i < count; ++i) {
            const cu_proc_info_t& rec = procs[i];
            if (Skipped(rec)) continue;
            ProcData* pd = findProcData(rec.cu_pid);
            if (pd != nullptr && pd->startTime != rec.cu_start_ticks) {
                forgetProc(pd);
                changes += removeDeadProc(pd);
                pd = nullptr;
            } else if (pd != nullptr && std::strcmp(pd->name, rec.cu_comm) != 0) {
                if (pd->name[0] != rec.cu_comm[0])
                    for (ProgramRcp* p = itsProgHash[ProgBucket(pd->name)];
                         p != nullptr && pd->refCnt > 0; p = p->getHashNext()) {
                        if (std::strcmp(p->getProgName(), pd->name) != 0) continue;
                        if (p->removePid(rec.cu_pid) != 0) {
                            ++changes;
                            --pd->matchCnt;
                        }
                        --pd->refCnt;
                    }
                std::strncpy(pd->name, rec.cu_comm, sizeof pd->name - 1);
                std::free(pd->values[kVarArgs].ptr_array);
                pd->values[kVarArgs].ptr_array = nullptr;
                pd->flags &= uint16_t(~kArgsTooLarge);
            }
            int named = 0, matched = 0;
            for (ProgramRcp* p = itsProgHash[ProgBucket(rec.cu_comm)]; p != nullptr;
                 p = p->getHashNext()) {
                if (std::strcmp(p->getProgName(), rec.cu_comm) == 0) {
                    ++named;
                    if (pd == nullptr) {
                        pd = allocProcData(rec.cu_pid, rec.cu_comm);
                        pd->startTime = rec.cu_start_ticks;
                    }
                    if (p->getFilter() == nullptr || checkFilterMatch(rec, p, pd)) {
                        changes += p->addPid(rec.cu_pid);
                        ++matched;
                        continue;
                    }
                }
                changes += p->removePid(rec.cu_pid);
            }
            if (named > 0) {
                pd->refCnt = int16_t(named);
                pd->matchCnt = int16_t(matched);
                if (matched > 0) {
                    if (watchProc(pd) != 0 && errno == ESRCH) changes += removeDeadProc(pd);
                } else {
                    forgetProc(pd);
                }
            } else if (pd != nullptr) {
                forgetProc(pd);
                freeProcData(pd);
            }
        }
        changes += dropUnlisted(procs, count);
    } catch (...) {
        std::free(procs);
        throw;
    }
    std::free(procs);
    if (first == 0 && itsProgCount > 0) armTimers();
    return changes;
}

int ProgramRccp::dropUnlisted(const cu_proc_info_t* procs, unsigned count) {
    // A process that no program's filter took is not watched, so nothing
    // else sees it end: a record whose pid the table no longer lists goes
    // here, or every such process would leave its record (and its argument
    // text) behind for good.  Watched ones are the dead-process check's.
    std::vector<pid_t> listed(count);
    for (unsigned i = 0; i < count; ++i) listed[i] = procs[i].cu_pid;
    std::sort(listed.begin(), listed.end());
    int changes = 0;
    unsigned kept = 0;
    for (int b = 0; b < kProcBuckets; ++b)
        for (ProcData* pd = itsProcs[b]; pd != nullptr;) {
            ProcData* next = pd->next;
            if ((pd->flags & kWatched) == 0 &&
                !std::binary_search(listed.begin(), listed.end(), pid_t(pd->pid)))
                changes += removeDeadProc(pd);
            else
                ++kept;
            pd = next;
        }
    rmshell::traceLine(kTrScan, "scan: %u process records kept", kept);
    return changes;
}

void ProgramRccp::sendChanges() {
    lockRccp hold(this);
    for (int b = 0; b < kProgramBuckets; ++b)
        for (ProgramRcp* p = itsProgHash[b]; p != nullptr; p = p->getHashNext())
            p->flushPidChanges();
}

// ---- timers ------------------------------------------------------------------------

void ProgramRccp::arm(void*& token, const char* name, uintptr_t arg) {
    telk_rmf::RMSchedule* s = hostRmcp() != nullptr ? hostRmcp()->getScheduler() : nullptr;
    if (s == nullptr || itsEnding) return;
    timespec when{};
    telk_rmf::RMGetCurrentTime(&when);
    const long long us = qv::scaled_seconds(kScanSeconds).count();
    telk_rmf::RMAddTime(&when, int(us / 1000000), int(us % 1000000));
    token = s->addOperation(name, this, reinterpret_cast<void*>(arg), &when);
}

void ProgramRccp::armTimers() {
    if (itsNewToken == nullptr) arm(itsNewToken, "ProgramCheckNewProc", kArgNewProc);
    if (itsDeadToken == nullptr) arm(itsDeadToken, "ProgramDetectDeadProc", kArgDeadProc);
}

void ProgramRccp::callback(void* argument) {
    lockRccp hold(this);
    const auto arg = reinterpret_cast<uintptr_t>(argument);
    if (arg != kArgNewProc && arg != kArgDeadProc) return;
    void*& token = arg == kArgNewProc ? itsNewToken : itsDeadToken;
    // This run's operation is over: what is pending from here is what this
    // run arms.
    token = nullptr;
    if (itsEnding) return;
    rmshell::traceLine(kTrScan, "%s runs",
                       arg == kArgNewProc ? "ProgramCheckNewProc" : "ProgramDetectDeadProc");
    try {
        if (arg == kArgNewProc) {
            if (checkNewProcs(1) > 0) sendChanges();
        } else {
            detectDeadProcs();
        }
    } catch (std::exception& e) {
        // Not armed again: scanning resumes when a program is next monitored.
        traceException(arg == kArgNewProc ? "ProgramCheckNewProc" : "ProgramDetectDeadProc", e);
        return;
    }
    if (itsProgCount > 0)
        arm(token, arg == kArgNewProc ? "ProgramCheckNewProc" : "ProgramDetectDeadProc", arg);
}

// ---- monitoring of one program ---------------------------------------------------

void ProgramRcp::beginMonitoringProgram() {
    ProgramRccp* c = getProgramRccp();
    lockRccp hold(c);
    itsCurrent.clear();
    itsChange.clear();
    itsChangeKind = kNone;
    c->addProgHash(this);
    int changes;
    try {
        changes = c->checkNewProcs(0);
    } catch (...) {
        endMonitoringProgram();
        throw;
    }
    itsChange.clear();
    itsChangeKind = kNone;
    rmshell::traceLine(kTrScan, "monitoring of \"%s\" begins with %u processes", getProgNameUtf8(),
                       unsigned(itsCurrent.count()));
    if (changes > 0) c->sendChanges();
}

void ProgramRcp::endMonitoringProgram() {
    ProgramRccp* c = getProgramRccp();
    lockRccp hold(c);
    for (uint32_t i = 0; i < itsCurrent.count(); ++i) {
        ProcData* pd = c->findProcData(pid_t(itsCurrent.array->elements[i].val_int64));
        if (pd == nullptr) continue;
        if (--pd->matchCnt <= 0) c->forgetProc(pd);
        if (--pd->refCnt <= 0) c->freeProcData(pd);
    }
    itsCurrent.clear();
    itsChange.clear();
    itsChangeKind = kNone;
    c->removeProgHash(this);
}

}  // namespace sysinfod
