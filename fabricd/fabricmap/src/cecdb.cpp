#include "fabricmap/cecdb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "fabricmap/initlog.h"
#include "fabricmap_texts.h"
#include "report.h"
#include "vnm/msgs.h"
#include "vnm/msgtypes.h"

namespace t = fm_text;

CECdb_t CECdb;

namespace {

// A text to the initialisation log and as one trace record.
void note(int line, loc_id_t loc, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void note(int line, loc_id_t loc, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fabricmap::report({1, t::CEC_VERSION, __FILE_NAME__, line}, loc, 0, 1, fmt, ap);
    va_end(ap);
}

// A read answer: a fresh entry with the address and the value it names.
MP_Regs_Cmd_t answer(uint32_t address, const uint64_t* value) {
    MP_Regs_Cmd_t e;
    e.setCmd(CMD_READ);
    e.setAddr(address);
    e.regval = value != nullptr ? *value : 0;
    return e;
}

void queue(loc_id_t adapter, SCOMRegister_MSG* m) {
    m->hw.loc = adapter;
    m->hw.msgtype = CSP_ACCESSSCOMREG;
    m->hw.id = INIT_MSGQ;
    pkt.ReQueueMsg(INIT_MSGQ, m);
}

}  // namespace

CECinfo_t* CECdb_t::find(loc_id_t adapter) {
    for (CECinfo_t& r : cec_info)
        if (r.smaloc.same_device(adapter)) return &r;
    return nullptr;
}

uint64_t* CECdb_t::field(CECinfo_t& row, uint32_t address) {
    switch (address) {
        case SCOM_PHYSID:
            return &row.physid;
        case SCOM_TOD_VALUE:
            return &row.tod_value;
        case SCOM_TOD_MAS_OR_SLAVE:
            return &row.tod_mas_or_slave;
        case SCOM_TOD_BACKUP_ENABLE:
            return &row.tod_backup_enable;
        case SCOM_TOD_GEN_REG:
            return &row.tod_gen_reg;
        case SCOM_TOD_MASTER_ID:
            return &row.tod_master_id;
        default:
            return nullptr;
    }
}

int CECdb_t::writeCECdb(const char* name) {
    // The rows go to a file of their own and take the name only once whole:
    // a write cut short (a full disk, the daemon killed in it) leaves the
    // file of the last whole write, never a torn one whose last number would
    // read back cut.  Only a regular file is written (a pipe is not waited
    // on).  Where no file can be made beside it (a directory closed to us),
    // the file is written in place, as it always could be.
    const std::string fresh = std::string(name) + t::CEC_DB_FRESH_SUFFIX;
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC;
    // The name beside it is ours alone: a link found there is not followed.
    int fd = ::open(fresh.c_str(), flags | O_NOFOLLOW, 0664);
    const bool in_place = fd < 0;
    if (in_place) fd = ::open(name, flags, 0664);
    if (fd < 0) return 0;
    struct stat st {};
    FILE* f = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::fdopen(fd, "w") : nullptr;
    if (f == nullptr) {
        ::close(fd);
        return 0;
    }
    for (const std::string& c : comment_lines) std::fprintf(f, "%s\n", c.c_str());
    for (const CECinfo_t& r : cec_info)
        std::fprintf(f,
                     "C %u %u %u %u %u %u %u %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64
                     " %" PRIu64 " %" PRIu64 "\n",
                     unsigned(r.swnbr_loc.chip), r.swnbr_port, unsigned(r.swnbr_loc.frame),
                     unsigned(r.swnbr_loc.uid), unsigned(r.smaloc.chip), unsigned(r.smaloc.frame),
                     unsigned(r.smaloc.uid), r.physid, r.tod_value, r.tod_backup_enable,
                     r.tod_mas_or_slave, r.tod_master_id, r.tod_gen_reg);
    bool whole = std::fflush(f) == 0 && !std::ferror(f) && ::fsync(fd) == 0;
    whole = std::fclose(f) == 0 && whole;
    if (!in_place && (!whole || ::rename(fresh.c_str(), name) != 0)) ::unlink(fresh.c_str());
    return 0;
}

void CECdb_t::printCECdb() {
    traceit(t::CEC_PRINT_HEAD);
    for (const CECinfo_t& r : cec_info)
        note(__LINE__, r.smaloc, t::CEC_PRINT_ROW, int(r.swnbr_port), int(r.swnbr_loc.chip),
             int(r.swnbr_loc.uid), int(r.swnbr_loc.frame), int(r.smaloc.chip), int(r.smaloc.uid),
             int(r.smaloc.frame), static_cast<long long>(r.physid),
             static_cast<long long>(r.tod_value), static_cast<long long>(r.tod_backup_enable),
             static_cast<long long>(r.tod_mas_or_slave), static_cast<long long>(r.tod_master_id),
             static_cast<long long>(r.tod_gen_reg));
}

void CECdb_t::set(loc_id_t adapter, uint64_t CECinfo_t::*f, uint64_t v) {
    if (CECinfo_t* r = find(adapter)) r->*f = v;
}
void CECdb_t::setPhysid(loc_id_t a, uint64_t v) { set(a, &CECinfo_t::physid, v); }
void CECdb_t::setTodValue(loc_id_t a, uint64_t v) { set(a, &CECinfo_t::tod_value, v); }
void CECdb_t::setTodBackupEnable(loc_id_t a, uint64_t v) {
    set(a, &CECinfo_t::tod_backup_enable, v);
}
void CECdb_t::setTodMasOrSlave(loc_id_t a, uint64_t v) { set(a, &CECinfo_t::tod_mas_or_slave, v); }
void CECdb_t::setTodMasterId(loc_id_t a, uint64_t v) { set(a, &CECinfo_t::tod_master_id, v); }
void CECdb_t::setTodGenReg(loc_id_t a, uint64_t v) { set(a, &CECinfo_t::tod_gen_reg, v); }
void CECdb_t::setTodMasterIds() {
    for (CECinfo_t& r : cec_info) r.tod_master_id = master_id;
}

int CECdb_t::AccessSCOMRegister(loc_id_t adapter, uint8_t op, uint32_t address, uint64_t data,
                                uint64_t /*mask*/, uint8_t, uint8_t) {
    CECinfo_t* row = find(adapter);
    if (row == nullptr) return 0;
    uint64_t* f = field(*row, address);
    if (op == CMD_WRITE) {
        if (f != nullptr) *f = data;
    } else if (op == CMD_READ) {
        auto* m = new SCOMRegister_MSG;
        m->scomlist.push_back(answer(address, f));
        queue(adapter, m);
    }
    return 0;
}

int CECdb_t::AccessSCOMRegister(loc_id_t adapter, std::vector<MP_Regs_Cmd_t> entries, uint8_t,
                                uint8_t) {
    auto* m = new SCOMRegister_MSG;
    note(__LINE__, adapter, "%s", t::CEC_ACCESS);
    // Rows are matched by frame, cage and chip; every row of the adapter
    // answers, so a second pass sees what the first one wrote.
    auto pass = [&](bool apply) {
        for (CECinfo_t& row : cec_info) {
            if (!row.smaloc.same_device(adapter)) continue;
            for (const MP_Regs_Cmd_t& e : entries) {
                uint64_t* f = field(row, e.SCOMaddr);
                if (e.cmd == CMD_READ) {
                    m->scomlist.push_back(answer(e.SCOMaddr, f));
                } else if (apply && f != nullptr) {
                    *f = e.cmd == CMD_RWM ? (*f & ~e.dataMask) | (e.regval & e.dataMask) : e.regval;
                }
            }
            if (apply) break;  // the first row of the adapter takes the writes
        }
    };
    pass(true);
    note(__LINE__, adapter, t::CEC_FIRST_PUSH, int(m->scomlist.size()));
    pass(false);
    note(__LINE__, adapter, t::CEC_SECOND_PUSH, int(m->scomlist.size()));
    if (m->scomlist.empty()) {
        delete m;
    } else {
        queue(adapter, m);
    }
    return 0;
}
