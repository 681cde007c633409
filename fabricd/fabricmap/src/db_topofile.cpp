// The device database built from a topology file instead of the hardware.
#include <cstdio>
#include <string>
#include <vector>

#include "db_internal.h"
#include "fabricmap/cecdb.h"

using namespace fabricmap;
namespace t = fm_text;

namespace {

loc_id_t chipLoc(unsigned type, unsigned frame, unsigned cage, unsigned chip) {
    loc_id_t l{};
    l.type = type & 0xF;
    l.frame = frame & 0xFFF;
    l.uid = cage & 0xFF;
    l.chip = chip & 0xF;
    return l;
}

// The longest part of a line that is kept.
constexpr size_t kLineMax = 65536;

// The next line, read whole: read in pieces, the rest of a long line would be
// taken as a line of its own (the tail of a long comment as a cable, or as a
// letter of the older format).  What lies past kLineMax characters is passed
// over, so a file without line ends takes no more memory than that.  False
// at the end of the file.
bool wholeLine(FILE* fp, std::string& line) {
    line.clear();
    for (int c; (c = std::getc(fp)) != EOF;) {
        if (line.size() < kLineMax) line += static_cast<char>(c);
        if (c == '\n') return true;
    }
    return !line.empty();
}

}  // namespace

connx_type_t DeviceDB::readLine(FILE* fp, bool newer, TopoLine& out) {
    if (fp == nullptr) return FILE_END;
    if (fp != line_fp) {
        line_fp = fp;
        line_no = 0;
    }
    std::string line;
    for (;;) {
        if (!wholeLine(fp, line)) {
            std::fclose(fp);
            line_fp = nullptr;
            return FILE_END;
        }
        ++line_no;
        const char* buf = line.c_str();
        ParsedLine p = newer ? parseTopoLine2(buf) : parseTopoLine(buf);
        switch (p.kind) {
            case LineKind::Skip:
                continue;
            case LineKind::Comment:
                if (newer) CECdb.comment_lines.emplace_back(buf);
                continue;
            case LineKind::UnknownLetter:
                std::fprintf(stderr, t::GETLINE_UNKNOWN, p.letter);
                return UNKNOWN_TYPE;
            case LineKind::BadFields:
                std::fprintf(stderr, t::GETLINE_ERROR, line_no);
                return UNKNOWN_TYPE;
            case LineKind::Entry:
                out = p.f;
                return p.type;
        }
    }
}

connx_type_t DeviceDB::getLine(FILE* fp, unsigned* chip1, unsigned* port1, unsigned* frame1,
                               unsigned* cage1, unsigned* switch1, unsigned* chip2, unsigned* port2,
                               unsigned* frame2, unsigned* cage2, unsigned* switch2) {
    TopoLine f;
    connx_type_t type = readLine(fp, false, f);
    if (type == FILE_END || type == UNKNOWN_TYPE) return type;
    *chip1 = f.chip1, *port1 = f.port1, *frame1 = f.frame1, *cage1 = f.cage1;
    *switch1 = f.switch1, *chip2 = f.chip2, *port2 = f.port2, *frame2 = f.frame2;
    *cage2 = f.cage2, *switch2 = f.switch2;
    return type;
}

connx_type_t DeviceDB::getLine2(FILE* fp, unsigned* chip1, unsigned* port1, unsigned* frame1,
                                unsigned* cage1, unsigned* chip2, unsigned* port2, unsigned* frame2,
                                unsigned* cage2, uint64_t* physid, uint64_t* tod_value,
                                uint64_t* tod_backup_enable, uint64_t* tod_mas_or_slave,
                                uint64_t* tod_master_id, uint64_t* tod_gen_reg) {
    TopoLine f;
    connx_type_t type = readLine(fp, true, f);
    if (type != CEC_ONLY && type != SWITCH_CEC) return type;
    *chip1 = f.chip1, *port1 = f.port1, *frame1 = f.frame1, *cage1 = f.cage1;
    *chip2 = f.chip2, *port2 = f.port2, *frame2 = f.frame2, *cage2 = f.cage2;
    *physid = f.physid, *tod_value = f.tod_value, *tod_backup_enable = f.tod_backup_enable;
    *tod_mas_or_slave = f.tod_mas_or_slave, *tod_master_id = f.tod_master_id;
    *tod_gen_reg = f.tod_gen_reg;
    return type;
}

