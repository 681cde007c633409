// Check of the configuration database "mc.cdb".  The file comes from outside
// the process, so every offset, length and name is checked against the file
// (in 64-bit arithmetic) before it is used, and nothing past the mapping is
// ever read.
#include "rmi_cdb.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Turns the mapped database file into one heap block with the records a single resource manager
// needs at its version. rmi_load_cdb builds the path, rmi_load_cdb_file maps the file, and
// Loader::run checks it in three passes over the directory and copies what remains. Each pass
// needs the one before: the manager's record gives an id, id and version select class maps, and
// the maps select class records. The image points into its own copies, so the mapping can go once
// run returns. rmi_validate_cdb_version compares the image's version text with a file beside the
// database.
constexpr uint32_t kHeader = 80;
constexpr uint32_t kDirEntry = 16;
// As the offset of an attribute table, this value says that the class has no such table.
constexpr uint32_t kNone = 0xFFFFFFFFu;

// Fields of the records, offsets within the record.
constexpr uint32_t kRmId = 4, kRmNameOff = 8, kRmStrings = 24;
// kMapMin is the smallest record that holds the last field read: kMapHigh at 28 plus its 2 bytes
// gives 30.
constexpr uint32_t kMapClassId = 4, kMapRmId = 6, kMapLow = 26, kMapHigh = 28, kMapMin = 30;
constexpr uint32_t kClassNameOff = 8, kClassVarPart = 160, kClassId = 208;
// Index t means the same table in these three arrays and in the tables array of Loader::run, so
// their order has to change together.
constexpr uint32_t kClassTables[4] = {24, 32, 40, 48};
constexpr uint32_t kClassCounts[4] = {168, 170, 172, 174};
constexpr uint32_t kClassEntrySize[4] = {RMI_PATTR_ENTRY, RMI_DATTR_ENTRY, RMI_PATTR_ENTRY,
                                         RMI_DATTR_ENTRY};

struct Mapped {
    const uint8_t* base = nullptr;
    uint64_t size = 0;
};

// type doubles as a mark: the passes in Loader::run set it to 0 to drop an entry. An entry takes
// 16 bytes in the file, of which the first 12 are read.
struct DirEntry {
    uint32_t type, offset, length;
};

// A zero-terminated string starting at `off` inside [0, len) of `rec`.
bool string_inside(const uint8_t* rec, uint64_t len, uint64_t off) {
    // Tested first, because len - off is unsigned and would wrap around for an offset past the
    // end.
    if (off >= len) return false;
    return std::memchr(rec + off, '\0', len - off) != nullptr;
}

// The word at `off`, bytes at or past the end of the file counting as 0.
uint32_t word_or_zero(const Mapped& m, uint64_t off) {
    uint8_t b[4] = {0, 0, 0, 0};
    for (uint64_t i = 0; i < 4; ++i)
        if (off + i < m.size) b[i] = m.base[off + i];
    return qv::get_le32(b);
}

// XORs words of the file and compares the result with the word at offset 4. covered must be at
// least 20, or the subtraction wraps; run has already required 80. With covered = 80 there are 60
// / 4 = 15 words, at offsets 24 to 80, so the last begins where the covered part ends and
// word_or_zero supplies zeros if the file ends there too.
bool checksum_matches(const Mapped& m, uint32_t covered) {
    uint32_t sum = qv::get_le32(m.base) ^ qv::get_le32(m.base + 8) ^ qv::get_le32(m.base + 12);
    uint64_t words = (uint64_t{covered} - 20) / 4;
    for (uint64_t i = 0; i < words; ++i) sum ^= word_or_zero(m, 24 + 4 * i);
    return sum == qv::get_le32(m.base + 4);
}

