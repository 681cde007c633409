// partload: installs frame FRU microcode chosen by DCF version, FRU type,
// FRU id and cage on the frame behind one hardware-server vport; lists the
// vports, a frame's FRUs and the DCF versions on the console, and checks a
// download without doing it.  Everything is printed; the exit status is 0.
#include <dirent.h>
#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "frameconn/HwServrComm.h"
#include "frameucode/Dcf.h"
#include "frameucode/Fru.h"
#include "frameucode/bpc.h"
#include "frameucode/frame_trace.h"
#include "frameucode/ucode_clock.h"
#include "frameucode/ucode_globals.h"
#include "frameucode/ucode_rc.h"
#include "jotter/trace_rec.h"
#include "partload_texts.h"

Traceit trace;
std::string current_hostname;
std::string trace_mtms = pltext::kEntity;

namespace {

// Trace records: type 1 a line of text, type 3 one that may carry data.
#define PL_TRACE(type, ...)                                                                \
    frame_trace(pltext::kAppl, pltext::kVersion, pltext::kEntity, pltext::kFile, __LINE__, \
                TRACE_NOTIFY, type, nullptr, 0, __VA_ARGS__)
#define PL_TRACE_DATA(reply, ...)                                                            \
    frame_trace(pltext::kAppl, pltext::kVersion, pltext::kEntity, pltext::kFile, __LINE__,   \
                TRACE_NOTIFY, 3, (reply).data(), static_cast<unsigned>((reply).data_size()), \
                __VA_ARGS__)

constexpr uint8_t kBpaCage = 0xFF;
constexpr int kBpcType = 0xf6, kBpcId = 0x80;
constexpr int kNotReady = 0x4A, kBootMode = 0x53;
constexpr int kTableSize = 32;
constexpr uint32_t kUnset = 0xFFFFFFFFu;

// Result codes of the FRU operations.
enum : int {
    OK = 0,
    BAD_VPORT = -10,
    NOT_READY = -11,
    NO_SUCH_FRU = -12,
    DCF_NOT_FOUND = -13,
    DCF_MISMATCH = -14,
    NO_ALLOC = -15,
    NOT_NEEDED = -19,
    LIST_FAILED = -20,
    NO_BPCS = -21,
};

struct FruInfo {
    int32_t fru_id = -1, fru_type = -1, fru_port = -1, fru_cage = -1, fru_ucode = -1,
            fru_inst_rc = -1;
};

struct Options {
    uint32_t vport = kUnset;
    int32_t version = -1, type = -1, id = -1, cage = -1;
    bool download = false, list_vports = false, list_frus = false, list_versions = false,
         check = false, force = false, whole = false;
};

std::string localhost_name() {
    const hostent* h = gethostbyname("localhost");
    return h != nullptr && h->h_name != nullptr ? h->h_name : pltext::kLookupFailed;
}

// A hexadecimal word, with or without "0x", that fits 32 bits.
bool hex_word(std::string s, uint32_t& out) {
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s = s.substr(2);
    if (s.empty() || s.size() > 8) return false;
    uint32_t v = 0;
    for (char c : s) {
        const int d = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
        if (d < 0) return false;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    out = v;
    return true;
}

template <size_t N>
void print_lines(const char* const (&lines)[N]) {
    for (const char* l : lines) std::cout << l << std::endl;
}

void usage() { print_lines(pltext::kUsage); }

// The reply data bytes one after another in hexadecimal, no leading zeros.
std::string dump(const BpcReply& r) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < r.data_size(); ++i) {
        snprintf(b, sizeof b, "%x", r.data()[i]);
        s += b;
    }
    return s;
}

bool is_whole(const FruInfo& req) {
    return req.fru_type == -1 && req.fru_id == -1 && req.fru_cage == -1;
}
bool is_bpc(const FruInfo& req) { return req.fru_type == kBpcType || req.fru_id == kBpcId; }

class Partload {
  public:
    Partload(HwServrComm* c, const Options& o) : comm(c), opt(o) {}

    int listVports(std::vector<uint32_t>& vports, std::vector<uint32_t>& frames);
    int listFrus(std::vector<FruInfo>& table);
    int canInstall(const FruInfo& request, std::vector<FruInfo>& table);
    int installFru(std::vector<FruInfo>& table);
    Dcf* dcf() { return dcf_.get(); }

