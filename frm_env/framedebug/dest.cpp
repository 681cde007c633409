// Destinations (a BPA behind a hardware server and the DCA of a cage behind
// it, each a session of the client), the query views and echo.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fd_texts.h"
#include "framedebug.h"

using namespace fdtext;

int current_cage = 0;

namespace {

constexpr const char* default_port = "1";
constexpr const char* default_cage = "7";
constexpr int kMaxCage = 19;
constexpr size_t kLine = 300;

struct Query_table {
    const char* Type;
    const char* Abbrev;
};
enum Query_list { Q_ASYNCH = 0, Q_COUNTS, Q_DEST, Q_MTMS, Q_STATUS, Q_TIMES, Q_BAD };
constexpr Query_table qt[Q_BAD] = {{"asynch", "a"}, {"counts", "c"}, {"dest", "d"},
                                   {"mtms", "m"},   {"status", "s"}, {"times", "t"}};

ssn_t* find_dest(const std::string& text, uint32_t cage) {
    for (int i = 0; i < open_session_count; ++i)
        if (text == open_session[i]->host_and_port && open_session[i]->cage == cage)
            return open_session[i];
    return nullptr;
}

// A session number alone ("d 2") toggles that session; true when it did.
bool toggle_numbered(const std::string& host) {
    const char* h = host.c_str();
    if (!isdigit(static_cast<unsigned char>(*h))) return false;
    char* end = nullptr;
    const long n = strtol(h, &end, 10);
    if (isalpha(static_cast<unsigned char>(*end)) || *end == '.' || n < 0 ||
        n >= open_session_count)
        return false;
    ssn_t* s = open_session[n];
    if (s->session_state == ACTIVE) {
        DBG(kActiveToAvailableDbg, static_cast<int>(n));
        s->session_state = AVAILABLE;
        return true;
    }
    if (s->session_state == AVAILABLE) {
        DBG(kAvailableToActiveDbg, static_cast<int>(n));
        s->session_state = ACTIVE;
        current_cage = static_cast<int>(s->cage);
        return true;
    }
    DBG(kNeitherDbg, static_cast<int>(n));
    return false;
}

ssn_t* add_on(ssn_t* like, ssn_t* bpa, const std::string& text, uint32_t cage) {
    ssn_t* s = add_session(like->f_desc);
    s->bpa_ssnp = bpa != nullptr ? bpa : s;
    s->socket_ssnp = like->socket_ssnp;
    hs_session(s, text.c_str(), cage);
    s->session_state = DEFINED;
    return s;
}

void print_line(const char* line, bool to_log) {
    printf("%s\n", line);
    if (to_log) DBG("%s", line);
}

}  // namespace

void specify_dest() {
    char copy[277];
    snprintf(copy, sizeof copy, "%s", host_name);
    std::string parts[3];
    int n = 0;
    for (char *save = nullptr, *t = strtok_r(copy, ": \t\n", &save); t != nullptr && n < 3;
         t = strtok_r(nullptr, ": \t\n", &save))
        parts[n++] = t;
    if (n == 0) {
        printf("%s", kNeedHost);
        return;
    }
    std::string host = parts[0].substr(0, 256);
    if (n == 1 && toggle_numbered(host)) return;
    std::string tty = n >= 2 ? parts[1].substr(0, 6) : "";
    if (n < 2) {
        DBG(kDefaultPortDbg, default_port);
        tty = default_port;
    }
    std::string cage_text = n >= 3 ? parts[2] : "";
    if (n < 3) {
        DBG(kDefaultCageDbg, default_cage);
        cage_text = default_cage;
    }
    const long cage = strtol(cage_text.c_str(), nullptr, 10);
    if (cage > kMaxCage || cage < 0) {
        printf(kBadCage, static_cast<int>(cage));
        return;
    }
    current_cage = static_cast<int>(cage);
    const std::string text = host + ":" + tty;
    const auto c = static_cast<uint32_t>(cage);
    if (ssn_t* s = find_dest(text, c)) {
        if (s->session_state == AVAILABLE) {
            DBG(kFoundAvailableDbg, text.c_str(), static_cast<int>(c));
            s->session_state = ACTIVE;
        } else if (s->session_state == ACTIVE) {
            DBG(kFoundActiveDbg, text.c_str(), static_cast<int>(c));
            s->session_state = AVAILABLE;
        } else {
            printf(kDuplicate, text.c_str(), static_cast<int>(c));
        }
        return;
    }
    if (ssn_t* bpa = find_dest(text, 0)) {
        DBG(kAddDcaDbg, text.c_str(), static_cast<int>(c));
        add_on(bpa, bpa->bpa_ssnp, text, c);
        return;
    }
    for (int i = 0; i < open_session_count; ++i) {
        ssn_t* conn = open_session[i];
        if (host != conn->host_and_port) continue;
        DBG(kAddBpaDbg, host.c_str(), tty.c_str());
        ssn_t* bpa = add_on(conn, nullptr, text, 0);
        DBG(kAddDca2Dbg, text.c_str(), static_cast<int>(c));
        add_on(conn, bpa, text, c);
        return;
    }
    if (ssn_t* s = open_socket(text.c_str(), static_cast<int>(c))) send_registration(s, 1);
}

