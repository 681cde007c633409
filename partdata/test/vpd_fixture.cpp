/*
 * Builds the fixed records the VPD tests compare against and stores them through putVPD. Small
 * helpers make a location, a FRU stanza and an mtms; the record builders combine them, and
 * write_all puts the results into fresh tables. The records refer to each other by location:
 * risers name adapter chips and the other board, and adapters name chips of both boards. Changing
 * a frame, cage or chip in one place can therefore break a match elsewhere.
 */
#include "vpd_fixture.h"

#include <string>

namespace vpdfix {

// Each value is masked, so one that is too wide loses its high bits: network 8 becomes 0. Fields
// not set here, such as plane, stay zero from the braces.
loc_id_t loc(unsigned type, unsigned frame, unsigned cage, unsigned chip, unsigned network) {
    loc_id_t l{};
    l.type = type & 0xF;
    l.frame = frame & 0xFFF;
    l.uid = cage & 0xFF;
    l.chip = chip & 0xF;
    l.network = network & 0x7;
    return l;
}

// The parameters do not follow the order of the setters: ec and cc come last because the header
// gives them defaults. All are plain strings, so two swapped arguments still compile.
fru_stanza fru(const char* ds, const char* pn, const char* fn, const char* sn, const char* yl,
               const char* ec, const char* cc) {
    fru_stanza f;
    f.setDS(ds);
    f.setPN(pn);
    f.setEC(ec);
    f.setFN(fn);
    f.setSN(sn);
    f.setCC(cc);
    f.setYL(yl);
    return f;
}

mtms mt(const char* tm, const char* se) {
    mtms m;
    m.setTM(tm);
    m.setSE(se);
    return m;
}

chassisVPD chassis_a() {
    chassisVPD c;
    c.setLocid(loc(CHASSIS, 5, 2));
    c.setSWmtms(mt("7045-SW4", "A100001"));
    c.setSWfru(fru("Switch Board", "11P1234", "11P1235", "YL1000001", "P1"));
    c.setDca1(fru("Power Converter", "24P0001", "24P0002", "YL2000001", "E1"));
    c.setDca2(fru("Power Converter", "24P0001", "24P0002", "YL2000002", "E2"));
    // Gives every riser a known port first; the calls below then overwrite single ones. The
    // setters take the value before the riser index, so setPort2(2, 0) means port 2 on riser 0.
    for (int i = 0; i < VPD_RISERS; ++i) {
        c.setPort1(0, i);
        c.setPort2(0, i);
    }
    // Riser 0: an adapter and a switch chip of the other board.
    c.setRiser(fru("Riser Card", "53P0001", "53P0002", "YL3000000", "P1-C1"), 0);
    c.setNeighbor1(loc(SMA, 3, 2, 4), 0);
    c.setPort1(0, 0);
    c.setNeighbor2(loc(NSB, 5, 3, 3), 0);
    c.setPort2(2, 0);
    // Riser 1: chip 0 port 0, and a chip without a riser (9).
    c.setRiser(fru("Riser Card", "53P0001", "53P0002", "YL3000001", "P1-C2"), 1);
    c.setNeighbor1(loc(NSB, 5, 3, 0), 1);
    c.setNeighbor2(loc(ISB, 5, 3, 9), 1);
    c.setPort2(1, 1);
    // Riser 3: a part number but no FRU number: no stanza, no cable lines.
    c.setRiser(fru("Riser Card", "53P0001", "", "YL3000003", "P1-C4"), 3);
    c.setNeighbor1(loc(NSB, 5, 3, 1), 3);
    // Riser 15: no far end, and a BPA far end (no cable line).
    c.setRiser(fru("Riser Card", "53P0001", "53P0002", "YL3000015", "P1-C16"), 15);
    // The same frame and cage as the record from bpa_frame5.
    c.setNeighbor2(loc(BPA, 5, 255), 15);
    c.setPort2(5, 15);
    c.setTimestamp("Thu Jan  1 00:00:00 2004 UTC");  // 28 characters
    return c;
}

// The second board of frame 5, in cage 3, where risers 0, 1 and 3 of chassis_a point. It sets no
// DCA stanzas, and its timestamp has 24 characters against the 28 of chassis_a.
chassisVPD chassis_b() {
    chassisVPD c;
    c.setLocid(loc(CHASSIS, 5, 3));
    c.setSWmtms(mt("7045-SW4", "A100002"));
    c.setSWfru(fru("Switch Board", "11P1234", "11P1235", "YL1000002", "P1"));
    for (int i = 0; i < VPD_RISERS; ++i) {
        c.setPort1(0, i);
        c.setPort2(0, i);
    }
    // Riser 8: an adapter chip without a position (9), and a chip on port 5.
    c.setRiser(fru("Riser Card", "53P0001", "53P0002", "YL3100008", "P1-C9"), 8);
    c.setNeighbor1(loc(SMA, 3, 2, 9), 8);
    c.setNeighbor2(loc(NSB, 5, 2, 7), 8);
    c.setPort2(5, 8);
    c.setTimestamp("Fri Jan  2 00:00:00 2004");
    return c;
}

namespace {

// Fills both sides of one BPA. The serials join a prefix, the side, the frame and the element
// number, so the first side 1 regulator of frame 5 is BR151 and no two stanzas of the fixture's
// BPAs share one.
bpaVPD bpa(unsigned frame, const char* serial) {
    bpaVPD b;
    b.setLocid(loc(BPA, frame, 255));
    b.setMtms(mt("9458-100", serial));
    b.setTimestamp("Sat Jan  3 00:00:00 2004");
    const std::string f = std::to_string(frame);
    b.setBpc1(fru("Bulk Power Controller", "44V0001", "44V0002", ("BC1" + f).c_str(), "P1-C1"));
    b.setBpc2(fru("Bulk Power Controller", "44V0001", "44V0002", ("BC2" + f).c_str(), "P2-C1"));
    for (int i = 0; i < 3; ++i) {
        // Element numbers in the text start at 1 while the array index starts at 0: index 2 on
        // side 2 gets "P2-D3", which the layout test looks for at the third element.
        const std::string n = std::to_string(i + 1);
        b.setBpr1(fru("Bulk Power Regulator", "44V0101", "44V0102", ("BR1" + f + n).c_str(),
                      ("P1-V" + n).c_str()),
                  i);
        b.setBpd1(fru("Bulk Power Distributor", "44V0201", "44V0202", ("BD1" + f + n).c_str(),
                      ("P1-D" + n).c_str()),
                  i);
        b.setBpr2(fru("Bulk Power Regulator", "44V0101", "44V0102", ("BR2" + f + n).c_str(),
                      ("P2-V" + n).c_str()),
                  i);
        b.setBpd2(fru("Bulk Power Distributor", "44V0201", "44V0202", ("BD2" + f + n).c_str(),
                      ("P2-D" + n).c_str()),
                  i);
    }
    return b;
}

}  // namespace

bpaVPD bpa_frame5() {
    bpaVPD b = bpa(5, "BPA0005");
    b.setBpd2(fru_stanza(), 1);  // an empty element: no stanza
    return b;
}

bpaVPD bpa_frame6() { return bpa(6, "BPA0006"); }

// The serial joins frame, cage and chip, so adapter(3, 2, 5) gives AD325. Frame 3 gets the mtms of
// CEC A, any other frame that of CEC B. Chips 0 to 3 face the board in cage 2 and higher ones the
// board in cage 3, under the same chip number.
smaVPD adapter(unsigned frame, unsigned cage, unsigned chip) {
    smaVPD s;
    s.setLocid(loc(SMA, frame, cage, chip));
    const std::string n = std::to_string(frame) + std::to_string(cage) + std::to_string(chip);
    s.setSmafru(fru("Switch Adapter", "80P0001", "80P0002", ("AD" + n).c_str(), "P1-H1"));
    s.setCECmtms(frame == 3 ? mt("9119-590", "CEC0001") : mt("9119-595", "CEC0002"));
    s.setNeighborid(loc(NSB, 5, chip < 4 ? 2 : 3, chip));
    s.setTimestamp("Sun Jan  4 00:00:00 2004");
    return s;
}

void write_all() {
    // Moves existing tables to their ".old" names and creates new ones, so a second call does not
    // add to the first set. The files close when db goes out of scope.
    vpdDB db;
    const chassisVPD a = chassis_a(), b = chassis_b();
    // putVPD takes a void pointer and picks the record type from the location, so the location
    // passed must be the record's own.
    db.putVPD(a.loc_id, &a);
    db.putVPD(b.loc_id, &b);
    const bpaVPD b5 = bpa_frame5(), b6 = bpa_frame6();
    db.putVPD(b5.loc_id, &b5);
    db.putVPD(b6.loc_id, &b6);
    // CEC A, CEC B, CEC A in file order.
    for (unsigned chip : {0u, 1u, 2u, 3u}) {
        const smaVPD s = adapter(3, 2, chip);
        db.putVPD(s.loc_id, &s);
    }
    // Stored between the two halves of CEC A, so a query that lists each CEC once must also
    // recognise a repeat that is not adjacent. Each of the nine adapter records has its own frame,
    // cage and chip, so none overwrites another.
    const smaVPD other = adapter(4, 1, 0);
    db.putVPD(other.loc_id, &other);
    for (unsigned chip : {4u, 5u, 6u, 7u}) {
        const smaVPD s = adapter(3, 2, chip);
        db.putVPD(s.loc_id, &s);
    }
}

}  // namespace vpdfix
