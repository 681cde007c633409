// Fuzz target: update buffers as a peer might send them, applied to a
// scratch tree (tables of a transient tree, a file in a scratch directory)
// and aborted again.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "regengine/sr_face.h"
#include "tabversions/vu.h"

namespace {

struct Scratch {
    sr_opaque_handle_t tree = 0;
    vu_handle_t h = nullptr;
    Scratch() {
        char dir[] = "/tmp/vufuzz.XXXXXX";
        if (mkdtemp(dir) == nullptr) abort();
        sr_open_tree(&tree, 0, nullptr, nullptr);
        sr_column_struct_t c[2];
        std::memset(c, 0, sizeof c);
        c[0].name = const_cast<char*>("Name");
        c[0].type = QV_CHAR_PTR;
        c[0].qualifier = SR_PRIMARY_KEY;
        c[0].default_value.ptr_char = const_cast<char*>("");
        c[1].name = const_cast<char*>("Id");
        c[1].type = QV_UINT32;
        c[1].qualifier = SR_STANDARD;
        sr_create_directory(tree, const_cast<char*>("/fz"), SR_TRANSIENT, 1);
        sr_opaque_handle_t t = 0;
        sr_create_table(tree, const_cast<char*>("/fz/T"), c, 2, &t);
        sr_close_table(t);
        vu_object_t o[2] = {{VU_OBJECT_FILE, 1, const_cast<char*>("%s/f")},
                            {VU_OBJECT_TABLE, 2, const_cast<char*>("/fz/T")}};
        if (vu_init_1(o, 2, const_cast<char*>("%s/v"), tree, &h, dir) != 0) abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Scratch s;
    if (size < 4 || size > (1u << 20)) return 0;
    std::vector<uint8_t> buffer(data, data + size);
    // Callers pass buffers at least as long as their length word.
    uint32_t total;
    std::memcpy(&total, buffer.data(), 4);
    if (total > size) {
        total = uint32_t(size);
        std::memcpy(buffer.data(), &total, 4);
    }
    if (vu_apply_updates_1(s.h, buffer.data(), s.tree) == 0) vu_abort_updates_1(s.h, s.tree);
    return 0;
}