  private:
    BpcReply command(uint8_t cage, const std::vector<uint8_t>& cmd) {
        return bpc_command(*comm, opt.vport, cage, cmd);
    }
    int testReqVport(const FruInfo& request);
    int findReqFruInFrame(FruInfo request, std::vector<FruInfo>& table);
    int retriveFruInfo(FruInfo& record);
    int openDcf();
    bool isFruNeedsUpdate(const DcfFru& entry, const FruInfo& record);
    void setMinlic();
    void clearMinlic();

    HwServrComm* comm;
    Options opt;
    std::unique_ptr<Dcf> dcf_;
};

int Partload::listVports(std::vector<uint32_t>& vports, std::vector<uint32_t>& frames) {
    std::cout << "listVports: ";
    PL_TRACE(1, "%s", pltext::kTrListVports);
    int rc = 0;
    const unsigned char* list = comm->retriveBpaList(&rc);
    if (list == nullptr) return rc == 0 ? NO_BPCS : LIST_FAILED;
    const unsigned long length = comm->getPayloadLength();
    if (length % 4 != 0) {
        comm->deletePayload();
        return LIST_FAILED;
    }
    vports.assign(length / 4, 0);
    std::memcpy(vports.data(), list, length);
    comm->deletePayload();
    for (uint32_t v : vports) {
        const BpcReply r = bpc_command(*comm, v, kBpaCage, {0x64, 0x00});
        frames.push_back(r.rc == 0 && r.payload.size() == 4
                             ? static_cast<uint32_t>(r.data()[0] << 8 | r.data()[1])
                             : kUnset);
    }
    return OK;
}

int Partload::retriveFruInfo(FruInfo& record) {
    const auto cage = static_cast<uint8_t>(record.fru_cage);
    const BpcReply r = command(cage, {0xA2, 0x00, cage, static_cast<uint8_t>(record.fru_id), 0x03});
    PL_TRACE_DATA(r, pltext::kTrFruInfo, opt.vport, record.fru_id, record.fru_cage, r.rc, r.rc);
    int rc = r.rc;
    // Level, type and port take 7 data bytes: a shorter answer gives none.
    if (rc == 0 && r.data_size() < 7) {
        rc = UC_NO_LEVEL;
        PL_TRACE(3, pltext::kTrFruInfoShort, opt.vport, record.fru_id, record.fru_cage,
                 static_cast<unsigned>(r.data_size()), rc);
    }
    if (rc == 0) {
        const uint8_t* d = r.data();
        record.fru_ucode = static_cast<int32_t>(static_cast<uint32_t>(d[0]) << 24 |
                                                static_cast<uint32_t>(d[1]) << 16 |
                                                static_cast<uint32_t>(d[2]) << 8 | d[3]);
        record.fru_type = d[4] << 8 | d[5];
        record.fru_port = d[6];
        return 0;
    }
    std::cout << "retriveFruInfo: failed rc = 0x" << std::hex << rc;
    if (r.payload.size() >= 3) std::cout << ", payload=0x" << dump(r);
    std::cout << std::endl;
    return rc;
}

int Partload::listFrus(std::vector<FruInfo>& table) {
    std::cout << "listFrus: vp=0x" << std::hex << opt.vport << std::endl;
    const BpcReply r = command(kBpaCage, {0x35, 0x00});
    PL_TRACE_DATA(r, pltext::kTrListFrus, opt.vport, r.rc, r.rc);
    if (r.rc != 0) {
        std::cout << "listFrus: 0x35 returned: rc= " << r.rc;
        if (r.payload.size() > 2) std::cout << " payload: 0x" << dump(r);
        std::cout << std::endl;
        return NOT_READY;
    }
    long bad_at = -1;
    for (const FruListEntry& e : parse_fru_list(r.data(), r.data_size(), &bad_at)) {
        if (table.size() == kTableSize) {
            PL_TRACE(3, pltext::kTrTableFull, opt.vport, kTableSize, e.id, e.cage);
            continue;
        }
        FruInfo f;
        f.fru_id = e.id;
        f.fru_cage = e.cage;
        retriveFruInfo(f);
        table.push_back(f);
    }
    if (bad_at >= 0)
        PL_TRACE(3, pltext::kTrFruListCut, opt.vport, bad_at, static_cast<unsigned>(r.data_size()));
    return OK;
}

