// rmf_schema_node: one step of a schema rebuild in its own process, for the
// kill test.  "v1 N" makes the version-1 table with N rows, "v2" brings it
// to version 2, "check" prints "old" or "new" when the stored table is one
// of them as a whole (else "bad ..." and status 1).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rmf/RMErrors.h"
#include "rmf/RMSchema.h"

using namespace telk_rmf;

namespace {

// Runs one step per process against the tree under kRoot and answers through the exit status and,
// for a check, one line of output. main opens the tree and picks the step from its first argument.
// Both building steps pass the same path to RMCreateResourceTable and differ in their definitions,
// so running the second over the first makes the library convert what is stored. Check reads back
// the values that the row numbers predict, which is why the writing and checking loops must use
// the same formula.
const char kRoot[] = "/var/qv/IW/registry/local_tree";
const char kPath[] = "/Zyb/Sample/Resources";
const int32_t kZero = 0;
const double kHalf = 0.5;

RMPersAttrDefs V1[] = {
    {"Name", QV_CHAR_PTR, nullptr, nullptr, 0, 0, 2},
    {"Count", QV_INT32, nullptr, &kZero, 1, 0, 2},
};
// Count changes type while Weight is new, so rows written under V1 can only get their Weight from
// the default, 0.5.
RMPersAttrDefs V2[] = {
    {"Name", QV_CHAR_PTR, nullptr, nullptr, 0, 0, 2},
    {"Count", QV_FLOAT64, nullptr, nullptr, 0, 0, 2},
    {"Weight", QV_FLOAT64, nullptr, &kHalf, 1, 0, 2},
};

int Check(RMTree& tree) {
    RMBaseTable* t = tree.openServerTable(kPath, 3);
    RMTableMetadata* m = t->getMetadata(1);
    const int rows = m->number_of_rows, cols = m->number_columns;
    // The two counts are copied out above because m must not be read after this call.
    t->freeMetadata(m);
    const qv_data_type_t type = t->getDataType("Count");
    const bool v2 = type == QV_FLOAT64;
    // The stored table has one column more than its definitions: 2 + 1 for V1, 3 + 1 for V2. A
    // Count of the new type with the old column count is therefore reported as a mixture.
    if (!(v2 ? cols == 4 : cols == 3) || (type != QV_INT32 && !v2)) {
        std::printf("bad columns %d type %d\n", cols, int(type));
        return 1;
    }
    for (int i = 0; i < rows; ++i) {
        std::string name = "r" + std::to_string(i);
        qv_value_t k, c, w;
        k.ptr_char = name.data();
        if (v2) {
            t->getFieldsByKeyV(k, QV_CHAR_PTR, 2, "Count", &c, "Weight", &w);
            // Exact comparison works here: small whole numbers and 0.5 have exact double
            // representations, so row 4 must give 12.0 and not merely something near it.
            if (c.val_float64 != i * 3.0 || w.val_float64 != 0.5) {
                std::printf("bad row %d\n", i);
                return 1;
            }
        } else {
            t->getFieldByKey(k, QV_CHAR_PTR, const_cast<char*>("Count"), &c);
            if (c.val_int32 != i * 3) {
                std::printf("bad row %d\n", i);
                return 1;
            }
        }
    }
    tree.closeTable(t);
    std::printf("%s %d\n", v2 ? "new" : "old", rows);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    try {
        RMTree tree(kRoot);
        if (!strcmp(argv[1], "v1")) {
            const int n = argc > 2 ? atoi(argv[2]) : 10;
            RMBaseTable* t = RMCreateResourceTable(&tree, kPath, V1, 2, "Name", nullptr, 1);
            for (int i = 0; i < n; ++i) {
                std::string name = "r" + std::to_string(i);
                qv_value_t nm, c;
                nm.ptr_char = name.data();
                c.val_int32 = i * 3;
                t->addRowV(2, "Name", &nm, int(QV_CHAR_PTR), "Count", &c, int(QV_INT32));
            }
            tree.closeTable(t);
            return 0;
        }
        if (!strcmp(argv[1], "v2")) {
            tree.closeTable(RMCreateResourceTable(&tree, kPath, V2, 3, "Name", nullptr, 1));
            return 0;
        }
        if (!strcmp(argv[1], "check")) return Check(tree);
    } catch (std::exception& e) {
        std::printf("exception %s\n", e.what());
        return 1;
    }
    // Reached for an unknown step; a missing argument gives the same status, distinct from the 1
    // of a failed check or an exception.
    return 2;
}
