/*
 * Prints one of the three VPD tables to stdout as labelled text. showVPD pairs a table with its
 * heading, its text for an empty table and the function that prints one record, and the show
 * template runs that function on the records scan_table hands it. The record printers build their
 * text from the small string helpers and write it through put and endl. An empty table or an
 * unknown table name is reported in the trace, not on stdout.
 */
#include <cstdio>
#include <string>

#include "partdata/vpddb.h"
#include "vpd_internal.h"
#include "vpd_texts.h"

using partdata::scan_table;

namespace {

// Field text: the printable characters from the first, at most `limit`.
template <size_t N>
std::string ftext(const char (&f)[N], size_t limit = N - 1) {
    // The default limit leaves out the array's last byte. A byte outside 32 to 126 ends the text,
    // so a field that starts with a zero byte gives an empty string.
    std::string s;
    for (size_t i = 0; i < N && i < limit; ++i) {
        const unsigned char c = static_cast<unsigned char>(f[i]);
        if (c < 32 || c > 126) break;
        s += static_cast<char>(c);
    }
    return s;
}

std::string loc_text(loc_id_t l) {
    // Six 32-bit numbers take at most 60 digits and the words 38 characters, so the text fits.
    char buf[128];
    snprintf(buf, sizeof buf, " nwk %u plane %u type %u frame %u slot %u chip %u ",
             unsigned(l.network), unsigned(l.plane), unsigned(l.type), unsigned(l.frame),
             unsigned(l.uid), unsigned(l.chip));
    return buf;
}

// The blanks between fields stay even when a field is empty, so a blank stanza prints as six
// spaces.
std::string fru_text(const fru_stanza& f) {
    return ftext(f.ds) + " " + ftext(f.pn) + " " + ftext(f.ec) + " " + ftext(f.fn) + " " +
           ftext(f.sn) + " " + ftext(f.cc) + " " + ftext(f.yl);
}

std::string mtms_text(const mtms& m) { return ftext(m.tm) + "*" + ftext(m.se); }

// A timestamp may fill its field with no terminator; the default limit would drop its last
// character.
std::string stamp(const char (&ts)[VPD_TIMESTAMP_SIZE]) { return ftext(ts, VPD_TIMESTAMP_SIZE); }

void put(const std::string& s) { fputs(s.c_str(), stdout); }
void endl() {
    fputc('\n', stdout);
    fflush(stdout);
}

void show_sma(const smaVPD& r) {
    put("location id: " + loc_text(r.loc_id) + "\n");
    put("sma fru:     " + fru_text(r.sma_fru) + "\n");
    put("CEC_mtms:    " + mtms_text(r.cec_mtms) + "\n");
    put("neighbor_id: " + loc_text(r.neighbor_id) + "\n");
    put("timestamp: " + stamp(r.timestamp));
    // The first call ends the timestamp's line, the second leaves a blank line between records.
    endl();
    endl();
}

void show_bpa(const bpaVPD& r) {
    put("location id:   " + loc_text(r.loc_id) + "\n");
    put("frame mtms:    " + mtms_text(r.frame_mtms) + "\n");
    put("bpa1:  \n");
    put("bpc fru:       " + fru_text(r.bpc1_fru) + "\n");
    for (const auto& f : r.bpr1_fru) put("bpr fru:       " + fru_text(f) + " \n");
    for (const auto& f : r.bpd1_fru) put("bpd fru:       " + fru_text(f) + " \n");
    put("bpa2: \n");
    put("bpc fru:      " + fru_text(r.bpc2_fru) + "\n");
    for (const auto& f : r.bpr2_fru) put("bpr fru:       " + fru_text(f) + " \n");
    for (const auto& f : r.bpd2_fru) put("bpd fru:       " + fru_text(f) + " \n");
    put(stamp(r.timestamp));
    endl();
    endl();
}

void show_chassis(const chassisVPD& r) {
    put("location id: " + loc_text(r.loc_id) + "\n");
    put("switch mtms:\n " + mtms_text(r.sw_mtms) + "\n");
    put("switch fru: \n " + fru_text(r.sw_fru) + "\n");
    put("dca1 fru: \n " + fru_text(r.dca1_fru) + "\n");
    put("dca2 fru: \n " + fru_text(r.dca2_fru) + "\n");
    put("riser card data include neighbor info:  \n");
    // No riser entry is skipped: an empty one still prints its labels.
    for (const auto& k : r.riser) {
        put("\nneighbor1: " + loc_text(k.nbr1) + " port " + std::to_string(k.port1) +
            "\nneighbor2: " + loc_text(k.nbr2) + " port " + std::to_string(k.port2) +
            "\nriser fru: " + fru_text(k.riser_fru) + "\n");
    }
    put(stamp(r.timestamp));
    endl();
    endl();
}

template <typename Rec>
void show(vpdDB::Table& t, const char* header, const char* empty, void (*block)(const Rec&)) {
    put(header);
    endl();
    size_t n = scan_table<Rec>(t, [&](const Rec& r) {
        block(r);
        return false;
    });
    if (n == 0) partdata::vpd_trace(1, "showVPD", loc_id_t{}, __LINE__, "%s", empty);
}

}  // namespace

int vpdDB::showVPD(table_t table_name) {
    switch (table_name) {
        case SMA_TABLE:
            // The three tables share one Table type, so the compiler cannot notice a table passed
            // with another table's record type.
            show<smaVPD>(smaTbl, vpdtext::kShowSma, vpdtext::kShowSmaEmpty, show_sma);
            break;
        case CHASSIS_TABLE:
            show<chassisVPD>(chassisTbl, vpdtext::kShowChassis, vpdtext::kShowSwEmpty,
                             show_chassis);
            break;
        case BPA_TABLE:
            show<bpaVPD>(bpaTbl, vpdtext::kShowBpa, vpdtext::kShowBpaEmpty, show_bpa);
            break;
        default:
            partdata::vpd_trace(1, "showVPD", loc_id_t{}, __LINE__, vpdtext::kUnknownTable,
                                int(table_name));
            break;
    }
    // An empty table and an unknown name also return 0.
    return 0;
}
