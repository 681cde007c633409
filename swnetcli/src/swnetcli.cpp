// swnetcli: one command to the switch manager fabricd over its external
// request port: parse the command line, dispatch (tried again when no
// connection could be made), print, exit with the outcome.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ExtClnt.h"
#include "frontend.h"
#include "qv/timescale.h"
#include "swnetcli_texts.h"

namespace t = swnet_text;
using swnet::RC_NO_ANSWER;

namespace {

enum Command { DUMP, DIAG, PWR, VNM, LED, ADPTUCODE, NONE };
constexpr const char* const COMMANDS[] = {"dump", "diag", "pwr", "vnm", "led", "adptucode"};

enum DumpSelector { NO_DUMP, DUMP_DEVICES, DUMP_LINKS, DUMP_NETWORKS, DUMP_PYMS };
enum PowerSelector { NO_POWER, POWER_ON, POWER_OFF, POWER_ENV };

struct Options {
    Command command = NONE;
    DumpSelector dump = NO_DUMP;
    PowerSelector power = NO_POWER;
    int state = -1, frame = -1, cage = -1, chip = -1, port = -1, test_type = 0;
    bool exit = false, script = false, internal = false, ucode_list = false;
    int network = -1, plane = -1, type = -1, component = -1, read_write = 0, ep = -1, ring = -1;
    const char* led_name = nullptr;
    const char* location = nullptr;
    const char* cecs = nullptr;
    const char* timestamp = nullptr;
};

// A decimal number as strtol reads it (leading blanks, a sign, the digits;
// the rest ignored; no digits give 0), kept within an int as the 32-bit
// console's long was.
int number(const char* text) {
    errno = 0;
    long v = std::strtol(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

Command command_of(const char* word) {
    for (int i = 0; i < NONE; ++i)
        if (std::strncmp(word, COMMANDS[i], std::strlen(COMMANDS[i])) == 0)
            return static_cast<Command>(i);
    return NONE;
}

bool parse(int argc, char** argv, Options& o) {
    optind = 2;
    for (int c; (c = getopt(argc, argv, t::OPTIONS)) != -1;) {
        switch (c) {
            case 'd':
                o.dump = DUMP_DEVICES;
                break;
            case 'l':
                o.dump = DUMP_LINKS;
                break;
            case 'n':
                o.dump = DUMP_NETWORKS;
                break;
            case 'H':
                o.dump = DUMP_PYMS;
                break;
            case 'S':
                o.state = number(optarg);
                if (o.state == 1) o.power = POWER_ON;
                if (o.state == 0) o.power = POWER_OFF;
                break;
            case 'E':
                o.power = POWER_ENV;
                break;
            case 'f':
                o.frame = number(optarg);
                break;
            case 'c':
                o.cage = number(optarg);
                break;
            case 't':
                o.test_type = number(optarg);
                break;
            case 'h':
                o.chip = number(optarg);
                break;
            case 'p':
                o.port = number(optarg);
                break;
            case 'k':
                o.exit = true;
                break;
            case 's':
                o.script = true;
                break;
            case 'I':
                o.internal = true;
                break;
            case 'w':
                o.network = number(optarg);
                break;
            case 'e':
                o.plane = number(optarg);
                break;
            case 'y':
                o.type = number(optarg);
                break;
            case 'q':
                o.component = number(optarg);
                break;
            case 'r':
                o.read_write = number(optarg);
                break;
            case 'i':
                o.ep = number(optarg);
                break;
            case 'C':
                o.led_name = optarg;
                break;
            case 'L':
                o.location = optarg;
                break;
            case 'R':
                o.ring = number(optarg);
                break;
            case 'D':
                o.cecs = optarg;
                break;
            case 'T':
                o.timestamp = optarg;
                break;
            case 'P':
                o.ucode_list = true;
                break;
            default:  // a letter outside the option string, or a missing argument
                return false;
        }
    }
    return true;
}

int processDump(DumpSelector s) {
    switch (s) {
        case DUMP_DEVICES:
            SWNET_TRACE(t::L_FE_DUMP, "%s", t::DUMP_DEVICES);
            return vnmExt.dumpDeviceTable();
        case DUMP_LINKS:
            SWNET_TRACE(t::L_FE_DUMP, "%s", t::DUMP_LINKS);
            return vnmExt.dumpLinkTable();
        case DUMP_NETWORKS:
            SWNET_TRACE(t::L_FE_DUMP, "%s", t::DUMP_NETWORKS);
            return vnmExt.dumpNetworkTable();
        case DUMP_PYMS:
            SWNET_TRACE(t::L_FE_DUMP, "%s", t::DUMP_PYMS);
            return getListPym();
        case NO_DUMP:
            break;
    }
    usage_exit();
}

int processPwr(int frame, int cage, PowerSelector s) {
    if (frame < 0 || cage < 0 || !board_fits(frame, cage)) usage_exit();
    switch (s) {
        case POWER_ON:
            SWNET_TRACE(t::L_FE_PWR, t::PWR_ON, frame, cage);
            return vnmExt.powerOnSwitch(frame, cage);
        case POWER_OFF:
            SWNET_TRACE(t::L_FE_PWR, t::PWR_OFF, frame, cage);
            return vnmExt.powerOffSwitch(frame, cage);
        case POWER_ENV:
            SWNET_TRACE(t::L_FE_PWR, t::PWR_ENV, frame, cage);
            return vnmExt.powerEnvironment(frame, cage);
        case NO_POWER:
            break;
    }
    usage_exit();
}

// The location id of the manager's internal message: each option masked to
// its field, so that a default of -1 fills the field with ones.
loc_id_t internal_location(const Options& o) {
    loc_id_t l{};
    l.network = static_cast<uint32_t>(o.network) & 0x7u;
    l.plane = static_cast<uint32_t>(o.plane) & 0x1u;
    l.type = static_cast<uint32_t>(o.type) & 0xFu;
    l.frame = static_cast<uint32_t>(o.frame) & 0xFFFu;
    l.uid = static_cast<uint32_t>(o.cage) & 0xFFu;
    l.chip = static_cast<uint32_t>(o.chip) & 0xFu;
    return l;
}

int dispatch(const Options& o) {
    int status = 0;
    switch (o.command) {
        case LED:
            status = processLed(o.led_name, o.frame, o.cage, o.ring, o.state, o.location);
            break;
        case DUMP:
            status = processDump(o.dump);
            break;
        case PWR:
            status = processPwr(o.frame, o.cage, o.power);
            break;
        case DIAG:
            status = processDiag(o.frame, o.cage, o.chip, o.port, o.test_type);
            break;
        case VNM:
            // Each flag given runs, in this order; the last one's status counts.
            if (o.exit) status = vnmExt.vnmExit();
            if (o.script) status = vnmExt.vnmScript();
            if (o.internal)
                status = vnmExt.vnmInternal(internal_location(o), o.port, o.component, o.read_write,
                                            o.ep);
            break;
        case ADPTUCODE:
            status =
                o.ucode_list ? vnmExt.dumpUcodeLevel() : processAdapterUcode(o.cecs, o.timestamp);
            break;
        case NONE:
            break;
    }
    return status;
}

void pause_between_tries() {
    const auto d = qv::scaled_seconds(2);
    timespec ts{static_cast<time_t>(d.count() / 1000000),
                static_cast<long>(d.count() % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace

int usage() {
    for (const char* line : t::USAGE) std::printf("%s\n", line);
    return 0;
}

void usage_exit() {
    usage();
    std::exit(1);
}

int main(int argc, char** argv) {
    if (argc < 3) usage_exit();
    Options o;
    o.command = command_of(argv[1]);
    if (o.command == NONE || !parse(argc, argv, o)) usage_exit();

    // Tried again only while no connection could be made: once a request
    // may have reached a manager, sending it again could repeat a power
    // change, a test or a microcode change.
    int status = 0;
    for (int run = 1; run <= 3; ++run) {
        if (run > 1) pause_between_tries();
        vnmExt.beginRun();
        status = dispatch(o);
        if (status != RC_NO_ANSWER || vnmExt.connectedInRun()) break;
    }
    if (status == RC_NO_ANSWER && o.command != DUMP) std::fputs(t::NO_ANSWER, stdout);
    return status;
}
