// The hardware keywords of a test script: the simulated alerts, the request
// keywords (one table, one path) and the two direct commands.
#include <cstring>
#include <sstream>

#include "MP_Regs.h"
#include "MSS_list.h"
#include "pkttbl.h"
#include "pkttbl_parse.h"
#include "pkttbl_texts.h"
#include "vnm/msgs.h"

namespace t = pkttbl_text;

// The adapter-table routines of the CEC bring-up live with the
// initialisation task; a program built without it (the unit tests of this
// library) has neither, and the two keywords that call them say so.
int ZeroLIDs(PktLib& via, int frame, int cage) __attribute__((weak));
int WriteAdapterInitTables(PktLib& via, int frame, int cage, tod_type tod, uint8_t tod_id)
    __attribute__((weak));

namespace {

std::ostream& out() { return PktTbl::ofile; }

// The bytes 00 00 01 02 give 258. The casts come before the shifts because a byte of 0x80 or more,
// promoted to a signed int, would be shifted into the sign bit.
uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The inverse of be32, independent of the host's byte order: i = 0 shifts by 24 and stores the top
// byte first, so 258 becomes 00 00 01 02.
void put_be32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
}

// A negative script number wraps, so -1 becomes 0xFFFFFFFF. The index is not checked here: callers
// rely on needs() or on their own size test.
unsigned u(const std::vector<int>& a, size_t i) { return static_cast<unsigned>(a[i]); }

// The text at `at` of a packet area of `size` bytes, up to its first zero.
std::string text_at(const uint8_t* area, size_t size, size_t at) {
    // The test keeps size - at from wrapping round to a huge length when the start lies past the
    // area.
    return at < size ? bounded_text(area + at, size - at) : std::string();
}

// ------------------------------------------------------------------ simulated alerts

// The SMA device number of an adapter chip; 0xFF for chips 8 to 15.
uint32_t sma_device(unsigned chip) { return chip < 8 ? ChipToDev(chip) : 0xFF; }

// Makes up a switch chip attention and puts it on RECOV_MSGQ, so the recovery path can be
// exercised without a request to the hardware or a wait for a reply. It leaves needs() at 0 and
// judges short lines in getargs; a line with fewer than four numbers posts nothing and the script
// goes on.
class SwAttnCmd : public Command {
  public:
    int getargs(std::vector<int> a) override {
        if (a.size() < 4) return 1;
        chip = static_cast<uint16_t>(a[0]);
        fecr = u(a, 1);
        reg = static_cast<uint16_t>(a[2]);
        value = u(a, 3);
        return 0;
    }
    int execute(std::vector<int> args) override {
        if (getargs(args) != 0) return 0;
        auto* m = new SwChipAttn_MSG;
        m->hw.msgtype = AD_SWITCHCHIPATTENTION;
        // The location takes the low 4 bits of the chip, while the data byte b[1] below takes the
        // low 8.
        m->hw.loc = testloc_chip(chip);
        m->hw.length = 45;
        m->attn.type = 'A';
        m->attn.cage = PktTbl::testloc.uid;
        m->attn.seqno_be[0] = m->attn.seqno_be[1] = 0;
        for (uint8_t i = 0; i < 8; ++i) m->attn.tod_be[i] = i;
        // Everything not filled in below is sent as zero, so the contents do not depend on what
        // the allocation held.
        std::memset(m->attn.b, 0, 45);
        m->attn.b[1] = static_cast<uint8_t>(chip);
        put_be32(m->attn.b + 2, fecr);
        // Registers 3 to 10 map to consecutive words from byte 2 on: register 5 goes to 2 + 4 * 2
        // = 10, and register 10 to bytes 30 to 33, inside the 45 cleared ones. Register 3 shares
        // bytes 2 to 5 with fecr, and as it is written later its value is the one that stays.
        // Other register numbers are reported below but store nothing.
        if (reg >= 3 && reg <= 10) put_be32(m->attn.b + 2 + 4 * (reg - 3), value);
        // The message belongs to the queue from here on, so the line written below uses the
        // members and not m.
        pkt.ReQueueMsg(RECOV_MSGQ, m);
        out() << std::hex << t::SWATTN << chip << t::SWATTN_FECR << fecr << t::SWATTN_REG << reg
              << ":" << value << std::dec << "\n"
              << std::flush;
        return 0;
    }

  private:
    uint16_t chip = 0;
    uint32_t fecr = 0;
    uint16_t reg = 0;
    uint32_t value = 0;
};

// One row per service-processor alert keyword.
struct AlertSpec {
    const char* keyword;
    uint8_t msgtype;
    uint16_t length;
    uint8_t alert;
    uint8_t datasize;
    bool prdchip_is_number;  // the checkstops put the third number into prdchip
    bool prdsig;             // prdsig := third number << 16
    bool fileid;             // fileid := 0xFF
    const char* text;
};