// The class record's own checks: head present, variable part, name and the
// four attribute tables inside the record.
bool class_record_sound(const uint8_t* rec, uint32_t len) {
    // The head must be there before the fixed offsets below can be read.
    if (len < RMI_CLASS_HEAD) return false;
    uint64_t var = qv::get_le32(rec + kClassVarPart);
    if (var >= len) return false;
    // The name offset counts from the variable part, not from the start of the record: a variable
    // part at 220 and a name offset of 12 put the name at 232.
    if (!string_inside(rec, len, var + qv::get_le32(rec + kClassNameOff))) return false;
    for (int t = 0; t < 4; ++t) {
        uint32_t off = qv::get_le32(rec + kClassTables[t]);
        uint64_t count = qv::get_le16(rec + kClassCounts[t]);
        if (off == kNone) continue;
        // A table may end exactly at the end of the record. The 64-bit sum keeps a large offset
        // from wrapping to a small one.
        if (uint64_t{off} + count * kClassEntrySize[t] > len) return false;
    }
    return true;
}

class Loader {
  public:
    // Keeps the pointers to the name and the disposition, not copies, so both must outlive the
    // Loader.
    Loader(const char* name, uint16_t version, rmi_error_disposition* disp)
        : name_(name), version_(version), disp_(disp) {}

    int run(const Mapped& m, rmi_cdb** out);

  private:
    bool record_inside(const Mapped& m, const DirEntry& e, uint32_t min) const {
        // In a file of 1000 bytes, offset 990 with length 10 just fits; length 11 does not.
        return e.length >= min && uint64_t{e.offset} + e.length <= m.size;
    }
    int load_error() { return RMI_ERROR(disp_, RMI_ECDBLOAD); }

    const char* name_;
    uint16_t version_;
    rmi_error_disposition* disp_;
};

