// The process-watch table: entry pointers in slots, grown by doubling.
#include "LinuxProg.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "nodeutil/cu_info.h"
#include "rmshell/Shell.h"

namespace {

// An entry starts alive; only LSRC_checkproc changes that, and LSRC_reapaproc picks out the dead.
enum Status : int { kAlive = 1, kDead = 2 };
constexpr int kFirstSize = 20;
// Trace point of the table's routines (sysinfod's own points start at 100).
constexpr unsigned int kTrWatch = 107;

struct Entry {
    pid_t pid;
    int status;
};

// Without a table g_size is 0 and g_table null, so the loops over the slots do nothing before an
// assume or after an abdicate.
bool g_init = false;
int g_size = 0;
Entry** g_table = nullptr;

// ' ' (not found) and 'X' are a process that is gone; 'Z' one that ended.
bool Ended(const cu_proc_info_t& r) {
    return r.cu_state == ' ' || r.cu_state == 'Z' || r.cu_state == 'X';
}

int Result(const char* routine, int rc) {
    rmshell::traceLine(kTrWatch, "%s: %d", routine, rc);
    return rc;
}

// The first slot holding pid, or -1. Forgotten entries leave null slots between used ones, so the
// scan covers the whole table.
int Slot(pid_t pid) {
    for (int i = 0; i < g_size; ++i)
        if (g_table[i] != nullptr && g_table[i]->pid == pid) return i;
    return -1;
}

// A full table doubles; int indexes it, so it never grows past INT_MAX.
bool Grow() {
    if (g_size > INT_MAX / 2) return false;
    const int size = g_size * 2;
    // The result goes to a local first: when realloc fails the old block is still valid, and
    // g_table and g_size still describe it.
    auto** t = static_cast<Entry**>(std::realloc(g_table, sizeof(Entry*) * size_t(size)));
    if (t == nullptr) return false;
    // realloc leaves the new half unset, and a slot is free only when null. Growing from 20 to 40
    // clears slots 20 to 39.
    std::memset(t + g_size, 0, sizeof(Entry*) * size_t(size - g_size));
    g_table = t;
    g_size = size;
    return true;
}

}  // namespace

extern "C" {

const SRC_ke_if* loadSRCke(void) {
    // Filled by position, so the order must be that of SRC_ke_if's members.
    static const SRC_ke_if table = {LSRC_rmassume,  LSRC_rmabdicate, LSRC_pollprocs,
                                    LSRC_watchproc, LSRC_forgetproc, LSRC_reapaproc};
    return &table;
}

int LSRC_rmassume(int, int) {
    if (g_init) return Result("LSRC_rmassume", 0);
    g_table = static_cast<Entry**>(std::calloc(kFirstSize, sizeof(Entry*)));
    if (g_table == nullptr) {
        errno = ENOMEM;
        return Result("LSRC_rmassume", -1);
    }
    g_size = kFirstSize;
    g_init = true;
    return Result("LSRC_rmassume", 0);
}

int LSRC_rmabdicate(int) {
    // Empty slots are null, which free accepts.
    for (int i = 0; i < g_size; ++i) std::free(g_table[i]);
    std::free(g_table);
    g_table = nullptr;
    g_size = 0;
    g_init = false;
    return Result("LSRC_rmabdicate", 0);
}

int LSRC_pollprocs(int, unsigned long, int) { return 0; }

int LSRC_watchproc(int, pid_t pid) {
    if (!g_init) {
        // Not ESRCH: the caller takes that for an ended process.
        errno = EINVAL;
        return Result("LSRC_watchproc", -1);
    }
    cu_proc_info_t r{};
    // Only a record that was read and shows an ended process refuses the pid; a failed read does
    // not.
    if (cu_get_proc_info_1(&r, pid) == 1 && Ended(r)) {
        errno = ESRCH;
        return Result("LSRC_watchproc", -1);
    }
    int slot = -1;
    for (int i = 0; i < g_size && slot < 0; ++i)
        if (g_table[i] == nullptr) slot = i;
    if (slot < 0) {
        // Taken before Grow changes g_size: with 20 full slots the entry goes to slot 20, the
        // first of the new half.
        slot = g_size;
        if (!Grow()) {
            errno = ENOMEM;
            return Result("LSRC_watchproc", -1);
        }
    }
    auto* e = static_cast<Entry*>(std::malloc(sizeof(Entry)));
    if (e == nullptr) {
        errno = ENOMEM;
        return Result("LSRC_watchproc", -1);
    }
    e->pid = pid;
    e->status = kAlive;
    // Stored only once filled in, so a failed malloc leaves the slot free, though the table may
    // have grown.
    g_table[slot] = e;
    return Result("LSRC_watchproc", 0);
}

int LSRC_forgetproc(int, pid_t pid) {
    const int slot = Slot(pid);
    if (slot < 0) return Result("LSRC_forgetproc", -1);
    std::free(g_table[slot]);
    // Makes the slot free for the next watch; the table itself never shrinks.
    g_table[slot] = nullptr;
    return Result("LSRC_forgetproc", 0);
}

pid_t LSRC_reapaproc(int handle) {
    for (int i = 0; i < g_size; ++i)
        if (g_table[i] != nullptr && g_table[i]->status == kDead) {
            // Copied out first, because LSRC_forgetproc frees the entry. One pid is returned per
            // call, so a caller repeats until 0 to collect them all.
            const pid_t pid = g_table[i]->pid;
            LSRC_forgetproc(handle, pid);
            return Result("LSRC_reapaproc", int(pid));
        }
    return Result("LSRC_reapaproc", 0);
}

int LSRC_checkproc(void) {
    int dead = 0;
    for (int i = 0; i < g_size; ++i) {
        Entry* e = g_table[i];
        if (e == nullptr) continue;
        cu_proc_info_t r{};
        // Stricter than LSRC_watchproc: here a failed read also counts as dead.
        const bool alive = cu_get_proc_info_1(&r, e->pid) == 1 && !Ended(r);
        e->status = alive ? kAlive : kDead;
        // Counts all that are dead now, not just the newly dead: an entry not yet reaped is
        // counted again at the next check.
        if (!alive) ++dead;
    }
    return Result("LSRC_checkproc", dead);
}

int LSRC_tablesize(void) { return g_size; }

int LSRC_entries(void) {
    int n = 0;
    for (int i = 0; i < g_size; ++i)
        if (g_table[i] != nullptr) ++n;
    return n;
}

}  // extern "C"
