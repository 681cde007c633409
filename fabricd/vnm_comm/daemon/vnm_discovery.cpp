// Start-up hardware discovery: the main thread asks the hardware server for
// its BPAs and service processors one request at a time, before any task
// thread exists, so the replies on COMM_MSGQ have no other reader.
#include <cstdio>
#include <cstring>
#include <memory>

#include "comm_task.h"
#include "vnm/msgq.h"
#include "vnm/msgs.h"
#include "vnm/vnm_glob.h"
#include "vnm_comm.h"
#include "vnm_discovery_texts.h"
#include "vnm_reply.h"

namespace t = vnm_discovery_text;

namespace vnm_reply {

std::string hex(unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", v);
    return buf;
}

loc_id_t at(unsigned frame, unsigned cage) {
    loc_id_t l{};
    l.frame = frame & 0xFFF;
    l.uid = cage & 0xFF;
    return l;
}

bool frame_fits(unsigned vport, unsigned frame) {
    if (frame <= 0xFFF) return true;
    VNM_Glob::Err(t::FRAME_TOO_BIG + hex(vport) + t::FRAME + hex(frame));
    return false;
}

// The data bytes of a BPA or service-processor reply behind their command
// head, and how many of them the reply carries.
const uint8_t* data_of(const MSG* m, size_t head, size_t& n) {
    const uint8_t* p = m->packet();
    size_t size = m->packet_size();
    if (p == nullptr || size <= head) {
        n = 0;
        return nullptr;
    }
    n = size - head;
    return p + head;
}

MSG* init_msg(MSG* m, uint8_t type, loc_id_t loc) {
    m->hw.msgtype = type;
    m->hw.loc = loc;
    m->hw.id = INIT_MSGQ;
    return m;
}
}  // namespace vnm_reply

using namespace vnm_reply;

namespace {

// The 32-bit vport numbers of a BPA or CSP list reply, in reply order.
std::vector<uint32_t> vport_list(const MSG* m) {
    std::vector<uint32_t> out;
    const uint8_t* p = m->packet();
    size_t n = m->payload_avail();
    for (size_t o = 0; p != nullptr && o + 4 <= n; o += 4) {
        uint32_t v;
        std::memcpy(&v, p + o, 4);  // host byte order, as the server writes it
        out.push_back(v);
    }
    return out;
}

}  // namespace

int VNM_Comm::request(PktLib& lib, bool transaction, MSG*& reply, bool honour_quit) {
    reply = nullptr;
    // A request its builder refused (no vport, not the master) is already
    // back on our queue with its return code; nothing goes out for it.
    bool built = !lib.pending().empty();
    if (transaction)
        lib.QueueTransaction(0);
    else
        lib.QueueRequests(0);
    if (honour_quit && quitvnmd) return -2;
    if (built && xfer.GetRequestLoop() != 0) return -2;
    if (lib.GetReply(reply, nullptr) != 0 || reply == nullptr) {
        reply = nullptr;
        return -1;
    }
    return 0;
}

int VNM_Comm::take_vports(PktLib& lib, bool transaction, const char* text,
                          std::vector<uint32_t>& out) {
    MSG* r = nullptr;
    if (request(lib, transaction, r) != 0) return -1;
    std::unique_ptr<MSG> list(r);
    if (list->GetRet() != 0) return -1;
    out.clear();
    for (uint32_t v : vport_list(list.get())) {
        out.push_back(v);
        VNM_Glob::Log(text + hex(v));
    }
    return 0;
}