const char* compute_times(ssn_t* ssnp, char* string) {
    const int n = static_cast<int>(std::min<uint32_t>(ssnp->perf.matched, PERF_SLOTS));
    if (n == 0) return kNoResponses;
    double mn = 999, mx = 0, sum = 0;
    for (int i = 0; i < n; ++i) {
        const double t =
            static_cast<double>(ssnp->perf.received[i].tv_sec - ssnp->perf.sent[i].tv_sec) +
            (static_cast<double>(ssnp->perf.received[i].tv_usec) - ssnp->perf.sent[i].tv_usec) /
                1e6;
        mn = std::min(mn, t);
        mx = std::max(mx, t);
        sum += t;
    }
    snprintf(string, kLine, kTimes, n, mn, sum / n, mx);
    return string;
}

void query() {
    int view = Q_BAD;
    for (int i = 0; i < Q_BAD && view == Q_BAD; ++i)
        if (strcmp(key_word, qt[i].Type) == 0 || strcmp(key_word, qt[i].Abbrev) == 0) view = i;
    if (view == Q_BAD) {
        DBG("%s", kQueryDefaultDbg);
        view = Q_STATUS;
    }
    if (open_session_count == 0) {
        printf("%s", kNoConnections);
        return;
    }
    for (int i = 0; i < open_session_count; ++i) {
        ssn_t* s = open_session[i];
        char line[kLine] = {};
        char times[kLine];
        const int cage = static_cast<int>(s->cage);
        switch (view) {
            case Q_ASYNCH: {
                if (s->ack_state == NO_ACK_REQUIRED) continue;
                const uint8_t* e = s->last_asynch;
                int at =
                    s->dest_type == DCA
                        ? snprintf(line, kLine, "%3d: DCA Seq = %d: ", s->session_number,
                                   e[6] << 8 | e[7])
                        : snprintf(line, kLine, "%3d: BPA Seq = %d: ", s->session_number, e[2]);
                for (int b = 0; b < s->last_asynch_len && at < static_cast<int>(kLine) - 4; ++b) {
                    at += snprintf(line + at, kLine - static_cast<size_t>(at), "%02x", e[b]);
                    if (b % 4 == 3) line[at++] = ' ';
                }
                print_line(line, false);
                break;
            }
            case Q_COUNTS:
                snprintf(
                    line, kLine, "%3d: %.8s ...:%d Msgs in: %d out: %d  Bytes in: %d out: %d",
                    s->session_number, s->host_and_port, cage,
                    static_cast<int>(s->perf.msgs_received), static_cast<int>(s->perf.msgs_sent),
                    static_cast<int>(s->perf.bytes_received), static_cast<int>(s->perf.bytes_sent));
                print_line(line, true);
                break;
            case Q_DEST:
                snprintf(line, kLine, "%3d: %s:%d (%08x) %s %s", s->session_number,
                         s->host_and_port, cage, s->vport, session_state_name(s->session_state),
                         dest_type_name(s->dest_type));
                print_line(line, true);
                break;
            case Q_MTMS: {
                int at = snprintf(line, kLine, "%3d: %.8s ...:%d  %s ", s->session_number,
                                  s->host_and_port, cage, dest_type_name(s->dest_type));
                for (int b = 0; b < 15 && at < static_cast<int>(kLine) - 6; ++b)
                    at += isprint(s->mtms[b]) ? snprintf(line + at, kLine - static_cast<size_t>(at),
                                                         "%c", s->mtms[b])
                                              : snprintf(line + at, kLine - static_cast<size_t>(at),
                                                         " 0x%02x", s->mtms[b]);
                print_line(line, false);
                break;
            }
            case Q_STATUS:
                snprintf(line, kLine, "%3d: %.8s ...:%d %s, %s", s->session_number,
                         s->host_and_port, cage, session_state_name(s->session_state),
                         response_state_name(s->response_state));
                print_line(line, true);
                break;
            case Q_TIMES:
                snprintf(line, kLine, "%3d: %.8s ...:%d %s", s->session_number, s->host_and_port,
                         cage, compute_times(s, times));
                print_line(line, true);
                break;
        }
    }
    fflush(stdout);
}

void echo() {
    const int count = arg[0] == ABSENT ? 1 : static_cast<int>(arg[0]);
    const int length = arg[1] == ABSENT ? 16 : static_cast<int>(arg[1]);
    if (count > 100) {
        printf("%s", kEchoCount);
        return;
    }
    if (length > 1040) {
        printf(kEchoLong, 1040);
        return;
    }
    if (length < 16) {
        printf(kEchoShort, 16);
        return;
    }
    if (open_session_count == 0) {
        printf("%s", kNoDestinations);
        return;
    }
    for (int i = 0; i < open_session_count; ++i)
        if (open_session[i]->session_state == ACTIVE &&
            open_session[i]->session_type == SWITCH_SOCKET)
            send_echo(count, length, open_session[i]);
}
