// Small helpers shared by the table tests: values, a table of the usual
// shape, and the dump as text.
#ifndef REGENGINE_TEST_TABLE_FIXTURE_H
#define REGENGINE_TEST_TABLE_FIXTURE_H

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "regengine/sr_table_dat.h"

namespace tabletest {

// Every test process checks that a write bracket brought its copies fully up
// to date from the pages it remembered (the engine aborts when not).
inline const bool VerifyCopies = ::setenv("QV_REGISTRY_VERIFY_COPIES", "1", 0) == 0;

inline SRString str(const char* s) { return SRString(const_cast<char*>(s)); }

inline qv_value_t text(const char* s) {
    qv_value_t v{};
    v.ptr_char = const_cast<char*>(s);
    return v;
}
inline qv_value_t int32(int32_t i) {
    qv_value_t v{};
    v.val_int32 = i;
    return v;
}

// A value whose indirect data lives in `keep` for as long as the caller
// needs it.
struct Owned {
    std::vector<std::unique_ptr<unsigned char[]>> blocks;
    void* alloc(size_t n) {
        blocks.emplace_back(new unsigned char[n]());
        return blocks.back().get();
    }
    qv_value_t textArray(std::initializer_list<const char*> items) {
        auto* a = static_cast<qv_array_t*>(alloc(sizeof(qv_array_t) + items.size() * 8));
        a->element_count = uint32_t(items.size());
        unsigned i = 0;
        for (const char* s : items) a->elements[i++].ptr_char = const_cast<char*>(s);
        qv_value_t v{};
        v.ptr_array = a;
        return v;
    }
    qv_value_t binary(std::initializer_list<unsigned char> bytes) {
        auto* b = static_cast<qv_binary_t*>(alloc(sizeof(qv_binary_t) + bytes.size()));
        b->length = uint32_t(bytes.size());
        unsigned i = 0;
        for (unsigned char c : bytes) b->data[i++] = c;
        qv_value_t v{};
        v.ptr_binary = b;
        return v;
    }
    // Structured data of an INT32 and a text.
    qv_value_t sd(int32_t number, const char* label) {
        auto* d = static_cast<qv_structured_data_t*>(
            alloc(sizeof(qv_structured_data_t) + sizeof(qv_structured_data_element_t)));
        d->element_count = 2;
        d->elements[0].data_type = QV_INT32;
        d->elements[0].value.val_int32 = number;
        d->elements[1].data_type = QV_CHAR_PTR;
        d->elements[1].value.ptr_char = const_cast<char*>(label);
        qv_value_t v{};
        v.ptr_sd = d;
        return v;
    }
};

// The structured-data definition of the "Info" column: Number, Label.
struct InfoDefinition {
    sr_sd_def_struct_t* def;
    InfoDefinition() {
        def = static_cast<sr_sd_def_struct_t*>(
            std::calloc(1, sizeof(sr_sd_def_struct_t) + sizeof(sr_typed_field_t)));
        def->number_of_fields = 2;
        def->fields[0] = {QV_INT32, const_cast<char*>("Number")};
        def->fields[1] = {QV_CHAR_PTR, const_cast<char*>("Label")};
    }
    ~InfoDefinition() { std::free(def); }
};

inline sr_column_struct_t column(const char* name, qv_data_type_t type,
                                 sr_qualifier_t qualifier = SR_STANDARD,
                                 qv_value_t def = qv_value_t{}, sr_sd_def_t* sd = nullptr) {
    sr_column_struct_t c{};
    c.name = const_cast<char*>(name);
    c.type = type;
    c.qualifier = qualifier;
    c.default_value = def;
    c.sd_defn = sd;
    return c;
}

// Name (text, key) and Value (INT32, default -1).
inline int addNameValueColumns(SRTableDat& t) {
    sr_column_struct_t cols[] = {column("Name", QV_CHAR_PTR, SR_PRIMARY_KEY),
                                 column("Value", QV_INT32, SR_STANDARD, int32(-1))};
    return t.addColumns(cols, 2, 1);
}

inline int addNameValueRow(SRTableDat& t, const char* name, int32_t value) {
    qv_value_t n = text(name), v = int32(value);
    char* names[] = {const_cast<char*>("Name"), const_cast<char*>("Value")};
    qv_value_t* values[] = {&n, &v};
    return t.addRow(names, values, 2, 0, 0);
}

inline std::string dumpOf(SRTableDat& t) {
    std::ostringstream out;
    t.dump(out);
    return out.str();
}

inline int32_t valueOf(SRTableDat& t, const char* name) {
    qv_value_t key = text(name), out{};
    if (t.getFieldByKey(key, str("Value"), &out) != 0) return INT32_MIN;
    return out.val_int32;
}

inline std::string nameAt(SRTableDat& t, int row) {
    qv_value_t out{};
    if (t.getFieldByIndex(row, str("Name"), &out) != 0) return "?";
    std::string s = out.ptr_char;
    SRTableDat::FreeField(QV_CHAR_PTR, out);
    return s;
}

}  // namespace tabletest

#endif