int Partload::testReqVport(const FruInfo& request) {
    const BpcReply r = command(kBpaCage, {0x0A, 0x00});
    PL_TRACE_DATA(r, pltext::kTrTestVport, opt.vport, r.rc);
    const bool lenient = is_whole(request) || is_bpc(request);
    if (r.rc == 0 || (lenient && (r.rc == kNotReady || r.rc == kBootMode))) {
        std::cout << " vport found active." << std::endl;
        return OK;
    }
    if (lenient)
        std::cout << "testReqVport:: (0x0A) vp=0x " << std::hex << opt.vport << " returned: 0x"
                  << dump(r) << std::endl;
    else
        std::cout << "testReqVport:: (0x0A) returned: 0x" << dump(r) << std::endl;
    return BAD_VPORT;
}

int Partload::findReqFruInFrame(FruInfo request, std::vector<FruInfo>& table) {
    const bool whole = is_whole(request), bpc = is_bpc(request);
    if (bpc) request.fru_cage = kBpaCage;
    table.clear();
    const BpcReply r = command(kBpaCage, {0x35, 0x00});
    PL_TRACE_DATA(r, pltext::kTrFindFru, opt.vport, r.rc, r.rc);
    // A BPC not ready, or in its boot code, lists nothing: the request
    // stands for the one FRU it can take, the BPC itself, by its id, type
    // and cage whatever the request left open (with id or type unset the
    // BPC's level read went to FRU 0xff, and the whole frame was no FRU of
    // the DCF: "not needed" while the BPC waited for its code).
    if ((whole || bpc) && (r.rc == kNotReady || r.rc == kBootMode)) {
        request.fru_id = kBpcId;
        request.fru_type = kBpcType;
        request.fru_cage = kBpaCage;
        table.push_back(request);
        return static_cast<int>(table.size());
    }
    if (!whole && !bpc && r.rc != 0) {
        std::cout << "findReqFruInFrame: 0x35 returned:" << dump(r) << std::endl;
        return NOT_READY;
    }
    long bad_at = -1;
    const auto list = parse_fru_list(r.data(), r.data_size(), &bad_at);
    if (bad_at >= 0)
        PL_TRACE(3, pltext::kTrFruListCut, opt.vport, bad_at, static_cast<unsigned>(r.data_size()));
    auto matches = [&](const FruInfo& f) {
        return (request.fru_id == -1 || request.fru_id == f.fru_id) &&
               (request.fru_type == -1 || request.fru_type == f.fru_type) &&
               (request.fru_cage == -1 || request.fru_cage == f.fru_cage);
    };
    for (const FruListEntry& e : list) {
        FruInfo f;
        f.fru_id = e.id;
        f.fru_cage = e.cage;
        if (table.size() == kTableSize) {
            PL_TRACE(3, pltext::kTrTableFull, opt.vport, kTableSize, e.id, e.cage);
            continue;
        }
        retriveFruInfo(f);
        if (whole || matches(f)) table.push_back(f);
    }
    if (table.empty()) return NO_SUCH_FRU;
    return static_cast<int>(table.size());
}

int Partload::openDcf() {
    try {
        dcf_ = std::make_unique<Dcf>(static_cast<int>(opt.version));
        return OK;
    } catch (int e) {
        std::cout << "findReqFruInDcf: new Dcf(0x" << std::hex << opt.version
                  << ") exception: " << std::dec << e << std::endl;
        int rc = e == UC_DCF_UNREADABLE         ? DCF_NOT_FOUND
                 : e == UC_DCF_VERSION_MISMATCH ? DCF_MISMATCH
                 : e == 1317                    ? NO_ALLOC
                                                : e;
        std::cout << " Failed to open DCF=0x" << std::hex << opt.version << ". rc=" << std::dec
                  << rc << std::endl;
        return rc;
    } catch (const std::bad_alloc&) {
        std::cout << " Failed to open DCF=0x" << std::hex << opt.version << ". rc=" << std::dec
                  << NO_ALLOC << std::endl;
        return NO_ALLOC;
    }
}

bool Partload::isFruNeedsUpdate(const DcfFru& entry, const FruInfo& record) {
    const bool needs = record.fru_ucode != static_cast<int32_t>(entry.code_level) ||
                       (record.fru_type == kBpcType && record.fru_ucode == -1);
    std::cout << " ---> ucode level: current=0x" << std::hex << record.fru_ucode << ", requested=0x"
              << entry.code_level << "--------> needs-install=" << (needs ? 1 : 0);
    return needs;
}

