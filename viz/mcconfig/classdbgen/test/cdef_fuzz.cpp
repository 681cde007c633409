// One ".cdef" input through the assembler: whatever the bytes, the
// assembler skips or refuses them without a fault, and a database it
// writes from them is one the daemon's checks accept.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "assembler.h"
#include "mccommon/cdb_reader.h"
#include "messages.h"

namespace {

void quiet(const MCString&) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_sink(quiet);
    auto image = std::make_unique<MCMmap>(size);
    if (size != 0) std::memcpy(image->locate(0), data, size);

    // The input's own class is in the map, so that its records are taken.
    classdbgen::ClassIdMap map;
    map.line("Test.A 12", 1);
    std::vector<mccdb::Descriptor> dir;
    if (!mccdb::check_file(data, size, mccdb::Role::Cdef, &dir)) {
        for (const auto& d : dir) {
            if (d.type != mccdb::DSECT_CLASS) continue;
            MCString name(mccdb::ClassView(data + d.offset, d.length).name());
            bool plain = name.length() > 0 && name.length() < 1000 && name[0] != '#' &&
                         name.find(" ") < 0 && name.find("\t") < 0;
            if (plain) map.line(name + " 4000", 2);
            break;
        }
    }
    try {
        classdbgen::Assembler a(map);
        a.add_image("fuzz.cdef", std::move(image));
        MCMmap out(0);
        uint64_t length = a.emit(out);
        mccdb::Problem p = mccdb::check_file(out.locate(0), length, mccdb::Role::Assembled);
        if (p) {
            std::fprintf(stderr, "assembled a database the daemon refuses: %s\n", p.text().c_str());
            std::abort();
        }
    } catch (const classdbgen::Stop&) {
    } catch (const std::bad_alloc&) {
    }
    return 0;
}
