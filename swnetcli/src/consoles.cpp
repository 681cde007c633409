// The consoles of the hardware server's registration list: the list itself,
// each console's package version, link tests sent to every console with the
// master last, and microcode changes sent to the master.
#include <arpa/inet.h>
#include <netdb.h>

#include <cstdio>
#include <cstring>
#include <list>
#include <string>

#include "ExtClnt.h"
#include "frontend.h"
#include "swnetcli_texts.h"

namespace t = swnet_text;
using namespace swnet;

namespace {

// The console's host name from its registered address; false when the
// address has none.
bool console_name(uint32_t ip, std::string& name) {
    in_addr a{};
    a.s_addr = htonl(ip);
    const hostent* h = gethostbyaddr(&a, sizeof a, AF_INET);
    if (h == nullptr || h->h_name == nullptr || h->h_name[0] == '\0') return false;
    name = h->h_name;
    return true;
}

bool valid_timestamp(const char* ts) {
    const size_t n = std::strlen(ts);
    if (n == 0 || n > TIMESTAMP_MAX || std::strstr(ts, "..") != nullptr) return false;
    for (const char* c = ts; *c != '\0'; ++c)
        if (!((*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') ||
              *c == '.' || *c == '_' || *c == '-'))
            return false;
    return true;
}

}  // namespace

int ExtClnt::dumpListPym(std::list<HsRegisterItem>& out) {
    const char* label = t::L_LIST_PYM;
    SWNET_TRACE(label, t::ENTRY_NL, label);
    HangUp g{*this};
    if (ask(label, hostname, EXT_LIST_PYM, 0, t::WRITE_HEADER, t::READ_HEADER) != 0)
        return RC_NO_ANSWER;
    const size_t entries = reply.hw.length / PYM_RECORD;
    if (reply.hw.length == 0) {
        SWNET_TRACE(label, t::PYMS_EMPTY, label);
        return 0;
    }
    std::vector<uint8_t> data(entries * PYM_RECORD);
    if (!data.empty() && !receive(label, data.data(), static_cast<int>(data.size()), t::READ_PYMS))
        return RC_NO_ANSWER;
    for (size_t at = 0; at < data.size(); at += PYM_RECORD)
        out.push_back(HsRegisterItem::decode(&data[at]));
    return 0;
}

int ExtClnt::printRPMversion(const std::string& host) {
    const char* label = t::L_RPM;
    SWNET_TRACE(label, t::RPM_ENTRY, label, host.c_str());
    HangUp g{*this};
    if (ask(label, host, EXT_RPM_VERSION, 0, t::WRITE_HEADER2, t::READ_HEADER2) != 0)
        return RC_NO_ANSWER;
    char text[RPM_TEXT];
    if (!receive(label, text, RPM_TEXT, t::READ_HEADER2)) return RC_NO_ANSWER;
    // The text brings its own line end.
    std::fwrite(text, 1, strnlen(text, RPM_TEXT), stdout);
    return 0;
}

int getListPym() {
    std::list<HsRegisterItem> consoles;
    if (int rc = vnmExt.dumpListPym(consoles); rc != 0) return rc;
    for (const HsRegisterItem& c : consoles) {
        std::printf("%u %d %d ", c.ip, c.sec, c.usec);
        std::string name;
        if (console_name(c.ip, name)) (void)vnmExt.printRPMversion(name);
    }
    return 0;
}

int processDiag(int frame, int cage, int chip, int port, int testType) {
    if (frame < 0 || cage < 0 || !board_fits(frame, cage)) usage_exit();
    if (chip < 0 || port < 0 || chip > 7 || port > 7) usage_exit();
    if (testType < 0 || testType > 7) usage_exit();
    loc_id_t loc{};
    loc.frame = static_cast<uint32_t>(frame) & 0xFFFu;
    loc.uid = static_cast<uint32_t>(cage) & 0xFFu;
    loc.chip = static_cast<uint32_t>(chip) & 0xFu;
    const int code = EXT_LINK_TEST + testType;
    SWNET_TRACE(t::L_FE_DIAG, t::DIAG_TESTS[testType], frame, cage, chip, port);

    std::list<HsRegisterItem> consoles;
    if (int rc = vnmExt.dumpListPym(consoles); rc != 0) return rc;
    // The first entry is the master: the others are sent the test first.
    // An empty list leaves no master to ask.
    std::string master;
    for (auto it = consoles.begin(); it != consoles.end(); ++it) {
        std::string name;
        const bool named = console_name(it->ip, name);
        if (it == consoles.begin()) {
            if (!named) return RC_NO_ANSWER;
            master = name;
        } else if (named) {
            (void)vnmExt.diagTests(loc, port, code, name);
        }
    }
    const int rc = vnmExt.diagTests(loc, port, code, master);
    if (rc != RC_NO_ANSWER) std::printf("%d", rc);
    return rc;
}

int processAdapterUcode(const char* cecs, const char* timestamp) {
    if (cecs == nullptr || timestamp == nullptr) usage_exit();
    // The level must name a file in the microcode directory, and the text
    // "cecs|timestamp|" must fit the request's payload whole.
    if (!valid_timestamp(timestamp) ||
        std::strlen(cecs) + std::strlen(timestamp) + 2 > PAYLOAD_SIZE)
        usage_exit();
    SWNET_TRACE(t::L_FE_UCODE, "%s", t::UCODE_COMMAND);

    std::list<HsRegisterItem> consoles;
    if (int rc = vnmExt.dumpListPym(consoles); rc != 0) return rc;
    std::string master;
    if (!consoles.empty() && !console_name(consoles.front().ip, master)) return RC_NO_ANSWER;
    const int rc = vnmExt.changeAdapterUcode(cecs, timestamp, master);
    if (rc != 0 && rc != RC_NO_ANSWER) std::printf("%d\n", rc);
    return rc;
}