int Partload::canInstall(const FruInfo& request, std::vector<FruInfo>& table) {
    int rc = testReqVport(request);
    if (rc != OK) return rc;
    rc = findReqFruInFrame(request, table);
    if (rc < 0) return rc;
    const int found = rc;
    std::cout << " Found in frame: " << std::dec << found << " FRUs." << std::endl;
    rc = openDcf();
    if (rc != OK) return rc;
    std::vector<FruInfo> kept;
    for (const FruInfo& f : table) {
        std::cout << " fru-id=0x" << std::hex << f.fru_id << ", fru-type=0x" << f.fru_type
                  << ", fru-cage=0x" << f.fru_cage;
        bool keep = false;
        if (dcf_->isFruTypeInDcf(f.fru_type))
            keep = isFruNeedsUpdate(*dcf_->getDcfFru(f.fru_type), f);
        std::cout << "." << std::endl;
        if (keep) kept.push_back(f);
    }
    table = kept;
    std::cout << " From " << std::dec << found << " frus found in frame vp=" << std::hex
              << opt.vport << "(with requested id/type/cage): " << std::dec << kept.size()
              << " were found in DCF and are in need of update." << std::endl;
    return kept.empty() ? NOT_NEEDED : OK;
}

void Partload::setMinlic() {
    const BpcReply r = command(kBpaCage, {0x12, 0x00, 0x01});
    ucode_clock::sleep_ms(1000);
    PL_TRACE_DATA(r, pltext::kTrSetMinlic, opt.vport, r.rc, r.rc);
}

void Partload::clearMinlic() {
    const BpcReply r = command(kBpaCage, {0x12, 0x00, 0x00});
    ucode_clock::sleep_ms(30000);
    PL_TRACE_DATA(r, pltext::kTrClearMinlic, opt.vport, r.rc, r.rc);
}

// Each FRU in turn, the BPA in minlic from before the first to after the
// last; the first failure ends the list.  A FRU whose level cannot be read
// has no port address and is not downloaded.
int Partload::installFru(std::vector<FruInfo>& table) {
    PL_TRACE(1, pltext::kTrInstallFru, opt.vport, static_cast<int>(table.size()));
    int result = 0, count = 0;
    bool minlic = false;
    for (FruInfo& rec : table) {
        std::cout << "install: type: 0x" << std::hex << rec.fru_type << " id: 0x" << rec.fru_id
                  << " cage: 0x" << rec.fru_cage << std::endl;
        std::unique_ptr<Fru> fru;
        try {
            fru = std::make_unique<Fru>(static_cast<uint8_t>(rec.fru_cage),
                                        static_cast<uint8_t>(rec.fru_id), opt.vport, NO_BPC_PORT,
                                        comm);
        } catch (const std::bad_alloc&) {
            result = NO_ALLOC;
            break;
        }
        if (rec.fru_ucode != 0)
            fru->mismatch();
        else
            fru->corrupted();
        // Built without the frame's second BPA, a BPA FRU would always fail
        // its redundancy check.
        if (rec.fru_type == 0xf6 || rec.fru_type == 0xfd || rec.fru_type == 0x50 ||
            rec.fru_type == 0x54)
            fru->forceBootMode();
        const int level_rc = fru->retriveUcodeLevel();
        if (level_rc != 0) {
            std::cout << "installFru: retriveUcodeLevel() failed. type: 0x" << std::hex
                      << rec.fru_type << " id: 0x" << rec.fru_id << ". rc=0x" << level_rc
                      << std::endl;
            PL_TRACE(1, pltext::kTrLevelFailed, opt.vport, rec.fru_id, rec.fru_type, rec.fru_cage,
                     level_rc);
            rec.fru_inst_rc = result = level_rc;
            break;
        }
        DcfFru* entry = dcf_->getDcfFru(rec.fru_type);
        PL_TRACE(1, pltext::kTrAboutToInstall, opt.vport, rec.fru_id, rec.fru_type, rec.fru_cage,
                 rec.fru_ucode, entry != nullptr ? entry->code_level : 0u);
        if (!minlic) {
            setMinlic();
            minlic = true;
        }
        result = fru->downloadUcode(entry, 0);
        rec.fru_inst_rc = result;
        if (result != 0) {
            PL_TRACE(1, pltext::kTrDownloadFailed, opt.vport, rec.fru_id, rec.fru_type,
                     rec.fru_cage, result, result);
            break;
        }
        ++count;
    }
    clearMinlic();
    std::cout << "installFru: installed " << std::hex << count << " FRUs." << std::endl;
    return result;
}

