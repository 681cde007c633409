// Writes an "mc.cdb" from a text description (see README.md).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "qv/coding.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kFormat = 0x666D7431;
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kClassHead = 224, kPattr = 72, kDattr = 136;

struct Attr {
    std::string name;
    uint32_t type = 0, var_type = 0;
};

struct Record {
    uint32_t type = 0;
    Bytes bytes;
};

struct ClassDesc {
    uint16_t id = 0;
    std::string name;
    std::vector<Attr> tables[4];  // pers class, dyn class, pers rsrc, dyn rsrc
};

void put16(Bytes& b, size_t off, uint32_t v) { qv::put_le16(&b[off], static_cast<uint16_t>(v)); }
void put32(Bytes& b, size_t off, uint32_t v) { qv::put_le32(&b[off], v); }

// The string area: NUL-terminated strings, offsets from its start.
struct Strings {
    Bytes bytes;
    uint32_t add(const std::string& s) {
        uint32_t off = static_cast<uint32_t>(bytes.size());
        bytes.insert(bytes.end(), s.begin(), s.end());
        bytes.push_back(0);
        return off;
    }
};

Record rm_record(uint16_t id, const std::string& name) {
    Record r{3, Bytes(24, 0)};
    put16(r.bytes, 4, id);
    put32(r.bytes, 8, 0);
    r.bytes.insert(r.bytes.end(), name.begin(), name.end());
    r.bytes.push_back(0);
    return r;
}

Record class_record(const ClassDesc& c) {
    Strings strings;
    uint32_t name = strings.add(c.name);
    Bytes head(kClassHead, 0);
    for (uint32_t slot = 8; slot <= 160; slot += 8) put32(head, slot, kNone);
    put32(head, 8, name);
    Bytes tables;
    const uint32_t sizes[4] = {kPattr, kDattr, kPattr, kDattr};
    for (int t = 0; t < 4; ++t) {
        put16(head, 168 + 2 * t, static_cast<uint32_t>(c.tables[t].size()));
        if (c.tables[t].empty()) continue;
        put32(head, 24 + 8 * t, kClassHead + static_cast<uint32_t>(tables.size()));
        for (size_t i = 0; i < c.tables[t].size(); ++i) {
            const Attr& a = c.tables[t][i];
            Bytes e(sizes[t], 0);
            for (uint32_t slot = 8; slot + 8 <= sizes[t] && slot < 96; slot += 8)
                put32(e, slot, kNone);
            put32(e, 8, strings.add(a.name));
            if (sizes[t] == kPattr) {
                put32(e, 32, static_cast<uint32_t>(i));
                put32(e, 36, a.type);
            } else {
                put32(e, 104, a.type);
                put32(e, 108, a.var_type);
                put32(e, 120, static_cast<uint32_t>(i));
            }
            tables.insert(tables.end(), e.begin(), e.end());
        }
    }
    put32(head, 160, kClassHead + static_cast<uint32_t>(tables.size()));
    put16(head, 208, c.id);
    put16(head, 214, 0xFFFF);
    Record r{5, head};
    r.bytes.insert(r.bytes.end(), tables.begin(), tables.end());
    r.bytes.insert(r.bytes.end(), strings.bytes.begin(), strings.bytes.end());
    return r;
}

Record map_record(uint16_t cls, uint16_t rm, uint16_t low, uint16_t high) {
    Record r{6, Bytes(32, 0)};
    put16(r.bytes, 4, cls);
    put16(r.bytes, 6, rm);
    put32(r.bytes, 8, kNone);
    put32(r.bytes, 16, 32);
    put16(r.bytes, 26, low);
    put16(r.bytes, 28, high);
    return r;
}

uint32_t word_or_zero(const Bytes& f, uint64_t off) {
    uint8_t w[4] = {0, 0, 0, 0};
    for (uint64_t i = 0; i < 4; ++i)
        if (off + i < f.size()) w[i] = f[off + i];
    return qv::get_le32(w);
}

