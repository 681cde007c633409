// The vport table (the hardware server's vports with their frame, cage and
// state), the count of outstanding requests per target, and the record of
// what the start-up discovery found.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "ice/thread.h"
#include "vnm/msg.h"
#include "vnm/msgpkt.h"

// Vport states.
enum VPortState : int {
    VP_NEW = 0,
    VP_GETTING_FRAME_CAGE = 1,
    VP_ACTIVE = 2,
    VP_DOWN = 3,
    VP_BACK_AGAIN = 4,
    VP_CRASH = 5,
};
enum VPortType : int { VP_BPA = 0, VP_CSP = 1 };

struct vstate {
    uint32_t vport = 0;
    int type = VP_BPA;
    int frame = -1;
    int cage = 0;
    int state = VP_NEW;
};

class VPortTbl {
  public:
    int NewCSP(unsigned vport);
    int NewBPA(unsigned vport);
    int CSPFrame(unsigned vport, int frame);
    int CSPID(unsigned vport, unsigned cage);
    int BPAFrame(unsigned vport, int frame);
    int Down(unsigned vport);
    int Crash(unsigned vport);
    bool IsUp(unsigned vport);
    int GetElement(unsigned vport, vstate& out);
    int GetFrame(unsigned vport);
    // The vport of frame and cage: an ACTIVE entry first, else the first
    // matching entry in table order; -1 when none matches.
    int GetVPort(unsigned frame, unsigned cage);
    // The same among one kind's vports: a BPA's (cage 255) for a BPA or DCA
    // request, a service processor's for the others, so that a service
    // processor whose location code names no cage (255) does not take its
    // frame's BPA requests, nor the BPA its requests.
    int GetVPort(unsigned frame, unsigned cage, bool bpa);
    void ListCrashCSP(std::vector<unsigned>& out);
    void ListCrashBPA(std::vector<unsigned>& out);
    void Dump(std::ostream& os);
    friend std::ostream& operator<<(std::ostream& os, const VPortTbl& t);

    static const char* StateName(int state);

  private:
    int add_or_again(unsigned vport, int type, int cage);
    vstate* find(unsigned vport);
    void write_entries(std::ostream& os) const;
    void list_crash(int type, std::vector<unsigned>& out);
    // kind: -1 any, else VP_BPA or VP_CSP.
    int find_vport(unsigned frame, unsigned cage, int kind);

    std::vector<vstate> vptbl;
    mutable Mutex vportlock;
};

struct TARGET {
    int cageid = 0;
    int frame = 0;
    bool operator==(const TARGET& o) const { return frame == o.frame && cageid == o.cageid; }
    bool operator<(const TARGET& o) const {
        return frame != o.frame ? frame < o.frame : cageid < o.cageid;
    }
};

// Runs under the transfer layer's lock; it has none of its own.
class TargetTbl {
  public:
    int IncQ(const MSG* m);
    void DecQ(const MSG* m);
    void Dump(std::ostream& os) const;
    // The count of a target (0 when never counted).
    int Count(int frame, int cage) const;
    // Forgets every count.
    void Clear() { targetmap.clear(); }

  private:
    static bool counted(const MSG* m) { return m->hw.major == 0x40 || m->hw.major == 0x80; }
    std::map<TARGET, int> targetmap;
};

struct csp_register {
    uint32_t vnmreg = 0;
    uint32_t eventreg = 0;
    uint16_t freq = 0;
    uint8_t timeout = 0;
    uint8_t stat = 0;
};

struct vport_info {
    uint32_t vport = 0;
    uint32_t frame = 0;
    uint32_t cage = 0;
    bool isabpa = true;
    csp_register mycsp;
    std::string codelevel;
    std::vector<fru_info> devices;

    vport_info();
    void NewBpa(unsigned vp, unsigned fr) {
        vport = vp;
        frame = fr;
        cage = 255;
        isabpa = true;
    }
    void NewCsp(unsigned vp, unsigned fr, unsigned cg) {
        vport = vp;
        frame = fr;
        cage = cg;
        isabpa = false;
    }
};

class HardwareTbl {
  public:
    void NewBpa(unsigned vport);
    void NewCsp(unsigned vport);
    void NewVPort(const vport_info& v) { hwconfig.push_back(v); }
    bool HasBpa(int frame) const;
    bool HasCsp(int frame, int cage) const;

    std::vector<vport_info> hwconfig;
};
