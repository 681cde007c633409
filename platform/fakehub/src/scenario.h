// Scenario files of the fake hub: how it answers each command code, the
// blocks the control channel can push, and its settings.  The format is
// described in the README.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "wire.h"

namespace fakehub {

// Faults the hub can put into what it sends.
enum class Fault {
    bad_magic,    // gh_magic in the other byte order
    version20,    // protocol version byte 20
    hdr_length,   // gh_hdr_length 8 more than the offsets say
    unit_count,   // gh_unit_count one more than the offsets hold
    short_unit,   // the first unit cut to 48 bytes
    rh_length,    // rh_length of the first unit 8 more than its span
    sig_marker,   // first signature marker ends in 0xDF
    sig_4097,     // a signature block announcing 4097 bytes
    unknown_cmd,  // rh_cmd_id of the first unit names no command
    unknown_reg,  // rh_reg_id of the first unit names no registration
    bad_seq,      // gh_sequence not the next number
    len_4g,       // a length word of 0xFFFFFFF8 and nothing after the header
    trickle,      // the message written one byte at a time
    close_mid,    // half of the message, then the connection is closed
    flip,         // one byte inside the units changed after signing
    protection0,  // the protection answer says 0 whatever was asked
    pver20,       // the version negotiation chooses 20
};

std::optional<Fault> fault_named(const std::string& name);
const char* fault_name(Fault f);

// Where a response takes an id from.
enum class IdFrom { echo, last_reg, given };

struct Step {
    enum Kind { respond, delay, send, hold, fault, close } kind = respond;
    // respond
    Response rsp;
    bool code_given = false;
    IdFrom cmd = IdFrom::echo, reg = IdFrom::echo;
    // delay (milliseconds), send (interleave), fault
    uint32_t ms = 0;
    bool interleave = false;
    Fault what = Fault::bad_magic;
    bool always = false;
};

using Script = std::vector<Step>;

// How the hub answers the handshake commands it has no block for.
struct Handshake {
    bool on = false;
    bool negotiate = true;  // the start-session answer carries the negotiation flag
    uint32_t pver = 19;     // the version the negotiation chooses
    bool auth = true;       // false: no security context, answers carry no token
};

// The resource model that enumerate and the queries are answered from.
struct AttrDef {
    std::string name;
    uint32_t id = 0;
    uint32_t type = 1;
};
struct ClassValue {
    AttrDef def;
    Value v;
};
struct Resource {
    Value handle;  // type 10
    std::map<std::string, Value> values;
};
struct ModelClass {
    std::string name;
    uint32_t id = 0;
    std::vector<AttrDef> persistent, dynamic;
    std::vector<ClassValue> class_persistent, class_dynamic;
    std::vector<Resource> resources;
    std::vector<std::string> actions, class_actions;  // the actions the class runs
    // Definitions the definition queries answer with.
    struct Valid {
        std::string attr, label;
        Value low, high;
    };
    struct SdElem {
        std::string attr, name;
        uint32_t type = 2;
    };
    struct Manager {
        std::string name;
        uint32_t first = 0, last = 0;
    };
    std::vector<Valid> valid;
    std::vector<SdElem> sd_elems;
    std::vector<Manager> managers;
};

struct Scenario {
    Order order = Order::little;
    int version = -1;   // -1: that of the last command group received
    uint32_t sign = 0;  // signature length; 0: no signature blocks
    bool tcp = false;
    std::vector<Fault> faults;  // on every session from its start
    std::map<uint32_t, Script> answers;
    // "on CODE NAME": the answer to a command of that code naming that
    // action or class; it wins over the code's own block and the model.
    std::map<std::pair<uint32_t, std::string>, Script> action_answers;
    std::optional<Script> fallback;  // "on *"
    std::map<std::string, Script> blocks;
    Handshake handshake;
    std::vector<ModelClass> classes;
    // "scope N ERRNUM": session information asking for scope N answered with
    // the error (0x30044: the scope is not available on this node).
    std::map<uint32_t, uint32_t> scope_refusals;
    // "register ERRNUM [TEXT]": registrations that pass the checks and would
    // register are refused with the error (check-only ones still answer 0x30026).
    std::optional<std::pair<uint32_t, std::string>> register_refusal;
    uint32_t split_handles = 0;    // enumerate: handles per response (0: all in one)
    uint32_t split_responses = 0;  // responses per response group (0: all in one)

    // The script for a command code: its own, "on *", or one last response.
    Script answer_for(uint32_t code) const;
};

// Parses a scenario text; false with "line N: reason" when it is wrong.
bool parse_scenario(const std::string& text, Scenario& s, std::string& why);
bool load_scenario(const std::string& path, Scenario& s, std::string& why);

// Parses one value in scenario syntax ("int32:5", "string:\"a b\"",
// "sd(int32:1, string:x)", "uint32[1,2]", ...).
bool parse_value(const std::string& text, Value& v, std::string& why);

}  // namespace fakehub