// The message of a check or download code (-13 and -14 name the version).
void print_code(int rc, int32_t version) {
    switch (rc) {
        case BAD_VPORT:
            std::cout << pltext::kInvalidVport << std::endl;
            break;
        case NOT_READY:
            std::cout << pltext::kNotReadyInstall << std::endl;
            break;
        case NO_SUCH_FRU:
            std::cout << pltext::kInvalidFru << std::endl;
            break;
        case DCF_NOT_FOUND:
            std::cout << pltext::kDcfMissing << std::hex << version << pltext::kDcfMissingEnd
                      << std::endl;
            break;
        case DCF_MISMATCH:
            std::cout << pltext::kDcfFault << std::hex << version << pltext::kDcfFaultEnd
                      << std::endl;
            break;
        case NO_ALLOC:
            std::cout << pltext::kNoAlloc << std::endl;
            break;
        case NOT_NEEDED:
            std::cout << pltext::kNotNeeded << std::endl;
            break;
        default:
            break;
    }
}

void list_versions() {
    std::string dir = Dcf::DCF_DIR_PATH;
    DIR* d = opendir(dir.c_str());
    std::vector<std::string> names;
    if (d == nullptr && errno != ENOENT && errno != ENOTDIR) {
        std::cout << pltext::kNoDcfDir << std::endl;
        return;
    }
    if (d != nullptr) {
        while (const dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.rfind("dcf.", 0) == 0) names.push_back(n.substr(4));
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) std::cout << "Found Version: " << n << "." << std::endl;
    if (names.empty()) std::cout << pltext::kNoVersions << std::endl;
}

// The request of the command line: the whole frame with -a.
FruInfo request_of(const Options& o) {
    FruInfo r;
    if (!o.whole) {
        r.fru_type = o.type;
        r.fru_id = o.id;
        r.fru_cage = o.cage;
    }
    return r;
}

