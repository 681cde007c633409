// partreport: answers one question about the VPD of the switch network per
// run, from the VPD database, the switch manager's device dump and the
// hardware server's console list; its outcome is its exit status.
#include "partreport.h"

#include <fcntl.h>
#include <getopt.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>

#include "partreport_texts.h"
#include "vpd_internal.h"

extern char** environ;

int prc = 0;

namespace {

// Option values; -1 when the option was not given.
int type = -1, frame = -1, cage = -1, fruid = -1, partnum = -1, bpanum = -1, mtime = -1,
    network = -1, port = -1;
const char* mtmsid = nullptr;

enum { CEC = 0, SWITCH = 1, BPA_KIND = 2, NETVPD = 3, ALL = 4 };
enum { DCA_FRU = 10, PLANAR, RISER_FRU, ADAPTER, BPC, BPD, BPR, IBF, EPO_SW };

constexpr int kSwitchList = 2048;
constexpr int kFrusPerArray = 3;
constexpr const char* kSwnetcli = "/opt/vyt/bin/swnetcli";

const char* const kKinds[] = {"cec", "switch", "bpa", "netvpd", "all"};
const char* const kFrus[] = {"dca", "planar", "riser", "adapter", "bpc",
                             "bpd", "bpr",    "ibf",   "epo_sw"};

int usage() { return 0; }

// An argument that begins with a keyword selects it.
template <size_t N>
void keyword(const char* arg, const char* const (&words)[N], int first, int& out) {
    for (size_t i = 0; i < N; ++i)
        if (std::strncmp(arg, words[i], std::strlen(words[i])) == 0) {
            out = first + static_cast<int>(i);
            return;
        }
}

void trace(const char* fmt, int value) {
    partdata::vpd_trace(1, "partreport", loc_id_t{}, __LINE__, fmt, value);
}

// Fills the switch list of one network from the device dump of swnetcli.
int getSwitchList(int net, int* frames, int* cages) {
    for (int i = 0; i < kSwitchList; ++i) frames[i] = cages[i] = 0;
    int next = 0;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) exit(4);
    // The client is started directly, never through a shell.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    char* const argv[] = {const_cast<char*>(kSwnetcli), const_cast<char*>("dump"),
                          const_cast<char*>("-d"), nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, kSwnetcli, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) exit(4);
    FILE* in = fdopen(fds[0], "r");
    if (in == nullptr) exit(4);
    char buf[128];
    bool full_traced = false;
    while (fgets(buf, sizeof buf, in) != nullptr) {
        const char* word[6] = {};
        int n = 0;
        for (char* s = buf; *s != '\0' && n < 6;) {
            while (*s == ' ') ++s;
            if (*s == '\0') break;
            word[n++] = s;
            while (*s != ' ' && *s != '\0') ++s;
        }
        if (n < 6 || std::strncmp(word[2], "SW_CHIP", 7) != 0 || atoi(word[5]) != net) continue;
        if (next >= kSwitchList) {
            // No room: the list keeps its first entries.
            if (!full_traced) trace("switch list full at %d entries; further lines ignored", next);
            full_traced = true;
            continue;
        }
        frames[next] = atoi(word[0]);
        cages[next] = atoi(word[1]);
        ++next;
    }
    fclose(in);
    int status;
    (void)waitpid(pid, &status, 0);
    for (int i = 0; i < next; ++i)
        for (int j = i + 1; j < next; ++j)
            if (frames[j] == frames[i] && cages[j] == cages[i] && frames[i] != 0)
                frames[j] = cages[j] = 0;
    return 0;
}

// Keeps each frame once.
void frames_once(int* frames, int* cages) {
    for (int i = 0; i < kSwitchList; ++i)
        for (int j = i + 1; j < kSwitchList; ++j)
            if (frames[i] != 0 && frames[j] == frames[i]) frames[j] = cages[j] = 0;
}

bool in_array(int index) { return index >= 0 && index < kFrusPerArray; }

