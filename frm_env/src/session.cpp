// Session records, the session chain, the select loop and the request FIFO.
#include <errno.h>
#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "client_texts.h"
#include "frmclient/frmclient.h"

using namespace frmtext;

// Keeps the sessions in a singly linked chain, newest first, and runs the one loop that polls
// their descriptors and calls the callbacks stored in them. A session enters through add_session,
// is marked dead by delete_session while still linked, and leaves memory in free_session. The
// queue functions work on a circular list per session, and the suspend and release pair changes
// the input's state, which the loop reads on its next pass. Failures met here end the process with
// status 137.
ssn_t* session_chain = nullptr;
int maxfd = 0;

namespace {

[[noreturn]] void fatal_exit() {
    fflush(stdout);
    exit(137);
}

// The loop watches hardware-server connections until they are dead and the
// command input unless it is held back.
bool watched(const ssn_t* s) {
    if (s->session_type == SWITCH_SOCKET) return s->session_state != INACTIVE || s->socket_kept;
    if (s->session_type == FILE_READ)
        return s->session_state != SUSPENDED && s->session_state != INACTIVE;
    return false;
}

}  // namespace

ssn_t* add_session(int f_desc) {
    // Value-initialised: every field zero before the ones set here.
    ssn_t* s = new (std::nothrow) ssn_t();
    if (s == nullptr) {
        printf("%s", kAddSessionMalloc);
        fatal_exit();
    }
    std::memcpy(s->EyeCatcher, "SSNB", 4);
    s->f_desc = f_desc;
    // With this type watched() is false, so the loop does not poll the session until the caller
    // sets another type.
    s->session_type = NO_SELECT;
    s->chain = session_chain;
    session_chain = s;
    if (f_desc > maxfd) maxfd = f_desc;
    return s;
}

void delete_session(ssn_t* ssnp) {
    // The record stays linked, so a callback may call this while session_select walks the chain.
    // Clearing socket_kept matters for a SWITCH_SOCKET session, which watched() would otherwise go
    // on polling although it is INACTIVE.
    ssnp->session_state = INACTIVE;
    ssnp->socket_kept = false;
}

void free_session(ssn_t* ssnp, ssn_t* successor) {
    // Nothing may keep a pointer to it: not the sessions whose requests it
    // carried, not the program.
    for (ssn_t* s = session_chain; s != nullptr; s = s->chain) {
        if (s->bpa_ssnp == ssnp) s->bpa_ssnp = successor;
        // The successor must already have a socket_ssnp other than ssnp, and may be null just when
        // no session points to ssnp here.
        if (s->socket_ssnp == ssnp) s->socket_ssnp = successor->socket_ssnp;
    }
    if (frm_client.session_freed != nullptr) frm_client.session_freed(ssnp);
    // Walking the links instead of the records lets the head be removed like an inner record.
    for (ssn_t** link = &session_chain; *link != nullptr; link = &(*link)->chain) {
        if (*link != ssnp) continue;
        *link = ssnp->chain;
        break;
    }
    init_msg_queue(&ssnp->xmit_q);
    delete ssnp;
}

