// The fake hub's readers on arbitrary input: command groups as a client
// could send them, scenario texts (every response they script is laid out
// in both byte orders), node-table files, and read commands answered from a
// resource model.  None may crash or read outside its input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "model.h"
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

// A model with a value of most kinds, read once.
const Scenario& model() {
    static Scenario s = [] {
        Scenario m;
        std::string why;
        parse_scenario(R"(class A 1
  persistent N 1 string
  persistent I 2 int32
  persistent L 3 int64[]
  dynamic D 4 float64
  classattr persistent V 1 string:v
  action Run
  classaction Sweep
  resource 1/0/0/0/0/1
  set N string:a
  set I int32:3
  set L int64[1, 2]
  resource 1/0/0/0/0/2
  set D float64:0.5
end
)",
                       m, why);
        return m;
    }();
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t which = data[0];
    ++data, --size;
    switch (which % 4) {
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
        case 3: {
            // What the hub hands the model: a whole command of at least a header.
            if (size < 32 || size > 4096) break;
            Bytes cmd(data, data + size);
            // The commands that change the model change a copy of it.
            Scenario m = model();
            std::vector<ModelChange> changes;
            for (uint32_t code :
                 {0x09u,       0x8800000Au, 0x0800000Bu, 0x8000000Cu, 0x0Du,       0x0400000Eu,
                  0x0400000Fu, 0x19u,       0x1Au,       0x1Bu,       0x1Cu,       0x8800001Eu,
                  0x8000001Fu, 0x04000020u, 0x80000021u, 0x80000033u, 0x04000022u, 0x04000034u,
                  0x80000035u, 0x80000036u, 0x80000028u}) {
                Codec{Order::little}.put32(cmd.data() + 4, code);
                for (const Response& r : model_answer(m, Order::little, cmd.data(), cmd.size(),
                                                      cmd.data(), cmd.size(), &changes))
                    if (encode_response(Order::big, r).size() % 8 != 0) __builtin_trap();
            }
            break;
        }
    }
    return 0;
}
