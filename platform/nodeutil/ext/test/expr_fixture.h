// A small table for expression tests: columns of every kind, with the same
// row available in client form (qv_value_t per column), as stored registry
// slots (8-byte slots, blobs {u32 length, protocol form} in a variable map),
// and as the daemon's vector (pointers to protocol forms).
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nodeutil/cu_ext.h"

namespace fixture {

// Protocol form of a client value (indirect data only, padded to 8).
inline void pad8(std::string& s) { s.append((8 - s.size() % 8) % 8, '\0'); }
inline void put32(std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }
// Overwrites four bytes that are already in the string. proto_table needs this because an
// element's offset is known only after all the slots have been laid out.
inline void put32_at(std::string& s, size_t at, uint32_t v) { std::memcpy(&s[at], &v, 4); }

inline std::string proto(uint32_t type, const qv_value_t& v);

// Elements of SDs and arrays: slots first, then their data, anchors relative
// to the start of the structured value.
inline std::string proto_table(uint32_t count, const std::vector<uint32_t>& types,
                               const std::vector<qv_value_t>& vals, bool sd) {
    // The header is the count and a zero word, then one slot per element: 8 bytes in an array, 16
    // in an SD, where a type and a zero word precede the value. With two SD elements slot0 is 8
    // and the second value sits at 8 + 16 + 8 = 32.
    std::string s;
    put32(s, count);
    put32(s, 0);
    size_t slot0 = s.size();
    for (uint32_t k = 0; k < count; ++k) {
        if (sd) {
            put32(s, types[k]);
            put32(s, 0);
        }
        s.append(8, '\0');
    }
    for (uint32_t k = 0; k < count; ++k) {
        size_t slot = slot0 + k * (sd ? 16 : 8) + (sd ? 8 : 0);
        uint32_t t = types[k];
        if (t >= QV_INT32 && t <= QV_FLOAT64) {
            std::memcpy(&s[slot], &vals[k], 8);
        } else if (vals[k].ptr_char == nullptr) {
            put32_at(s, slot, 0xFFFFFFFFu);
        } else {
            // Nested forms come back as a multiple of 8 bytes, so s stays aligned with no padding
            // of its own. The array {"n1"} has its string at offset 16 with length 8, which counts
            // the padding, and comes to 24 bytes.
            std::string d = proto(t, vals[k]);
            put32_at(s, slot, uint32_t(s.size()));
            put32_at(s, slot + 4, uint32_t(d.size()));
            s += d;
        }
    }
    return s;
}

inline std::string proto(uint32_t type, const qv_value_t& v) {
    std::string s;
    switch (type) {
        case QV_CHAR_PTR:
            // The terminating zero belongs to the form: "abc" takes 4 bytes and is padded to 8,
            // and an 8-character string takes 9 and is padded to 16.
            s.assign(v.ptr_char, std::strlen(v.ptr_char) + 1);
            break;
        case QV_BINARY_PTR:
            s.assign(reinterpret_cast<const char*>(v.ptr_binary), 4 + v.ptr_binary->length);
            break;
        case QV_RSRC_HANDLE_PTR:
            s.assign(reinterpret_cast<const char*>(v.ptr_rsrc_handle), 20);
            break;
        case QV_SD_PTR: {
            const qv_structured_data_t* sd = v.ptr_sd;
            std::vector<uint32_t> types;
            std::vector<qv_value_t> vals;
            for (uint32_t k = 0; k < sd->element_count; ++k) {
                types.push_back(sd->elements[k].data_type);
                vals.push_back(sd->elements[k].value);
            }
            return proto_table(sd->element_count, types, vals, true);
        }
        // Whatever type is not named above is taken for an array, so scalars must be filtered out
        // by the caller, as proto_table, stored and vector do. Array types lie 11 above their
        // element type, for example 19 for strings of type 8.
        default: {
            const qv_array_t* a = v.ptr_array;
            std::vector<uint32_t> types(a->element_count, type - 11);
            std::vector<qv_value_t> vals(a->elements, a->elements + a->element_count);
            return proto_table(a->element_count, types, vals, false);
        }
    }
    pad8(s);
    return s;
}

// Owns everything the client values point to.
class Store {
  public:
    char* str(const std::string& s) {
        // Each string sits behind its own pointer, so growth of strings_ does not move a short
        // string's characters, and pointers handed out earlier stay valid.
        strings_.push_back(std::make_unique<std::string>(s));
        return strings_.back()->data();
    }
    template <class T>
    T* block(size_t bytes) {
        // Words of uint64_t give aligned, zeroed memory, and the extra word keeps even a zero-byte
        // request non-empty: 20 bytes give 27 / 8 + 1 = 4 words. Growth of blocks_ moves the inner
        // vectors but not their buffers, so earlier results stay valid.
        blocks_.push_back(std::vector<uint64_t>((bytes + 7) / 8 + 1));
        return reinterpret_cast<T*>(blocks_.back().data());
    }
    qv_binary_t* bin(const std::string& bytes) {
        qv_binary_t* b = block<qv_binary_t>(4 + bytes.size());
        b->length = uint32_t(bytes.size());
        std::memcpy(b->data, bytes.data(), bytes.size());
        return b;
    }
    qv_array_t* array(const std::vector<qv_value_t>& vals) {
        qv_array_t* a = block<qv_array_t>(8 + 8 * vals.size());
        a->element_count = uint32_t(vals.size());
        for (size_t k = 0; k < vals.size(); ++k) a->elements[k] = vals[k];
        return a;
    }
    qv_structured_data_t* sd(const std::vector<std::pair<qv_data_type_t, qv_value_t>>& els) {
        qv_structured_data_t* s = block<qv_structured_data_t>(8 + 16 * els.size());
        s->element_count = uint32_t(els.size());
        for (size_t k = 0; k < els.size(); ++k) {
            s->elements[k].data_type = els[k].first;
            s->elements[k].value = els[k].second;
        }
        return s;
    }
    qv_resource_handle_t* handle(const qv_resource_handle_t& h) {
        qv_resource_handle_t* p = block<qv_resource_handle_t>(20);
        *p = h;
        return p;
    }

