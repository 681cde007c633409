#include "vnm_route/route_status.h"

#include "route_texts.h"
#include "vnm_route/route_logging.h"

namespace t = route_text;

void addBadLink(BadLinks* bad_link, int net, unsigned pl, unsigned short swnum, unsigned lc,
                unsigned lp, unsigned typ) {
    if (bad_link == nullptr) return;
    bad_link->network = net;
    bad_link->plane = pl;
    bad_link->board = swnum;
    bad_link->chip = lc;
    bad_link->port = lp;
    bad_link->type = static_cast<dev_type_t>(typ);
    bad_link->next.reset();
}

void BadLinks::setBadLinkLevel() {
    RT_LOG(loc_id_t{}, "%s", t::BL_HEAD);
    int count = 0;
    for (BadLinks* b = this; b != nullptr; b = b->next.get()) {
        ++count;
        const bool low = b->chip <= 3, lowPort = b->port <= 3;
        switch (b->type) {
            case SMA:
                b->level = 0;
                break;
            case NSB:
                if (b->chip > 7) break;
                b->level = !low ? (lowPort ? 0 : 1) : (lowPort ? 2 : 1);
                break;
            case ISB:
                b->level = lowPort ? 2 : 3;
                break;
            default:
                RT_LOG(loc_id_t{}, "%s", t::BL_BAD_TYPE);
                break;
        }
        RT_LOG(loc_id_t{}, t::BL_ROW, count, b->network, int(b->plane), int(b->board), int(b->chip),
               int(b->port), int(b->level), int(b->type));
    }
}
