/*
 * Enters one event in the system event log, with an optional text as its detail; a thrown int ends
 * in a log line, not in the caller.
 */
#include <string>

#include "quill/eventlog.h"
#include "vnm/vnm_glob.h"
#include "vnm_comm.h"
#include "vnm_daemon_texts.h"

namespace t = vnm_text;

void vnm_system_event(unsigned short id, const std::string* text) {
    try {
        if (text == nullptr) {
            SNSystemEventLog ev(id, t::EVENT_NAME);
        } else {
            // The length counts the closing null: "abc" gives 4.
            SNSystemEventLog ev(id, t::EVENT_NAME, 1, 1, static_cast<int>(text->size() + 1),
                                const_cast<char*>(text->c_str()));
        }
    } catch (int) {
        VNM_Glob::Log(t::EVENT_REFUSED);
    }
}