int processFlags() {
    vpdDB* db = nullptr;
    try {
        db = new vpdDB(1);
    } catch (int) {
        exit(3);
    }
    int rc = -1;
    const bool f = frame != -1, c = cage != -1, r = fruid != -1, h = partnum != -1, t = mtime != -1,
               n = network != -1, m = mtmsid != nullptr;
    const unsigned uf = static_cast<unsigned>(frame), uc = static_cast<unsigned>(cage);
    auto bad_index = [&] {
        delete db;
        exit(2);
    };

    if (f && c && r && h) {  // row A
        if (type == BPA_KIND && (bpanum == 1 || bpanum == 2) &&
            (fruid == BPD || fruid == BPR || fruid == IBF)) {
            if (fruid != IBF && !in_array(partnum)) bad_index();
            bpaVPD bpa;
            rc = db->getBPAvpd(uf, uc, bpa);
            if (fruid != IBF) {
                const fru_stanza& fru = bpanum == 1
                                            ? (fruid == BPD ? bpa.bpd1_fru : bpa.bpr1_fru)[partnum]
                                            : (fruid == BPD ? bpa.bpd2_fru : bpa.bpr2_fru)[partnum];
                rc = outputpnsn(bpa.frame_mtms, fru.getPN(), fru.getSN(), fru.getCC());
            }
        } else if (type == SWITCH && (fruid == DCA_FRU || fruid == RISER_FRU)) {
            if (fruid == RISER_FRU && (partnum < 0 || partnum >= VPD_RISERS)) bad_index();
            chassisVPD sw;
            rc = db->getSwitchvpd(uf, uc, sw);
            const fru_stanza* fru = fruid == RISER_FRU ? &sw.riser[partnum].riser_fru
                                    : partnum == 1     ? &sw.dca1_fru
                                    : partnum == 2     ? &sw.dca2_fru
                                                       : nullptr;
            if (fru != nullptr)
                rc = outputpnsn(sw.sw_mtms, fru->getPN(), fru->getSN(), fru->getCC());
        } else if (type == SWITCH && fruid == ADAPTER) {
            std::list<smaVPD> list;
            rc = db->getSMAvpd(uf, uc, static_cast<unsigned>(partnum), list);
            for (const auto& a : list) {
                chassisVPD sw;
                db->getSwitchvpd(a.neighbor_id.frame, a.neighbor_id.uid, sw);
                rc = outputmtms(sw.sw_mtms, sw.loc_id);
            }
            if (list.empty()) prc = 1;
        } else if (type == CEC && fruid == ADAPTER) {
            std::list<smaVPD> list;
            rc = db->getSMAvpd(uf, uc, static_cast<unsigned>(partnum), list);
            const smaVPD first = list.empty() ? smaVPD() : list.front();
            rc = outputpnsn(first.cec_mtms, first.sma_fru.getPN(), first.sma_fru.getSN(),
                            first.sma_fru.getCC());
        }
    } else if (f && c && r) {  // row B
        if (type == BPA_KIND && (bpanum == 1 || bpanum == 2) && (fruid == BPC || fruid == EPO_SW)) {
            bpaVPD bpa;
            rc = db->getBPAvpd(uf, uc, bpa);
            if (fruid == BPC) {
                const fru_stanza& fru = bpanum == 1 ? bpa.bpc1_fru : bpa.bpc2_fru;
                rc = outputpnsn(bpa.frame_mtms, fru.getPN(), fru.getSN(), fru.getCC());
            }
        } else if (type == SWITCH && fruid == PLANAR) {
            chassisVPD sw;
            rc = db->getSwitchvpd(uf, uc, sw);
            rc = outputpnsn(sw.sw_mtms, sw.sw_fru.getPN(), sw.sw_fru.getSN(), sw.sw_fru.getCC());
        }
    } else if (f && c) {  // row C
        if (type == BPA_KIND) {
            bpaVPD bpa;
            db->getBPAvpd(uf, uc, bpa);
            rc = outputmtms(bpa.frame_mtms, bpa.loc_id);
        } else if (type == SWITCH) {
            chassisVPD sw;
            db->getSwitchvpd(uf, uc, sw);
            rc = outputmtms(sw.sw_mtms, sw.loc_id);
        } else if (type == CEC) {
            smaVPD first;
            rc = cec_record(*db, uf, uc, first);
            if (rc == 0) rc = outputmtms(first.cec_mtms, first.loc_id);
        }
    } else if (t) {  // row D
        if (type == CEC) {
            long when = 0;
            rc = db->getCECtimestamp(when);
            if (rc == 0) {
                if (when <= mtime) {
                    printf("NoChange\n");
                } else {
                    printf("%ld\n", when);
                    fflush(stdout);
                    std::list<loc_id_t> ids;
                    std::list<mtms> ms;
                    rc = db->getCECmtms(ids, ms);
                    auto id = ids.begin();
                    for (const auto& one : ms) rc = outputmtms(one, *id++);
                    if (ms.empty()) prc = 1;
                }
                fflush(stdout);
            }
        }
    } else if (f && !c) {  // row E
        if (type == SWITCH) {
            std::list<chassisVPD> list;
            rc = db->getSwitchvpd(uf, list);
            for (const auto& sw : list) rc = outputmtms(sw.sw_mtms, sw.loc_id);
            if (list.empty()) prc = 1;
        }
    } else if (m) {  // row F
        mtms want;
        const size_t len = std::strlen(mtmsid);
        std::memcpy(want.tm, mtmsid, strnlen(mtmsid, 8));
        if (len > 9) std::memcpy(want.se, mtmsid + 9, strnlen(mtmsid + 9, 7));
        if (type == BPA_KIND) {
            bpaVPD bpa;
            db->getBPAvpd(want, bpa);
            rc = outputmtms(bpa.frame_mtms, bpa.loc_id);
        } else if (type == SWITCH) {
            chassisVPD sw;
            db->getSwitchvpd(want, sw);
            rc = outputmtms(sw.sw_mtms, sw.loc_id);
        }
    } else if (n) {  // row G
        static int frames[kSwitchList], cages[kSwitchList];
        if (type == BPA_KIND) {
            getSwitchList(network, frames, cages);
            frames_once(frames, cages);
            prc = 1;
            for (int i = 0; i < kSwitchList; ++i) {
                if (frames[i] == 0) continue;
                bpaVPD bpa;
                db->getBPAvpd(static_cast<unsigned>(frames[i]), 255, bpa);
                rc = outputmtms(bpa.frame_mtms, bpa.loc_id);
                prc = 0;
            }
        } else if (type == SWITCH) {
            getSwitchList(network, frames, cages);
            prc = 1;
            for (int i = 0; i < kSwitchList; ++i) {
                if (frames[i] == 0 || cages[i] == 0) continue;
                chassisVPD sw;
                db->getSwitchvpd(static_cast<unsigned>(frames[i]), static_cast<unsigned>(cages[i]),
                                 sw);
                rc = outputmtms(sw.sw_mtms, sw.loc_id);
                prc = 0;
            }
        } else if (type == NETVPD) {
            bool reached = true;
            try {
                getpymmtms();
            } catch (int code) {
                // No hardware server: no stanza, "nothing found".
                trace("hardware server not reachable (code %d); no stanza printed", code);
                reached = false;
                rc = 1;
                prc = 1;
            }
            if (reached) {
                getSwitchList(network, frames, cages);
                prc = 1;
                for (int i = 0; i < kSwitchList; ++i) {
                    if (frames[i] == 0 || cages[i] == 0) continue;
                    chassisVPD sw;
                    bpaVPD bpa;
                    db->getSwitchvpd(static_cast<unsigned>(frames[i]),
                                     static_cast<unsigned>(cages[i]), sw);
                    db->getBPAvpd(static_cast<unsigned>(frames[i]), 255, bpa);
                    rc = outputnetvpdSW(sw, bpa);
                    prc = 0;
                }
                frames_once(frames, cages);
                for (int i = 0; i < kSwitchList; ++i) {
                    if (frames[i] == 0 || cages[i] == 0) continue;
                    bpaVPD bpa;
                    db->getBPAvpd(static_cast<unsigned>(frames[i]), 255, bpa);
                    rc = outputnetvpdBPA(bpa);
                    prc = 0;
                }
            }
        }
    } else if (type == ALL) {  // row H
        db->showVPD(CHASSIS_TABLE);
        db->showVPD(SMA_TABLE);
        db->showVPD(BPA_TABLE);
        rc = 0;
    }
    if (rc == -1) prc = 2;
    delete db;
    return 0;
}