// In each row length is datasize plus 21, as in 40 and 19 for SMAVNM; a new row should keep the
// two in step. SMASTOP and MPFATAL share a message type and are told apart by their alert numbers,
// 17 and 19.
const AlertSpec kAlerts[] = {
    {"SMAVNM", AC_SMAVNMERROR, 40, 2, 19, false, true, true, t::SMAVNM},
    {"SMACSP", AC_SMACSPERROR, 30, 3, 9, false, true, false, t::SMACSP},
    {"NONSMA", AC_CECRECOVERED, 28, 16, 7, false, false, false, t::NONSMA},
    {"SMASTOP", AC_CECCHECKSTOP, 28, 17, 7, true, false, false, t::SMASTOP},
    {"CHKSTOP", AC_SMACHECKSTOP, 28, 18, 7, true, false, false, t::CHKSTOP},
    {"MPFATAL", AC_CECCHECKSTOP, 28, 19, 7, true, false, false, t::MPFATAL},
};

// The object's class has to fit the message type, since receivers may cast to it. The default
// serves AC_CECCHECKSTOP, so a row with a further type needs a case of its own or it gets that
// class.
CSP_ASYNC_MSG* new_alert(uint8_t msgtype) {
    switch (msgtype) {
        case AC_SMAVNMERROR:
            return new SmaVnmError_MSG;
        case AC_SMACSPERROR:
            return new SmaCspError_MSG;
        case AC_CECRECOVERED:
            return new CecRecovered_MSG;
        case AC_SMACHECKSTOP:
            return new SmaCheckstop_MSG;
        default:
            return new CecCheckstop_MSG;
    }
}

// One class serves all alert keywords; the row decides the type, the sizes and where the third
// number goes. As with SWATTN, a short line posts nothing and does not stop the script.
class AlertCmd : public Command {
  public:
    explicit AlertCmd(const AlertSpec& s) : spec(s) {}
    int getargs(std::vector<int> a) override {
        if (a.size() < 3) return 1;
        sma = u(a, 0);
        cspi = static_cast<uint8_t>(a[1]);
        // Rows that put the number into prdchip need all 32 bits. The others keep 16, so that the
        // shift into prdsig loses nothing.
        third = spec.prdchip_is_number ? u(a, 2) : (u(a, 2) & 0xFFFF);
        return 0;
    }
    int execute(std::vector<int> args) override {
        if (getargs(args) != 0) return 0;
        CSP_ASYNC_MSG* m = new_alert(spec.msgtype);
        m->hw.msgtype = spec.msgtype;
        m->hw.loc = testloc_chip(sma);
        m->hw.length = spec.length;
        m->attn.seqnum_be[0] = m->attn.seqnum_be[1] = 0;
        m->attn.alert = spec.alert;
        m->attn.datasize = spec.datasize;
        m->attn.cspinfo = cspi;
        // Derived from the location's chip, already cut to 4 bits, so the argument 18 is looked up
        // as chip 2. Passing the raw number would give 0xFF for it.
        const uint32_t dev = sma_device(m->hw.loc.chip);
        put_be32(m->attn.smaid_be, dev);
        // The checkstop rows name the failing chip by the script's own number; in the other rows
        // it is the same device as smaid.
        put_be32(m->attn.prdchip_be, spec.prdchip_is_number ? third : dev);
        // The number fills the upper half of the word: 0x1234 is stored as 0x12340000.
        if (spec.prdsig) put_be32(m->attn.prdsig_be, third << 16);
        if (spec.fileid) put_be32(m->attn.fileid_be, 0xFF);
        pkt.ReQueueMsg(RECOV_MSGQ, m);
        // cspi is printed as a character, so 65 shows as A, while the numbers around it are in
        // hex.
        out() << std::hex << spec.text << sma << t::CSPINFO << static_cast<char>(cspi) << t::PRD_VNM
              << third << std::dec << "\n"
              << std::flush;
        return 0;
    }

  private:
    const AlertSpec& spec;
    uint32_t sma = 0;
    uint8_t cspi = 0;
    uint32_t third = 0;  // prdvnm or prdsig
};

// ------------------------------------------------------------------ request keywords

class RequestCmd;
// Builds the request at testloc (or where the row says); false when the
// line was refused and nothing is to be sent.
using Build = bool (*)(RequestCmd&, PktLib&, const std::vector<int>&);
// Writes the lines before the OK text; false when the OK text is not to
// follow.
using Report = bool (*)(RequestCmd&, MSG*, const std::vector<int>&);

// A row is all that a request keyword needs: how many numbers, how to build the request, which
// reply type to wait for and what to write. The builders index their arguments without a check, so
// needs must cover the highest index used, unless the builder tests the size itself as
// build_scom_mask does. A null ok is allowed where report returns false.
struct RequestSpec {
    const char* keyword;
    size_t needs;
    uint8_t reply;
    Build build;
    const char* ok;
    Report report = nullptr;
};

// What a line of "TWRITE" carries over to the next (the subtable of the
// last four-number route line).
struct TableWriteState {
    uint32_t subtable = 0;
    uint8_t buffer[pkttbl::kTableBuffer] = {};
};

