/*
 * Writes the discovered hardware out as three texts: a readable report, a script for this host and
 * a shorter default script. Each dump opens its own output, walks the static table hwconfig once
 * in order, and branches on isabpa, because the two kinds of record carry different details. The
 * table is only read here and no lock is taken, so it must be filled before a dump and stay
 * unchanged during one.
 */
#include <fstream>
#include <string>

#include "ice/logfile.h"
#include "vnm/vnm_glob.h"
#include "vnm_comm.h"
#include "vnm_daemon_texts.h"

namespace t = vnm_text;

std::vector<vport_info> VNM_Comm::hwconfig;
HardwareTbl VNM_Comm::hwtbl;

namespace {

std::string script_path(const std::string& name) { return std::string(t::SCRIPT_DIR) + name; }

// Null means the id has no name here, and the caller then prints the id itself.
const char* device_name(uint8_t fru) {
    switch (fru) {
        case 'F':
            return t::HW_DEV_SWITCH;
        case 'G':
            return t::HW_DEV_IO;
        case 'H':
            return t::HW_DEV_CEC_H;
        case 'K':
            return t::HW_DEV_CEC_IH;
        default:
            return nullptr;
    }
}

// The index of a switch adapter's device number, or -1.
int adapter_index(unsigned device) {
    // The position in this table is the adapter's index: device 6 gives 2 and device 13 gives 7,
    // while device 4 falls in a gap and gives -1.
    static const unsigned offset[] = {2, 3, 6, 7, 8, 9, 12, 13};
    for (int i = 0; i < 8; ++i)
        if (offset[i] == device) return i;
    return -1;
}

// The host script's section of one service processor.
void csp_script(std::ostream& out, const vport_info& r) {
    out << t::HS_CSP_COMMENT << "\n"
        << t::HS_GETSMAFRAME << r.vport << "\n"
        << t::HS_SET << r.frame << " " << r.cage << "\n";
    for (const char* line : t::HS_CSP_LINES) out << line << "\n";
    for (const fru_info& d : r.devices) {
        // Ids above 15 and ids in the gaps of the table are no switch adapters and get no section.
        int a = d.fru <= 15 ? adapter_index(d.fru) : -1;
        if (a < 0) continue;
        // The same read is issued first and last, around the write and the mask.
        out << t::HS_SPB_COMMENT << "\n"
            << t::HS_SREAD << a << t::HS_SPB_ADDR << "\n"
            << t::HS_SWRITE << a << t::HS_SWRITE_TAIL << "\n"
            << t::HS_SMASK << a << t::HS_SMASK_TAIL << "\n"
            << t::HS_SREAD << a << t::HS_SPB_ADDR << "\n";
    }
}

}  // namespace

void VNM_Comm::DumpHwConfig() {
    std::ofstream out;
    open_fresh(out, t::HWCFG_PATH);
    out << t::HW_HEAD << VNM_Glob::hostname;
    // The base stays set on the stream, so every number written after this is hexadecimal: vport
    // 26 shows as 1a.
    out << std::hex << "\n";
    if (hwconfig.empty()) out << t::HW_NONE << "\n";
    for (const vport_info& r : hwconfig) {
        out << (r.isabpa ? t::HW_BPA_AT : t::HW_CSP_AT) << t::HW_VPORT << r.vport << t::HW_FRAME
            << r.frame << t::HW_CAGE << r.cage << t::HW_CODE << r.codelevel << "\n";
        if (r.isabpa) {
            for (const fru_info& d : r.devices) {
                // The casts to unsigned below make the stream print ids as numbers; a byte would
                // come out as a character.
                const char* name = device_name(d.fru);
                if (name != nullptr)
                    out << name;
                else
                    out << t::HW_DEV_ID << unsigned(d.fru);
                out << t::HW_AT_CAGE << unsigned(d.uid) << t::HW_CODE_LEVEL << d.codelevel << "\n";
            }
        } else {
            out << t::HW_VNM_EVENT << r.mycsp.vnmreg << t::HW_EVENT_NOTE << r.mycsp.eventreg
                << t::HW_POLL << r.mycsp.freq << t::HW_TIMEOUT << unsigned(r.mycsp.timeout)
                << t::HW_CONNECT << unsigned(r.mycsp.stat) << "\n";
            for (const fru_info& d : r.devices) out << t::HW_SMA_DEVICE << unsigned(d.fru) << "\n";
        }
    }
}

void VNM_Comm::DumpHostScript() {
    std::ofstream out;
    // The host name is part of the file name, so hosts get scripts of their own; the default
    // script has one fixed name.
    open_fresh(out, script_path(std::string(t::HOST_SCRIPT_PREFIX) + VNM_Glob::hostname));
    out << std::hex;
    out << t::HS_HEAD << VNM_Glob::hostname << "\n";
    for (const vport_info& r : hwconfig) {
        if (!r.isabpa) {
            csp_script(out, r);
            continue;
        }
        out << t::HS_BPA_COMMENT << "\n"
            << t::HS_GETBPAFRAME << r.vport << "\n"
            << t::HS_SET << r.frame << t::HS_SET_BPA_TAIL << "\n"
            << t::HS_BPAFRU << "\n";
        for (const fru_info& d : r.devices) {
            // Of a BPA's devices only those with id 'F' add lines; the rest are passed over.
            if (d.fru != 'F') continue;
            for (const char* line : t::HS_SWITCH_LINES_A) out << line << "\n";
            // The uid serves as the cage number here, just as in the report.
            out << t::HS_SET_SWITCH << r.frame << "  " << unsigned(d.uid) << "\n";
            for (const char* line : t::HS_SWITCH_LINES_B) out << line << "\n";
        }
    }
    out << t::HS_EXIT << "\n";
}

void VNM_Comm::DumpDefaultScript() {
    std::ofstream out;
    open_fresh(out, script_path(t::DEFAULT_SCRIPT));
    out << std::hex;
    out << t::DS_HEAD << VNM_Glob::hostname << "\n";
    for (const vport_info& r : hwconfig) {
        if (r.isabpa) {
            // A BPA gets only its frame query here, with no section per device as in the host
            // script.
            out << t::HS_BPA_COMMENT << "\n" << t::HS_GETBPAFRAME << r.vport << "\n";
            continue;
        }
        out << t::HS_CSP_COMMENT << "\n"
            << t::HS_GETSMAFRAME << r.vport << "\n"
            << t::DS_SET << r.frame << " " << r.cage << "\n";
        for (const char* line : t::DS_CSP_LINES) out << line << "\n";
    }
    out << t::DS_STOP << "\n";
}