// The exit status, once the report is known to have reached standard output:
// a report that was not written whole is not a success.
int delivered(int status) {
    if (fflush(stdout) == 0 && !ferror(stdout)) return status;
    fputs(prtext::kNotWritten, stderr);
    return status == 0 ? 1 : status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc <= 2) {
        prc = 2;
        exit(prc);
    }
    int opt;
    while ((opt = getopt(argc, argv, "y:f:c:r:t:h:p:a:m:n:")) != -1) {
        switch (opt) {
            case 'y':
                keyword(optarg, kKinds, CEC, type);
                break;
            case 'f':
                frame = atoi(optarg);
                break;
            case 'c':
                cage = atoi(optarg);
                break;
            case 'r':
                keyword(optarg, kFrus, DCA_FRU, fruid);
                break;
            case 'h':
                partnum = atoi(optarg);
                break;
            case 'a':
                bpanum = atoi(optarg);
                break;
            case 't':
                mtime = atoi(optarg);
                break;
            case 'n':
                network = atoi(optarg);
                break;
            case 'p':
                port = atoi(optarg);
                break;
            case 'm':
                mtmsid = optarg;
                break;
            default:
                printf("%d\n", usage());
                fflush(stdout);
                break;
        }
    }
    processFlags();
    exit(delivered(prc));
}