// Carries out any row of kRequests: build the request, wait for its reply in validate, let the
// row's report write details, then write the OK text. The command lives as long as the keyword
// table, so what it keeps in table is still there on the next line with the same keyword.
class RequestCmd : public Command {
  public:
    explicit RequestCmd(const RequestSpec& s) : spec(s) {}
    size_t needs() const override { return spec.needs; }
    int execute(std::vector<int> args) override {
        // A refused line sends nothing, so waiting for a reply would just run into the time-out;
        // the script goes on with the next line.
        if (!spec.build(*this, pkt, args)) return 0;
        MSG* reply = nullptr;
        // No reply is held here, and -1 ends the script, whether the wait ran out or another
        // message came.
        if (validate(reply, spec.reply) != 0) return -1;
        // Replies with a nonzero returncode get here too, so a report that needs good data tests
        // for it, as report_tread does.
        bool ok = spec.report == nullptr || spec.report(*this, reply, args);
        if (ok) out() << spec.ok << "\n";
        out() << std::flush;
        delete reply;
        return 0;
    }
    TableWriteState table;

  private:
    // A reference to the row, not a copy: the row must outlive the command, which the static table
    // does.
    const RequestSpec& spec;
};

// Read anew for each request, so a SET between two lines takes effect on the second.
loc_id_t here() { return PktTbl::testloc; }

// Builders of the rows, by their argument shape.
#define NOARGS(call) [](RequestCmd&, PktLib& p, const std::vector<int>&) { return p.call == 0; }
// The row's text is pasted into the lambda, which is how it can name the parameter a. The lambdas
// capture nothing and therefore convert to the plain function pointer Build. True means that the
// call returned 0 and a reply can be waited for.
#define ARGS(call) [](RequestCmd&, PktLib& p, const std::vector<int>& a) { return p.call == 0; }

// Declared ahead because the table below takes the addresses of these functions; the bodies follow
// it.
bool build_twrite(RequestCmd& c, PktLib& p, const std::vector<int>& a);
bool build_scom_write(RequestCmd&, PktLib& p, const std::vector<int>& a);
bool build_scom_mask(RequestCmd&, PktLib& p, const std::vector<int>& a);
bool build_csp_raw(RequestCmd&, PktLib& p, const std::vector<int>& a);
bool report_jread(RequestCmd&, MSG* m, const std::vector<int>&);
bool report_bpa_frame(RequestCmd&, MSG*, const std::vector<int>& a);
bool report_eeread(RequestCmd&, MSG* m, const std::vector<int>&);
bool report_cec_name(RequestCmd&, MSG* m, const std::vector<int>&);
bool report_mtms(RequestCmd&, MSG* m, const std::vector<int>&);
bool report_loccode(RequestCmd&, MSG* m, const std::vector<int>&);
bool report_tread(RequestCmd&, MSG* m, const std::vector<int>& a);
bool report_scom(RequestCmd&, MSG* m, const std::vector<int>&);
bool report_events(RequestCmd&, MSG* m, const std::vector<int>&);

std::vector<frs_register_t> one_reg(unsigned adr, unsigned val) {
    frs_register_t r;
    r.addr = adr;
    r.value = val;
    return {r};
}

// Takes a[1] to a[8], since a[0] is the register address; JMULTI therefore asks for nine numbers.
std::vector<unsigned> eight_values(const std::vector<int>& a) {
    std::vector<unsigned> v;
    for (size_t i = 1; i < 9; ++i) v.push_back(u(a, i));
    return v;
}

// Each number is cut to its low 8 bits, so 511 and -1 both become 255.
std::vector<uchar> raw_bytes(const std::vector<int>& a) {
    std::vector<uchar> raw;
    for (int x : a) raw.push_back(static_cast<uchar>(x));
    return raw;
}

// Fills a service packet's 8 route bytes and 24 data bytes completely, so callers may pass
// uninitialised arrays of just those sizes. With verify the data counts from 0 to 23, otherwise it
// is zero. With loopback the route is F0 and zeros; without it the chip comes first, so chip 2
// gives 02 F0 and zeros.
void route_and_data(bool verify, unsigned chip, unsigned loopback, uchar* route, uchar* data) {
    std::memset(route, 0, 8);
    for (uchar i = 0; i < 24; ++i) data[i] = verify ? i : 0;
    if (loopback != 0) {
        route[0] = 0xF0;
    } else {
        // Chips outside 1 to 3 get a zero first byte.
        route[0] = (chip >= 1 && chip <= 3) ? static_cast<uchar>(chip) : 0;
        route[1] = 0xF0;
    }
    route[7] = 0;  // port 0
}