int VNM_Comm::querybpa() {
    VNM_Glob::Trace("int VNM_Comm::querybpa ()");
    PktLib lib(COMM_MSGQ);
    MSG* r = nullptr;
    lib.EnumBpa();
    if (take_vports(lib, true, t::BPA_VPORT, bpalst) != 0) return -1;
    if (bpalst.empty()) {
        VNM_Glob::Log(t::NO_BPAS);
        return 0;
    }
    for (uint32_t v : bpalst) {
        XferLib::vports().NewBPA(v);
        unsigned f;
        if (VNM_Glob::frameoption) {
            lib.BPAGetFrame(at(0, 0), v);
            if (request(lib, true, r) != 0) return -1;
            std::unique_ptr<MSG> fr(r);
            if (fr->GetRet() != 0) {
                VNM_Glob::Log(t::BPA_NO_FRAME + hex(v));
                hwtbl.NewBpa(v);
                continue;
            }
            auto* g = dynamic_cast<GetFrame_MSG*>(fr.get());
            if (g == nullptr) return -1;
            f = g->frame;
            if (!frame_fits(v, f)) {
                hwtbl.NewBpa(v);
                continue;
            }
        } else {
            f = v & 0xFF;
        }
        XferLib::vports().BPAFrame(v, static_cast<int>(f));
        VNM_Glob::Log(t::BPA_ON_VPORT + hex(v) + t::FRAME + hex(f));
        vport_data.devices.clear();
        vport_data.NewBpa(v, f);
        if (getbpalevel(f, vport_data.codelevel) != 0) {
            VNM_Glob::Err(t::NO_BPA_LEVEL);
            vport_data.codelevel = t::LEVEL_NONE;
        } else if (queryfru(f) != 0) {
            VNM_Glob::Err(t::NO_BPA_FRUS);
            return -1;
        }
        hwconfig.push_back(vport_data);
        hwtbl.NewVPort(vport_data);
    }
    return 0;
}

int VNM_Comm::getbpalevel(unsigned frame, std::string& level) {
    VNM_Glob::Trace("int VNM_Comm::getbpalevel (unsigned int, std::string &)");
    unsigned code = 0;
    if (getfrutype(frame, 255, 0x80, &code) == 0) return -1;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%9X", code);
    level = buf;
    return 0;
}

uchar VNM_Comm::getfrutype(unsigned frame, unsigned uid, uchar fru, unsigned* level) {
    VNM_Glob::Trace(
        "unsigned char VNM_Comm::getfrutype (unsigned int, unsigned int, unsigned char, unsigned "
        "int *)");
    PktLib lib(COMM_MSGQ);
    MSG* r = nullptr;
    lib.GetFRUInfo(at(frame, uid), fru);
    if (request(lib, true, r) != 0) return 0;
    std::unique_ptr<MSG> info(r);
    if (info->GetRet() != 0) return 0;
    size_t n = 0;
    const uint8_t* b = data_of(info.get(), BPA_HEAD, n);
    if (b == nullptr || n < 6) return 0;
    if (level != nullptr)
        *level = (unsigned(b[0]) << 24) | (unsigned(b[1]) << 16) | (unsigned(b[2]) << 8) | b[3];
    return b[5];
}

int VNM_Comm::queryfru(unsigned frame) {
    VNM_Glob::Trace("int VNM_Comm::queryfru (unsigned int)");
    PktLib lib(COMM_MSGQ);
    MSG* r = nullptr;
    lib.GetAvailableFRUs(at(frame, 0));
    if (request(lib, true, r) != 0) return -1;
    std::unique_ptr<MSG> frus(r);
    if (frus->GetRet() != 0) return -1;
    getfrudata(frus.get());
    return 0;
}

bool VNM_Comm::initneedsfru(uchar fru, uchar type) {
    return fru < 0x90 || fru > 0x96 || type == 'F';
}