int DeviceDB::build_from_file(const char* name) {
    num_sw = num_sma = num_sw_links = num_sma_links = 0;
    std::printf("%s%s\n", t::READING_FROM, name);
    FILE* fp = std::fopen(name, "r");
    unsigned cecFrame = 1, k = 0;
    TopoLine f;
    for (connx_type_t type; (type = readLine(fp, false, f)) != FILE_END;) {
        switch (type) {
            case ISB_ONBOARD:
            case NSB_ONBOARD:
            case S2S_ISB_NSB:
            case S2S_NSB_NSB: {
                unsigned t1 = (type == ISB_ONBOARD || type == S2S_ISB_NSB) ? ISB : NSB;
                unsigned t2 = type == ISB_ONBOARD ? ISB : NSB;
                loc_id_t e1 = chipLoc(t1, f.frame1, f.cage1, f.chip1);
                loc_id_t e2 = chipLoc(t2, f.frame2, f.cage2, f.chip2);
                if (createDeviceEntry(e1) == DB_OK) ++num_sw;
                setSwitchNum(e1, static_cast<unsigned short>(f.switch1));
                if (createDeviceEntry(e2) == DB_OK) ++num_sw;
                setSwitchNum(e2, static_cast<unsigned short>(f.switch2));
                if (createLinkEntry(e1, f.port1, e2, f.port2) == DB_OK) num_sw_links += 2;
                setSwitchNum(e1, f.port1, static_cast<unsigned short>(f.switch1));
                setSwitchNum(e2, f.port2, static_cast<unsigned short>(f.switch2));
                break;
            }
            case SMA_TYPE: {
                loc_id_t a = chipLoc(SMA, cecFrame, 1, k);
                loc_id_t s = chipLoc(NSB, f.frame1, f.cage1, f.chip1);
                if (createDeviceEntry(a) == DB_OK) ++num_sma;
                setSwitchNum(a, 0);
                if (createDeviceEntry(s) == DB_OK) ++num_sw;
                setSwitchNum(s, static_cast<unsigned short>(f.switch1));
                if (createLinkEntry(a, 0, s, f.port1) == DB_OK) {
                    ++num_sw_links;
                    ++num_sma_links;
                }
                setSwitchNum(a, 0, 0);
                setSwitchNum(s, f.port1, static_cast<unsigned short>(f.switch1));
                if (k % 2 == 0) {
                    loc_id_t partner = chipLoc(SMA, cecFrame, 1, k + 1);
                    if (createLinkEntry(a, 1, partner, 1) == DB_OK) num_sma_links += 2;
                    setSwitchNum(a, 1, 0);
                    setSwitchNum(partner, 1, 0);
                }
                if (k == 7) {
                    ++cecFrame;
                    k = 0;
                } else {
                    ++k;
                }
                break;
            }
            default:
                std::printf(t::UNKNOWN_CONNX, int(type));
        }
    }
    return 0;
}