int run(HwServrComm* comm, const Options& o) {
    Partload p(comm, o);
    std::vector<FruInfo> table;
    if (o.list_vports) {
        std::vector<uint32_t> vports, frames;
        const int rc = p.listVports(vports, frames);
        if (rc == LIST_FAILED) std::cout << pltext::kListFailed << std::endl;
        if (rc == NO_BPCS) std::cout << pltext::kNoBpcs << std::endl;
        if (rc != OK) return 0;
        std::vector<uint32_t> distinct;
        for (uint32_t f : frames)
            if (f != kUnset && std::find(distinct.begin(), distinct.end(), f) == distinct.end())
                distinct.push_back(f);
        std::cout << "\n found " << std::dec << vports.size() << " BPCs (on " << distinct.size()
                  << " frames) 0x:\t" << std::hex;
        for (size_t i = 0; i < vports.size(); ++i)
            std::cout << (i == 0 ? "" : "), ") << vports[i] << " (frame=" << frames[i];
        std::cout << (vports.empty() ? "" : ")") << std::endl;
        return 0;
    }
    if (o.list_frus) {
        if (o.vport == kUnset) {
            std::cout << pltext::kMissingPort << std::endl;
            usage();
            return 0;
        }
        if (p.listFrus(table) != OK) {
            std::cout << pltext::kNotReadyList << std::endl;
            return 0;
        }
        std::cout << "\n found " << table.size() << " FRUs:\n"
                  << "\tid\ttype\tcage\tucode" << std::endl;
        for (size_t i = 0; i < table.size(); ++i)
            std::cout << i + 1 << ". id: 0x" << table[i].fru_id << "\ttype: 0x" << table[i].fru_type
                      << "\tcage: 0x" << table[i].fru_cage << "\tucode: 0x" << table[i].fru_ucode
                      << std::endl;
        return 0;
    }
    const bool selected = o.type != -1 || o.id != -1 || o.cage != -1;
    if (o.check) {
        if (o.vport == kUnset || o.version == -1 || (!selected && !o.whole)) {
            std::cout << pltext::kMissingArgument << std::endl;
            usage();
            return 0;
        }
        PL_TRACE(3, pltext::kTrCheckBefore, o.vport);
        const int rc = p.canInstall(request_of(o), table);
        PL_TRACE(3, pltext::kTrCheckAfter, o.vport, rc);
        if (rc == OK)
            std::cout << pltext::kProceedCheck << std::endl;
        else
            print_code(rc, o.version);
        if (rc == NOT_NEEDED && o.force) std::cout << pltext::kForceOn << std::endl;
        return 0;
    }
    if (o.vport == kUnset || o.version == -1 || (!o.whole && !selected)) {
        std::cout << pltext::kMissingArgument << std::endl;
        usage();
        return 0;
    }
    if (o.whole && selected) {
        std::cout << pltext::kConflicting << std::endl;
        usage();
        return 0;
    }
    const FruInfo req = request_of(o);
    std::cout << "Install requeset of dcf-version=0x" << std::hex << o.version << ", "
              << " on fru-type=0x" << req.fru_type << ", "
              << "fru-id=0x" << req.fru_id << ", "
              << "fru-cage=0x" << req.fru_cage << ", "
              << "virtual-port=" << o.vport << ", all-frame=" << (o.whole ? 1 : 0) << std::endl;
    PL_TRACE(3, pltext::kTrInstallCmd, o.vport, o.version, req.fru_type, req.fru_id, req.fru_cage,
             o.whole ? 1u : 0u);
    int rc = p.canInstall(req, table);
    if (rc == OK) {
        std::cout << pltext::kProceedInstall << std::dec << table.size() << ")." << std::endl;
    } else if (rc == NOT_NEEDED) {
        print_code(rc, o.version);
        if (!o.force) return 0;
        std::cout << pltext::kForceOn << std::endl;
    } else {
        print_code(rc, o.version);
        return 0;
    }
    std::cout << " Continue to install " << std::dec << table.size() << " frus." << std::endl;
    rc = p.installFru(table);
    if (rc == 0) {
        std::cout << " " << std::dec << table.size() << " Fru(s) installed successfully."
                  << std::endl;
        return 0;
    }
    std::cout << "\n One Fru failed to install. rc=" << std::dec << rc << "." << std::endl;
    for (const FruInfo& f : table)
        std::cout << " Fru: type 0x" << std::hex << f.fru_type << ", id 0x" << f.fru_id
                  << ", cage 0x" << f.fru_cage << "---> install returned " << std::dec
                  << f.fru_inst_rc << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        usage();
        return 0;
    }
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string w = argv[i];
        if (w == "--h") {
            usage();
            return 0;
        }
        if (w == "--i") {
            print_lines(pltext::kInstructions);
            return 0;
        }
        bool* flag = w == "--force" ? &o.force
                     : w == "-d"    ? &o.download
                     : w == "-lp"   ? &o.list_vports
                     : w == "-lf"   ? &o.list_frus
                     : w == "-lv"   ? &o.list_versions
                     : w == "-ld"   ? &o.check
                     : w == "-a"    ? &o.whole
                                    : nullptr;
        if (flag != nullptr) {
            *flag = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::cout << pltext::kMissingArgument << std::endl;
            usage();
            return 0;
        }
        int32_t* field = w == "-v"   ? &o.version
                         : w == "-t" ? &o.type
                         : w == "-i" ? &o.id
                         : w == "-c" ? &o.cage
                                     : nullptr;
        uint32_t v = 0;
        const bool ok = hex_word(argv[++i], v);
        if (w == "-p") {
            if (ok) o.vport = v;
        } else if (field != nullptr) {
            if (ok) *field = static_cast<int32_t>(v);
        } else {
            std::cout << pltext::kUnknownArgument << w << "." << std::endl;
            usage();
            return 0;
        }
    }
    current_hostname = localhost_name();
    std::unique_ptr<HwServrComm> comm;
    if (o.download || o.list_vports || o.list_frus || o.check) {
        try {
            comm = std::make_unique<HwServrComm>();
        } catch (...) {
            std::cout << pltext::kNoConnection << std::endl;
            return 0;
        }
    }
    if (o.list_versions) {
        list_versions();
    } else if (o.list_vports || o.list_frus || o.check || o.download) {
        run(comm.get(), o);
    } else {
        std::cout << pltext::kMissingArgument << std::endl;
        usage();
    }
    return 0;
}
