// The communication task: follows frames and service processors coming and
// going at run time.  Its reply readers are shared with the start-up
// discovery, which meets the same replies before any task runs.
#pragma once

#include <set>

#include "msg.h"
#include "msgpkt.h"

class Comm_Task {
  public:
    // Whether a service processor's machine type-model (from a
    // CSP_GETCECMTMS reply) needs a location code before its cage is known;
    // logs the verdict.
    static bool NeedsLocCode(MSG* m);
    // The frame of a CSP_GETFRAMENUMBER or BPA_GETFRAME reply; 0xFFFF for
    // any other message.
    static void ExtractFrame(MSG* m, unsigned short& frame);
    // The (uid, fru) pairs of a FRU list reply.
    static void MakeFruSet(MSG* m, std::set<fru_info>& frus);
};
