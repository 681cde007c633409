// gsclient: a group-services client for tests, driven by commands on its
// standard input, one per line; it prints every result and every
// notification as one line on standard output.
//
//   setup [ADAPTERS(0|1)] [PING-INTERVAL [LIMIT [OPTION-BITS]]]   du_di_setup(12, 7, ...)
//   join GROUP INSTANCE NAME PHASES [LIMIT] [DEFAULT-VOTE]
//   state TOKEN PHASES TEXT | message TOKEN PHASES TEXT | leave TOKEN PHASES CODE
//   expel TOKEN PHASES DPHASE FLAG NODE/INST,...
//   vote TOKEN VOTE [STATE-TEXT] | goodbye TOKEN
//   subscribe GROUP CTRL | unsubscribe TOKEN
//   adapter ADDRESS | ipbyid TOKEN NODE/INST | node | quit | exit
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "grpsvc/du_di.h"

namespace {

// Descriptor of the current group-services session, or -1 for none. du_di_setup fills it in, main
// polls it only while it is 0 or more, and both quit and a failed dispatch put it back to -1.
int g_fd = -1;

// Gives "node/instance", such as "2/1", the same form parse_id reads, so a test can copy an id
// from a printed line into an expel or ipbyid command.
std::string id_text(du_di_provider_t p) {
    return std::to_string(p._gs_provider_info._gs_node_number) + "/" +
           std::to_string(p._gs_provider_info._gs_instance_number);
}

// Null and empty stay distinguishable: "-" means the notification carried no membership, "{}" one
// with no providers. Two providers come out as "{1/1,2/1}".
std::string members(const du_di_membership_t* m) {
    if (m == nullptr) return "-";
    std::string s = "{";
    for (unsigned i = 0; i < m->gs_count; ++i) s += (i ? "," : "") + id_text(m->gs_providers[i]);
    return s + "}";
}

// The text is taken by its stated length and not up to a NUL. As with members, "-" means no value
// at all, while '' is a value of length 0.
std::string value(const du_di_state_value_t* v) {
    if (v == nullptr) return "-";
    return "'" + std::string(v->gs_state, static_cast<size_t>(v->gs_length)) + "'";
}

// The flush is needed because stdout is a pipe when a test drives this process, and stdio buffers
// pipes in blocks. Without it a line could sit here while Client::expect runs into its timeout.
void out(const std::string& s) {
    std::printf("%s\n", s.c_str());
    std::fflush(stdout);
}

// Each field brings its own leading space, so callers append the result straight to their line,
// and a null proposal adds nothing. The fields up to "proposed=" are printed for every proposal;
// message, leave and expelflag appear only when their pointer is set.
std::string proposal(const du_di_proposal_t* p) {
    if (p == nullptr) return "";
    std::string s = " phase=" + std::to_string(p->gs_phase_info.gs_phase_number) + "/" +
                    std::to_string(p->gs_phase_info.gs_num_phases) +
                    " by=" + id_text(p->gs_proposed_by) +
                    " changed=" + std::to_string(p->gs_whats_changed) +
                    " current=" + members(p->gs_current_providers) +
                    " changing=" + members(p->gs_changing_providers) +
                    " state=" + value(p->gs_current_state_value) +
                    " proposed=" + value(p->gs_proposed_state_value);
    // The message body is cut by gs_length too, like the state values.
    if (p->gs_provider_message != nullptr)
        s += " message='" +
             std::string(p->gs_provider_message->gs_message,
                         static_cast<size_t>(p->gs_provider_message->gs_length)) +
             "'";
    // One number per leaving provider, each followed by a comma, so a single code 3 prints as
    // "leave=3,". A test that matches the text has to allow for the last comma.
    if (p->gs_leave_info != nullptr) {
        s += " leave=";
        for (unsigned i = 0; i < p->gs_leave_info->gs_count; ++i)
            s += std::to_string(p->gs_leave_info->gs_leave_codes[i].gs_voluntary_or_failure) + ",";
    }
    if (p->gs_expel_info != nullptr)
        s += " expelflag=" + std::string(p->gs_expel_info->gs_expel_flag);
    return s;
}

// Only reports the phase. The vote is not cast here but by a later "vote TOKEN ..." command, so
// the test decides when and how this client answers.
void on_nphase(const du_di_n_phase_notification_t* n) {
    out("nphase token=" + std::to_string(n->gs_provider_token) +
        " proto=" + std::to_string(n->gs_protocol_type) +
        " summary=" + std::to_string(n->gs_summary_code) + proposal(n->gs_proposal));
}
// Shares its layout with the n-phase and rejected lines. The first word alone tells them apart,
// and Client::expect picks a line by such a prefix, so these words are part of the protocol with
// the tests.
void on_approved(const du_di_approved_notification_t* n) {
    out("approved token=" + std::to_string(n->gs_provider_token) +
        " proto=" + std::to_string(n->gs_protocol_type) +
        " summary=" + std::to_string(n->gs_summary_code) + proposal(n->gs_proposal));
}
void on_rejected(const du_di_rejected_notification_t* n) {
    out("rejected token=" + std::to_string(n->gs_provider_token) +
        " proto=" + std::to_string(n->gs_protocol_type) +
        " summary=" + std::to_string(n->gs_summary_code) + proposal(n->gs_proposal));
}
// An announcement has no proposal to print; its membership shows as "-" when the notification has
// none.
void on_announce(const du_di_announcement_notification_t* n) {
    out("announce token=" + std::to_string(n->gs_provider_token) + " summary=" +
        std::to_string(n->gs_summary_code) + " members=" + members(n->gs_announcement));
}
// Subscribers are named by gs_subscriber_token, the token the subscribe command printed, not by a
// provider token. Full, changing and state are printed every time, as "-" when absent; ips and
// reasons only when present.
void on_subscription(const du_di_subscription_notification_t* n) {
    std::string s = "subscription token=" + std::to_string(n->gs_subscriber_token) +
                    " type=" + std::to_string(n->gs_subscription_type) +
                    " full=" + members(n->gs_full_membership) +
                    " changing=" + members(n->gs_changing_membership) +
                    " state=" + value(n->gs_state_value);
    if (n->gs_full_ip_membership != nullptr) {
        s += " ips=";
        for (unsigned i = 0; i < n->gs_full_ip_membership->gs_count; ++i) {
            char b[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &n->gs_full_ip_membership->gs_ip_members[i].ip4, b, sizeof b);
            s += std::string(i ? "," : "") + b;
        }
    }
    // The flags are an array without a count of its own. They are read in step with the changing
    // members, which is why both pointers have to be set before the loop.
    if (n->gs_reason_flags != nullptr && n->gs_changing_membership != nullptr) {
        s += " reasons=";
        for (unsigned i = 0; i < n->gs_changing_membership->gs_count; ++i)
            s += std::to_string(n->gs_reason_flags[i]) + ",";
    }
    out(s);
}
// Reports an error that arrives through a callback and not as a call's return value. It starts
// with "delayed", so Client::run, which waits for "COMMAND rc=", does not take it for a command's
// result.
void on_delayed(const du_di_delayed_error_notification_t* n) {
    out("delayed token=" + std::to_string(n->gs_request_token) + " proto=" +
        std::to_string(n->gs_protocol_type) + " rc=" + std::to_string(n->gs_delayed_return_code));
}
// What the responsiveness callback answers; "pingrc 0" makes it "not OK".
du_di_callback_rc_t g_ping_rc = DU_DI_CALLBACK_OK;
// Prints the type in hex, the base in which the setup command takes its option bits, so a test can
// compare the two directly. Eight hex digits and the NUL fit the buffer. The answer is whatever
// the last pingrc command left in g_ping_rc.
du_di_callback_rc_t on_ping(const du_di_responsiveness_notification_t* n) {
    const du_di_responsiveness_t& r = n->gs_responsiveness_information;
    char type[16];
    std::snprintf(type, sizeof type, "%x", static_cast<unsigned>(r.gs_responsiveness_type));
    out(std::string("ping type=0x") + type +
        " interval=" + std::to_string(r.gs_responsiveness_interval) +
        " limit=" + std::to_string(r.gs_responsiveness_response_time_limit));
    return g_ping_rc;
}

// Reverse of id_text: "2/1" gives node 2, instance 1. atoi turns text that is not a number into 0,
// and both parts are narrowed to 16 bits.
du_di_provider_t parse_id(const std::string& t) {
    du_di_provider_t p{};
    const auto slash = t.find('/');
    p._gs_provider_info._gs_node_number =
        static_cast<int16_t>(std::atoi(t.substr(0, slash).c_str()));
    p._gs_provider_info._gs_instance_number =
        static_cast<int16_t>(std::atoi(t.substr(slash + 1).c_str()));
    return p;
}

// Runs one input line. The first word picks the branch, which sets rc and perhaps extra, and the
// shared last line prints "WORD rc=N" plus extra, the line Client::run waits for. Words left off
// the end keep the initial values of their variables: "join G 1 N" uses one phase, limit 0 and
// default vote 1. A word that should be a number but is not stores 0.
void command(const std::string& line) {
    std::istringstream in(line);
    std::string c;
    in >> c;
    du_di_rc_t rc = DU_DI_OK;
    std::string extra;
    if (c == "setup") {
        int adapters = 0, interval = 0, limit = 120;
        unsigned long options = 0;  // the type's option bits, in hex
        in >> adapters >> interval;
        // A failed read of a present but non-numeric word would store 0, so the default is put
        // back by hand. After "setup 0 5" limit is 120 and options is 0, since a stream that has
        // failed once fails the next read as well.
        if (!(in >> limit)) limit = 120;
        if (!(in >> std::hex >> options)) options = 0;
        du_di_responsiveness_t r{};
        // An interval of 0 or less selects no responsiveness checks. The option bits are or-ed in
        // either way, so a test can combine them with both types.
        r.gs_responsiveness_type = static_cast<du_di_responsiveness_type_t>(
            (interval > 0 ? DU_DI_PING_RESPONSIVENESS : DU_DI_NO_RESPONSIVENESS) | options);
        r.gs_responsiveness_interval = static_cast<unsigned>(interval);
        r.gs_responsiveness_response_time_limit = static_cast<du_di_time_limit_t>(limit);
        rc =
            du_di_setup(12, 7, &g_fd, adapters ? DU_DI_ENABLE_ADAPTER_INFO : DU_DI_SOCKET_NO_SIGNAL,
                        &r, nullptr, on_ping, on_delayed, nullptr);
    } else if (c == "pingrc") {
        int v = DU_DI_CALLBACK_OK;
        in >> v;
        // Takes effect at the next ping, when on_ping reads it. Without a number the answer goes
        // back to OK.
        g_ping_rc = static_cast<du_di_callback_rc_t>(v);
    } else if (c == "join") {
        std::string group, name;
        int instance = 0, phases = 1, limit = 0, def = 1;
        in >> group >> instance >> name >> phases >> limit >> def;
        du_di_group_attributes_t a{};
        a.gs_version = 1;
        a.gs_sizeof_group_attributes = 40;
        a.gs_num_phases = static_cast<du_di_num_phases_t>(phases);
        a.gs_source_reflection_num_phases = DU_DI_1_PHASE;
        a.gs_group_default_vote = static_cast<du_di_vote_value_t>(def);
        a.gs_time_limit = static_cast<du_di_time_limit_t>(limit);
        a.gs_group_name = group.c_str();
        du_di_proposal_info_t p{};
        // The request holds pointers to a, name and, through a, group. All are locals of this
        // branch, so they have to stay in scope until du_di_join has returned.
        p._gs_join_request = {&a,           static_cast<int16_t>(instance),
                              name.c_str(), on_nphase,
                              on_approved,  on_rejected,
                              on_announce,  nullptr};
        // Starts at -1, so the result line shows "token=-1" when the call stores no token.
        du_di_token_t t = -1;
        rc = du_di_join(&t, &p);
        extra = " token=" + std::to_string(t);
    } else if (c == "state" || c == "message" || c == "leave") {
        // The three commands share one syntax. Text is read as a single word, so "state 0 2 a b"
        // sends just "a". For leave the word is a number, converted below.
        int token = 0, phases = 1;
        std::string text;
        in >> token >> phases >> text;
        du_di_proposal_info_t p{};
        if (c == "state") {
            p._gs_state_change_request = {static_cast<du_di_num_phases_t>(phases),
                                          0,
                                          {static_cast<int>(text.size()), text.data()}};
            rc = du_di_change_state_value(token, &p);
        } else if (c == "message") {
            p._gs_message_request = {static_cast<du_di_num_phases_t>(phases),
                                     0,
                                     {static_cast<int>(text.size()), text.data()}};
            rc = du_di_send_message(token, &p);
        } else {
            p._gs_leave_request = {static_cast<du_di_num_phases_t>(phases), 0,
                                   static_cast<unsigned>(std::atoi(text.c_str()))};
            rc = du_di_leave(token, &p);
        }
    } else if (c == "expel") {
        int token = 0, phases = 1, dphase = 0;
        std::string flag, list;
        in >> token >> phases >> dphase >> flag >> list;
        // "2/1,3/1" becomes two ids, and a missing list becomes a count of 0. The request points
        // into this vector, so it must not grow or go away before du_di_expel returns.
        std::vector<du_di_provider_t> ids;
        std::istringstream l(list);
        for (std::string t; std::getline(l, t, ',');) ids.push_back(parse_id(t));
        du_di_proposal_info_t p{};
        p._gs_expel_request.gs_num_phases = static_cast<du_di_num_phases_t>(phases);
        p._gs_expel_request.gs_expel_list = {static_cast<unsigned>(ids.size()), ids.data()};
        p._gs_expel_request.gs_deactivate_phase = dphase;
        p._gs_expel_request.gs_deactivate_flag = flag.c_str();
        rc = du_di_expel(token, &p);
    } else if (c == "vote") {
        int token = 0, vote = 1;
        std::string state;
        in >> token >> vote >> state;
        // Without a state word the vote passes a null pointer, which is not the same as passing a
        // value of length 0.
        du_di_state_value_t s{static_cast<int>(state.size()), state.data()};
        rc = du_di_vote(token, static_cast<du_di_vote_value_t>(vote), state.empty() ? nullptr : &s,
                        nullptr, DU_DI_NULL_VOTE);
    } else if (c == "goodbye") {
        int token = 0;
        in >> token;
        rc = du_di_goodbye(token);
    } else if (c == "subscribe") {
        std::string group;
        int ctrl = 0;
        in >> group >> ctrl;
        du_di_proposal_info_t p{};
        p._gs_subscribe_request = {static_cast<du_di_subscription_ctrl_t>(ctrl), group.c_str(),
                                   on_subscription};
        du_di_token_t t = -1;
        rc = du_di_subscribe(&t, &p);
        extra = " token=" + std::to_string(t);
    } else if (c == "unsubscribe") {
        int token = 0;
        in >> token;
        rc = du_di_unsubscribe(token);
    } else if (c == "adapter") {
        std::string a;
        in >> a;
        du_di_ip_addr ip{};
        inet_pton(AF_INET, a.c_str(), &ip.ip4);
        // Zeroed first, so that names the call does not set stay null and print as "-" instead of
        // being read as strings.
        du_di_adapter_info info{};
        rc = du_di_get_adapter_info_by_addr(&ip, &info);
        extra = " node=" + std::to_string(info.node_number) +
                " if=" + (info.interface_name ? info.interface_name : "-") +
                " net=" + (info.hb_network_name ? info.hb_network_name : "-");
    } else if (c == "ipbyid") {
        int token = 0;
        std::string id;
        in >> token >> id;
        const du_di_provider_t p = parse_id(id);
        du_di_ip_addr ip{};
        rc = du_di_get_ipaddr_by_id(token, &p, &ip);
        char b[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &ip.ip4, b, sizeof b);
        extra = std::string(" ip=") + b;
    } else if (c == "node") {
        int n = -1;
        rc = du_di_get_node_number(&n);
        extra = " node=" + std::to_string(n);
    } else if (c == "quit") {
        rc = du_di_quit();
        // Stops main from polling a descriptor whose session has ended. A later setup command can
        // store a new one.
        g_fd = -1;
    } else if (c == "exit") {
        // Leaves at once and prints no result line, unlike quit, which ends the session but keeps
        // the process running.
        std::exit(0);
    } else {
        // This line does not begin with "WORD rc=", so a test that used Client::run would wait out
        // its full timeout.
        out("unknown command " + c);
        return;
    }
    out(c + " rc=" + std::to_string(rc) + extra);
}

}  // namespace