// The 62 request keywords, in keyword-table order.
const RequestSpec
    kRequests[] =
        {
            {"JREAD", 1, DCA_SWJTAGREAD, ARGS(SwJtagRead(here(), 0xFF, {u(a, 0)}, 0, 0)),
             "Jtag Read OK ", report_jread},
            {"JWRITE", 3, DCA_SWJTAGWRITE,
             ARGS(SwJtagWrite(here(), static_cast<uchar>(1u << (u(a, 1) % 32)),
                              one_reg(u(a, 0), u(a, 2)), 0, 0)),
             "Jtag Write OK"},
            {"JWRITES", 2, DCA_SWJTAGWRITE,
             ARGS(SwJtagWrite(here(), 0xFF, one_reg(u(a, 0), u(a, 1)), 0, 0)), "Jtag Write OK"},
            {"JMULTI", 9, DCA_SWJTAGMULTI,
             ARGS(SwJtagMulti(here(), 0xFF, u(a, 0), eight_values(a), 0, 0)), "Jtag Multi OK"},
            {"RISER", 0, DCA_RISERINVENTORY, NOARGS(RiserInventory(here())),
             "DCA Riser Inventory OK"},
            {"READFSM", 0, DCA_READFSM, NOARGS(ReadFsm(here())), "DCA Read FSM OK"},
            {"WRITEFSM", 0, DCA_WRITEFSM, NOARGS(WriteFsm(here(), DCAscratch())),
             "DCA Write FSM OK"},
            {"DCARESET", 0, DCA_RESET, NOARGS(DcaReset(here())), "DCA Reset OK"},
            {"SWSTAT", 0, DCA_SWITCHPOWERSTATUS, NOARGS(GetSwitchPowerStatus(here(), 0)),
             "Switch Power Status OK"},
            {"ATTNCHECK", 0, DCA_ATTNSUPPORT, NOARGS(AttnSupport(here())), "Attn Support OK"},
            {"ATTNLIST", 0, DCA_ATTNLIST, NOARGS(AttnList(here())), "Attn List OK"},
            {"ATTNGET", 0, DCA_ATTNGETSTATE, NOARGS(AttnGetState(here())), "Attn Get State OK"},
            {"ATTNSET", 1, DCA_ATTNSETSTATE, ARGS(AttnSetState(here(), static_cast<uchar>(a[0]))),
             "Attn Set State OK"},
            {"LEDCHECK", 0, DCA_LEDSUPPORT, NOARGS(LedSupport(here())), "Led Support OK"},
            {"LEDLIST", 1, DCA_LEDLIST, ARGS(LedList(here(), static_cast<uchar>(a[0]))),
             "Led List OK"},
            {"LEDGET", 0, DCA_LEDGETSTATE, NOARGS(LedGetState(here(), "P1-C1")),
             "Led Get State OK"},
            {"LEDSET", 1, DCA_LEDSETSTATE,
             ARGS(LedSetState(here(), "P1-C1", static_cast<uchar>(a[0]))), "Led Set State OK"},
            {"GETBPAFRAME", 1, BPA_GETFRAME, ARGS(BPAGetFrame(here(), u(a, 0))), nullptr,
             report_bpa_frame},
            {"SETBPAFRAME", 2, BPA_SETFRAME,
             ARGS(BPASetFrame(here(), u(a, 0), static_cast<unsigned short>(a[1]))),
             "BPA Set Frame Number OK"},
            {"BPAFRU", 0, BPA_GETDOWNLOADABFRUS, NOARGS(GetDownloadabFRUs(here())),
             "BPA Get Downloadable Frus OK"},
            {"FRUINFO", 1, BPA_GETFRUINFO, ARGS(GetFRUInfo(here(), static_cast<uchar>(a[0]))),
             "BPA Get FRU Infomation OK"},
            {"EEREAD", 1, BPA_READEEPROM,
             ARGS(ReadEEPROM(here(), static_cast<uchar>(a[0]), 0, 256, 0)),
             "Read SEEPROM data from FRU OK", report_eeread},
            {"PWROFF", 0, BPA_POWEROFFBOUNDRY, NOARGS(PowerOffBoundry(here())),
             "BPA Power Off Boundry OK"},
            {"PWRON", 0, BPA_POWERONBOUNDRY, NOARGS(PowerOnBoundry(here())),
             "BPA Power On Boundry OK"},
            {"VOLTS", 2, BPA_READVOLTAGEVOLTS,
             ARGS(ReadVoltageVolts(here(), static_cast<uchar>(a[0]), static_cast<uchar>(a[1]), 0)),
             "BPA Read Voltage Volts OK"},
            {"CURRENT", 2, BPA_READVOLTAGECURRENT,
             ARGS(
                 ReadVoltageCurrent(here(), static_cast<uchar>(a[0]), static_cast<uchar>(a[1]), 0)),
             "BPA Read Voltage Current OK"},
            {"ENVIRONMENTAL", 1, BPA_GETENVIRONMENTAL,
             ARGS(GetEnvironmental(here(), static_cast<uchar>(a[0]))), "BPA Get Environmentals OK"},
            {"CECNAME", 0, HS_RAW, NOARGS(CspGet(here(), HS_RAW, 1, 2)), "CEC Get Name OK",
             report_cec_name},
            {"CECMTMS", 0, CSP_GETCECMTMS, NOARGS(GetCECMTMS(here(), 0)), "CEC Get MTMS OK",
             report_mtms},
            {"CECLOC", 0, CSP_GETCECLOCATIONCODE, NOARGS(GetCECLocationCode(here(), 0)),
             "CEC Get Location Code OK", report_loccode},
            {"SMALINK", 0, CSP_GETSMALINKINFO, NOARGS(GetSmaLinkInfo(here())),
             "CEC Get SMA Link Info OK"},
            {"VNMINFO", 0, CSP_GETVNMINFO, NOARGS(GetVnmInfo(here())), "CEC Get VNM Info OK"},
            {"GETSMAFRAME", 1, CSP_GETFRAMENUMBER, ARGS(GetFrameNumber(here(), u(a, 0))),
             "CEC Get SMA Frame Number OK"},
            {"SETSMAFRAME", 2, CSP_SETFRAMENUMBER,
             ARGS(SetFrameNumber(here(), u(a, 0), static_cast<unsigned short>(a[1]))),
             "CEC Set SMA Frame Number OK"},
            {"SMAVPD", 1, CSP_GETSMAVPD, ARGS(GetSmaVpd(testloc_chip(u(a, 0)))),
             "CSP Get Sma Vpd OK"},
            {"RESETSMA", 1, CSP_RESETSMA, ARGS(ResetSma(here(), static_cast<uchar>(a[0]))),
             "CSP Reset Sma OK"},
            {"CSPINFO", 0, CSP_GETSYSINFO, NOARGS(GetCspSysInfo(here(), 0xE0000000u)),
             "Get CSP Extended Info OK"},
            {"CECTOD", 0, CSP_GETCECTOD, NOARGS(GetCECTOD(here())), "CEC Get Time of Day OK"},
            {"TRACELOG", 0, CSP_GETTRACELOG, NOARGS(GetTraceLog(here(), 0)),
             "CEC Get Command Trace Log OK"},
            {"POLLFREQ", 0, CSP_GETPOLLFREQ, NOARGS(GetPollFreq(here())),
             "CEC Get Vyt Polling Frequencey OK"},
            {"VERIFYLINK", 2, CSP_VERIFYLINK,
             [](RequestCmd&, PktLib& p, const std::vector<int>& a) {
                 // "VERIFYLINK 2 0" sends the route 02 F0 and the counting data to chip 2; any
                 // second number but zero selects the loopback route.
                 uchar route[8], data[24];
                 route_and_data(true, u(a, 0) & 0xFF, u(a, 1), route, data);
                 return p.VerifyLink(testloc_chip(u(a, 0)), 0, 0, 3, 0, route, data) == 0;
             },
             "CSP Verify Link OK"},
            {"TXSERVICEPACKET", 2, CSP_SENDSERVICEPACKET,
             [](RequestCmd&, PktLib& p, const std::vector<int>& a) {
                 // The same route as for VERIFYLINK, but with zero data.
                 uchar route[8], data[24];
                 route_and_data(false, u(a, 0) & 0xFF, u(a, 1), route, data);
                 return p.SendServicePacket(testloc_chip(u(a, 0)), 0, 8, route, data) == 0;
             },
             "CSP Send Service Packet OK"},
            {"RXSERVICEPACKET", 1, CSP_RECEIVESERVICEPACKET,
             ARGS(ReceiveServicePacket(testloc_chip(u(a, 0)))), "CSP Receive Service Packet OK"},
            {"TSIZE", 1, CSP_GETFILESIZE, ARGS(GetFilesize(here(), u(a, 0))),
             "CSP Table Get filesize OK"},
            {"TROPEN", 1, CSP_OPENREADTABLE, ARGS(OpenReadTable(here(), u(a, 0), 0)),
             "CSP Table Open Read OK"},
            {"TWOPEN", 3, CSP_OPENWRITETABLE,
             [](RequestCmd&, PktLib& p, const std::vector<int>& a) {
                 // Written before the request is made, so the output shows what was asked for even
                 // when no reply comes.
                 out() << t::TOPEN_ARGS << u(a, 0) << t::ARG_OFFSET << u(a, 1) << t::ARG_SIZE
                       << u(a, 2) << "\n";
                 return p.OpenWriteTable(here(), u(a, 0), u(a, 1), u(a, 2), 0x80, 0, 0) == 0;
             },
             "CSP Table Open Write OK"},
            {"TREAD", 3, CSP_READTBL, ARGS(ReadTableEntries(here(), u(a, 0), u(a, 1), u(a, 2), 0)),
             "CSP Table Read OK", report_tread},
            {"TWRITE", 3, CSP_WRITETBL, build_twrite, "CSP Table Write OK"},
            {"TCLOSE", 1, CSP_CLOSETBL, ARGS(CloseTableEntries(here(), u(a, 0), 1, 0, 0)),
             "CSP Table Close OK"},
            {"TERROR", 1, CSP_GETSMAERRORFILE, ARGS(GetSmaErrors(here(), static_cast<uchar>(a[0]))),
             "CSP Get SMA Errors File Ids OK"},
            {"SREAD", 2, CSP_ACCESSSCOMREG,
             ARGS(AccessSCOMRegister(testloc_chip(u(a, 0)), CMD_READ, u(a, 1), nullptr, nullptr, 0,
                                     0)),
             "CSP SCOM Read OK", report_scom},
            {"SWRITE", 2, CSP_ACCESSSCOMREG, build_scom_write, "CSP SCOM Write OK", report_scom},
            {"SMASK", 0, CSP_ACCESSSCOMREG, build_scom_mask, "CSP SCOM RWM OK", report_scom},
            {"EREAD", 0, CSP_READNOTIFICATIONSTATUS, NOARGS(ReadEventNote(here())),
             "CSP Read Notification Status OK"},
            {"EGET", 0, CSP_GETEVENTNOTIFICATION, NOARGS(GetEventNote(here())),
             "CSP Get Notification Settings OK", report_events},
            {"ESET", 2, CSP_SETEVENTNOTE, ARGS(EventNoteSettings(here(), u(a, 0), u(a, 1))),
             "CSP Set Notification Settings OK"},
            {"ECLEAR", 2, CSP_CLEARNOTE,
             ARGS(ClearNoteEvent(here(), static_cast<unsigned short>(a[0]),
                                 static_cast<uchar>(a[1]))),
             "CSP Clear Notification Event OK"},
            {"FGET", 0, CSP_VNMGETEVENT, NOARGS(VnmGetEvent(here())),
             "CSP Get VNM Notification Settings OK", report_events},
            {"FSET", 2, CSP_VNMSETEVENT, ARGS(VnmSetEvent(here(), u(a, 0), u(a, 1))),
             "CSP Set VNM Notification Settings OK"},
            {"CSPRAW", 0, HS_RAW, build_csp_raw, "CSP Raw packet OK"},
            {"BPARAW", 1, HS_RAW, ARGS(BpaRaw(here(), raw_bytes(a))), "BPA Raw packet OK"},
};

