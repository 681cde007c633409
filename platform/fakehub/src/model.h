// The fake hub's resource model at work: selection strings compiled and
// evaluated with the node utilities' expression language against the
// model's rows, and the answers to enumerate and the queries laid out.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "scenario.h"
#include "wire.h"

namespace fakehub {

// Error numbers the model answers with (the daemon's own; the client only
// carries them to the caller in the response's error block).
inline constexpr uint32_t kNoClass = 0x10002;
inline constexpr uint32_t kNoResource = 0x10003;
inline constexpr uint32_t kBadSelection = 0x10004;
inline constexpr uint32_t kNoAttribute = 0x10005;  // or a value of another type
inline constexpr uint32_t kNoAction = 0x10006;

inline constexpr uint32_t kEnumerate = 0x00000009;
inline constexpr uint32_t kQueryPSelect = 0x8800000A;
inline constexpr uint32_t kQueryDSelect = 0x0800000B;
inline constexpr uint32_t kQueryPHandle = 0x8000000C;
inline constexpr uint32_t kQueryDHandle = 0x0000000D;
inline constexpr uint32_t kClassQueryP = 0x0400000E;
inline constexpr uint32_t kClassQueryD = 0x0400000F;
inline constexpr uint32_t kQdefClass = 0x10;
inline constexpr uint32_t kQdefPattr = 0x11;
inline constexpr uint32_t kQdefDattr = 0x12;
inline constexpr uint32_t kQdefSd = 0x14;
inline constexpr uint32_t kQdefValid = 0x15;
inline constexpr uint32_t kQdefActions = 0x16;
inline constexpr uint32_t kValidate = 0x00000019;
inline constexpr uint32_t kDefine = 0x0000001A;
inline constexpr uint32_t kUndefine = 0x0000001B;
inline constexpr uint32_t kRefresh = 0x0000001C;
inline constexpr uint32_t kSetSelect = 0x8800001E;
inline constexpr uint32_t kSetHandle = 0x8000001F;
inline constexpr uint32_t kClassSet = 0x04000020;
inline constexpr uint32_t kAction16 = 0x80000021;
inline constexpr uint32_t kAction = 0x80000033;
inline constexpr uint32_t kClassAction16 = 0x04000022;
inline constexpr uint32_t kClassAction = 0x04000034;
inline constexpr uint32_t kOnline = 0x80000035;
inline constexpr uint32_t kOffline = 0x80000036;
inline constexpr uint32_t kReset = 0x80000028;

// A change of the model that a command made: what event registrations see.
struct ModelChange {
    enum Kind { defined, undefined, changed, class_changed } kind = changed;
    std::string cls;
    Value handle;                            // resource changes
    std::map<std::string, Value> now, then;  // attribute values after and before
};

bool is_model_command(uint32_t code);

// What a command names (`cmd` in byte order `o`): the action of a resource
// or class action, the class of a command by class or selection; nullopt
// for other commands and a command without one.
std::optional<std::string> named_by(Order o, uint32_t code, const uint8_t* cmd, size_t len);

// The responses to one model command (`cmd` is the whole command in the
// group's byte order `o`), in order; the last one carries the last bit.
// In an ordered group the first command's targets hold for the whole group:
// `first` (or null) is that command, whose class and selection stand in for
// the ones a later command leaves out (-1).
// Commands that change the model change `sc` (the caller serialises the
// calls) and report each change in `changes` when it is not null.
std::vector<Response> model_answer(Scenario& sc, Order o, const uint8_t* cmd, size_t len,
                                   const uint8_t* first = nullptr, size_t first_len = 0,
                                   std::vector<ModelChange>* changes = nullptr);

// Whether `selection` (compiled against the class's persistent attributes)
// chooses resource `r`; false when the selection does not compile.
bool selection_chooses(const ModelClass& c, const std::string& selection, const Resource& r,
                       bool& hit);

}  // namespace fakehub
