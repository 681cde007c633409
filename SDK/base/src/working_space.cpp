// Saves the core and trace of a crashed previous run as numbered pairs
// (core.N in the run directory, trace.N in the log directory, 0 newest) and
// trims the oldest pairs when both directories together use more space than
// the daemon allows.
#include "working_space.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "ringlog/ringlog.h"
#include "telk_base/FSDirectoryInfo.h"

namespace telk_base {

namespace {

constexpr int kSlots = 32;

// Parses the decimal number that makes up all of `text`.
bool wholeNumber(const char* text, int* value) {
    int n = 0, used = 0;
    if (sscanf(text, "%d%n", &n, &used) != 1 || text[used] != '\0') return false;
    *value = n;
    return true;
}

struct Pass {
    FSDirectoryInfo& run;
    FSDirectoryInfo& log;
    const char* runDir;
    const char* logDir;
    int traceSlot[kSlots];
    int coreSlot[kSlots];
    int lowest = kSlots + 1;
    int highest = -1;
    int currentTrace = -1;
    int currentCore = -1;
    long long writerPid = -1;
    long long used = 0;
    bool parked = false;

    Pass(FSDirectoryInfo& r, FSDirectoryInfo& l, const char* rd, const char* ld)
        : run(r), log(l), runDir(rd), logDir(ld) {
        for (int i = 0; i < kSlots; ++i) traceSlot[i] = coreSlot[i] = -1;
    }

    void note(int n) {
        if (n < lowest) lowest = n;
        if (n > highest) highest = n;
    }

    void scanLog() {
        for (unsigned int i = 0; i < log.getNumberOfEntries(); ++i) {
            const char* name = log.getEntry(i)->getName();
            if (strcmp(name, theTraceFileName) == 0) {
                std::string path = std::string(log.getPath()) + name;
                tr_query_handle_t* q = nullptr;
                if (tr_open_query_1(path.c_str(), &q) == 0) {
                    unsigned int pid = 0;
                    if (tr_query_pid_1(q, &pid) == 0) writerPid = pid;
                    tr_close_query_1(q);
                    currentTrace = static_cast<int>(i);
                }
            } else if (strncmp(name, theTracePrefix, lenTracePrefix) == 0) {
                int n;
                if (sscanf(name + lenTracePrefix, "%d", &n) == 1 && n >= 0 && n < kSlots) {
                    traceSlot[n] = static_cast<int>(i);
                    note(n);
                }
            }
        }
    }

    void scanRun() {
        for (unsigned int i = 0; i < run.getNumberOfEntries(); ++i) {
            const char* name = run.getEntry(i)->getName();
            if (strncmp(name, theCoreFileName, lenCoreFileName) != 0) continue;
            const char* rest = name + lenCoreFileName;
            if (*rest == '\0') {
                currentCore = static_cast<int>(i);
                continue;
            }
            if (*rest != '.') continue;
            ++rest;
            if (strchr(rest, '.') != nullptr) {
                // core.<pid>.<x>: the writer's is ours, others are stale.
                int pid;
                if (sscanf(rest, "%d", &pid) == 1 && pid == writerPid)
                    currentCore = static_cast<int>(i);
                else
                    deleteFile(runDir, name);
                continue;
            }
            int n;
            if (!wholeNumber(rest, &n)) continue;
            if (n == writerPid || n < 0 || n >= kSlots || traceSlot[n] < 0) {
                currentCore = static_cast<int>(i);
            } else {
                coreSlot[n] = static_cast<int>(i);
                note(n);
            }
        }
    }

    void dropTrace(int n) {
        FSFileInfo* e = log.getEntry(static_cast<unsigned int>(traceSlot[n]));
        deleteFile(logDir, e->getName());
        used -= e->getSize();
        traceSlot[n] = -1;
    }
    void dropCore(int n) {
        FSFileInfo* e = run.getEntry(static_cast<unsigned int>(coreSlot[n]));
        deleteFile(runDir, e->getName());
        used -= e->getSize();
        coreSlot[n] = -1;
    }

