// The communication task: follows frames and service processors coming and
// going at run time, switches this manager between master and backup, and
// every 900 seconds asks again for the frame of every vport that failed.
// Its reply readers are shared with the start-up discovery, which meets the
// same replies before any task runs.
#pragma once

#include <set>

#include "ice/timeval.h"
#include "vnm/msg.h"
#include "vnm/msgpkt.h"
#include "vnm/vnm_task.h"

class Comm_Task : public VNM_Task {
  public:
    Comm_Task() : VNM_Task(COMM_MSGQ), timer_pkt(COMM_MSGQ) {}
    ~Comm_Task() override;

    int svc() override;
    int close(unsigned int flags) override;
    // The 900 s timer; it runs on the input thread (the reactor's).
    int handle_timeout(const TimeVal& t, const void* act) override;

    void handle_MSG(MSG* m);
    void handle_registration(MSG* m);
    void handle_cspup(MSG* m);
    void handle_bpaup(MSG* m);
    void handle_cspdown(MSG* m);
    void handle_bpadown(MSG* m);
    void handle_cspframe(MSG* m);
    void handle_cspmtms(MSG* m);
    void handle_csplocationcode(MSG* m);
    void handle_vnmset(MSG* m);
    void handle_msgdump(MSG* m);
    void handle_bpaframe(MSG* m);
    void handle_getfru(MSG* m);
    void handle_getfruinfo(MSG* m);
    int newssp(unsigned frame, unsigned cage);
    void CheckDCAs(MSG* m);

    // Whether a service processor's machine type-model (from a
    // CSP_GETCECMTMS reply) needs a location code before its cage is known;
    // logs the verdict.
    static bool NeedsLocCode(MSG* m);
    // The frame of a CSP_GETFRAMENUMBER or BPA_GETFRAME reply; 0xFFFF for
    // any other message.
    static void ExtractFrame(MSG* m, unsigned short& frame);
    // The (uid, fru) pairs of a FRU list reply.
    static void MakeFruSet(MSG* m, std::set<fru_info>& frus);

    // Whether the hardware server's registration list names this console
    // first, that is, as the master.
    static bool FirstInRegList();

    // The timer's period, 900 seconds unless the test time scale shortens it.
    static TimeVal timer_period();

  private:
    // The request library of the timer.  The timer runs on the input thread
    // while this task's own library may be half-way through a batch on the
    // communication thread; the library's pending list has no lock, so each
    // thread builds on a library of its own (both answer on COMM_MSGQ).
    PktLib timer_pkt;
};