#undef NOARGS
#undef ARGS

// Fills the command's buffer and queues one table write. Route and path tables are read from their
// own files; any other table is filled with the fourth number repeated. On false nothing has been
// queued, and RequestCmd does not wait.
bool build_twrite(RequestCmd& c, PktLib& p, const std::vector<int>& a) {
    TableWriteState& s = c.table;
    // The buffer survives from line to line; without this, words of a longer earlier write would
    // go out behind a shorter one.
    std::memset(s.buffer, 0, sizeof s.buffer);
    const uint32_t fileid = u(a, 0), size = u(a, 2);
    uint32_t offset = u(a, 1);
    out() << t::TWRITE_ARGS << fileid << t::ARG_OFFSET << offset << t::ARG_SIZE << size << "\n";
    const bool routes = fileid == 5 || fileid == 0x8005;
    const bool paths = fileid == 6 || fileid == 0x8006;
    if (routes || paths) {
        // A fourth number selects the subtable and is remembered: after "TWRITE 5 0 64 3" the line
        // "TWRITE 5 0 64" still fills from subtable 3. Before any such line it is 0.
        if (routes && a.size() == 4) {
            s.subtable = u(a, 3);
            out() << t::ROUTE_SUBTABLE << std::dec << s.subtable << "\n";
        }
        const std::string name = std::string(t::DIR) + (routes ? t::ROUTEFILE : t::PATHFILE);
        std::ifstream in(name);
        if (!in) {
            out() << t::CANNOT_OPEN << name << "\n";
            return false;
        }
        pkttbl::TableFill f = routes ? pkttbl::fill_routes(in, s.subtable, s.buffer, out())
                                     : pkttbl::fill_paths(in, s.buffer, out());
        // The route file may place its data elsewhere in the table; its offset then replaces the
        // one on the line. Path files have no such effect.
        if (routes && f.moved) offset = f.offset;
        out() << (routes ? t::NUM_ROUTES : t::NUM_PATHS) << std::dec << f.stored << "\n";
        if (f.dropped != 0) out() << t::WORDS_DROPPED << f.dropped << "\n";
    } else {
        // Tested here and not through needs(), because route and path lines are complete with
        // three numbers.
        if (a.size() < 4) {
            out() << "TWRITE" << t::NEEDS << 4 << t::ARGUMENTS << "\n";
            return false;
        }
        out() << t::NOT_ROUTE_PATH << fileid << "\n";
        const uint32_t word = u(a, 3);
        // Whole words only, and no more than the buffer holds: a size of 10 fills 2 words, and the
        // last 2 of the 10 bytes sent stay zero.
        const size_t words = std::min<size_t>(size / 4, pkttbl::kTableBuffer / 4);
        // Copied in the host's byte order, with no conversion here.
        for (size_t i = 0; i < words; ++i) std::memcpy(s.buffer + 4 * i, &word, 4);
    }
    // The base is set explicitly because the shared stream keeps whatever an earlier report left,
    // such as the hex of report_scom.
    out() << t::REAL_OFFSET << std::dec << offset << "\n";
    uint32_t send = size;
    // The transfer must not reach past the buffer, so a larger size is cut and the line says so;
    // the fill above kept to the same limit.
    if (send > pkttbl::kTableBuffer) {
        out() << t::SIZE_CUT << size << "\n";
        send = pkttbl::kTableBuffer;
    }
    return p.WriteTableEntries(here(), fileid, offset, send, s.buffer, 0, 0) == 0;
}