void VNM_Comm::getfrudata(MSG* reply) {
    VNM_Glob::Trace("void VNM_Comm::getfrudata (MSG *)");
    unsigned f = reply->hw.loc.frame;
    sspset.clear();
    std::vector<fru_info> need;
    auto* list = dynamic_cast<GetAvailableFRUs_MSG*>(reply);
    if (list != nullptr) {
        for (const fru_info& p : list->frulist) {
            unsigned code = 0;
            uchar type = getfrutype(f, p.uid, p.fru, &code);
            if (type == 'F') sspset.insert(at(f, p.uid));
            if (p.fru == 0x90) {
                fru_info dev(p.uid, type);
                dev.codelevel = code;  // 0 when the information request failed
                vport_data.devices.push_back(dev);
            }
            if (initneedsfru(p.fru, type)) need.emplace_back(p.uid, p.fru);
        }
    }
    if (hwtbl.HasBpa(static_cast<int>(f))) {
        // The frame's other power assembly: its cages came with the first
        // one's list; its own FRUs (cage 255) are the frame's second side.
        std::vector<fru_info> own;
        for (const fru_info& p : need)
            if (p.uid == 255) own.push_back(p);
        if (!own.empty()) newfrulist(f, own, vport_data.vport);
        return;
    }
    if (!need.empty()) newfrulist(f, need, vport_data.vport);
    if (sspset.empty()) {
        VNM_Glob::Log(t::NO_SSPS);
        return;
    }
    for (const loc_id_t& l : sspset) {
        VNM_Glob::Log(t::NEW_SSP);
        newssp(f, l.uid);
    }
}

int VNM_Comm::querycsp() {
    VNM_Glob::Trace("int VNM_Comm::querycsp ()");
    PktLib lib(COMM_MSGQ);
    MSG* r = nullptr;
    lib.EnumCsp();
    if (take_vports(lib, false, t::CSP_VPORT, csplst) != 0) return -1;
    if (csplst.empty()) {
        VNM_Glob::Log(t::NO_CSPS);
        return 0;
    }
    for (uint32_t v : csplst) {
        XferLib::vports().NewCSP(v);
        unsigned f;
        if (VNM_Glob::frameoption) {
            lib.GetFrameNumber(at(0, 0), v);
            if (request(lib, false, r) != 0) return -1;
            std::unique_ptr<MSG> fr(r);
            // Listed without a frame; the vport stays unmapped.
            auto frameless = [&] {
                vport_data.devices.clear();
                vport_data.NewCsp(v, 0, 0);
                vport_data.codelevel = t::CSP_LEVEL_NO_FRAME;
                hwconfig.push_back(vport_data);
                hwtbl.NewCsp(v);
            };
            if (fr->GetRet() != 0) {
                VNM_Glob::Log(t::CSP_NO_FRAME + hex(v));
                frameless();
                continue;
            }
            auto* g = dynamic_cast<GetFrameNumber_MSG*>(fr.get());
            if (g == nullptr) return -1;
            f = g->frame;
            if (!frame_fits(v, f)) {
                frameless();
                continue;
            }
        } else {
            f = v & 0xFF;
        }
        XferLib::vports().CSPFrame(v, static_cast<int>(f));
        VNM_Glob::cspoption = true;

        lib.GetCECMTMS(at(f, 0), v);
        if (request(lib, false, r) != 0) return -1;
        std::unique_ptr<MSG> mtms(r);
        if (mtms->GetRet() != 0) return -1;
        bool needs = Comm_Task::NeedsLocCode(mtms.get());
        mtms.reset();
        unsigned c = 0;
        if (needs) {
            lib.GetCECLocationCode(at(f, 0), v);
            if (request(lib, false, r) != 0) return -1;
            std::unique_ptr<MSG> lc(r);
            auto* g = dynamic_cast<GetCECLocationCode_MSG*>(lc.get());
            if (lc->GetRet() != 0 || g == nullptr) return -1;
            c = g->cage;
        }
        XferLib::vports().CSPID(v, c);
        VNM_Glob::Log(t::CSP_ON_VPORT + hex(v) + t::CSP_FRAME + hex(f) + t::CSP_CAGE + hex(c));
        vport_data.devices.clear();
        vport_data.NewCsp(v, f, c);
        if (getcsplevel(f, static_cast<unsigned short>(c), vport_data.codelevel) != 0) {
            VNM_Glob::Err(t::NO_CSP_LEVEL);
            return -1;
        }
        if (vnm_register && VNM_Glob::isaSNM() && registered_as_master) {
            lib.VnmSetEvent(at(f, c), 256, 0);
            if (request(lib, false, r) != 0) return -1;
            std::unique_ptr<MSG> reg(r);
            if (reg->GetRet() != 0) VNM_Glob::Err(t::NO_CSP_REGISTER);
        }
        if (querysma(f, static_cast<unsigned short>(c)) != 0) {
            VNM_Glob::Err(t::NO_CSP_SMA);
            return -1;
        }
        if (!hwtbl.HasCsp(static_cast<int>(f), static_cast<int>(c))) newcsp(f, c);
        getcspregister(f, static_cast<unsigned short>(c), vport_data.mycsp);
        hwconfig.push_back(vport_data);
        hwtbl.NewVPort(vport_data);
    }
    return 0;
}