void seal(Bytes& f) {
    uint32_t covered = qv::get_le32(&f[0]);
    uint32_t sum = qv::get_le32(&f[0]) ^ qv::get_le32(&f[8]) ^ qv::get_le32(&f[12]);
    if (covered >= 20) {
        uint64_t words = (uint64_t{covered} - 20) / 4;
        for (uint64_t i = 0; i < words; ++i) sum ^= word_or_zero(f, 24 + 4 * i);
    }
    put32(f, 4, sum);
}

bool fail(const std::string& why) {
    std::cerr << "cdbfixture: " << why << "\n";
    return false;
}

bool parse(std::istream& in, std::vector<Record>& records, uint32_t& top_rm, uint32_t& top_class) {
    std::string line;
    int lineno = 0;
    ClassDesc* open_class = nullptr;
    std::vector<ClassDesc> classes;
    std::vector<std::pair<size_t, size_t>> class_slots;  // record index, class index
    classes.reserve(1024);
    while (std::getline(in, line)) {
        ++lineno;
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream ws(line);
        std::string what;
        if (!(ws >> what)) continue;
        auto bad = [&] {
            return fail("line " + std::to_string(lineno) + ": cannot read: " + line);
        };
        if (what == "rm") {
            uint32_t id;
            std::string name;
            if (!(ws >> id >> name) || id > 0xFFFF) return bad();
            records.push_back(rm_record(static_cast<uint16_t>(id), name));
            top_rm = std::max(top_rm, id);
            open_class = nullptr;
        } else if (what == "class") {
            uint32_t id;
            std::string name;
            if (!(ws >> id >> name) || id > 0xFFFF) return bad();
            if (classes.size() == classes.capacity()) return bad();
            classes.push_back({static_cast<uint16_t>(id), name, {}});
            open_class = &classes.back();
            class_slots.emplace_back(records.size(), classes.size() - 1);
            records.push_back({});
            top_class = std::max(top_class, id);
        } else if (what == "pattr" || what == "dattr" || what == "rpattr" || what == "rdattr") {
            if (open_class == nullptr) return bad();
            Attr a;
            bool dynamic = what == "dattr" || what == "rdattr";
            if (!(ws >> a.name >> a.type)) return bad();
            if (dynamic && !(ws >> a.var_type)) return bad();
            int table = (what[0] == 'r' ? 2 : 0) + (dynamic ? 1 : 0);
            open_class->tables[table].push_back(a);
        } else if (what == "map") {
            uint32_t cls, rm, low, high;
            if (!(ws >> cls >> rm >> low >> high) || cls > 0xFFFF || rm > 0xFFFF || low > 0xFFFF ||
                high > 0xFFFF)
                return bad();
            records.push_back(map_record(static_cast<uint16_t>(cls), static_cast<uint16_t>(rm),
                                         static_cast<uint16_t>(low), static_cast<uint16_t>(high)));
            open_class = nullptr;
        } else if (what == "dsect") {
            uint32_t type, length;
            if (!(ws >> type >> length) || length > (1u << 20)) return bad();
            records.push_back({type, Bytes(length, 0)});
            open_class = nullptr;
        } else {
            return bad();
        }
    }
    for (auto [r, c] : class_slots) records[r] = class_record(classes[c]);
    return true;
}

Bytes assemble(const std::vector<Record>& records, uint32_t top_rm, uint32_t top_class) {
    uint32_t dir_end = 80 + 16 * static_cast<uint32_t>(records.size());
    Bytes f(dir_end, 0);
    put32(f, 8, kFormat);
    put32(f, 24, static_cast<uint32_t>(records.size()));
    put16(f, 28, top_rm);
    put16(f, 30, top_class);
    for (size_t i = 0; i < records.size(); ++i) {
        size_t e = 80 + 16 * i;
        put32(f, e, records[i].type);
        put32(f, e + 4, static_cast<uint32_t>(f.size()));
        put32(f, e + 8, static_cast<uint32_t>(records[i].bytes.size()));
        f.insert(f.end(), records[i].bytes.begin(), records[i].bytes.end());
    }
    put32(f, 0, static_cast<uint32_t>(f.size() - 4));
    return f;
}

