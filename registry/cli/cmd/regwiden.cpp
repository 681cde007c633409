// regwiden: adds columns to a registry table.
#include "srcli.h"

namespace {

const int kSet = 35;

void Run(int argc, char** argv) {
    std::string operand, table, path;
    SrcliColumns columns;
    if (!srcli_read_column_operand(argc, argv, false, operand, table, columns)) return;
    if (srcli.bVerbose)
        srcli_output_message(kSet, 3, srcli_default_text(kSet, 3),
                             {table, srcli_registry_path(table)});
    if (!srcli_start_work(operand, table, path)) return;
    const sr_opaque_handle_t t = srcli_open_table(path, 2);
    if (t == 0) return;
    if (srcli.bVerbose) srcli_output_message(kSet, 2, srcli_default_text(kSet, 2), {table, path});
    const int rc = srcli_call("sr_add_columns", [&] {
        return sr_add_columns(t, columns.columns.data(), unsigned(columns.columns.size()));
    });
    if (rc != 0) {
        srcli_check_main(
            "sr_add_columns", rc,
            {{22, 4, true}, {35, 8, false}, {402, 6, false}, {406, 5, false}, {419, 7, false}},
            table);
    }
    srcli_close_table(t);
}

}  // namespace

int main(int argc, char** argv) { return srcli_main(argc, argv, kSet, Run); }
