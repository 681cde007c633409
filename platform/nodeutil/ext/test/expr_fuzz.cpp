// Fuzz target: any text through the compiler; whatever compiles is also
// evaluated in client and stored form, probed, compared and expanded, and
// the expansion must compile back to the same expression.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "expr_fixture.h"
#include "nodeutil/cu_ext.h"

using namespace fixture;

namespace {

// The columns include the awkward cases: a null string, an empty array and a null SD inside an
// array. The row's pointers lead into st, so the two must live together, and stored is a snapshot,
// so it is taken after the last add.
struct Row {
    Store st;
    Table t;
    Table::Stored stored;
    Row() {
        t.add("Name", QV_CHAR_PTR, ptr(st.str("abc")));
        t.add("Cost", QV_INT32, i32(-4));
        t.add("Value", QV_UINT64, u64(9));
        t.add("Percent", QV_FLOAT64, f64(0.5));
        t.add("NodeIDs", QV_UINT64_ARRAY, ptr(st.array({u64(1), u64(3)})));
        t.add("NodeNameList", QV_CHAR_PTR_ARRAY, ptr(st.array({ptr(st.str("n1"))})));
        t.add("ResourceHandle", QV_RSRC_HANDLE_PTR, ptr(st.handle({{5}, {1, 2, 3, 4}})));
        t.add("Bin", QV_BINARY_PTR, ptr(st.bin("\x01\x02")));
        t.add("Nodes", QV_SD_PTR_ARRAY,
              ptr(st.array({ptr(st.sd({{QV_CHAR_PTR, ptr(st.str("E"))}})), ptr(nullptr)})),
              {{"ErrorClass", QV_CHAR_PTR}, {"Seq", QV_UINT32}});
        t.add("FRUList", QV_SD_PTR_ARRAY, ptr(st.array({})), {{"LocCodeV3", QV_CHAR_PTR_ARRAY}});
        t.add("Subsystem", QV_CHAR_PTR, ptr(nullptr));
        t.add("TemplateId", QV_UINT32, u32(3));
        t.add("Variety", QV_UINT32, u32(2));
        t.add("PowerStatus", QV_UINT32, u32(1));
        stored = t.stored();
    }
};

std::string expand(const cu_expr_t* x) {
    char* out = nullptr;
    // Whatever compiled must also expand, so a failure here ends the run. The text is released
    // with free, as no memory functions are passed.
    if (cu_expand_expr_1(x, nullptr, nullptr, nullptr, nullptr, &out) != 0) abort();
    std::string s = out;
    free(out);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Row row;
    if (size == 0) return 0;
    // The first byte picks the flags: the mask lets 1, 2 and 8 through, so 0xFF becomes 0x0B. The
    // remaining bytes are the text, which ends early at a zero byte because c_str is passed.
    unsigned flags = data[0] & 0x0B;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    cu_expr_t* x = nullptr;
    if (cu_comp_expr_1(text.c_str(), flags, Table::resolve, &row.t, &x) != 0) return 0;
    unsigned n = unsigned(row.t.cols.size());
    int r = -1;
    // An evaluation error is allowed; rc is kept so that the recompiled expression can be held to
    // the same outcome. The result of the slot-form run below is not compared.
    int rc = cu_exec_expr_1(x, CU_EXEC_CLIENT, row.t.row.data(), n, &r);
    int r2;
    cu_exec_expr_1(x, CU_EXEC_SLOTS, row.stored.slots.data(), n, &r2, row.stored.base());
    for (uint32_t id = 0; id < n; ++id) {
        cu_probe_t* p = nullptr;
        if (cu_probe_expr_1(x, 1, id, &p) == 0) free(p);
    }
    unsigned a, b, c;
    cu_get_expr_props_1(x, &a, &b, &c);
    // Round trip: the expansion compiles to the same tree, means the same on
    // the row, and is its own expansion.
    std::string e = expand(x);
    cu_expr_t* y = nullptr;
    if (cu_comp_expr_1(e.c_str(), flags, Table::resolve, &row.t, &y) != 0) abort();
    int same = 0;
    if (cu_same_expr_1(x, y, &same) != 0 || !same) abort();
    int ry = -1;
    // The result counts only when evaluation succeeded; after an error the two codes need only
    // agree.
    if (cu_exec_expr_1(y, CU_EXEC_CLIENT, row.t.row.data(), n, &ry) != rc || (rc == 0 && ry != r))
        abort();
    if (expand(y) != e) abort();
    cu_free_expr_1(y);
    cu_free_expr_1(x);
    return 0;
}
