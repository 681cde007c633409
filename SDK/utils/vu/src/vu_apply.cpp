// Applying an update buffer to temporaries, committing or aborting it, and
// building the buffer that brings a peer up to date.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "vu_internal.h"

namespace vu {

Unpacked::~Unpacked() {
    if (sd != nullptr) {
        qv_value_t v;
        v.ptr_sd = sd;
        FreeUnpacked(QV_SD_PTR, v);
    }
    for (auto& row : rows)
        for (uint32_t c = 0; c < row.values.size(); ++c) FreeUnpacked(types[c], row.values[c]);
    FreeUnpacked(keyType, key);
}

namespace {

constexpr uint32_t kReadMode = 1, kWriteMode = 2;

int Registry(int rc, const char* function, const char* table) {
    return Fail(VU_REGISTRY_FAILED, kMsgRegistry, rc, function, table);
}

// The callback identifier that serves a record kind.
uint32_t CallbackOf(uint32_t kind) {
    switch (kind) {
        case kRepFile:
            return VU_CB_REP_FILE;
        case kAddRow:
            return VU_CB_ADD_ROW;
        case kSetByKey:
            return VU_CB_SET_KEY;
        case kSetByIndex:
            return VU_CB_SET_INDEX;
        case kDeleteRows:
            return VU_CB_DEL_ROW;
        default:
            return VU_CB_REP_TABLE;
    }
}

// Calls the callback of one kept record (commit and abort) or of a record
// being applied (the apply set, whose table replacement takes a handle).
int Call(const Callback& cb, bool applySet, const Unpacked& u, char* path,
         sr_opaque_handle_t working, Unpacked::Row* row) {
    if (cb.fn == nullptr) return 0;
    qv_value_t** values = row ? row->pointers.data() : nullptr;
    char** names = const_cast<char**>(u.names.data());
    qv_data_type_t* types = const_cast<qv_data_type_t*>(u.types.data());
    const uint32_t count = uint32_t(u.names.size());
    switch (u.kind) {
        case kRepFile:
            return reinterpret_cast<vu_rep_file_cb_t>(cb.fn)(cb.data, path, u.content,
                                                             u.contentLength, u.sd);
        case kRepTable:
            if (applySet)
                return reinterpret_cast<vu_apply_rep_table_cb_t>(cb.fn)(cb.data, working, u.sd);
            return reinterpret_cast<vu_rep_table_cb_t>(cb.fn)(cb.data, path, u.sd);
        case kAddRow:
            return reinterpret_cast<vu_add_row_cb_t>(cb.fn)(cb.data, path, names, values, types,
                                                            count, u.sd);
        case kSetByKey:
            return reinterpret_cast<vu_set_row_key_cb_t>(cb.fn)(cb.data, path, u.key, u.keyType,
                                                                names, values, types, count, u.sd);
        case kSetByIndex:
            return reinterpret_cast<vu_set_row_index_cb_t>(cb.fn)(cb.data, path, u.rowIndex, names,
                                                                  values, types, count, u.sd);
        default:
            return reinterpret_cast<vu_del_row_cb_t>(cb.fn)(cb.data, path, u.selection, u.sd);
    }
}

int CallKept(vu_handle_t h, const Callback* set) {
    for (auto& u : h->unpacked) {
        const Callback& cb = set[CallbackOf(u.kind)];
        Unpacked::Row* row = u.rows.empty() ? nullptr : &u.rows.front();
        if (Call(cb, false, u, h->pathOf(u.object), 0, row) != 0) return VU_CALLBACK_FAILED;
    }
    return VU_OK;
}

bool UnpackRow(uint8_t* p, const std::vector<qv_data_type_t>& types, Unpacked::Row& row) {
    row.values.assign(types.size(), qv_value_t{});
    row.pointers.resize(types.size());
    uint32_t at = 4;
    for (uint32_t c = 0; c < types.size(); ++c) {
        uint32_t used = 0;
        if (!Unpack(p + at, types[c], row.values[c], used)) {
            for (uint32_t k = 0; k < c; ++k) FreeUnpacked(types[k], row.values[k]);
            return false;
        }
        row.pointers[c] = &row.values[c];
        at += used;
    }
    return true;
}

void FreeRow(const std::vector<qv_data_type_t>& types, Unpacked::Row& row) {
    for (uint32_t c = 0; c < row.values.size(); ++c) FreeUnpacked(types[c], row.values[c]);
    row.values.clear();
}

// The columns of `names` that the working copy has (their indexes).
int KnownColumns(sr_opaque_handle_t working, const std::vector<char*>& names,
                 std::vector<uint32_t>& known) {
    sr_table_metadata_t* md = nullptr;
    const int rc = sr_get_table_metadata(working, 1, &md);
    if (rc != SR_OK) return Registry(rc, "sr_get_table_metadata", "tmp");
    known.clear();
    for (uint32_t i = 0; i < names.size(); ++i)
        for (uint32_t c = 0; c < md->number_of_columns; ++c)
            if (std::strcmp(md->column_definitions[c].name, names[i]) == 0) {
                known.push_back(i);
                break;
            }
    sr_free_table_metadata(md);
    return VU_OK;
}

// One row change on a working copy; a column the copy lacks is dropped and
// the change tried again with the others.
template <typename Op>
int ApplyRow(sr_opaque_handle_t working, const std::vector<char*>& names,
             const std::vector<qv_data_type_t>& types, Unpacked::Row& row, const char* function,
             int okAfterRetry, Op op) {
    std::vector<char*> n = names;
    std::vector<qv_data_type_t> t = types;
    std::vector<qv_value_t*> v = row.pointers;
    int rc = op(n.data(), v.data(), t.data(), uint32_t(n.size()));
    if (rc == SR_OK || rc == 34) return VU_OK;
    if (rc != SR_COLUMN_NOT_FOUND) return Registry(rc, function, "tmp");
    std::vector<uint32_t> known;
    const int k = KnownColumns(working, names, known);
    if (k != VU_OK) return k;
    if (known.empty()) return VU_OK;
    n.clear();
    t.clear();
    v.clear();
    for (uint32_t i : known) {
        n.push_back(names[i]);
        t.push_back(types[i]);
        v.push_back(row.pointers[i]);
    }
    rc = op(n.data(), v.data(), t.data(), uint32_t(n.size()));
    if (rc == SR_OK || rc == okAfterRetry) return VU_OK;
    return Registry(rc, function, "tmp");
}

struct Apply {
    vu_handle_t h;
    sr_opaque_handle_t tree;
    std::vector<sr_opaque_handle_t> working;
    std::set<std::string> filesWritten;
    char name[kNameBuffer];
    // Records per object in the buffer being applied.
    std::vector<uint32_t> records;
    // Set while a commit makes a deferred record on the table itself: the
    // working copy is the table, and no callback runs.
    bool replaying = false;
    // Per object: its records in this buffer were checked together on the
    // table and are left for the commit (held).
    std::vector<bool> held;