// One thread serves both the session and the commands. Notifications and command results therefore
// never print at the same time, and g_fd and g_ping_rc need no lock.
int main() {
    std::string buf;
    for (;;) {
        pollfd p[2] = {{0, POLLIN, 0}, {g_fd, POLLIN, 0}};
        // The second entry is counted only while a session exists. Without a time limit the
        // process sleeps until a command or a notification arrives.
        const int n = poll(p, g_fd >= 0 ? 2 : 1, -1);
        if (n < 0) continue;
        // Hangup and error go to dispatch as well, so a lost connection is reported through its
        // return code.
        if (g_fd >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            // Non-blocking, because a dispatch that waited would keep commands on standard input
            // from being read.
            const du_di_rc_t rc = du_di_dispatch(DU_DI_NON_BLOCKING);
            if (rc != DU_DI_OK) {
                out("dispatch rc=" + std::to_string(rc) + " errno=" + std::to_string(errno));
                // A failed session is no longer polled; otherwise a descriptor in hangup would
                // wake the loop again and again.
                g_fd = -1;
            }
        }
        if (p[0].revents & (POLLIN | POLLHUP)) {
            char b[4096];
            const ssize_t r = read(0, b, sizeof b);
            // End of input ends the client, so it does not outlive a test that closes its pipe.
            if (r <= 0) return 0;
            buf.append(b, static_cast<size_t>(r));
            // One read can bring several lines or part of one. From "node\nqu" the node command
            // runs and "qu" stays in buf until the rest arrives. Blank lines are dropped without a
            // result.
            for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
                const std::string line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                if (!line.empty()) command(line);
            }
        }
    }
}
