// The recovery task's main loop: it waits for the device database, takes
// every message of its queue, hands switch-chip attentions to the work
// area, acknowledges them on the master, and between messages purges stale
// errors and brings disabled boards back.
#pragma once

#include <sys/time.h>

#include <vector>

#include "WorkArea.h"
#include "vnm/msg.h"

class VNM_Recov {
  public:
    VNM_Recov();
    ~VNM_Recov();
    VNM_Recov(const VNM_Recov&) = delete;
    VNM_Recov& operator=(const VNM_Recov&) = delete;

    int main();
    lnk_id_t getLocation() const { return loc; }
    void setLocation(lnk_id_t l) { loc = l; }
    WorkArea& workArea() { return wa; }
    int getSMAerrorsFromFile();
    int processAdapterError(MSG* m, unsigned short& seqNum, unsigned char& event,
                            class AsyncTracker& tracker);

  private:
    enum class Step { NEXT, PERIODIC, EXIT };
    Step handle();
    Step switchAttention();
    Step adapterAttention();
    Step checkCspErr();
    Step switchLinkUp();
    Step smaLinkUp();
    // False when the daemon is shutting down.
    bool periodic();
    void traceShutdown(const char* text);
    // The line of a link re-enabled on a link-up notice.
    void reenabledLine(class LogFile& log);
    int readOneFile(uint32_t id, struct LoopCounters& openN, struct LoopCounters& readN);

    WorkArea wa;
    timeval now{};
    lnk_id_t loc{};
    MSG* msg = nullptr;
    std::vector<MSG*> cspErrMsg;
    std::vector<unsigned int> CSPasyncs{148, 149, 147, 145, 146};
    std::vector<unsigned int> DCAasyncs{131};
    long lastPurge = 0;
    class AsyncTracker* CSPasyncTracker = nullptr;
    class AsyncTracker* DCAasyncTracker = nullptr;
};

// The body of the recovery thread; its result is the thread's exit value.
int recovTaskBody();