int VNM_Comm::getcsplevel(unsigned frame, unsigned short cage, std::string& level) {
    VNM_Glob::Trace("int VNM_Comm::getcsplevel (unsigned int, short unsigned int, std::string &)");
    level = t::CSP_LEVEL_DEFAULT;
    PktLib lib(COMM_MSGQ);
    MSG* r = nullptr;
    lib.CspGet(at(frame, cage), 4, 1, 2);
    if (request(lib, false, r) != 0) return -1;
    std::unique_ptr<MSG> fw(r);
    if (fw->GetRet() != 0) return -1;
    size_t n = 0;
    const uint8_t* b = data_of(fw.get(), CSP_HEAD, n);
    if (b == nullptr) return -1;
    level.assign(reinterpret_cast<const char*>(b), strnlen(reinterpret_cast<const char*>(b), n));
    return 0;
}

int VNM_Comm::querysma(unsigned frame, unsigned short cage) {
    VNM_Glob::Trace("int VNM_Comm::querysma (unsigned int, short unsigned int)");
    PktLib lib(COMM_MSGQ);
    MSG* r = nullptr;
    lib.GetSmaLinkInfo(at(frame, cage));
    if (request(lib, false, r) != 0) return -1;
    std::unique_ptr<MSG> sma(r);
    if (sma->GetRet() != 0) return 0;
    VNM_Glob::LogMsg(sma.get());
    if (auto* g = dynamic_cast<GetSmaLinkInfo_MSG*>(sma.get())) {
        for (const auto& rec : g->smainfo) {
            uint8_t d = rec.smadevice & 0xFF;
            vport_data.devices.emplace_back(d, d);
        }
    }
    return 0;
}

void VNM_Comm::getcspregister(unsigned frame, unsigned short cage, csp_register& reg) {
    VNM_Glob::Trace(
        "void VNM_Comm::getcspregister (unsigned int, short unsigned int, csp_register &)");
    // A service processor that does not answer must not show the registers
    // of the one before it.
    reg = csp_register{};
    PktLib lib(COMM_MSGQ);
    MSG* r = nullptr;
    lib.GetEventNote(at(frame, cage));
    if (request(lib, false, r) != 0) return;
    {
        std::unique_ptr<MSG> m(r);
        if (auto* e = dynamic_cast<EventRegs_MSG*>(m.get())) reg.eventreg = e->events;
    }
    lib.VnmGetEvent(at(frame, cage));
    if (request(lib, false, r) != 0) return;
    {
        std::unique_ptr<MSG> m(r);
        if (auto* e = dynamic_cast<EventRegs_MSG*>(m.get())) reg.vnmreg = e->events;
    }
    lib.GetPollFreq(at(frame, cage));
    if (request(lib, false, r) != 0) return;
    std::unique_ptr<MSG> m(r);
    if (auto* p = dynamic_cast<GetPollFreq_MSG*>(m.get())) {
        reg.freq = p->freq;
        reg.timeout = p->timeout;
        reg.stat = p->stat;
    }
}