    bool isHeld(uint32_t object) const { return object < held.size() && held[object]; }

    const char* tmpTable(uint32_t object) {
        std::snprintf(name, sizeof name, "%s%s", kTmpTablePrefix, h->pathOf(object));
        return name;
    }

    int makeDirectoryFor(const char* table) {
        std::string dir = table;
        dir.resize(dir.rfind('/'));
        if (dir.empty()) return VU_OK;
        const int rc = sr_create_directory(tree, dir.data(), SR_TRANSIENT, 1);
        return rc == SR_OK || rc == SR_DIR_EXISTS ? VU_OK : rc;
    }

    // Opens the object's table for reading and makes the directory of its
    // working copy, whose name goes to `tmp`.
    int openSource(uint32_t object, std::string& tmp, sr_opaque_handle_t& t) {
        char* p = h->pathOf(object);
        tmp = tmpTable(object);
        int rc = makeDirectoryFor(tmp.c_str());
        if (rc != VU_OK) return Registry(rc, "sr_create_directory", p);
        rc = sr_open_table(tree, p, kReadMode, &t);
        return rc == SR_OK ? VU_OK : Registry(rc, "sr_open_table", p);
    }

    // A new, empty working copy with the object's own columns.
    int makeTable(uint32_t object) {
        char* p = h->pathOf(object);
        if (working[object] != 0) {
            sr_close_table(working[object]);
            working[object] = 0;
        }
        std::string tmp;
        sr_opaque_handle_t t = 0;
        int rc = openSource(object, tmp, t);
        if (rc != VU_OK) return rc;
        sr_table_metadata_t* md = nullptr;
        rc = sr_get_table_metadata(t, 1, &md);
        if (rc != SR_OK) {
            sr_close_table(t);
            return Registry(rc, "sr_get_table_metadata", p);
        }
        std::vector<sr_column_t> columns;
        for (uint32_t c = 0; c < md->number_of_columns; ++c)
            if (md->column_definitions[c].qualifier != SR_SYSTEM)
                columns.push_back(md->column_definitions[c]);
        rc = sr_delete_table(tree, tmp.data());
        if (rc == SR_OK || rc == SR_TABLE_NOT_FOUND)
            rc = sr_create_table(tree, tmp.data(), columns.data(), uint32_t(columns.size()),
                                 &working[object]);
        sr_free_table_metadata(md);
        sr_close_table(t);
        return rc == SR_OK ? VU_OK : Registry(rc, "sr_create_table", p);
    }

    // A working copy holding the object's committed rows.
    int copyTable(uint32_t object) {
        if (working[object] != 0) return VU_OK;
        char* p = h->pathOf(object);
        std::string tmp;
        sr_opaque_handle_t t = 0;
        int rc = openSource(object, tmp, t);
        if (rc != VU_OK) return rc;
        rc = sr_copy_table(t, tmp.data(), 1);
        sr_close_table(t);
        if (rc != SR_OK) return Registry(rc, "sr_copy_table", p);
        rc = sr_open_table(tree, tmp.data(), kWriteMode, &working[object]);
        return rc == SR_OK ? VU_OK : Registry(rc, "sr_open_table", p);
    }