// Returns 0 once stdin_suspended is set and an input session is ACTIVE again; otherwise it runs
// until no descriptor is left and then exits with 0.
int session_select(int stdin_suspended) {
    std::vector<pollfd> fds;
    for (;;) {
        if (stdin_suspended != 0)
            for (ssn_t* s = session_chain; s != nullptr; s = s->chain)
                if (s->session_type == FILE_READ && s->session_state == ACTIVE) return 0;

        fds.clear();
        for (ssn_t* s = session_chain; s != nullptr; s = s->chain) {
            if (!watched(s)) continue;
            bool known = false;
            // Sessions can share one connection, so a descriptor is listed once and n counts
            // descriptors, not sessions.
            for (const pollfd& p : fds) known |= p.fd == s->f_desc;
            if (!known) fds.push_back({s->f_desc, POLLIN, 0});
        }
        if (fds.empty()) {
            // A program that reconnects carries on with its new connection.
            if (frm_client.reconnect != nullptr && frm_client.reconnect()) continue;
            DBG("%s", kNoSessionsLeft);
            fflush(stdout);
            exit(0);
        }

        // The wait also bounds how late a deadline is noticed in silence: about a second, or 100
        // ms while a prompt is due.
        const int wait_ms = prompt_delay_needed ? 100 : 1000;
        int n;
        do {
            n = poll(fds.data(), fds.size(), wait_ms);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            printf(kSelectFailed, errno);
            fatal_exit();
        }
        const timeval now = monotonic_now();

        if (n > 0) {
            auto ready = [&](int fd) {
                for (const pollfd& p : fds)
                    if (p.fd == fd) return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
                return false;
            };
            int calls = 0;
            for (ssn_t* s = session_chain; s != nullptr && calls < n; s = s->chain) {
                // Asked again because an earlier callback of this round may have suspended or
                // ended the session.
                if (!watched(s) || !ready(s->f_desc)) continue;
                ++calls;
                const int rc = s->read_callback != nullptr ? s->read_callback(s) : 0;
                if (rc != 0) {
                    DBG(kReadCallbackRc, rc);
                    fatal_exit();
                }
            }
        }
        // Deadlines are looked at after every wait, so that a steady stream
        // of events cannot keep a lost answer from timing out.
        for (ssn_t* s = session_chain; s != nullptr; s = s->chain) {
            // The prompt waits for a silent interval, n == 0; a zero tv_sec below means that no
            // deadline is running.
            if (n == 0 && prompt_delay_needed && s->prompt_callback != nullptr)
                s->prompt_callback(s);
            if (s->timer_callback != nullptr && s->response_timeout.tv_sec != 0)
                s->timer_callback(s, now);
        }
    }
}

void init_msg_queue(fifo_q* qp) {
    while (qp->anchor != nullptr) {
        // The anchor is the last element and its chain the first: after A, B, C it points to C,
        // and C's chain to A. A new queue must therefore start with a null anchor.
        queue_element* head = qp->anchor->chain;
        if (head == qp->anchor)
            qp->anchor = nullptr;
        else
            qp->anchor->chain = head->chain;
        free(head);
    }
    qp->max_elements = 16;
}

void queue_msg(const void* block, int blocklen, fifo_q* qp) {
    const size_t size = sizeof(queue_element) + static_cast<size_t>(blocklen);
    auto* e = static_cast<queue_element*>(malloc(size));
    if (e == nullptr) {
        printf(kQueueMalloc, static_cast<int>(size));
        fatal_exit();
    }
    e->blocklen = static_cast<uint32_t>(blocklen);
    if (blocklen > 0) std::memcpy(e->block(), block, static_cast<size_t>(blocklen));
    if (qp->anchor == nullptr) {
        e->chain = e;
    } else {
        e->chain = qp->anchor->chain;
        qp->anchor->chain = e;
    }
    qp->anchor = e;
}

void dequeue_msg(fifo_q* qp, void* block, int* blocklenp) {
    if (qp->anchor == nullptr) {
        printf("%s", kDequeueEmpty);
        fatal_exit();
    }
    queue_element* head = qp->anchor->chain;
    if (head == qp->anchor)
        qp->anchor = nullptr;
    else
        qp->anchor->chain = head->chain;
    // The caller's buffer must hold the whole element; *blocklenp is set here and not read as a
    // limit.
    std::memcpy(block, head->block(), head->blocklen);
    *blocklenp = static_cast<int>(head->blocklen);
    free(head);
}

namespace {
ssn_t* first_input() {
    for (ssn_t* s = session_chain; s != nullptr; s = s->chain)
        if (s->session_type == FILE_READ) return s;
    return nullptr;
}
}  // namespace

void suspend_stdin() {
    if (ssn_t* s = first_input()) s->session_state = SUSPENDED;
}

void release_stdin() {
    if (ssn_t* s = first_input()) s->session_state = ACTIVE;
}