namespace {
int put_init(MSG* m, uint8_t type, unsigned frame, unsigned cage) {
    return XferLib::PutMsg(INIT_MSGQ, init_msg(m, type, at(frame, cage)));
}
}  // namespace

int VNM_Comm::newssp(unsigned frame, unsigned cage) {
    VNM_Glob::Trace("int VNM_Comm::newssp (unsigned int, unsigned int)");
    return put_init(new Vnm_MSG, VN_NEWSSP, frame, cage);
}

int VNM_Comm::newcsp(unsigned frame, unsigned cage) {
    VNM_Glob::Trace("int VNM_Comm::newcsp (unsigned int, unsigned int)");
    return put_init(new Vnm_MSG, VN_NEWCSP, frame, cage);
}

int VNM_Comm::newfrulist(unsigned frame, std::vector<fru_info>& frus, uint32_t vport) {
    VNM_Glob::Trace("int VNM_Comm::newfrulist (unsigned int, std::vector<fru_info> &)");
    auto* m = new FRU_MSG;
    m->frutbl = frus;
    // The list's power assembly: the initialisation task takes the frame's
    // side from it, so a list it sends again later keeps that side.
    m->hw.vport = vport;
    return put_init(m, VN_FRUINFO, frame, 0);
}

void VNM_Comm::CspDeregister() {
    VNM_Glob::Trace("void VNM_Comm::CspDeregister ()");
    if (!vnm_register) return;
    PktLib lib(COMM_MSGQ);
    for (const vport_info& v : hwconfig) {
        if (v.isabpa || v.frame == 0) continue;
        lib.VnmSetEvent(at(v.frame, v.cage), 0, 0);
        MSG* r = nullptr;
        int rc = request(lib, false, r, false);
        if (rc == -2) {
            VNM_Glob::Err(t::NO_CSP_DEREGISTER);
            return;
        }
        if (rc != 0) {
            VNM_Glob::Err(t::NO_CSP_DEREGISTER);
            continue;
        }
        std::unique_ptr<MSG> m(r);
        if (m->GetRet() != 0) VNM_Glob::Err(t::NO_CSP_DEREGISTER);
    }
}

// ------------------------------------------------------------------ reply readers

bool Comm_Task::NeedsLocCode(MSG* m) {
    if (m->hw.msgtype == CSP_GETCECMTMS) {
        size_t n = 0;
        const uint8_t* b = data_of(m, CSP_HEAD, n);
        if (b != nullptr) {
            size_t len = strnlen(reinterpret_cast<const char*>(b), n < 10 ? n : 10);
            std::string model(reinterpret_cast<const char*>(b), len);
            if (model.size() >= 8) {
                model.resize(8);
                for (const char* tm : t::LOCCODE_MODELS)
                    if (model == tm) {
                        VNM_Glob::Log(t::NEEDS_LOCCODE);
                        return true;
                    }
            }
        }
    }
    VNM_Glob::Log(t::NO_LOCCODE);
    return false;
}

void Comm_Task::ExtractFrame(MSG* m, unsigned short& frame) {
    size_t head = m->hw.msgtype == CSP_GETFRAMENUMBER ? CSP_HEAD
                  : m->hw.msgtype == BPA_GETFRAME     ? BPA_HEAD
                                                      : 0;
    size_t n = 0;
    const uint8_t* b = head != 0 ? data_of(m, head, n) : nullptr;
    frame = (b != nullptr && n >= 2) ? static_cast<unsigned short>((b[0] << 8) | b[1]) : 0xFFFF;
}

void Comm_Task::MakeFruSet(MSG* m, std::set<fru_info>& frus) {
    if (auto* g = dynamic_cast<GetAvailableFRUs_MSG*>(m))
        for (const fru_info& p : g->frulist) frus.insert(fru_info(p.uid, p.fru));
}
