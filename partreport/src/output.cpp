#include <algorithm>
#include <cstdio>
#include <cstring>
#include <list>

#include "partreport.h"

namespace {

// Riser index of a switch chip's cable pair (ports 2 and 3 of the chip; its
// ports 0 and 1 use the next index), for chips 0 to 7.
constexpr int chip_riser_map[8] = {8, 4, 12, 0, 14, 2, 10, 6};

// Digits after "H" and "Q" in an adapter's location code, by adapter chip.
constexpr const char* kAdapterH[8] = {"1", "1", "4", "4", "1", "1", "4", "4"};
constexpr const char* kAdapterQ[8] = {"3", "4", "3", "4", "1", "2", "1", "2"};

void line(const std::string& s) {
    fputs(s.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

// The printable characters (codes 32 to 126) from the first, at most n.  A
// field is printed no further: a newline or a control byte from a damaged
// table would start a forged line of the report or drive the terminal.
std::string printable(const char* f, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(f[i]);
        if (c < 32 || c > 126) break;
        s += static_cast<char>(c);
    }
    return s;
}

std::string printable(const std::string& s) { return printable(s.data(), s.size()); }

template <size_t N>
std::string printable(const char (&f)[N], size_t limit) {
    return printable(f, std::min(N, limit));
}

// The text of a field as the report prints it.
template <size_t N>
std::string text(const char (&f)[N]) {
    return printable(f, N);
}

std::string printable_mtms(const mtms& m) { return printable(m.tm, 8) + "*" + printable(m.se, 7); }

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// The text of a field that is printed inside quotes: it ends also at a
// double quote, which would end the quoted value early and let a damaged
// field (or a console's answer) forge the values after it.
template <size_t N>
std::string qtext(const char (&f)[N]) {
    const std::string s = text(f);
    return s.substr(0, s.find('"'));
}

// An mtms cut to 8 type-model and 7 serial characters.
mtms short_copy(const mtms& from) {
    mtms m;
    std::memcpy(m.tm, from.tm, strnlen(from.tm, 8));
    std::memcpy(m.se, from.se, strnlen(from.se, 7));
    return m;
}

}  // namespace

int outputmtms(mtms m, loc_id_t loc) {
    if (loc.frame == 0 && loc.uid == 0) {
        prc = 1;
        return 0;
    }
    line(std::to_string(loc.frame) + " " + std::to_string(loc.uid) + " " + printable_mtms(m));
    return 0;
}

int outputpnsn(mtms m, const std::string& pn_field, const std::string& sn_field,
               const std::string& cc_field) {
    const std::string pn = printable(pn_field), sn = printable(sn_field), cc = printable(cc_field);
    if (pn.empty() && sn.empty()) {
        prc = 1;
        return 0;
    }
    line(printable_mtms(m) + " " + pn + " " + sn + " " + cc);
    return 0;
}

int outputfruSW(fru_stanza fru, mtms m) {
    if (text(fru.pn).empty() || text(fru.fn).empty()) return 1;
    line("*FC ????????");
    line("*DS " + text(fru.ds));
    line("*PN " + text(fru.pn));
    line("*EC " + text(fru.ec));
    line("*FN " + text(fru.fn));
    line("*SN " + text(fru.sn));
    line("*YL U" + printable_mtms(m) + "-" + text(fru.yl));
    line("*CC " + text(fru.cc));
    return 0;
}

void outputfruBPA(fru_stanza fru, mtms) {
    if (text(fru.pn).empty() || text(fru.fn).empty()) return;
    line("*FC ????????");
    line("*DS " + text(fru.ds));
    line("*YL U1.35-" + text(fru.yl));
    line("*SN " + text(fru.sn));
    line("*CC " + text(fru.cc));
    line("*FN " + text(fru.fn));
    line("*VK TX4N");
}

int outputnetvpdSW(chassisVPD chassis, bpaVPD bpa) {
    const mtms sw = short_copy(chassis.sw_mtms);
    const mtms frame = short_copy(bpa.frame_mtms);
    line("*FC ????????");
    line("*DS 4 GB Switch");
    line("*YL U" + printable_mtms(sw));
    line("*SE " + text(sw.se));
    line("*TM " + text(sw.tm));
    line("*MN Zyb");
    line("*N2 " + text(chassis.timestamp));
    // Once per console, however many of the frame's power assemblies it
    // lists (a frame has two).  A frame without a BPA record has no MTMS to
    // match: it would match every power assembly whose MTMS the console list
    // could not learn, and name consoles that do not manage it.
    const bool frame_known = !text(frame.tm).empty() || !text(frame.se).empty();
    for (const auto& console : pym)
        for (const auto& b : console.bpa)
            if (frame_known && b.bpamtms == frame) {
                line("*V1 " + quoted(qtext(console.pymmtms.tm)) + " " +
                     quoted(qtext(console.pymmtms.se)));
                break;
            }
    line("*RD " + quoted(qtext(frame.tm)) + " " + quoted(qtext(frame.se)));
    outputfruSW(chassis.sw_fru, sw);
    outputfruSW(chassis.dca1_fru, sw);
    outputfruSW(chassis.dca2_fru, sw);
    for (int i = 0; i < VPD_RISERS; ++i) {
        const riser_vpd_t& r = chassis.riser[i];
        if (outputfruSW(r.riser_fru, sw) != 0) continue;
        outputCBinfo(sw, r.nbr1, r.port1, i, 1);
        outputCBinfo(sw, r.nbr2, r.port2, i, 2);
    }
    return 0;
}

int outputnetvpdBPA(bpaVPD bpa) {
    const mtms frame = short_copy(bpa.frame_mtms);
    for (const char* l : {"*FC ????????", "*VC 5.0", "*DS MT/M Serial VPD", "*YK BPA", "*YL U1.35"})
        line(l);
    line("*SE " + text(frame.se));
    line("*TM " + text(frame.tm));
    line("*VK TX4N");
    outputfruBPA(bpa.bpc1_fru, frame);
    for (const auto& f : bpa.bpr1_fru) outputfruBPA(f, frame);
    for (const auto& f : bpa.bpd1_fru) outputfruBPA(f, frame);
    outputfruBPA(bpa.bpc2_fru, frame);
    for (const auto& f : bpa.bpr2_fru) outputfruBPA(f, frame);
    for (const auto& f : bpa.bpd2_fru) outputfruBPA(f, frame);
    return 0;
}

int cec_record(vpdDB& db, unsigned frame, unsigned cage, smaVPD& first) {
    for (unsigned adapter : {1u, 2u}) {
        std::list<smaVPD> list;
        if (db.getSMAvpd(frame, cage, adapter, list) == 0) {
            first = list.front();
            return 0;
        }
    }
    return 4;
}

std::string riseritoa(int n) { return n >= 1 && n <= 16 ? std::to_string(n) : std::string(); }

void far_riser(unsigned chip, int port, int& riser, int& jack) {
    jack = port == 0 || port == 2 ? 1 : port == 1 || port == 3 ? 2 : 0;
    if (chip > 7) {
        riser = -1;
        return;
    }
    // Ports 2 and 3 of a chip are on the even riser slot of its pair.
    riser = chip_riser_map[chip] + (port == 0 || port == 1 ? 1 : 0);
}

int outputCBinfo(mtms sw, loc_id_t far, int port, int riser, int jack) {
    vpdDB* db = nullptr;
    try {
        db = new vpdDB(1);
    } catch (int) {
        exit(3);
    }
    const std::string from =
        "U" + qtext(sw.tm) + qtext(sw.se) + "-P1-C" + riseritoa(riser + 1) + "-T" + riseritoa(jack);
    std::string to;
    bool print = true;
    switch (far.type) {
        case NSB:
        case ISB: {
            if (far.frame == 0 && far.uid == 0) break;
            chassisVPD board;
            db->getSwitchvpd(far.frame, far.uid, board);
            int to_riser, to_jack;
            far_riser(far.chip, port, to_riser, to_jack);
            to = "U" + qtext(board.sw_mtms.tm) + qtext(board.sw_mtms.se) + "-P1-C" +
                 (to_riser < 0 ? std::string() : riseritoa(to_riser + 1)) + "-T" +
                 riseritoa(to_jack);
            break;
        }
        case SMA: {
            smaVPD first;
            mtms cec;
            if (cec_record(*db, far.frame, far.uid, first) == 0) cec = first.cec_mtms;
            const bool known = far.chip < 8;
            to = "U" + qtext(cec.tm) + qtext(cec.se) + "-P1-H" +
                 (known ? kAdapterH[far.chip] : "") + "Q" + (known ? kAdapterQ[far.chip] : "");
            break;
        }
        default:
            print = false;
            break;
    }
    if (print) line("*CB " + quoted(from) + " " + quoted(to));
    delete db;
    return 0;
}