// The first directory entry of a type: its index, or -1.
long first_of(const Bytes& f, uint32_t type) {
    uint32_t n = qv::get_le32(&f[24]);
    for (uint32_t i = 0; i < n; ++i)
        if (qv::get_le32(&f[80 + 16 * i]) == type) return i;
    return -1;
}

bool damage(Bytes& f, const std::string& kind) {
    auto entry = [&](uint32_t type) -> long { return first_of(f, type); };
    auto rec_off = [&](long i) { return qv::get_le32(&f[80 + 16 * i + 4]); };
    auto rec_len = [&](long i) { return qv::get_le32(&f[80 + 16 * i + 8]); };
    if (kind == "short") {
        f.resize(60);
        return true;
    }
    if (kind == "length-low") {
        put32(f, 0, 76);
    } else if (kind == "length-past") {
        put32(f, 0, static_cast<uint32_t>(f.size() + 4));
    } else if (kind == "checksum") {
        put32(f, 4, qv::get_le32(&f[4]) ^ 1);
        return true;
    } else if (kind == "record-past") {
        if (qv::get_le32(&f[24]) == 0) return fail("no record to damage");
        put32(f, 80 + 8, static_cast<uint32_t>(f.size()));
    } else if (kind == "name-past") {
        long i = entry(3);
        if (i < 0) return fail("no resource-manager record");
        put32(f, rec_off(i) + 8, rec_len(i));
    } else if (kind == "name-open") {
        long i = entry(3);
        if (i < 0) return fail("no resource-manager record");
        // Move the record to the end of the file with its name's NUL cut off.
        Bytes rec(f.begin() + rec_off(i), f.begin() + rec_off(i) + rec_len(i) - 1);
        put32(f, 80 + 16 * i + 4, static_cast<uint32_t>(f.size()));
        put32(f, 80 + 16 * i + 8, static_cast<uint32_t>(rec.size()));
        f.insert(f.end(), rec.begin(), rec.end());
        put32(f, 0, static_cast<uint32_t>(f.size() - 4));
    } else if (kind == "class-name-past") {
        long i = entry(5);
        if (i < 0) return fail("no class record");
        put32(f, rec_off(i) + 8, rec_len(i));
    } else if (kind == "table-past") {
        long i = entry(5);
        if (i < 0) return fail("no class record");
        put32(f, rec_off(i) + 24, rec_len(i) - 8);
        put16(f, rec_off(i) + 168, 1);
    } else if (kind == "directory-past") {
        put32(f, 24, qv::get_le32(&f[0]));
    } else {
        return fail("unknown damage " + kind);
    }
    seal(f);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string damage_kind;
    bool to_eof = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--damage" && i + 1 < argc) {
            damage_kind = argv[++i];
        } else if (a == "--covered-to-eof") {
            to_eof = true;
        } else {
            files.push_back(a);
        }
    }
    if (files.size() != 2) {
        std::cerr << "usage: cdbfixture [--damage KIND] [--covered-to-eof] DESCRIPTION OUTPUT\n";
        return 2;
    }
    std::ifstream in(files[0]);
    if (!in) {
        std::cerr << "cdbfixture: cannot read " << files[0] << "\n";
        return 1;
    }
    std::vector<Record> records;
    uint32_t top_rm = 0, top_class = 0;
    if (!parse(in, records, top_rm, top_class)) return 1;
    Bytes f = assemble(records, top_rm, top_class);
    if (to_eof) put32(f, 0, static_cast<uint32_t>(f.size()));
    seal(f);
    if (!damage_kind.empty() && !damage(f, damage_kind)) return 1;
    std::ofstream out(files[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
    if (!out) {
        std::cerr << "cdbfixture: cannot write " << files[1] << "\n";
        return 1;
    }
    return 0;
}