    void trim(long long allowed) {
        if (highest >= 0 && used > allowed) {
            // Traces whose core is gone go first, oldest first.
            for (int n = highest; n >= lowest && used > allowed; --n)
                if (traceSlot[n] >= 0 && coreSlot[n] < 0) dropTrace(n);
        }
        if (used <= allowed) return;
        if (currentTrace >= 0 && currentCore < 0) {
            FSFileInfo* e = log.getEntry(static_cast<unsigned int>(currentTrace));
            deleteFile(logDir, e->getName());
            used -= e->getSize();
            currentTrace = -1;
        }
        if (used <= allowed) return;
        int bound = lowest;
        if (currentCore < 0) {
            // Spare the newest saved core, its trace and everything newer.
            for (int n = 0; n < kSlots; ++n) {
                if (coreSlot[n] >= 0) {
                    bound = n + 1;
                    break;
                }
            }
        }
        for (int n = highest; n >= bound && used > allowed; --n) {
            if (coreSlot[n] >= 0) dropCore(n);
            if (traceSlot[n] >= 0) dropTrace(n);
        }
    }

    void move(int from, int to) {
        if (coreSlot[from] >= 0) renameFileWithSeq(runDir, theCoreFileName, from, to);
        if (traceSlot[from] >= 0) renameFileWithSeq(logDir, theTraceFileName, from, to);
        coreSlot[to] = coreSlot[from];
        traceSlot[to] = traceSlot[from];
        coreSlot[from] = traceSlot[from] = -1;
    }

    // A current core named core.<pid> with a small pid (PID namespaces) may
    // carry the name a numbered core is about to move to; give it the plain
    // name first so the shift cannot overwrite it.
    void parkCurrentCore() {
        const char* name = run.getEntry(static_cast<unsigned int>(currentCore))->getName();
        if (strcmp(name, theCoreFileName) == 0 || run.FindFileEntry(theCoreFileName) >= 0) return;
        renameFileWithSeq(runDir, name, -1, -1);
        parked = true;
    }

    void renumber() {
        int free = highest + 1;
        for (int n = 0; n <= highest; ++n) {
            if (traceSlot[n] < 0 && coreSlot[n] < 0) {
                free = n;
                break;
            }
        }
        if (free < 0) free = 0;
        if (currentCore >= 0) {
            if (free == kSlots) {
                if (coreSlot[kSlots - 1] >= 0) dropCore(kSlots - 1);
                if (traceSlot[kSlots - 1] >= 0) dropTrace(kSlots - 1);
                free = kSlots - 1;
                highest = kSlots - 1;
            }
            parkCurrentCore();
            for (int n = free - 1; n >= 0; --n) move(n, n + 1);
            renameFileWithSeq(runDir,
                              parked
                                  ? theCoreFileName
                                  : run.getEntry(static_cast<unsigned int>(currentCore))->getName(),
                              -1, 0);
            coreSlot[0] = currentCore;
            if (currentTrace >= 0) {
                renameFileWithSeq(logDir, theTraceFileName, -1, 0);
                traceSlot[0] = currentTrace;
            }
        }
        int next = free;
        for (int n = free; n <= highest; ++n) {
            if (coreSlot[n] < 0 && traceSlot[n] < 0) continue;
            if (n != next) move(n, next);
            ++next;
        }
    }
};

}  // namespace

int manageWorkingSpace(const char* runDir, const char* logDir, long spaceLimit,
                       unsigned int traceSize) {
    FSDirectoryInfo run(runDir);
    FSDirectoryInfo log(logDir);
    Pass pass(run, log, runDir, logDir);
    pass.scanLog();
    pass.scanRun();
    pass.used = run.getTotalDiskUsage() + log.getTotalDiskUsage();
    pass.trim(static_cast<long long>(spaceLimit) - static_cast<long long>(traceSize));
    pass.renumber();
    return 0;
}

}  // namespace telk_base
