/*
 * Keeps the daemon's tables: the vports with their state, the count of messages per target, and
 * the list of hardware found. A vport enters as VP_NEW, learns its frame (a CSP then also its
 * cage) and becomes VP_ACTIVE; Down and Crash change its state but leave the entry in place. The
 * public vport methods take vportlock themselves, while find and write_entries rely on their
 * caller for it. The target and hardware tables take no lock in their methods here.
 */
#include "vnm/hw_tables.h"

#include "vnm/vnm_glob.h"
#include "vnm_texts.h"

namespace t = vnm_text;

// ------------------------------------------------------------------ vport table

const char* VPortTbl::StateName(int state) {
    switch (state) {
        case VP_NEW:
            return "NEW VPORT";
        case VP_GETTING_FRAME_CAGE:
            return "VPORT GETTING FRAME, CAGE";
        case VP_ACTIVE:
            return "ACTIVE";
        case VP_DOWN:
            return "DOWN";
        case VP_BACK_AGAIN:
            return "BACK AGAIN";
        case VP_CRASH:
            return "CRASH";
        default:
            return "ILLEGAL STATE!";
    }
}

// Caller holds vportlock.
vstate* VPortTbl::find(unsigned vport) {
    for (vstate& e : vptbl)
        if (e.vport == vport) return &e;
    return nullptr;
}

// One entry per vport: a number already known keeps its type, frame and cage and only goes to
// VP_BACK_AGAIN, whatever its state was, even VP_ACTIVE. It counts as up again only after its
// frame has been reported anew.
int VPortTbl::add_or_again(unsigned vport, int type, int cage) {
    Guard g(vportlock);
    if (!g.locked()) return -1;
    if (vstate* e = find(vport)) {
        e->state = VP_BACK_AGAIN;
        return 0;
    }
    vstate e;
    e.vport = vport;
    e.type = type;
    e.frame = -1;
    e.cage = cage;
    e.state = VP_NEW;
    vptbl.push_back(e);
    return 0;
}

// A CSP starts with cage -1, unknown until CSPID reports it.
int VPortTbl::NewCSP(unsigned vport) { return add_or_again(vport, VP_CSP, -1); }
int VPortTbl::NewBPA(unsigned vport) { return add_or_again(vport, VP_BPA, 0); }

namespace {
// States in which a frame report is accepted. VP_DOWN is not among them: such a vport must first
// come back through NewCSP or NewBPA.
bool frame_may_change(int state) {
    return state == VP_NEW || state == VP_BACK_AGAIN || state == VP_CRASH;
}
}  // namespace

// First of the two steps that bring up a CSP; CSPID must follow, since the vport is not active
// until its cage is known too.
int VPortTbl::CSPFrame(unsigned vport, int frame) {
    Guard g(vportlock);
    if (!g.locked()) return -1;
    vstate* e = find(vport);
    if (e == nullptr || !frame_may_change(e->state)) return -1;
    e->frame = frame;
    e->state = VP_GETTING_FRAME_CAGE;
    return 0;
}

// Second step: accepted only directly after CSPFrame, so a cage is never stored for a vport whose
// frame report was refused.
int VPortTbl::CSPID(unsigned vport, unsigned cage) {
    Guard g(vportlock);
    if (!g.locked()) return -1;
    vstate* e = find(vport);
    if (e == nullptr || e->state != VP_GETTING_FRAME_CAGE) return -1;
    e->cage = static_cast<int>(cage);
    e->state = VP_ACTIVE;
    return 0;
}

// A BPA needs no cage report and becomes active in this one step. Its cage is fixed at 255, so a
// lookup by frame and cage has to pass 255 to find it.
int VPortTbl::BPAFrame(unsigned vport, int frame) {
    Guard g(vportlock);
    if (!g.locked()) return -1;
    vstate* e = find(vport);
    if (e == nullptr || !frame_may_change(e->state)) return -1;
    e->frame = frame;
    e->cage = 255;
    e->state = VP_ACTIVE;
    return 0;
}

// Accepted in any state. Frame and cage stay in the entry, so GetVPort can still return this vport
// when no active one matches.
int VPortTbl::Down(unsigned vport) {
    Guard g(vportlock);
    if (!g.locked()) return -1;
    vstate* e = find(vport);
    if (e == nullptr) return -1;
    e->state = VP_DOWN;
    return 0;
}

// Unlike VP_DOWN, this state lets a new frame report in directly and puts the vport on the crash
// lists.
int VPortTbl::Crash(unsigned vport) {
    Guard g(vportlock);
    if (!g.locked()) return -1;
    vstate* e = find(vport);
    if (e == nullptr) return -1;
    e->state = VP_CRASH;
    return 0;
}

bool VPortTbl::IsUp(unsigned vport) {
    Guard g(vportlock);
    // When the lock cannot be had the answer is true, so a failed lock does not make a vport look
    // down.
    if (!g.locked()) return true;
    vstate* e = find(vport);
    return e != nullptr && e->state == VP_ACTIVE;
}

// Copies the entry, so the caller can read it without holding the lock; on -1 out is left
// untouched.
int VPortTbl::GetElement(unsigned vport, vstate& out) {
    Guard g(vportlock);
    if (!g.locked()) return -1;
    vstate* e = find(vport);
    if (e == nullptr) return -1;
    out = *e;
    return 0;
}

// -1 means an unknown vport, a failed lock or a frame not reported yet.
int VPortTbl::GetFrame(unsigned vport) {
    Guard g(vportlock);
    if (!g.locked()) return -1;
    vstate* e = find(vport);
    return e == nullptr ? -1 : e->frame;
}