int DeviceDB::build_from_file2(const char* name) {
    FILE* fp = std::fopen(name, "r");
    std::vector<std::pair<unsigned, unsigned>> boards;
    bool switches = false, cecs = false;
    TopoLine f;
    for (connx_type_t type; (type = readLine(fp, true, f)) != FILE_END;) {
        loc_id_t s = chipLoc(NSB, f.frame1, f.cage1, f.chip1);
        loc_id_t a = chipLoc(SMA, f.frame2, f.cage2, f.chip2);
        switch (type) {
            case SWITCH_CEC: {
                std::pair<unsigned, unsigned> b{f.frame1, f.cage1};
                bool known = false;
                for (const auto& x : boards) known = known || x == b;
                if (!known) {
                    createDeviceAndLinkEntries(f.frame1, f.cage1, NSB);
                    boards.push_back(b);
                    for (unsigned c = 0; c < 8; ++c) {
                        loc_id_t chip = chipLoc(NSB, f.frame1, f.cage1, c);
                        setStatus(chip, INITIALIZED);
                        for (unsigned p = 4; p < 8; ++p) setStatus(chip, p, INITIALIZED);
                    }
                }
                setStatuses(s, INITIALIZED);
                setNeighbor(s, f.port1, a, 0);
                switches = true;
                break;
            }
            case CEC_ONLY: {
                CECinfo_t row(a, s, f.port1, f.physid);
                CECdb.cec_info.push_back(row);
                CECdb.setTodValue(a, f.tod_value);
                CECdb.setTodBackupEnable(a, f.tod_backup_enable);
                CECdb.setTodMasOrSlave(a, f.tod_mas_or_slave);
                CECdb.setTodMasterId(a, f.tod_master_id);
                CECdb.setTodGenReg(a, f.tod_gen_reg);
                cecs = true;
                break;
            }
            case ISB_ONBOARD:
            case S2S_NSB_NSB:
            case SMA_TYPE:
                std::fclose(fp);
                line_fp = nullptr;
                build_from_file(name);
                return 3;
            case TEST:
                std::fclose(fp);
                line_fp = nullptr;
                return 4;
            default:
                std::printf(t::UNKNOWN_CONNX, int(type));
        }
    }
    if (switches && cecs) return 3;
    return switches ? 1 : cecs ? 2 : 0;
}

int DeviceDB::buildSMAs_from_file(const char* name, std::list<loc_id_t>& adapters) {
    FILE* fp = std::fopen(name, "r");
    std::vector<unsigned> frames;
    TopoLine f;
    for (connx_type_t type; (type = readLine(fp, false, f)) != FILE_END;) {
        if (type != CEC_TYPE) {
            std::printf(t::UNKNOWN_CONNX, int(type));
            continue;
        }
        loc_id_t s = chipLoc(NSB, f.frame1, f.cage1, f.chip1);
        loc_id_t a = chipLoc(SMA, f.frame2, f.cage2, f.chip2);
        bool seen = false;
        for (unsigned fr : frames) seen = seen || fr == f.frame2;
        if (!seen) {
            adapters.push_back(a);
            frames.push_back(f.frame2);
        }
        createDeviceEntry(a);
        setStatus(a, INITIALIZED);
        setStatus(s, f.port1, INITIALIZED);
        createLinkEntry(a, 0);
        setStatus(a, 0, INITIALIZED);
        linkNeighbors(a, 0, s, f.port1);
        if (f.chip2 % 2 == 0) {
            loc_id_t partner = chipLoc(SMA, f.frame2, f.cage2, f.chip2 + 1);
            createLinkEntry(a, 1, partner, 1);
            setStatus(a, 1, INITIALIZED);
            setStatus(partner, 1, INITIALIZED);
        }
    }
    return 0;
}

int DeviceDB::getSMA(unsigned int plane, loc_id_t& out) {
    DBdevmut g;
    for (const auto& bucket : devices)
        for (const DeviceTblEntry& e : bucket)
            if (e.loc_id.type == SMA && e.plane_id == plane) {
                out = e.loc_id;
                return DB_OK;
            }
    return DB_MISSING;
}

int DeviceDB::build_network_table() {
    int n = 0;
    for (unsigned network = 0; network < 4; ++network) {
        for (unsigned plane = 0; plane < 2; ++plane, ++n) {
            NetworkTblEntry e;
            e.network_id = network;
            e.num_planes = 2;
            e.plane_id = plane;
            e.logical = {uint32_t(512 - n), uint32_t(64 + n), 512};
            e.physical = e.logical;
            int rc = createNetworkEntry(e);
            if (rc != DB_OK) return rc;
            std::printf("%s%d%s%d", t::NUM1, 64 + n + 1, t::NUM2, 512 - n - 1);
        }
    }
    return 0;
}
