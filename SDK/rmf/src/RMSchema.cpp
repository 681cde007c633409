// Class and resource table schemas: creation from definitions, and the
// rebuild of a stored table to new definitions with every value converted.
#include "rmf/RMSchema.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "nodeutil/cu_ext.h"
#include "rmf/RMErrors.h"

namespace telk_rmf {

namespace {

// Creates tables from attribute definitions and brings a stored table into line with changed ones.
// morphTable compares the stored columns with the definitions through check_compat_types and, when
// they differ, copies the rows through convertValue into a temporary table that then replaces the
// stored one. Memory for each converted row is gathered on a free list and released once the row
// has been added. The RMCreate functions choose between a local table and this path, and the
// overloads for other definition layouts first translate them into the common one.
const char kFile[] = "SDK/rmf/RMTableDef";

// The range tests here and below depend on the order of the qv_data_type_t values: scalars and
// arrays lie in two runs of the same order, so a fixed distance leads from an array type to its
// element type.
bool IsArray(qv_data_type_t t) { return t >= QV_INT32_ARRAY && t <= QV_SD_PTR_ARRAY; }
qv_data_type_t BaseOf(qv_data_type_t t) {
    return IsArray(t) ? qv_data_type_t(int(t) - (QV_INT32_ARRAY - QV_INT32)) : t;
}
bool IsNumeric(qv_data_type_t t) { return t >= QV_INT32 && t <= QV_FLOAT64; }
// True for array types too, since the range ends at the last of them. These are the values held
// through a pointer rather than in the union itself.
bool IsPointer(qv_data_type_t t) { return t >= QV_CHAR_PTR && t <= QV_SD_PTR_ARRAY; }

// The free list: a count word, a capacity word, then the items.
struct FreeList {
    size_t count, capacity;
    void* items[1];
};

// A numeric value as a double and as integers, for range checks.
struct Num {
    bool isFloat;
    long double f;
    __int128 i;
};

// The caller must pass a numeric type; whatever is not listed is read as a 64-bit float.
Num Read(qv_data_type_t t, const qv_value_t& v) {
    switch (t) {
        case QV_INT32:
            return {false, 0, v.val_int32};
        case QV_UINT32:
            return {false, 0, v.val_uint32};
        case QV_INT64:
            return {false, 0, v.val_int64};
        case QV_UINT64:
            return {false, 0, v.val_uint64};
        case QV_FLOAT32:
            return {true, v.val_float32, 0};
        default:
            return {true, v.val_float64, 0};
    }
}

// Writes n into v as type t; false when it does not fit.
bool Write(qv_data_type_t t, const Num& n, qv_value_t* v) {
    // Built apart from v, so v is unchanged when the number doesn't fit, and the unused bytes of a
    // narrow type are zero.
    qv_value_t out{};
    if (t == QV_FLOAT32 || t == QV_FLOAT64) {
        const long double x = n.isFloat ? n.f : static_cast<long double>(n.i);
        if (t == QV_FLOAT32) {
            // A finite number beyond the float range is refused, for instance 1e39, but infinity
            // and NaN pass through. Loss of precision is not an error.
            if (std::isfinite(x) && std::fabs(x) > std::numeric_limits<float>::max()) return false;
            out.val_float32 = static_cast<float>(x);
        } else {
            out.val_float64 = static_cast<double>(x);
        }
        *v = out;
        return true;
    }
    __int128 i;
    if (n.isFloat) {
        if (!std::isfinite(n.f)) return false;
        const long double tr = std::trunc(n.f);  // toward zero
        // A coarse bound that keeps the cast to __int128 defined; the exact limits of each type
        // are checked in the switch. As the fraction is cut first, 300.7 becomes 300 and -0.5
        // becomes 0, which even an unsigned type accepts.
        if (tr > 1.8446744073709551615e19L || tr < -9.3e18L) return false;
        i = static_cast<__int128>(tr);
    } else {
        i = n.i;
    }
    switch (t) {
        case QV_INT32:
            // For example, a uint32 of 3000000000 is refused here, as the largest int32 is
            // 2147483647.
            if (i < INT32_MIN || i > INT32_MAX) return false;
            out.val_int32 = int32_t(i);
            break;
        case QV_UINT32:
            if (i < 0 || i > UINT32_MAX) return false;
            out.val_uint32 = uint32_t(i);
            break;
        case QV_INT64:
            if (i < INT64_MIN || i > INT64_MAX) return false;
            out.val_int64 = int64_t(i);
            break;
        default:
            if (i < 0 || i > static_cast<__int128>(UINT64_MAX)) return false;
            out.val_uint64 = uint64_t(i);
            break;
    }
    *v = out;
    return true;
}

// Returns zeroed memory that is already on the free list, so conversion code can return early
// without freeing anything. Null means the allocation itself failed.
void* Alloc(size_t n, void** freeList) {
    void* p = calloc(1, n);
    if (p != nullptr) addToFreeList(freeList, p);
    return p;
}

}  // namespace

// Takes ownership of item even on failure: if the list can't grow, item is freed before the throw.
// A null list is created with room for 64 items and doubles when full, to 128, then 256.
void addToFreeList(void** list, void* item) {
    auto* l = static_cast<FreeList*>(*list);
    if (l == nullptr || l->count == l->capacity) {
        const size_t cap = l ? l->capacity * 2 : 64;
        auto* n = static_cast<FreeList*>(realloc(l, sizeof(FreeList) + cap * sizeof(void*)));
        if (n == nullptr) {
            free(item);
            throw RMOperError("addToFreeList", __LINE__, kFile, "malloc", 0);
        }
        // Only a new block needs its count set; realloc keeps the old header and items.
        if (l == nullptr) n->count = 0;
        n->capacity = cap;
        l = n;
        *list = l;
    }
    l->items[l->count++] = item;
}

// Frees the items and the list, and leaves the pointer null so that it can be used for the next
// row or passed here again.
void freeItemsInList(void** list) {
    auto* l = static_cast<FreeList*>(*list);
    if (l == nullptr) return;
    for (size_t i = 0; i < l->count; ++i) free(l->items[i]);
    free(l);
    *list = nullptr;
}

// Gives a value the empty form of its type: zero for numbers and a shared empty object for pointer
// types. convertValue does not put these shared objects on the free list.
void initValue(qv_value_t* value, qv_data_type_t type) {
    value->val_uint64 = 0;
    switch (type) {
        case QV_CHAR_PTR:
            value->ptr_char = cu_ptr_empty_char_1;
            break;
        case QV_BINARY_PTR:
            value->ptr_binary = cu_ptr_empty_binary_1;
            break;
        case QV_RSRC_HANDLE_PTR:
            value->ptr_rsrc_handle = cu_ptr_invld_rsrc_hndl_1;
            break;
        case QV_SD_PTR:
            value->ptr_sd = cu_ptr_empty_sd_1;
            break;
        default:
            if (IsArray(type)) value->ptr_array = cu_ptr_empty_array_1;
            break;
    }
}

// Returns 0 when the types agree, 1 when values need converting and -1 when they can't be
// converted. Array and scalar forms are judged by their element type: int32 to an int64 array
// gives 1, int32 to a string gives -1.
int check_compat_types(qv_data_type_t fromType, sr_sd_def_struct_t* fromSd, qv_data_type_t toType,
                       sr_sd_def_struct_t* toSd) {
    const qv_data_type_t a = BaseOf(fromType), b = BaseOf(toType);
    int result = fromType == toType ? 0 : 1;
    if (a == QV_SD_PTR || b == QV_SD_PTR) {
        if (a != QV_SD_PTR || b != QV_SD_PTR) return -1;
        // Without both structure definitions the fields can't be compared, and the outer types
        // alone decide.
        if (fromSd == nullptr || toSd == nullptr) return result;
        if (fromSd->number_of_fields != toSd->number_of_fields) result = 1;
        for (uint32_t i = 0; i < fromSd->number_of_fields; ++i) {
            for (uint32_t j = 0; j < toSd->number_of_fields; ++j) {
                // Fields are matched by name. One that exists on just one side doesn't make the
                // types incompatible; it is dropped or filled with an empty value during
                // conversion.
                if (strcmp(fromSd->fields[i].name, toSd->fields[j].name) != 0) continue;
                // Fields are compared without nested definitions, so a structured field within a
                // structure is judged by type alone.
                const int r = check_compat_types(fromSd->fields[i].type, nullptr,
                                                 toSd->fields[j].type, nullptr);
                if (r < 0) return -1;
                if (r > 0) result = 1;
            }
        }
        return result;
    }
    if (a != b && !(IsNumeric(a) && IsNumeric(b))) return -1;
    return result;
}

// Builds, for each target field, the index and type of the source field of the same name. Null
// means that no mapping is needed or possible, and convertValue then leaves structured data as it
// is. The caller frees the map.
sdMap* createSdMap(sr_sd_def_struct_t* from, sr_sd_def_struct_t* to) {
    if (from == nullptr || to == nullptr || to->number_of_fields == 0) return nullptr;
    auto* m =
        static_cast<sdMap*>(malloc(sizeof(sdMap) + to->number_of_fields * sizeof(sdMapEntry)));
    if (m == nullptr) throw RMOperError("createSdMap", __LINE__, kFile, "malloc", 0);
    m->count = to->number_of_fields;
    bool needed = from->number_of_fields != to->number_of_fields;
    for (uint32_t j = 0; j < to->number_of_fields; ++j) {
        sdMapEntry& e = m->entries[j];
        // An index of -1 marks a field that the stored structure doesn't have; convertValue fills
        // it with an empty value.
        e.from = -1;
        e.toType = to->fields[j].type;
        e.fromType = QV_UNKNOWN;
        for (uint32_t i = 0; i < from->number_of_fields; ++i)
            if (strcmp(from->fields[i].name, to->fields[j].name) == 0) {
                e.from = int(i);
                e.fromType = from->fields[i].type;
            }
        if (e.from < 0 || e.fromType != e.toType) needed = true;
    }
    if (!needed) {
        free(m);
        return nullptr;
    }
    return m;
}

// Converts value in place, and returns 0, -1 when memory runs out or -2 when a number doesn't fit
// the new type. New blocks go on the free list, so the result is usable only until that list is
// freed.
int convertValue(qv_value_t* value, qv_data_type_t from, qv_data_type_t to, sdMap* map,
                 void** freeList, int depth) {
    // Only the outermost pointer is handed to the free list, before any conversion can replace it
    // or fail. Pointers inside it are copied as they are into the new blocks, so the old block
    // must last as long as the converted value.
    if (depth == 0 && IsPointer(from) && value->ptr_char != nullptr)
        addToFreeList(freeList, value->ptr_char);
    if (from == to && map == nullptr) return 0;
    if (IsArray(from) && !IsArray(to)) {
        qv_array_t* a = value->ptr_array;
        // An empty array has no element to take, so the scalar becomes the empty value of its
        // type.
        if (a == nullptr || a->element_count == 0) {
            initValue(value, to);
            return 0;
        }
        // Only the first element survives: an array of 7, 8, 9 becomes 7.
        qv_value_t first = a->elements[0];
        const int rc = convertValue(&first, BaseOf(from), to, map, freeList, depth + 1);
        if (rc == 0) *value = first;
        return rc;
    }
    if (!IsArray(from) && IsArray(to)) {
        // The work is done on a copy, so value isn't half changed if the conversion fails.
        qv_value_t v = *value;
        const int rc = convertValue(&v, from, BaseOf(to), map, freeList, depth + 1);
        if (rc != 0) return rc;
        auto* a = static_cast<qv_array_t*>(Alloc(sizeof(qv_array_t), freeList));
        if (a == nullptr) return -1;
        // qv_array_t already has room for one element, so its plain size is enough here.
        a->element_count = 1;
        a->elements[0] = v;
        value->ptr_array = a;
        return 0;
    }
    if (IsArray(from) && IsArray(to)) {
        qv_array_t* a = value->ptr_array;
        if (a == nullptr) return 0;
        const size_t n = a->element_count;
        // One element is part of the struct, so three elements need room for two more. The test
        // for zero keeps n - 1 from wrapping round.
        auto* b = static_cast<qv_array_t*>(
            Alloc(sizeof(qv_array_t) + (n ? n - 1 : 0) * sizeof(qv_value_t), freeList));
        if (b == nullptr) return -1;
        b->element_count = uint32_t(n);
        for (size_t i = 0; i < n; ++i) {
            b->elements[i] = a->elements[i];
            const int rc =
                convertValue(&b->elements[i], BaseOf(from), BaseOf(to), map, freeList, depth + 1);
            if (rc != 0) return rc;
        }
        value->ptr_array = b;
        return 0;
    }
    if (IsNumeric(from) && IsNumeric(to)) return Write(to, Read(from, *value), value) ? 0 : -2;
    // Builds a new structure in the order of the target fields. The map holds positions in the
    // stored definition, and these are used to index the stored elements.
    if (from == QV_SD_PTR && to == QV_SD_PTR && map != nullptr) {
        qv_structured_data_t* sd = value->ptr_sd;
        const size_t n = map->count;
        auto* out = static_cast<qv_structured_data_t*>(Alloc(
            sizeof(qv_structured_data_t) + (n ? n - 1 : 0) * sizeof(qv_structured_data_element_t),
            freeList));
        if (out == nullptr) return -1;
        out->element_count = uint32_t(n);
        for (size_t j = 0; j < n; ++j) {
            const sdMapEntry& e = map->entries[j];
            out->elements[j].data_type = e.toType;
            // The index is also checked against the value itself, as a stored value may hold fewer
            // elements than its definition names.
            if (sd != nullptr && e.from >= 0 && uint32_t(e.from) < sd->element_count) {
                out->elements[j].value = sd->elements[e.from].value;
                const int rc = convertValue(&out->elements[j].value, e.fromType, e.toType, nullptr,
                                            freeList, depth + 1);
                if (rc != 0) return rc;
            } else {
                initValue(&out->elements[j].value, e.toType);
            }
        }
        value->ptr_sd = out;
        return 0;
    }
    return 0;
}

// ---- tables ------------------------------------------------------------------------

RMBaseTable* createTable(RMTree* tree, const char* path, RMTableType_t type, RMPersAttrDefs* defs,
                         unsigned int count, const char* keyName, const char* cacheKey,
                         unsigned int) {
    std::vector<RMColumn> cols(count);
    std::vector<qv_array_t*> arrays;
    for (unsigned i = 0; i < count; ++i) {
        RMColumn& c = cols[i];
        c.name = const_cast<char*>(defs[i].pName);
        c.type = defs[i].dataType;
        // At most the column named by keyName becomes the primary key; with a null keyName there
        // is none.
        c.qualifier = keyName && strcmp(defs[i].pName, keyName) == 0 ? SR_PRIMARY_KEY : SR_STANDARD;
        c.properties = 0;
        c.sd_defn = defs[i].pSdDef;
        if (IsArray(c.type)) {
            // Array defaults are given as plain C data and a count, so an array object is built
            // for each and kept in the list to be freed after the creation call.
            qv_array_t* a =
                RMMakeArray(c.type, defs[i].numDefaults, const_cast<void*>(defs[i].pDefaultValue));
            arrays.push_back(a);
            c.default_value_p = a;
        } else {
            c.default_value_p = const_cast<void*>(defs[i].pDefaultValue);
        }
    }
    auto release = [&] {
        for (qv_array_t* a : arrays) free(a);
    };
    RMBaseTable* t = nullptr;
    try {
        if (type == RM_TABLE_LOCAL) {
            t = tree->createLocalTable(path, cols.data(), count);
        } else if (type == RM_TABLE_GLOBAL) {
            t = tree->createServerTable(path, cols.data(), count);
        } else {
            try {
                t = tree->createCachedTable(path, cols.data(), count, cacheKey);
            } catch (RMTableExists&) {
                t = tree->openCachedTable(path, 3, cacheKey);
            }
        }
    } catch (...) {
        // The arrays are freed on this path as well, since the error goes straight to the caller.
        release();
        throw;
    }
    release();
    return t;
}

namespace {

struct Guard {
    RMTree* tree;
    RMBaseTable* t;
    ~Guard() {
        if (t) tree->closeTable(t);
    }
};

}  // namespace

// Opens the table at path with the given definitions, creating it if absent and rebuilding it if
// its columns differ. The stored table stays in place until the final move, so a failed conversion
// leaves it as it was. The caller owns the returned table.
RMBaseTable* morphTable(RMTree* tree, const char* path, RMPersAttrDefs* defs, unsigned int count,
                        const char* keyName, const char* cacheKey, unsigned int flags,
                        unsigned int* created) {
    if (created) *created = 0;
    const std::string tmp = std::string(path) + tmpTableSuffix;
    RMBaseTable* stored = nullptr;
    try {
        stored = tree->openServerTable(path, 3);
    } catch (RMNoTable&) {
        // A rebuild that died before its move left only its "_tmp" table.
        tree->deleteServerTable(tmp.c_str());
        RMBaseTable* t =
            createTable(tree, path, RM_TABLE_CACHED, defs, count, keyName, cacheKey, flags);
        // Tells RMCreateClassTable that the table is new and still lacks its row.
        if (created) *created = 1;
        return t;
    }
    // Closes the stored table if anything below throws. It is declared before the metadata guard,
    // so the metadata is freed first, while the table is still open.
    Guard keep{tree, stored};
    RMTableMetadata* meta = stored->getMetadata(1);
    struct MetaGuard {
        RMBaseTable* t;
        RMTableMetadata* m;
        void release() {
            if (m) t->freeMetadata(m);
            m = nullptr;
        }
        ~MetaGuard() { release(); }
    } mg{stored, meta};
    // The stored table has one column more than the definitions, the RowChangeCounter skipped
    // below: 5 definitions match 6 columns. A column that was only added shows up here, since the
    // loop looks at stored columns alone.
    bool rebuild = meta->number_columns != int(count) + 1;
    struct Kept {
        const RMColumn* stored;
        const RMPersAttrDefs* def;
    };
    // Pairs each stored column with its definition. The entries point into the metadata, which
    // therefore must not be released until the rebuild is over.
    std::vector<Kept> kept;
    for (int c = 0; c < meta->number_columns; ++c) {
        const RMColumn& col = meta->column_definitions[c];
        if (strcmp(col.name, "RowChangeCounter") == 0) continue;
        const RMPersAttrDefs* def = nullptr;
        for (unsigned i = 0; i < count && def == nullptr; ++i)
            if (strcmp(defs[i].pName, col.name) == 0) def = &defs[i];
        // A stored column without a definition is dropped by leaving it out of the copy. This also
        // catches one column replaced by another, where the counts agree.
        if (def == nullptr) {
            rebuild = true;
            continue;
        }
        const int r = check_compat_types(col.type, col.sd_defn, def->dataType, def->pSdDef);
        // Thrown before anything is written, so incompatible definitions don't touch the stored
        // table.
        if (r < 0)
            throw RMOperError("RMCreateResourceTable", __LINE__, kFile, "check_compat_types", 0);
        if (r > 0) rebuild = true;
        kept.push_back({&col, def});
    }
    if (rebuild) {
        // Clears a leftover of an earlier rebuild, so that the copy starts from a new table.
        tree->deleteServerTable(tmp.c_str());
        RMBaseTable* fresh = nullptr;
        // All entries start as null, so the handler can free the whole vector even if building the
        // maps stops halfway.
        std::vector<sdMap*> maps(kept.size(), nullptr);
        void* freeList = nullptr;
        try {
            fresh =
                createTable(tree, tmp.c_str(), RM_TABLE_GLOBAL, defs, count, keyName, nullptr, 0);
            for (size_t k = 0; k < kept.size(); ++k) {
                const qv_data_type_t t = kept[k].stored->type;
                if (BaseOf(t) == QV_SD_PTR)
                    maps[k] = createSdMap(kept[k].stored->sd_defn, kept[k].def->pSdDef);
            }
            std::vector<char*> names(kept.size());
            std::vector<qv_value_t> values(kept.size());
            std::vector<qv_value_t*> ptrs(kept.size());
            std::vector<qv_data_type_t> types(kept.size());
            for (size_t k = 0; k < kept.size(); ++k) {
                names[k] = kept[k].stored->name;
                ptrs[k] = &values[k];
                // The values are converted before addRow sees them, so the types passed are those
                // of the new definitions, while the names come from the stored columns.
                types[k] = kept[k].def->dataType;
            }
            for (int row = 0; row < meta->number_of_rows; ++row) {
                // If no stored column is kept there is nothing to carry over, and the new table
                // gets no rows.
                if (!kept.empty())
                    stored->getFieldsByIndex(unsigned(row), names.data(), ptrs.data(),
                                             unsigned(kept.size()));
                for (size_t k = 0; k < kept.size(); ++k) {
                    const int rc = convertValue(&values[k], kept[k].stored->type,
                                                kept[k].def->dataType, maps[k], &freeList, 0);
                    // Column k is already on the free list, but the pointers of the later columns
                    // were fetched and not yet handed over, so they are freed here by hand.
                    if (rc == -2) {
                        // Converted, the value would not be the stored one.
                        for (size_t j = k + 1; j < kept.size(); ++j)
                            if (IsPointer(kept[j].stored->type) && values[j].ptr_char)
                                free(values[j].ptr_char);
                        throw RMOperError("RMCreateResourceTable", __LINE__, kFile,
                                          kept[k].stored->name, 0);
                    }
                    if (rc != 0)
                        throw RMOperError("RMCreateResourceTable", __LINE__, kFile, "convertValue",
                                          rc);
                }
                if (!kept.empty())
                    fresh->addRow(names.data(), ptrs.data(), types.data(), unsigned(kept.size()));
                // The row's fetched and converted memory is released only after addRow has read
                // it. Freeing per row keeps memory use from growing with the table.
                freeItemsInList(&freeList);
            }
            for (sdMap* m : maps) free(m);
            // Emptied so that the handler doesn't free the maps a second time if closing the table
            // throws.
            maps.clear();
            tree->closeTable(fresh);
            fresh = nullptr;
        } catch (...) {
            freeItemsInList(&freeList);
            for (sdMap* m : maps) free(m);
            if (fresh) tree->closeTable(fresh);
            // A failure to delete the temporary table is swallowed, so that the error that stopped
            // the rebuild is the one rethrown.
            try {
                tree->deleteServerTable(tmp.c_str());
            } catch (...) {
            }
            throw;
        }
    }
    // The stored table is closed before it is replaced or reopened cached.
    mg.release();
    tree->closeTable(stored);
    // Disarms the guard, which would otherwise close the table a second time on return.
    keep.t = nullptr;
    // The point at which the new rows replace the old ones; with unchanged definitions the stored
    // table is simply reopened.
    if (rebuild) tree->moveServerTable(tmp.c_str(), path, 1);
    return tree->openCachedTable(path, 3, cacheKey);
}

RMBaseTable* RMCreateResourceTable(RMTree* tree, const char* path, RMPersAttrDefs* defs,
                                   unsigned int count, const char* keyName, const char* cacheKey,
                                   unsigned int flags) {
    // Bit 2 asks for a local table, which is created directly and never compared with a stored
    // one, so cacheKey is not used.
    if (flags & 2)
        return createTable(tree, path, RM_TABLE_LOCAL, defs, count, keyName, nullptr, flags);
    unsigned created = 0;
    return morphTable(tree, path, defs, count, keyName, cacheKey, flags, &created);
}

// Opens or creates a class table. A newly created one gets a single row holding the key's default
// value; an existing one is returned with the rows it has.
RMBaseTable* RMCreateClassTable(RMTree* tree, const char* path, RMPersAttrDefs* defs,
                                unsigned int count, const char* keyName) {
    unsigned created = 0;
    RMBaseTable* t = morphTable(tree, path, defs, count, keyName, nullptr, 0, &created);
    if (!created) return t;
    try {
        const RMPersAttrDefs* key = nullptr;
        for (unsigned i = 0; i < count && key == nullptr; ++i)
            if (keyName && strcmp(defs[i].pName, keyName) == 0) key = &defs[i];
        // Without a key column no row is added.
        if (key != nullptr) {
            qv_value_t v{};
            if (IsPointer(key->dataType))
                v.ptr_char = static_cast<char*>(const_cast<void*>(key->pDefaultValue));
            else if (key->pDefaultValue != nullptr)
                std::memcpy(&v, key->pDefaultValue,
                            key->dataType == QV_INT32 || key->dataType == QV_UINT32 ||
                                    key->dataType == QV_FLOAT32
                                ? 4
                                : 8);
            char* name = const_cast<char*>(key->pName);
            qv_value_t* vp = &v;
            qv_data_type_t type = key->dataType;
            t->addRow(&name, &vp, &type, 1);
        }
    } catch (...) {
        // The table hasn't reached the caller yet, so it must be closed here.
        tree->closeTable(t);
        throw;
    }
    return t;
}

namespace {

// Copies the fields into the common layout; names and defaults are still borrowed from d. This
// layout has no structure definition, so structured columns are compared by type alone and their
// values copied unchanged.
std::vector<RMPersAttrDefs> Convert(RMPersAttrDefn* d, unsigned n) {
    std::vector<RMPersAttrDefs> v(n);
    for (unsigned i = 0; i < n; ++i)
        v[i] = {d[i].pName,      d[i].dataType,      nullptr, d[i].pDefaultValue, d[i].numDefaults,
                d[i].properties, kRmDefaultVarieties};
    return v;
}
// Same translation for the layout that does carry structure definitions, so changed fields are
// detected and mapped.
std::vector<RMPersAttrDefs> Convert(RMPersAttrDef* d, unsigned n) {
    std::vector<RMPersAttrDefs> v(n);
    for (unsigned i = 0; i < n; ++i)
        v[i] = {d[i].pName,       d[i].dataType,   d[i].pSdDef,        d[i].pDefaultValue,
                d[i].numDefaults, d[i].properties, kRmDefaultVarieties};
    return v;
}

}  // namespace

RMBaseTable* RMCreateResourceTable(RMTree* tree, const char* path, RMPersAttrDefn* defs,
                                   unsigned int count, const char* keyName, const char* cacheKey) {
    auto v = Convert(defs, count);
    // Flag value 1 leaves bit 2 clear, so this overload goes through morphTable and not to a local
    // table. The vector lives until the call returns.
    return RMCreateResourceTable(tree, path, v.data(), count, keyName, cacheKey, 1);
}
RMBaseTable* RMCreateResourceTable(RMTree* tree, const char* path, RMPersAttrDef* defs,
                                   unsigned int count, const char* keyName, const char* cacheKey) {
    auto v = Convert(defs, count);
    return RMCreateResourceTable(tree, path, v.data(), count, keyName, cacheKey, 1);
}
RMBaseTable* RMCreateClassTable(RMTree* tree, const char* path, RMPersAttrDefn* defs,
                                unsigned int count, const char* keyName) {
    auto v = Convert(defs, count);
    return RMCreateClassTable(tree, path, v.data(), count, keyName);
}
RMBaseTable* RMCreateClassTable(RMTree* tree, const char* path, RMPersAttrDef* defs,
                                unsigned int count, const char* keyName) {
    auto v = Convert(defs, count);
    return RMCreateClassTable(tree, path, v.data(), count, keyName);
}

}  // namespace telk_rmf