int VPortTbl::GetVPort(unsigned frame, unsigned cage) { return find_vport(frame, cage, -1); }

int VPortTbl::GetVPort(unsigned frame, unsigned cage, bool bpa) {
    return find_vport(frame, cage, bpa ? VP_BPA : VP_CSP);
}

// A kind of -1 accepts both types; otherwise the test only separates BPA from everything else.
// With vport 5 down and vport 9 active, both at frame 3 and cage 2, the result is 9; with both
// down it is the one entered first.
int VPortTbl::find_vport(unsigned frame, unsigned cage, int kind) {
    Guard g(vportlock);
    if (!g.locked()) return -1;
    const vstate* first = nullptr;
    for (const vstate& e : vptbl) {
        if (e.frame != static_cast<int>(frame) || e.cage != static_cast<int>(cage)) continue;
        if (kind >= 0 && (e.type == VP_BPA) != (kind == VP_BPA)) continue;
        // A vport that went down and was replaced by a new one for the same
        // frame must not hide the live one.
        if (e.state == VP_ACTIVE) return static_cast<int>(e.vport);
        // Only the first inactive match is remembered, and it is used only if the loop meets no
        // active one.
        if (first == nullptr) first = &e;
    }
    return first == nullptr ? -1 : static_cast<int>(first->vport);
}

// Empties out first, so the caller gets the current list and not an addition to an earlier one.
void VPortTbl::list_crash(int type, std::vector<unsigned>& out) {
    Guard g(vportlock);
    out.clear();
    for (const vstate& e : vptbl)
        if (e.state == VP_CRASH && (type == VP_BPA ? e.type == VP_BPA : e.type != VP_BPA))
            out.push_back(e.vport);
}

void VPortTbl::ListCrashCSP(std::vector<unsigned>& out) { list_crash(VP_CSP, out); }
void VPortTbl::ListCrashBPA(std::vector<unsigned>& out) { list_crash(VP_BPA, out); }

// Caller holds vportlock.  The stream stays hexadecimal afterwards.
void VPortTbl::write_entries(std::ostream& os) const {
    for (const vstate& e : vptbl) {
        // std::hex covers all the numbers from here on, so a frame or cage still at -1 prints as
        // ffffffff.
        os << "\t"
           << "Type " << (e.type == VP_BPA ? "BPA" : "CSP") << " vport " << std::hex << e.vport
           << " frame " << e.frame << " cage " << e.cage << " state " << StateName(e.state) << "\n";
    }
    os << t::VPORT_DUMP_END << std::endl;
}

void VPortTbl::Dump(std::ostream& os) {
    Guard g(vportlock);
    os << t::VPORT_DUMP_START;
    write_entries(os);
}

std::ostream& operator<<(std::ostream& os, const VPortTbl& tbl) {
    Guard g(tbl.vportlock);
    os << t::VPORT_DUMP_START << "\n";
    tbl.write_entries(os);
    return os;
}

// ------------------------------------------------------------------ target table

int TargetTbl::IncQ(const MSG* m) {
    // A message that is not counted yields 1, the same answer as the first counted message to an
    // idle target. DecQ applies the same test, which keeps the two in balance.
    if (!counted(m)) return 1;
    TARGET key{static_cast<int>(m->hw.loc.uid), static_cast<int>(m->hw.loc.frame)};
    return ++targetmap[key];
}

void TargetTbl::DecQ(const MSG* m) {
    if (!counted(m)) return;
    TARGET key{static_cast<int>(m->hw.loc.uid), static_cast<int>(m->hw.loc.frame)};
    // The index operator creates a missing target with count 0, so a target never counted up ends
    // in the branch below.
    int& n = targetmap[key];
    if (n <= 0) {
        // A count that would go below zero is a bookkeeping fault; the daemon
        // keeps running with the count at 0.
        n = 0;
        VNM_Glob::Err(std::string(t::TARGET_UNDERFLOW) + std::to_string(key.frame) +
                      t::TARGET_UNDERFLOW_CAGE + std::to_string(key.cageid));
        return;
    }
    --n;
}

int TargetTbl::Count(int frame, int cage) const {
    // The key takes the cage first and then the frame, the reverse of the parameters. find is used
    // so that asking about an unknown target adds no entry.
    auto it = targetmap.find(TARGET{cage, frame});
    return it == targetmap.end() ? 0 : it->second;
}

void TargetTbl::Dump(std::ostream& os) const {
    os << t::TARGET_DUMP_START << "\n";
    for (const auto& [key, count] : targetmap)
        os << "[frame " << key.frame << ", cage " << key.cageid << "] -  " << count << ", \n";
    os << "\n";
}

// ------------------------------------------------------------------ hardware table

vport_info::vport_info() : codelevel(t::NOT_ACCESSIBLE) {}

// Appends without looking for an existing record, so a vport reported twice appears twice.
void HardwareTbl::NewBpa(unsigned vport) {
    vport_info v;
    v.NewBpa(vport, 0);
    hwconfig.push_back(v);
}

void HardwareTbl::NewCsp(unsigned vport) {
    vport_info v;
    v.NewCsp(vport, 0, 0);
    hwconfig.push_back(v);
}

bool HardwareTbl::HasBpa(int frame) const {
    for (const vport_info& v : hwconfig)
        if (static_cast<int>(v.frame) == frame) return true;
    return false;
}

bool HardwareTbl::HasCsp(int frame, int cage) const {
    for (const vport_info& v : hwconfig)
        if (static_cast<int>(v.frame) == frame && static_cast<int>(v.cage) == cage) return true;
    return false;
}