// Two numbers write zero, three give the low 32 bits, four the high and the low half: 1 and 2 make
// 0x100000002. As u() is unsigned, a low half of -1 does not spread into the high half.
bool build_scom_write(RequestCmd&, PktLib& p, const std::vector<int>& a) {
    unsigned long long data = 0;
    if (a.size() == 3) data = u(a, 2);
    if (a.size() >= 4) data = static_cast<unsigned long long>(u(a, 2)) << 32 | u(a, 3);
    return p.AccessSCOMRegister(testloc_chip(u(a, 0)), CMD_WRITE, u(a, 1), data, 0ULL, 0, 0) == 0;
}

// Data and mask are either one number each or two halves each, so exactly four or six numbers are
// taken. Five would leave open which value has two halves, and the line is refused. The row's
// needs is 0 so that this message is the one written.
bool build_scom_mask(RequestCmd&, PktLib& p, const std::vector<int>& a) {
    unsigned long long data = 0, mask = 0;
    if (a.size() == 4) {
        data = u(a, 2);
        mask = u(a, 3);
    } else if (a.size() == 6) {
        data = static_cast<unsigned long long>(u(a, 2)) << 32 | u(a, 3);
        mask = static_cast<unsigned long long>(u(a, 4)) << 32 | u(a, 5);
    } else {
        out() << t::SMASK_NEEDS << "\n";
        return false;
    }
    return p.AccessSCOMRegister(testloc_chip(u(a, 0)), CMD_RWM, u(a, 1), data, mask, 0, 0) == 0;
}