  private:
    std::vector<std::unique_ptr<std::string>> strings_;
    std::vector<std::vector<uint64_t>> blocks_;
};

inline qv_value_t i32(int32_t v) {
    qv_value_t x{};
    x.val_int32 = v;
    return x;
}
inline qv_value_t u32(uint32_t v) {
    qv_value_t x{};
    x.val_uint32 = v;
    return x;
}
inline qv_value_t i64(int64_t v) {
    qv_value_t x{};
    x.val_int64 = v;
    return x;
}
inline qv_value_t u64(uint64_t v) {
    qv_value_t x{};
    x.val_uint64 = v;
    return x;
}
inline qv_value_t f32(float v) {
    qv_value_t x{};
    x.val_float32 = v;
    return x;
}
inline qv_value_t f64(double v) {
    qv_value_t x{};
    x.val_float64 = v;
    return x;
}
inline qv_value_t ptr(void* p) {
    qv_value_t x{};
    x.ptr_char = static_cast<char*>(p);
    return x;
}

struct Column {
    std::string name;
    qv_data_type_t type;
    std::vector<std::pair<std::string, qv_data_type_t>> fields;  // SD definitions
};

// A table definition plus one row; resolves names like the registry does.
class Table {
  public:
    // cols and row run in parallel, and the shared index is the attribute id that resolve reports;
    // add keeps them in step.
    std::vector<Column> cols;
    std::vector<qv_value_t> row;  // client form

    void add(const std::string& name, qv_data_type_t t, qv_value_t v,
             std::vector<std::pair<std::string, qv_data_type_t>> fields = {}) {
        cols.push_back({name, t, std::move(fields)});
        row.push_back(v);
    }

    // The name is taken by length, with no reliance on a terminator. A parent of 0xFFFFFFFF asks
    // for a column, any other value for a field of that column, whose id is its place in fields.
    // The first match wins, and out is set only when 0 is returned.
    static int resolve(void* ctx, char* name, unsigned len, unsigned parent,
                       cu_validate_data* out) {
        Table* t = static_cast<Table*>(ctx);
        std::string n(name, len);
        if (parent == 0xFFFFFFFFu) {
            for (size_t k = 0; k < t->cols.size(); ++k)
                if (t->cols[k].name == n) {
                    *out = {t->cols[k].type, uint32_t(k)};
                    return 0;
                }
            return -1;
        }
        if (parent >= t->cols.size()) return -1;
        const auto& f = t->cols[parent].fields;
        for (size_t k = 0; k < f.size(); ++k)
            if (f[k].first == n) {
                *out = {f[k].second, uint32_t(k)};
                return 0;
            }
        return -1;
    }

    // Stored form: slots and a variable map whose byte 4 is the base.
    struct Stored {
        std::vector<uint64_t> slots;
        std::string varmap;
        // A slot's offset counted from here lands on the blob's data, with the length in the four
        // bytes before it. The first blob has its length at varmap byte 8 and slot value 8, so
        // base() + 8 is byte 12, where the data begins.
        const uint8_t* base() const { return reinterpret_cast<const uint8_t*>(varmap.data()) + 4; }
    };
    Stored stored() const {
        Stored s;
        s.varmap.assign(8, '\0');  // offset 0 is never a blob here
        for (size_t k = 0; k < cols.size(); ++k) {
            uint64_t slot = 0;
            qv_data_type_t t = cols[k].type;
            if (t >= QV_INT32 && t <= QV_FLOAT64) {
                std::memcpy(&slot, &row[k], 8);
            } else if (!row[k].ptr_char) {
                slot = 0xFFFFFFFFu;
            } else {
                std::string d = proto(t, row[k]);
                size_t off = s.varmap.size();
                put32(s.varmap, uint32_t(d.size()));
                s.varmap += d;
                slot = off;
            }
            s.slots.push_back(slot);
        }
        return s;
    }

    // The daemon's form: qv_value_t whose pointers reach protocol forms.
    struct Vector {
        std::vector<qv_value_t> vals;
        std::vector<std::string> data;
    };
    Vector vector() const {
        Vector v;
        // Without the reserve, growth would relocate the strings and the pointers taken below to
        // short ones would dangle. Moving the finished Vector keeps them valid, while a copy would
        // still point into the source.
        v.data.reserve(cols.size());
        for (size_t k = 0; k < cols.size(); ++k) {
            qv_data_type_t t = cols[k].type;
            if ((t >= QV_INT32 && t <= QV_FLOAT64) || !row[k].ptr_char) {
                v.vals.push_back(row[k]);
            } else {
                v.data.push_back(proto(t, row[k]));
                v.vals.push_back(ptr(v.data.back().data()));
            }
        }
        return v;
    }
};

}  // namespace fixture