// The mapping must hold at least 80 bytes, which rmi_load_cdb_file checks beforehand. *out is
// written on success only.
int Loader::run(const Mapped& m, rmi_cdb** out) {
    uint32_t covered = qv::get_le32(m.base);
    if (covered < kHeader || covered > m.size) return load_error();
    if (!checksum_matches(m, covered)) return load_error();
    uint64_t n = qv::get_le32(m.base + 24);
    // Ties the entry count to the covered size before memory is reserved for it: covered = 112
    // leaves room for (112 - 80) / 16 = 2 entries, and a count of 3 is refused.
    if (kHeader + kDirEntry * n > covered) return load_error();

    std::vector<DirEntry> dir;
    try {
        dir.resize(n);
    } catch (const std::bad_alloc&) {
        // A failed allocation becomes an error code here, so the exception does not reach the
        // caller.
        return RMI_ERROR(disp_, RM_ENOMEM);
    }
    for (uint64_t i = 0; i < n; ++i) {
        const uint8_t* e = m.base + kHeader + kDirEntry * i;
        dir[i] = {qv::get_le32(e), qv::get_le32(e + 4), qv::get_le32(e + 8)};
    }

    // Pass 1: the resource manager's own record.
    bool rm_found = false;
    uint16_t rm_id = 0;
    for (auto& e : dir) {
        // A type above the known range fails the whole load, while known types that are not needed
        // here are just dropped below.
        if (e.type > DSECT_CLASS_HASH) {
            RMI_TRACE_INCONSISTENCY(e.type);
            return RMI_INTERNAL(disp_);
        }
        if (e.type != DSECT_RSRC_MGR && e.type != DSECT_CLASS && e.type != DSECT_CMMAP) {
            e.type = 0;
            continue;
        }
        if (e.type != DSECT_RSRC_MGR) continue;
        if (!record_inside(m, e, kRmStrings)) return load_error();
        const uint8_t* rec = m.base + e.offset;
        // The stored name offset counts from byte 24 of the record, so a value of 4 means byte 28.
        uint64_t name_off = uint64_t{kRmStrings} + qv::get_le32(rec + kRmNameOff);
        if (!string_inside(rec, e.length, name_off)) return load_error();
        if (std::strcmp(reinterpret_cast<const char*>(rec + name_off), name_) != 0) {
            e.type = 0;
            continue;
        }
        // Two records with the wanted name would leave the id ambiguous, so the second one fails
        // the load.
        if (rm_found) return load_error();
        rm_found = true;
        rm_id = qv::get_le16(rec + kRmId);
    }

    // Pass 2: the class maps that give this resource manager a class at its
    // version.
    uint32_t maps = 0;
    uint32_t highest = 0;
    for (auto& e : dir) {
        if (e.type != DSECT_CMMAP) continue;
        if (!record_inside(m, e, kMapMin)) return load_error();
        const uint8_t* rec = m.base + e.offset;
        // Both ends of the version range are included: a map from 1 to 3 is kept for version 3 and
        // dropped for version 4. Without a manager record no map is kept.
        if (!rm_found || qv::get_le16(rec + kMapRmId) != rm_id ||
            qv::get_le16(rec + kMapLow) > version_ || version_ > qv::get_le16(rec + kMapHigh)) {
            e.type = 0;
            continue;
        }
        ++maps;
        // The highest selected class id later sets the size of both tables.
        highest = std::max<uint32_t>(highest, qv::get_le16(rec + kMapClassId));
    }

    // Pass 3: the class records of the selected classes.
    uint32_t classes = 0;
    uint64_t record_bytes = 0;
    for (auto& e : dir) {
        if (e.type == DSECT_CLASS) {
            // The class id sits at offset 208, so 210 bytes have to be present before it can be
            // read. The fuller check follows for selected classes only.
            if (!record_inside(m, e, kClassId + 2)) return load_error();
            uint16_t cid = qv::get_le16(m.base + e.offset + kClassId);
            bool selected = false;
            // The maps still marked here had their bounds checked in pass 2, so their class id can
            // be read without another test.
            for (const auto& f : dir)
                if (f.type == DSECT_CMMAP && qv::get_le16(m.base + f.offset + kMapClassId) == cid)
                    selected = true;
            if (!selected) {
                e.type = 0;
                continue;
            }
            if (!class_record_sound(m.base + e.offset, e.length)) return load_error();
            ++classes;
        }
        // Each copy is rounded up to a multiple of 8, which keeps the next one aligned: 30 bytes
        // take 32 and 210 take 216. The copy loop below must advance by the same rule, or it would
        // overrun the block.
        if (e.type != 0) record_bytes += (uint64_t{e.length} + 7) & ~uint64_t{7};
    }

    // Comes before the count tests, so that an unknown manager is reported by name and not as a
    // damaged file.
    if (!rm_found) return RMI_ERROR(disp_, RMI_ERMNOTFOUND, name_);
    // A map without its class record shows up here: maps for classes 3 and 5 but a record for 3
    // alone give 1 against 2.
    if (classes != maps) return RMI_INTERNAL(disp_);
    if (maps == 0) return load_error();

    // One allocation: header, the two tables, the copies of the records.
    uint64_t slots = uint64_t{highest} + 1;
    uint64_t size = sizeof(rmi_cdb) + sizeof(rmi_cdb_rm) + slots * sizeof(rmi_cdb_class) +
                    slots * sizeof(rmi_cdb_cmmap) + record_bytes;
    // The zero fill matters: a null record marks an empty slot, and both the duplicate tests below
    // and rmi_cdb_class_at depend on it.
    auto* mem = static_cast<uint8_t*>(std::calloc(1, size));
    if (mem == nullptr) return RMI_ERROR(disp_, RM_ENOMEM);
    auto* cdb = reinterpret_cast<rmi_cdb*>(mem);
    cdb->magic = RMI_CDB_MAGIC;
    // Words 0, 4 and 12 of the header as signed decimals; 80, 1234 and 5 give "80,1234,5", and a
    // word of 0xFFFFFFFF prints as -1. The version file is compared with this text character by
    // character.
    std::snprintf(cdb->version, sizeof cdb->version, "%d,%d,%d",
                  static_cast<int32_t>(qv::get_le32(m.base)),
                  static_cast<int32_t>(qv::get_le32(m.base + 4)),
                  static_cast<int32_t>(qv::get_le32(m.base + 12)));
    cdb->rm = reinterpret_cast<rmi_cdb_rm*>(mem + sizeof(rmi_cdb));
    cdb->classes = reinterpret_cast<rmi_cdb_class*>(cdb->rm + 1);
    cdb->class_count = static_cast<uint32_t>(slots);
    cdb->cmmaps = reinterpret_cast<rmi_cdb_cmmap*>(cdb->classes + slots);
    cdb->cmmap_count = static_cast<uint32_t>(slots);
    uint8_t* copy = reinterpret_cast<uint8_t*>(cdb->cmmaps + slots);

    auto fail = [&](int rc) {
        std::free(mem);
        return rc;
    };
    bool rm_placed = false;
    for (const auto& e : dir) {
        if (e.type == 0) continue;
        uint8_t* rec = copy;
        // The pointers stored below refer to this copy, never to the mapping, which is gone once
        // the load returns.
        std::memcpy(rec, m.base + e.offset, e.length);
        copy += (uint64_t{e.length} + 7) & ~uint64_t{7};
        if (e.type == DSECT_RSRC_MGR) {
            if (rm_placed) return fail(RMI_INTERNAL(disp_));
            rm_placed = true;
            *cdb->rm = {
                rec, e.length, qv::get_le16(rec + kRmId),
                reinterpret_cast<const char*>(rec + kRmStrings + qv::get_le32(rec + kRmNameOff))};
        } else if (e.type == DSECT_CLASS) {
            uint16_t cid = qv::get_le16(rec + kClassId);
            // Equal counts do not rule out duplicates: maps for 3 and 5 with two records for class
            // 3 give 2 and 2, and the second record for 3 is caught here.
            if (cid >= slots || cdb->classes[cid].record != nullptr)
                return fail(RMI_INTERNAL(disp_));
            rmi_cdb_class& c = cdb->classes[cid];
            c.record = rec;
            c.length = e.length;
            c.class_id = cid;
            c.variable_part = rec + qv::get_le32(rec + kClassVarPart);
            c.name =
                reinterpret_cast<const char*>(c.variable_part + qv::get_le32(rec + kClassNameOff));
            rmi_cdb_attr_table* tables[4] = {&c.pers_class, &c.dyn_class, &c.pers_rsrc,
                                             &c.dyn_rsrc};
            for (int t = 0; t < 4; ++t) {
                uint32_t off = qv::get_le32(rec + kClassTables[t]);
                // An absent table gets a null pointer and a count of 0, whatever its count field
                // says.
                tables[t]->entries = off == kNone ? nullptr : rec + off;
                tables[t]->count = off == kNone ? 0 : qv::get_le16(rec + kClassCounts[t]);
            }
        } else if (e.type == DSECT_CMMAP) {
            uint16_t cid = qv::get_le16(rec + kMapClassId);
            if (cid >= slots || cdb->cmmaps[cid].record != nullptr)
                return fail(RMI_INTERNAL(disp_));
            cdb->cmmaps[cid] = {rec,
                                e.length,
                                cid,
                                qv::get_le16(rec + kMapRmId),
                                qv::get_le16(rec + kMapLow),
                                qv::get_le16(rec + kMapHigh)};
        }
    }
    // Every selected class record pairs with a selected class map.
    for (uint64_t i = 0; i < slots; ++i)
        if ((cdb->classes[i].record == nullptr) != (cdb->cmmaps[i].record == nullptr))
            return fail(RMI_INTERNAL(disp_));
    *out = cdb;
    return 0;
}

}  // namespace