// The row asks for no numbers, so an empty list is passed on as an empty packet; the size is
// written first.
bool build_csp_raw(RequestCmd&, PktLib& p, const std::vector<int>& a) {
    out() << t::CSP_RAW_SIZE << a.size() << "\n";
    return p.CspRaw(here(), raw_bytes(a)) == 0;
}

bool report_jread(RequestCmd&, MSG* m, const std::vector<int>&) {
    if (m->returncode == 0) out() << t::JTAG_DECODING << "\n";
    return true;
}

// Returns false because the row has no OK text, and a null pointer must not reach the stream. The
// frame number comes from the script line, not from the reply.
bool report_bpa_frame(RequestCmd&, MSG*, const std::vector<int>& a) {
    out() << t::BPA_FRAME_HEAD << u(a, 0) << t::BPA_FRAME_TAIL << "\n";
    return false;
}

bool report_eeread(RequestCmd&, MSG* m, const std::vector<int>&) {
    auto* b = dynamic_cast<BPA_MSG*>(m);
    // The text starts at byte 2 of the data area. A reply of another class gives an empty text
    // instead of a null access.
    out() << t::EPROM_DATA << (b ? text_at(b->bpa.b, sizeof b->bpa.b, 2) : "") << "\n";
    return true;
}

// The service-processor data area of a reply, whichever packet size it has.
std::string csp_text(MSG* m, size_t at) {
    // Replies come in two packet classes with data areas of their own size, so each is read with
    // its own limit; any other class gives an empty text.
    if (auto* c = dynamic_cast<CSP_MSG*>(m)) return text_at(c->csp.b, sizeof c->csp.b, at);
    if (auto* c = dynamic_cast<CSP2_MSG*>(m)) return text_at(c->csp.b, sizeof c->csp.b, at);
    return {};
}

bool report_cec_name(RequestCmd&, MSG* m, const std::vector<int>&) {
    out() << t::CEC_NAME << csp_text(m, 0) << "\n";
    return true;
}

bool report_mtms(RequestCmd&, MSG* m, const std::vector<int>&) {
    // Two texts share the area, one from byte 0 and one from byte 9. Each ends at its first zero
    // or at the end of the area, so a first text without a zero would run on into the second.
    out() << t::MACHINE << csp_text(m, 0) << t::SERIAL << csp_text(m, 9) << "\n";
    return true;
}

bool report_loccode(RequestCmd&, MSG* m, const std::vector<int>&) {
    out() << t::LOCATION_CODE << csp_text(m, 0) << "\n";
    return true;
}

// Prints the entries that were read: tables 5 and 6, with or without the 0x8000 bit, as 8-byte
// values, and the others as 4-byte words with their table offsets.
bool report_tread(RequestCmd&, MSG* m, const std::vector<int>& a) {
    auto* r = dynamic_cast<ReadTableEntries_MSG*>(m);
    // A failed read has no entries to show, and false also keeps back the OK text.
    if (m->returncode != 0 || r == nullptr) return false;
    const uint32_t fileid = u(a, 0), offset = u(a, 1), size = u(a, 2);
    // Only what the reply carries is read.
    const uint32_t have = r->dataoffset ? r->bytecount : 0;
    if (fileid == 5 || fileid == 0x8005 || fileid == 6 || fileid == 0x8006) {
        // Bounded by both the size asked for and the bytes that came: with size 64 and 20 bytes
        // received, two entries are printed, since a third would need 24. Without a data pointer
        // have is 0 and the loop does not start.
        for (uint32_t i = 0; i < size / 8 && 8 * i + 8 <= have; ++i) {
            uint64_t dbword = 0;
            // Copied instead of read through a cast pointer, as the data need not be aligned for a
            // 64-bit access.
            std::memcpy(&dbword, r->dataoffset + 8 * i, 8);
            PktLib::EndianConvert(&dbword, "h");
            out() << t::HEX << std::hex << dbword << "\n";
        }
    } else {
        out() << t::DATA_SIZE << std::hex << size << "\n";
        for (uint32_t i = 0; i < size / 4 && 4 * i + 4 <= have; ++i) {
            uint32_t intword = 0;
            std::memcpy(&intword, r->dataoffset + 4 * i, 4);
            // The offset shown is the one in the table, not in the reply: a read from 0x20 labels
            // its second word 24.
            out() << std::hex << offset + 4 * i << t::DATA_DASH << t::HEX << intword << "\n";
        }
    }
    return true;
}

