// The fake hub's readers on arbitrary input: command groups as a client
// could send them, scenario texts (every response they script is laid out
// in both byte orders) and node-table files.  None may crash or read
// outside its input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "scenario.h"
#include "tables.h"
#include "wire.h"

using namespace fakehub;

namespace {

void lay_out(const Script& script) {
    for (const Step& st : script)
        if (st.kind == Step::respond)
            for (Order o : {Order::little, Order::big}) {
                const Bytes unit = encode_response(o, st.rsp);
                const Bytes group = encode_group(o, GroupHeader{}, {unit, unit});
                if (unit.size() % 8 != 0 || group.size() % 8 != 0) __builtin_trap();
            }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t which = data[0];
    ++data, --size;
    switch (which % 3) {
        case 0: {
            CommandGroup g;
            std::string why;
            if (parse_command_group(data, size, g, why))
                for (const Command& c : g.commands)
                    if (c.at + c.length > size) __builtin_trap();
            break;
        }
        case 1: {
            Scenario s;
            std::string why;
            if (parse_scenario(std::string(reinterpret_cast<const char*>(data), size), s, why)) {
                for (const auto& a : s.answers) lay_out(a.second);
                for (const auto& b : s.blocks) lay_out(b.second);
            }
            break;
        }
        case 2: {
            std::string why;
            check_table(Bytes(data, data + size), which / 3 % 4, why);
            break;
        }
    }
    return 0;
}