// On success *out owns one block that rmi_free_cdb releases; on failure *out is left as it was.
int rmi_load_cdb_file(rmi_cdb** out, const char* path, const char* rm_name, uint16_t version,
                      rmi_error_disposition* disp) {
    int fd;
    do {
        fd = open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return RMI_SYSCALL(disp, "open", errno);
    int rc = rmi_set_fd_cloexec(fd, disp);
    if (rc != 0) {
        close(fd);
        return rc;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        close(fd);
        return RMI_SYSCALL(disp, "fstat", err);
    }
    // The smallest file accepted has the full 80-byte header, so run can read the header fields
    // without further tests.
    if (!S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(kHeader)) {
        close(fd);
        return RMI_ERROR(disp, RMI_ECDBLOAD);
    }
    Mapped m;
    m.size = static_cast<uint64_t>(st.st_size);
    void* base = mmap(nullptr, m.size, PROT_READ, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        int err = errno;
        close(fd);
        return RMI_SYSCALL(disp, "mmap", err);
    }
    m.base = static_cast<const uint8_t*>(base);
    rmi_cdb* cdb = nullptr;
    rc = Loader(rm_name, version, disp).run(m, &cdb);
    // The mapping and the descriptor are released on both outcomes.
    munmap(base, m.size);
    close(fd);
    if (rc == 0) *out = cdb;
    return rc;
}

int rmi_load_cdb(rmi_cdb** out, const char* rm_name, uint16_t version, const char* cluster_id,
                 rmi_error_disposition* disp) {
    char path[256];
    // A cluster id of "IW" gives /var/qv/IW/cfg/mc.cdb. The checks that follow run before the path
    // is opened.
    int len = std::snprintf(path, sizeof path, "/var/qv/%s/cfg/mc.cdb", cluster_id);
    // The cluster id names one directory under /var/qv.
    if (len < 0 || static_cast<size_t>(len) >= sizeof path || std::strchr(cluster_id, '/') ||
        std::strcmp(cluster_id, "..") == 0 || std::strcmp(cluster_id, ".") == 0 ||
        cluster_id[0] == '\0')
        return RMI_ERROR(disp, RMI_EINVALIDPARM);
    return rmi_load_cdb_file(out, path, rm_name, version, disp);
}

// Returns 0 when the first line of the file equals the image's version text, and also when the
// file does not exist. An empty file counts as a mismatch.
int rmi_validate_cdb_version_file(const rmi_cdb* image, const char* path,
                                  rmi_error_disposition* disp) {
    if (image == nullptr) return RMI_ERROR(disp, RMI_EINVALIDPARM);
    int fd;
    do {
        fd = open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    // No hub has loaded a database here yet: nothing to be stale against.
    if (fd < 0 && errno == ENOENT) return 0;
    if (fd < 0) return RMI_SYSCALL(disp, "open", errno);
    char text[128];
    size_t got = 0;
    // read may deliver fewer bytes than asked for, so it is repeated until the end of the file or
    // 127 bytes, which leaves room for the terminating zero.
    while (got < sizeof text - 1) {
        ssize_t n = read(fd, text + got, sizeof text - 1 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            return RMI_SYSCALL(disp, "read", err);
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    text[got] = '\0';
    // Cuts the text at the first newline, or leaves it whole if there is none, so a trailing
    // newline does not count as a difference.
    text[std::strcspn(text, "\n")] = '\0';
    if (std::strcmp(text, image->version) != 0) return RMI_ERROR(disp, RMI_ECDBVERSION);
    return 0;
}

int rmi_validate_cdb_version(const rmi_cdb* image, const char* cluster_id,
                             rmi_error_disposition* disp) {
    char path[256];
    int len = std::snprintf(path, sizeof path, "/var/qv/%s/cfg/mc.cdb_vers", cluster_id);
    if (len < 0 || static_cast<size_t>(len) >= sizeof path || std::strchr(cluster_id, '/') ||
        std::strcmp(cluster_id, "..") == 0 || std::strcmp(cluster_id, ".") == 0 ||
        cluster_id[0] == '\0')
        return RMI_ERROR(disp, RMI_EINVALIDPARM);
    return rmi_validate_cdb_version_file(image, path, disp);
}

// One free is enough, because the tables, names and record copies all lie in the same block;
// pointers taken from the image end with it. The caller's pointer is set to null, so a second call
// does nothing.
void rmi_free_cdb(rmi_cdb** cdb) {
    if (cdb == nullptr || *cdb == nullptr) return;
    (*cdb)->magic = 0;
    std::free(*cdb);
    *cdb = nullptr;
}

// Gives null for a null database, an id past the table and an empty slot. With classes 3 and 7,
// ids 5 and 8 both give null, so callers that walk the table have to skip such results.
const rmi_cdb_class* rmi_cdb_class_at(const rmi_cdb* cdb, uint32_t class_id) {
    if (cdb == nullptr || class_id >= cdb->class_count) return nullptr;
    const rmi_cdb_class* c = &cdb->classes[class_id];
    return c->record ? c : nullptr;
}