bool report_scom(RequestCmd&, MSG* m, const std::vector<int>&) {
    out() << t::SCOM_DATA << std::hex;
    auto* c = dynamic_cast<CSP2_MSG*>(m);
    // The register's eight bytes lie at 52 to 59 of the larger packet. They are widened to
    // unsigned because a byte would be printed as a character; a reply of another class shows
    // eight zeros.
    for (size_t i = 52; i < 60; ++i) out() << "[" << unsigned(c ? c->csp.b[i] : 0) << "]";
    out() << "\n";
    return true;
}

bool report_events(RequestCmd&, MSG* m, const std::vector<int>&) {
    auto* c = dynamic_cast<CSP_MSG*>(m);
    // Stands in for the data when the reply has another class, so that both words print as 0.
    const uint8_t zero[8] = {};
    const uint8_t* d = c ? c->csp.b : zero;
    out() << t::EVENT_NOTE << be32(d) << t::HANDLER_MASK << be32(d + 4) << "\n";
    return true;
}

// ------------------------------------------------------------------ adapter table read

class ReadSmaCmd : public Command {
  public:
    int execute(std::vector<int>) override {
        loc_id_t loc{};
        loc.type = 1;  // SMA
        loc.frame = PktTbl::frame & 0xFFF;
        loc.uid = PktTbl::cage & 0xFF;
        for (int i = -1; i < 8; ++i) {
            // The first pass, i = -1, reads 256 bytes at 32 and so ends at 288, where the eight
            // pieces of 448 begin. The last one, i = 7, starts at 288 + 3136 = 3424 and ends at
            // 3872. Sizes and offsets must change together, or the pieces overlap or leave gaps.
            const uint32_t offset = i < 0 ? 32 : 288 + 448 * static_cast<uint32_t>(i);
            pkt.ReadTableEntries(loc, 4, offset, i < 0 ? 256 : 448, 0);
            MSG* reply = nullptr;
            // A read that timed out skips only its piece; the exit message
            // or another message ends the run.
            if (validate(reply, CSP_READTBL) != 0) {
                // Any other failure has put its message back on SYS_MSGQ, and the next wait would
                // take that same message again.
                if (!timed_out) return -1;
                continue;
            }
            auto* r = dynamic_cast<ReadTableEntries_MSG*>(reply);
            // A reply with an error is dropped without output, and the loop goes on to the next
            // piece.
            if (reply->returncode == 0 && r != nullptr) {
                out() << "\n" << t::TABLE_GOOD << "\n\n" << std::flush;
                if (i < 0)
                    PrintOscEntries(r);
                else
                    PrintTable(r, 8);
            }
            delete reply;
        }
        return 0;
    }
};

// ------------------------------------------------------------------ direct commands

// The two routines build their requests on a builder of the initialisation
// task's queue, so that the replies go to that task; the task's own builder
// is not shared with this thread (its list of built requests has no lock,
// and a reply the task takes while the script still queues would have it
// build and queue on the same list).
class InitQueueCmd : public Command {
  protected:
    PktLib init{INIT_MSGQ};
};

class ClearLIDS : public InitQueueCmd {
  public:
    int execute(std::vector<int>) override {
        // A weak function that was not linked in has a null address; calling it without this test
        // would jump to null.
        if (&ZeroLIDs == nullptr) {
            out() << "ZeroLIDs" << t::NOT_BUILT << "\n";
            return 0;
        }
        // The result goes to the interpreter as it is, so a -1 from the routine stops the script.
        // The frame and cage are passed unmasked, unlike those in testloc.
        return ZeroLIDs(init, int(PktTbl::frame), int(PktTbl::cage));
    }
};

class WriteSmaCmd : public InitQueueCmd {
  public:
    int execute(std::vector<int>) override {
        // The same test as for ZeroLIDs: each routine is checked by itself, as each is a weak
        // symbol of its own.
        if (&WriteAdapterInitTables == nullptr) {
            out() << "WriteAdapterInitTables" << t::NOT_BUILT << "\n";
            return 0;
        }
        return WriteAdapterInitTables(init, int(PktTbl::frame), int(PktTbl::cage), TOD_MASTER, 1);
    }
};

}  // namespace

// Fills the keyword table with new commands, which AddFunc takes over. The table is a map, so
// lookups do not depend on the order here; it matters just for a repeated keyword, where the later
// command replaces the earlier.
void AddHardwareCommands(PktTbl& tbl) {
    tbl.AddFunc("SWATTN", new SwAttnCmd);
    // Taken by reference because AlertCmd keeps a reference to the row; a loop copy would be gone
    // after its pass.
    for (const AlertSpec& a : kAlerts) tbl.AddFunc(a.keyword, new AlertCmd(a));
    // Keyword-table order: the request rows, with the direct commands and
    // the adapter table read in their places between ECLEAR/FSET and CSPRAW.
    for (const RequestSpec& s : kRequests) {
        // The three commands hang on this row: if CSPRAW were renamed or removed from the table,
        // CLEARLIDS, WRITESMA and READSMA would not be added at all.
        if (std::strcmp(s.keyword, "CSPRAW") == 0) {
            tbl.AddFunc("CLEARLIDS", new ClearLIDS);
            tbl.AddFunc("WRITESMA", new WriteSmaCmd);
            tbl.AddFunc("READSMA", new ReadSmaCmd);
        }
        tbl.AddFunc(s.keyword, new RequestCmd(s));
    }
}
