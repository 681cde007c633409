// regsheetnew: makes a registry table from column definitions.
#include "srcli.h"

namespace {

const int kSet = 34;

void Run(int argc, char** argv) {
    std::string operand, table, path;
    SrcliColumns columns;
    if (!srcli_read_column_operand(argc, argv, true, operand, table, columns)) return;
    if (!srcli_start_work(operand, table, path)) return;
    if (srcli.bVerbose) srcli_output_message(kSet, 2, srcli_default_text(kSet, 2), {table, path});
    sr_opaque_handle_t created = 0;
    const int rc = srcli_call("sr_create_table", [&] {
        return sr_create_table(srcli.tree, path.data(), columns.columns.data(),
                               unsigned(columns.columns.size()), &created);
    });
    if (rc != 0) {
        srcli_check_main("sr_create_table", rc,
                         {{22, 3, true},
                          {35, 9, false},
                          {200, 10, true},
                          {204, 4, true},
                          {402, 7, false},
                          {404, 5, true},
                          {406, 6, false},
                          {419, 8, false}},
                         table);
        return;
    }
    srcli_close_table(created);
}

}  // namespace

int main(int argc, char** argv) { return srcli_main(argc, argv, kSet, Run); }
