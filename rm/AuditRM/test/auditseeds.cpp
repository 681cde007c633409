// Writes the fuzz target's seeds with the tests' own writer: files of the
// seed logs' records, a damaged one and an old-format one.
//
//   auditseeds DIRECTORY
#include <cstdio>
#include <fstream>
#include <string>

#include "auditfix.h"

namespace {

// The remainder of i by 3 picks the record's shape: 0 and 3 use template 1, 1 and 4 use template 2
// with no fields set, 2 and 5 use template 7 in subsystem 1. The same i gives the same record on
// every run.
auditfix::Record Seed(int i) {
    auditfix::Record r;
    r.time = 1700000000000000LL + i;
    r.sequence = i + 1;
    if (i % 3 == 2) {
        r.subsystem = 1;
        r.templateId = 7;
        r.fields = {auditfix::binary("b"),
                    auditfix::texts(auditfix::kHandle, {auditfix::handle("h")}),
                    auditfix::texts(auditfix::kStringArray, {"a", "b"}),
                    auditfix::texts(auditfix::kBinaryArray, {"x"}),
                    auditfix::texts(auditfix::kHandleArray, {auditfix::handle("y")}),
                    auditfix::number(auditfix::kFloat64, 1)};
    } else if (i % 3 == 1) {
        r.templateId = 2;
    } else {
        r.templateId = 1;
        r.fields = {auditfix::text("who"), auditfix::numbers(auditfix::kInt32Array, {1, 2}),
                    auditfix::number(auditfix::kUint64, 9)};
    }
    return r;
}

// Replaces a file already at the path; the temporary stream flushes and closes before this
// returns. The directory must exist, as ofstream creates none.
void Put(const std::string& path, const std::vector<uint8_t>& b) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), long(b.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string dir = argv[1];
    std::vector<auditfix::Record> records;
    for (int i = 0; i < 6; ++i) records.push_back(Seed(i));
    auditfix::Written w = auditfix::write(records, 6, auditfix::Format::Aud2, 1024);
    Put(dir + "/aud2", w.bytes);
    // Flips one bit in place, so the intact bytes must be written first; the file's length stays
    // the same.
    w.bytes[w.records[2] + 30] ^= 1;
    Put(dir + "/aud2-flipped", w.bytes);
    // Seeds 0 to 2 give each of the three shapes once.
    Put(dir + "/audt",
        auditfix::write({Seed(0), Seed(1), Seed(2)}, 3, auditfix::Format::Audt, 1024).bytes);
    return 0;
}