    int writeFile(uint32_t object, const uint8_t* content, uint32_t length) {
        char* p = h->pathOf(object);
        std::snprintf(name, sizeof name, "%s%s", p, kTmpFileSuffix);
        // The framework keeps these files private: a new temporary is 0600 and
        // takes the owner and mode of the file it will replace.
        const int fd = OpenRetry(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
        if (fd < 0) return Fail(VU_OPEN_FAILED, kMsgOpen, errno, p);
        filesWritten.insert(name);
        struct stat st;
        if (::stat(p, &st) == 0) {
            if (::fchown(fd, st.st_uid, st.st_gid) != 0) { /* not ours to give: keep ours */
            }
            ::fchmod(fd, st.st_mode & 07777);
        }
        size_t done = 0;
        while (done < length) {
            const ssize_t w = ::write(fd, content + done, length - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            done += size_t(w);
        }
        if (done < length || ::fsync(fd) != 0) {
            const int err = errno;
            ::close(fd);
            return Fail(VU_WRITE_FAILED, kMsgWrite, err, p);
        }
        ::close(fd);
        return VU_OK;
    }

    // The registry takes a value as its column's type, whatever type the
    // caller names: a peer's value of another type than the receiving
    // column's (or a key of another type than the key column's) is refused
    // here, before it reaches the table.
    int checkTypes(uint32_t object, const Unpacked& u, bool withKey) {
        return checkTypesOf(working[object], u, withKey);
    }

    int checkTypesOf(sr_opaque_handle_t table, const Unpacked& u, bool withKey) {
        sr_table_metadata_t* md = nullptr;
        int rc = sr_get_table_metadata(table, 1, &md);
        if (rc != SR_OK) return Registry(rc, "sr_get_table_metadata", "tmp");
        rc = TypesIn(md, u, withKey);
        sr_free_table_metadata(md);
        return TypesChecked(rc, u);
    }

    // SR_BAD_TYPE when a value's type is not its column's.
    static int TypesIn(const sr_table_metadata_t* md, const Unpacked& u, bool withKey) {
        int rc = SR_OK;
        for (uint32_t c = 0; rc == SR_OK && c < md->number_of_columns; ++c) {
            const sr_column_t& col = md->column_definitions[c];
            if (withKey && col.qualifier == SR_PRIMARY_KEY && col.type != u.keyType)
                rc = SR_BAD_TYPE;
            for (uint32_t i = 0; i < u.names.size(); ++i)
                if (std::strcmp(col.name, u.names[i]) == 0 && col.type != u.types[i])
                    rc = SR_BAD_TYPE;
        }
        return rc;
    }

    // The result of TypesIn as the library's (the failure made after the
    // registry calls that follow the check, which would clear it).
    static int TypesChecked(int rc, const Unpacked& u) {
        return rc == SR_OK ? VU_OK
                           : Registry(rc,
                                      u.kind == kSetByKey     ? "sr_set_fields_by_key"
                                      : u.kind == kSetByIndex ? "sr_set_fields_by_index"
                                                              : "sr_add_row",
                                      "tmp");
    }

    // Leaves record `r` for the commit, with the table `t` it is made on.
    int keepDeferred(uint32_t object, const uint8_t* r, sr_opaque_handle_t t) {
        h->deferred.resize(h->count());
        Deferred& d = h->deferred[object];
        d.clear();
        d.record.assign(r, r + get_ne32(r));
        d.table = t;
        return 1;
    }

    // A one-row change that is the buffer's only record for its table can
    // skip the temporaries: it is checked against the table now and made on
    // the table at the commit, in one write.  It fails here exactly when it
    // would fail on a copy: a change that the table's rows show to fail is
    // made on the table (where its write is rolled back) to give the same
    // result.  Returns 1 when the record was deferred, 0 when it goes the
    // ordinary way, or a failure.
    int deferRow(uint32_t object, uint8_t* r, Unpacked& u, const RowBlock& block) {
        if (!replaying && isHeld(object)) return 1;
        if (replaying || records[object] != 1 || block.rows != 1 ||
            (u.kind != kAddRow && u.kind != kSetByKey && u.kind != kSetByIndex))
            return 0;
        char* p = h->pathOf(object);
        sr_opaque_handle_t t = 0;
        int rc = sr_open_table(tree, p, kWriteMode, &t);
        if (rc != SR_OK) return 0;  // the ordinary way reports it
        sr_table_metadata_t* md = nullptr;
        rc = sr_get_table_metadata(t, 1, &md);
        if (rc != SR_OK) {
            sr_close_table(t);
            return 0;
        }
        int found = -1;  // the row the change is about exists (1), not (0), unknown (-1)
        const char* keyName = nullptr;
        for (uint32_t c = 0; c < md->number_of_columns; ++c)
            if (md->column_definitions[c].qualifier == SR_PRIMARY_KEY)
                keyName = md->column_definitions[c].name;
        Unpacked::Row row;
        const uint32_t pos = block.firstRow;
        // The registry reads a key as its column's type: a key of another
        // type is never looked up here (the ordinary way refuses it).
        if (TypesIn(md, u, u.kind == kSetByKey) != SR_OK) {
            sr_free_table_metadata(md);
            sr_close_table(t);
            return 0;
        }
        if (u.kind == kSetByIndex) {
            found = u.rowIndex >= 0 && uint64_t(u.rowIndex) < md->number_of_rows ? 1 : 0;
        } else if (keyName != nullptr) {
            qv_value_t key = u.key;
            qv_data_type_t keyType = u.keyType;
            bool have = u.kind == kSetByKey;
            if (u.kind == kAddRow && UnpackRow(r + pos, u.types, row)) {
                for (uint32_t i = 0; i < u.names.size(); ++i)
                    if (std::strcmp(u.names[i], keyName) == 0) {
                        key = row.values[i];
                        keyType = u.types[i];
                        have = true;
                    }
            }
            if (have) {
                qv_value_t out{};
                qv_value_t* outs[1] = {&out};
                char* names[1] = {const_cast<char*>(keyName)};
                const int got = sr_get_fields_by_key(t, key, keyType, names, outs, 1);
                if (got == SR_OK) {
                    found = 1;
                    if (keyType >= QV_CHAR_PTR) std::free(out.ptr_char);
                } else if (got == SR_KEY_NOT_FOUND) {
                    found = 0;
                }
            }
            FreeRow(u.types, row);
        }
        rc = found < 0 ? SR_OK : TypesIn(md, u, u.kind == kSetByKey);
        sr_free_table_metadata(md);
        if (found < 0) {
            sr_close_table(t);
            return 0;
        }
        rc = TypesChecked(rc, u);
        if (rc == VU_OK && (u.kind == kAddRow ? found == 1 : found == 0)) {
            // It cannot change the table: made there, it gives its own result.
            working[object] = t;
            replaying = true;
            rc = applyRows(object, r, u, block, false);
            replaying = false;
            working[object] = 0;
        }
        if (rc != VU_OK) return KeepingError(rc, [&] { sr_close_table(t); });
        return keepDeferred(object, r, t);
    }

    // A deletion that is the buffer's only record for its table is left for
    // the commit too, to be made on the table itself in one write: a
    // selection the table takes cannot fail there (one the table refuses
    // goes the ordinary way, which reports it).  Returns 1 when deferred, 0
    // when it goes the ordinary way.
    int deferDelete(uint32_t object, uint8_t* r, char* selection) {
        if (!replaying && isHeld(object)) return 1;
        if (replaying || records[object] != 1 || selection[0] == '\0') return 0;
        sr_opaque_handle_t t = 0;
        if (sr_open_table(tree, h->pathOf(object), kWriteMode, &t) != SR_OK) return 0;
        char* key[1] = {nullptr};
        sr_opaque_handle_t found = 0;
        sr_table_metadata_t* md = nullptr;
        if (sr_get_table_metadata(t, 1, &md) == SR_OK) {
            for (uint32_t c = 0; c < md->number_of_columns && key[0] == nullptr; ++c)
                if (md->column_definitions[c].qualifier == SR_PRIMARY_KEY)
                    key[0] = md->column_definitions[c].name;
            if (key[0] == nullptr && md->number_of_columns > 0)
                key[0] = md->column_definitions[0].name;
        }
        // The rows it names, one column of them: the selection is taken.
        const bool taken = key[0] != nullptr && sr_select(t, key, 1, &found, selection) == SR_OK;
        if (md != nullptr) sr_free_table_metadata(md);
        if (found != 0) sr_close_table(found);
        if (!taken) {
            sr_close_table(t);
            return 0;
        }
        return keepDeferred(object, r, t);
    }

    // The rows of a row record, on the object's working copy.
    int applyRows(uint32_t object, uint8_t* r, Unpacked& u, const RowBlock& block, bool keep) {
        const uint32_t kind = u.kind;
        const sr_opaque_handle_t w = working[object];
        uint32_t pos = block.firstRow;
        int rc = VU_OK;
        for (uint32_t i = 0; i < block.rows; ++i) {
            Unpacked::Row row;
            if (!UnpackRow(r + pos, u.types, row))
                return Fail(VU_UNPACK_FAILED, kMsgUnpack, 3, "unpack_values");
            pos += get_ne32(r + pos);
            if (kind == kRepTable || kind == kAddRow) {
                rc = ApplyRow(w, u.names, u.types, row, "sr_add_row", 402,
                              [&](char** n, qv_value_t** v, qv_data_type_t* t, uint32_t c) {
                                  return sr_add_row(w, n, v, t, c);
                              });
            } else if (kind == kSetByKey) {
                rc = ApplyRow(w, u.names, u.types, row, "sr_set_fields_by_key", 402,
                              [&](char** n, qv_value_t** v, qv_data_type_t* t, uint32_t c) {
                                  return sr_set_fields_by_key(w, u.key, u.keyType, n, v, t, c);
                              });
            } else {
                rc = ApplyRow(w, u.names, u.types, row, "sr_set_fields_by_index", 402,
                              [&](char** n, qv_value_t** v, qv_data_type_t* t, uint32_t c) {
                                  return sr_set_fields_by_index(w, u.rowIndex, n, v, t, c);
                              });
            }
            if (keep)
                u.rows.push_back(std::move(row));
            else
                FreeRow(u.types, row);
            if (rc != VU_OK) return rc;
        }
        return VU_OK;
    }

    int record(uint8_t* r) {
        const uint32_t kind = get_ne32(r + 4);
        if (kind < kRepFile || kind > kVersions) return VU_OK;
        if (kind == kVersions) {
            h->appliedStore = get_ne64(r + 16);
            const uint32_t m = get_ne32(r + 24);
            for (uint32_t i = 0; i < m; ++i) {
                const uint8_t* e = r + kVersionsRecordHead + kVersionEntry * i;
                const int object = h->find(get_ne32(e));
                if (object >= 0) h->applied[uint32_t(object)] = get_ne64(e + 4);
            }
            return VU_OK;
        }
        const int found = h->find(get_ne32(r + 8));
        const uint32_t wantType = kind == kRepFile ? VU_OBJECT_FILE : VU_OBJECT_TABLE;
        if (found < 0 || h->typeOf(uint32_t(found)) != wantType) return VU_OK;
        const uint32_t object = uint32_t(found);
        const uint32_t cbId = CallbackOf(kind);
        const bool keep = !replaying && (h->applyCallbacks[cbId].fn != nullptr ||
                                         h->commitCallbacks[cbId].fn != nullptr);
        // This apply starts the object again from its committed table (one
        // whose records were checked together has its entry already).
        if (!replaying && !isHeld(object) && object < h->deferred.size())
            h->deferred[object].clear();

        Unpacked local;
        Unpacked* u = &local;
        if (keep) {
            try {
                h->unpacked.emplace_back();
            } catch (const std::bad_alloc&) {
                return Fail(VU_NO_MEMORY, kMsgNoMemory, int(sizeof(Unpacked)));
            }
            u = &h->unpacked.back();
        }
        u->kind = kind;
        u->object = object;
        const uint32_t s = get_ne32(r + 12);
        if (keep && s != 0) {
            qv_value_t v;
            uint32_t used;
            if (!Unpack(r + kRecordHeader, QV_SD_PTR, v, used))
                return Fail(VU_UNPACK_FAILED, kMsgUnpack, 3, "unpack_sd");
            u->sd = v.ptr_sd;
        }
        const uint32_t b = kRecordHeader + s;
        const Callback& cb = h->applyCallbacks[cbId];
        char* p = h->pathOf(object);
        if (kind == kRepFile) {
            u->contentLength = get_ne32(r + b);
            u->content = r + b + 4;
            const int rc = writeFile(object, u->content, u->contentLength);
            if (rc != VU_OK) return rc;
            return Call(cb, true, *u, p, 0, nullptr) == 0 ? VU_OK : VU_CALLBACK_FAILED;
        }
        if (kind == kDeleteRows) {
            u->selection = reinterpret_cast<char*>(r + b);
            int rc = deferDelete(object, r, u->selection);
            if (rc == 0) {
                rc = copyTable(object);
                if (rc != VU_OK) return rc;
                rc = sr_delete_rows(working[object], u->selection[0] ? u->selection : nullptr);
                if (rc != SR_OK) return Registry(rc, "sr_delete_rows", "tmp");
            } else if (rc != 1) {
                return rc;
            }
            if (replaying) return VU_OK;
            return Call(cb, true, *u, p, 0, nullptr) == 0 ? VU_OK : VU_CALLBACK_FAILED;
        }
        RowBlock block = ReadRowBlock(r, b);
        u->names = block.names;
        u->types = block.types;
        if (kind == kSetByKey) {
            u->keyType = qv_data_type_t(get_ne32(r + block.end));
            uint32_t used;
            if (!Unpack(r + block.end + 4, u->keyType, u->key, used)) {
                u->keyType = QV_UNKNOWN;
                return Fail(VU_UNPACK_FAILED, kMsgUnpack, 3, "unpack_values");
            }
        } else if (kind == kSetByIndex) {
            u->rowIndex = int32_t(get_ne32(r + block.end));
        }
        int rc = deferRow(object, r, *u, block);
        if (rc == 1) {
            if (keep) {
                // The kept update's rows, for the callbacks.
                Unpacked::Row row;
                if (!UnpackRow(r + block.firstRow, u->types, row))
                    return Fail(VU_UNPACK_FAILED, kMsgUnpack, 3, "unpack_values");
                u->rows.push_back(std::move(row));
            }
            Unpacked::Row* first = u->rows.empty() ? nullptr : &u->rows.front();
            return Call(cb, true, *u, p, 0, first) == 0 ? VU_OK : VU_CALLBACK_FAILED;
        }
        if (rc != 0) return rc;
        rc = kind == kRepTable ? makeTable(object) : copyTable(object);
        if (rc != VU_OK) return rc;
        rc = checkTypes(object, *u, kind == kSetByKey);
        if (rc != VU_OK) return rc;
        rc = applyRows(object, r, *u, block, keep);
        if (rc != VU_OK || replaying) return rc;
        Unpacked::Row* first = u->rows.empty() ? nullptr : &u->rows.front();
        return Call(cb, true, *u, p, working[object], first) == 0 ? VU_OK : VU_CALLBACK_FAILED;
    }

    // Counts each table object's records of kinds 1 to 6 in the buffer.
    void countRecords(uint8_t* b) {
        records.assign(h->count(), 0);
        const uint32_t total = get_ne32(b);
        for (uint32_t pos = kBufferHeader; pos < total; pos += get_ne32(b + pos)) {
            const uint32_t kind = get_ne32(b + pos + 4);
            if (kind < kRepFile || kind > kDeleteRows) continue;
            const int found = h->find(get_ne32(b + pos + 8));
            if (found >= 0) ++records[uint32_t(found)];
        }
    }

    // An object with several records of kinds 3 to 6 (rows added, changed,
    // deleted) skips the temporaries when all of them succeed, in order, on
    // the table itself inside one write bracket that is then rolled back
    // (a table kept in files: the registry holds no bracket on another):
    // they are left for the commit, which makes them again in one bracket.
    // What they cost is then what they change, not the table's size.  Any
    // failure among them (or a result the ordinary way counts as success
    // after a retry, such as an unknown column) sends the object the
    // ordinary way, which gives the same results as before.
    void holdRecords(uint8_t* b) {
        held.assign(h->count(), false);
        const uint32_t total = get_ne32(b);
        for (uint32_t object = 0; object < h->count(); ++object) {
            if (records[object] < 2 || h->typeOf(object) != VU_OBJECT_TABLE) continue;
            std::vector<uint8_t> mine;
            bool rowsOnly = true;
            for (uint32_t pos = kBufferHeader; rowsOnly && pos < total; pos += get_ne32(b + pos)) {
                const uint32_t kind = get_ne32(b + pos + 4);
                if (kind < kRepFile || kind > kDeleteRows) continue;
                if (h->find(get_ne32(b + pos + 8)) != int(object)) continue;
                if (kind < kAddRow) rowsOnly = false;
                mine.insert(mine.end(), b + pos, b + pos + get_ne32(b + pos));
            }
            if (!rowsOnly) continue;
            sr_opaque_handle_t t = 0;
            if (sr_open_table(tree, h->pathOf(object), kWriteMode, &t) != SR_OK) continue;
            if (makeHeld(object, t, mine, false) != VU_OK) {
                sr_close_table(t);
                continue;
            }
            h->deferred.resize(h->count());
            Deferred& d = h->deferred[object];
            d.clear();
            d.record = std::move(mine);
            d.table = t;
            held[object] = true;
        }
    }

    // The records (one after another) made on table `t` in one held write
    // bracket, committed or rolled back; VU_OK when every one succeeded and,
    // when asked, was committed.
    int makeHeld(uint32_t object, sr_opaque_handle_t t, std::vector<uint8_t>& all, bool commit) {
        int rc = sr_begin_held_write(t);
        if (rc != SR_OK) return Registry(rc, "sr_begin_held_write", h->pathOf(object));
        const bool wasReplaying = replaying;
        replaying = true;
        working[object] = t;
        rc = VU_OK;
        try {
            for (size_t pos = 0; rc == VU_OK && pos < all.size(); pos += get_ne32(&all[pos]))
                rc = record(&all[pos]);
        } catch (...) {
            working[object] = 0;
            replaying = wasReplaying;
            sr_end_held_write(t, 0);
            throw;
        }
        working[object] = 0;
        replaying = wasReplaying;
        int ended = SR_OK;
        rc = KeepingError(rc, [&] { ended = sr_end_held_write(t, rc == VU_OK && commit ? 1 : 0); });
        if (rc == VU_OK && ended != SR_OK)
            rc = Registry(ended, "sr_end_held_write", h->pathOf(object));
        return rc;
    }

    // Every working copy becomes P + "__tmp"; then the copies go.
    int flush() {
        for (uint32_t i = 0; i < working.size(); ++i) {
            if (working[i] == 0) continue;
            std::snprintf(name, sizeof name, "%s%s", h->pathOf(i), kTmpTableSuffix);
            const int rc = sr_copy_table(working[i], name, 1);
            if (rc != SR_OK) return Registry(rc, "sr_copy_table", h->pathOf(i));
        }
        return VU_OK;
    }

    void removeTables(bool failed) {
        for (uint32_t i = 0; i < working.size(); ++i) {
            if (working[i] == 0) continue;
            sr_close_table(working[i]);
            sr_delete_table(tree, const_cast<char*>(tmpTable(i)));
            if (failed) {
                std::snprintf(name, sizeof name, "%s%s", h->pathOf(i), kTmpTableSuffix);
                sr_delete_table(tree, name);
            }
        }
    }
};

// A deferred one-row change, made on the table itself in one write,
// through the handle its apply opened.
int Replay(vu_handle_t h, sr_opaque_handle_t tree, uint32_t object) {
    Deferred& d = h->deferred[object];
    Apply a{h, tree, std::vector<sr_opaque_handle_t>(h->count(), 0), {}, {}, {}, true, {}};
    if (d.table == 0) {
        char* p = h->pathOf(object);
        const int rc = sr_open_table(tree, p, kWriteMode, &d.table);
        if (rc != SR_OK) return Registry(rc, "sr_open_table", p);
    }
    int rc;
    if (size_t(get_ne32(d.record.data())) < d.record.size()) {
        rc = a.makeHeld(object, d.table, d.record, true);
    } else {
        a.working[object] = d.table;
        rc = a.record(d.record.data());
    }
    return KeepingError(rc, [&] { d.clear(); });
}

void DropApplied(vu_handle_t h) {
    std::fill(h->applied.begin(), h->applied.end(), 0);
    h->appliedStore = 0;
    h->deferred.clear();
    h->unpacked.clear();
    h->appliedBuffer = nullptr;
}

// Ends an apply, commit or abort: a failure runs recovery (whose own
// failures are not reported) and keeps the failure's error object.
int Finish(vu_handle_t h, sr_opaque_handle_t tree, int rc, uint32_t exitId) {
    if (rc != VU_OK)
        KeepingError(rc, [&] { Recover(h, tree); });
    else
        cu_set_no_error_1();
    DropApplied(h);
    TraceExit(exitId, rc);
    return rc;
}

// The handle check at the start of an apply, commit or abort.
bool Enter(vu_handle_t h, uint32_t id, int& rc) {
    TraceEnter(id);
    if (h != nullptr) return true;
    TraceExit(id + 1, VU_BAD_HANDLE);
    rc = Fail(VU_BAD_HANDLE, kMsgBadHandle);
    return false;
}

int SetCallbacks(vu_handle_t h, Callback* set, uint32_t n, va_list ap) {
    if (h == nullptr) return Fail(VU_BAD_HANDLE, kMsgBadHandle);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t id = va_arg(ap, uint32_t);
        void* fn = va_arg(ap, void*);
        void* data = va_arg(ap, void*);
        if (id < VU_CB_REP_FILE || id > VU_CB_REP_TABLE)
            return Fail(VU_BAD_CALLBACK_ID, kMsgBadCallback, int(id));
        set[id].fn = fn;
        set[id].data = data;
    }
    return VU_OK;
}

}  // namespace

}  // namespace vu

using namespace vu;

extern "C" {

int vu_apply_updates_1(vu_handle_t h, void* buffer, uint64_t tree) {
    int rc = VU_OK;
    if (!Enter(h, 31, rc)) return rc;
    if (buffer == nullptr) {
        TraceExit(32, VU_NO_BUFFER);
        return Fail(VU_NO_BUFFER, kMsgNoBuffer);
    }
    uint8_t* b = static_cast<uint8_t*>(buffer);
    uint32_t bad = 0;
    Apply a{h, tree, std::vector<sr_opaque_handle_t>(h->count(), 0), {}, {}, {}, false, {}};
    if (!CheckUpdateBuffer(b, bad)) {
        rc = Fail(VU_BAD_BUFFER, kMsgBadBuffer, int(bad));
    } else {
        h->appliedBuffer = b;
        a.countRecords(b);
        a.holdRecords(b);
        const uint32_t total = get_ne32(b);
        for (uint32_t pos = kBufferHeader; rc == VU_OK && pos < total; pos += get_ne32(b + pos))
            rc = a.record(b + pos);
        if (rc == VU_OK) rc = a.flush();
    }
    if (rc != VU_OK) {
        KeepingError(rc, [&] {
            a.removeTables(true);
            for (const auto& f : a.filesWritten) ::unlink(f.c_str());
        });
        return Finish(h, tree, rc, 32);
    }
    a.removeTables(false);
    cu_set_no_error_1();
    TraceExit(32, rc);
    return rc;
}

int vu_commit_updates_1(vu_handle_t h, uint64_t tree) {
    int rc = VU_OK;
    if (!Enter(h, 33, rc)) return rc;
    if (h->appliedStore != 0) {
        const std::vector<uint8_t> before = h->image;
        char name[kNameBuffer];
        std::set<std::string> dirs;
        for (uint32_t i = 0; rc == VU_OK && i < h->count(); ++i) {
            if (h->applied[i] == 0) continue;
            char* p = h->pathOf(i);
            if (h->typeOf(i) == VU_OBJECT_FILE) {
                std::snprintf(name, sizeof name, "%s%s", p, kTmpFileSuffix);
                if (::rename(name, p) != 0) {
                    rc = Fail(VU_RENAME_FAILED, kMsgRename, errno, p);
                    break;
                }
                SyncDirectoryOf(p);
            } else if (i < h->deferred.size() && !h->deferred[i].empty()) {
                rc = Replay(h, tree, i);
                if (rc != VU_OK) break;
            } else {
                std::snprintf(name, sizeof name, "%s%s", p, kTmpTableSuffix);
                const int moved = sr_move_entry(tree, name, p, 1);
                if (moved != SR_OK) {
                    rc = Fail(VU_REGISTRY_FAILED, kMsgRegistry, moved, "sr_move_entry", p);
                    break;
                }
            }
            h->setVersion(i, h->applied[i]);
        }
        if (rc == VU_OK) {
            h->setCommitted(h->appliedStore);
            rc = WriteVersionFile(h);
            // The recorded versions must never run ahead of the contents.
            if (rc != VU_OK) h->image = before;
        } else {
            // Objects moved so far keep their new contents under old versions.
            h->image = before;
        }
        if (rc == VU_OK) rc = CallKept(h, h->commitCallbacks);
    }
    return Finish(h, tree, rc, 34);
}

int vu_abort_updates_1(vu_handle_t h, uint64_t tree) {
    int rc = VU_OK;
    if (!Enter(h, 35, rc)) return rc;
    rc = CallKept(h, h->abortCallbacks);
    if (rc != VU_OK) return Finish(h, tree, rc, 36);
    // Recovery removes the temporaries of an abort too.
    Recover(h, tree);
    return Finish(h, tree, rc, 36);
}

int vu_bld_changes_1(vu_handle_t h, void* peer, uint64_t tree, void** out, uint32_t* length) {
    TraceEnter(47);
    auto done = [&](int rc) {
        if (rc == VU_OK) cu_set_no_error_1();
        TraceExit(48, rc);
        return rc;
    };
    if (h == nullptr) return done(Fail(VU_BAD_HANDLE, kMsgBadHandle));
    if (out == nullptr || length == nullptr) return done(Fail(VU_NO_BUFFER, kMsgNoBuffer));
    *out = nullptr;
    *length = 0;
    std::vector<uint32_t> send;
    if (peer != nullptr) {
        const uint8_t* v = static_cast<const uint8_t*>(peer);
        const uint32_t total = get_ne32(v);
        if (total < kVersionsBufferHead ||
            kVersionsBufferHead + uint64_t(get_ne32(v + 16)) * kVersionEntry > total)
            return done(Fail(VU_BAD_BUFFER, kMsgBadBuffer, 0));
        const uint64_t theirs = get_ne64(v + 8), ours = h->committed();
        if (theirs == ours) return done(VU_OK);
        if (theirs > ours)
            return done(Fail(VU_BAD_HANDLE, kMsgNewerPeer, (unsigned long long)theirs,
                             (unsigned long long)ours));
        const uint32_t n = get_ne32(v + 16);
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t* e = v + kVersionsBufferHead + kVersionEntry * i;
            const int object = h->find(get_ne32(e));
            if (object >= 0 && h->versionOf(uint32_t(object)) > get_ne64(e + 4))
                send.push_back(uint32_t(object));
        }
    } else {
        for (uint32_t i = 0; i < h->count(); ++i) send.push_back(i);
    }
    if (send.empty()) return done(VU_OK);
    Buffer b;
    for (uint32_t object : send) {
        char* p = h->pathOf(object);
        const int rc = h->typeOf(object) == VU_OBJECT_FILE
                           ? RecordReplaceFile(h, b, object, p, nullptr)
                           : RecordReplaceTable(h, b, object, p, tree, nullptr);
        if (rc != VU_OK) return done(rc);
    }
    const uint64_t len = kVersionsRecordHead + uint64_t(kVersionEntry) * send.size();
    if (!b.reserve(len)) return done(Fail(VU_NO_MEMORY, kMsgNoMemory, int(len)));
    uint8_t* r = b.at(b.used);
    put_ne32(r, uint32_t(len));
    put_ne32(r + 4, kVersions);
    put_ne32(r + 8, 0);
    put_ne32(r + 12, 0);
    put_ne64(r + 16, h->committed());
    put_ne32(r + 24, uint32_t(send.size()));
    for (uint32_t i = 0; i < send.size(); ++i) {
        put_ne32(r + kVersionsRecordHead + kVersionEntry * i, h->idOf(send[i]));
        put_ne64(r + kVersionsRecordHead + kVersionEntry * i + 4, h->versionOf(send[i]));
    }
    const uint32_t total = b.used + uint32_t(len);
    put_ne32(b.data(), total);
    void* copy = std::malloc(total);
    if (copy == nullptr) return done(Fail(VU_NO_MEMORY, kMsgNoMemory, int(total)));
    std::memcpy(copy, b.data(), total);
    *out = copy;
    *length = total;
    return done(VU_OK);
}

// The three setters differ only in the set they fill.
#define VU_CALLBACK_SETTER(name, set)                                \
    int name(vu_handle_t h, uint32_t n, ...) {                       \
        va_list ap;                                                  \
        va_start(ap, n);                                             \
        const int rc = SetCallbacks(h, h ? h->set : nullptr, n, ap); \
        va_end(ap);                                                  \
        return rc;                                                   \
    }
VU_CALLBACK_SETTER(vu_set_apply_callbacks_1, applyCallbacks)
VU_CALLBACK_SETTER(vu_set_commit_callbacks_1, commitCallbacks)
VU_CALLBACK_SETTER(vu_set_abort_callbacks_1, abortCallbacks)

}  // extern "C"
