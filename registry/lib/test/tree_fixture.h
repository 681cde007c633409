// The two-column table the tree tests, the tree crash child and the face
// benchmark use: "Name" (text, the key) and a second column.
#ifndef REGENGINE_TEST_TREE_FIXTURE_H
#define REGENGINE_TEST_TREE_FIXTURE_H

#include <cstring>

#include "regengine/SRTable.h"
#include "regengine/sr_types.h"

namespace treefx {

struct Columns {
    sr_column_struct_t c[2];
    explicit Columns(qv_data_type_t second = QV_UINT32, const char* secondName = "Id") {
        std::memset(c, 0, sizeof c);
        c[0].name = const_cast<char*>("Name");
        c[0].type = QV_CHAR_PTR;
        c[0].qualifier = SR_PRIMARY_KEY;
        c[0].default_value.ptr_char = const_cast<char*>("");
        c[1].name = const_cast<char*>(secondName);
        c[1].type = second;
        c[1].qualifier = SR_STANDARD;
        if (second == QV_CHAR_PTR) c[1].default_value.ptr_char = const_cast<char*>("");
    }
};

// One row {Name, Id} through the table's direct form.
inline int AddRow(SRTable& t, const char* name, unsigned id) {
    char* names[2] = {const_cast<char*>("Name"), const_cast<char*>("Id")};
    qv_value_t v[2];
    qv_value_t* p[2] = {&v[0], &v[1]};
    v[0].ptr_char = const_cast<char*>(name);
    v[1].val_uint32 = id;
    return t.addRow(names, p, 2, nullptr);
}

}  // namespace treefx

#endif
