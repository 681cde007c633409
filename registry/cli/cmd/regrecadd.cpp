// regrecadd: adds one row to a registry table.
#include "srcli.h"

namespace {

const int kSet = 39;

void Run(int argc, char** argv) {
    if (!srcli_read_options(argc, argv, "+hI:TV", [](int, const char* arg) {
            return srcli_take_separator(srcli.pInSeparator, "-I", arg, {"-T", "-V", "-h"});
        })) {
        srcli_usage();
        return;
    }
    std::string operand, path;
    if (!srcli_single_operand(argc, argv, false, operand)) return;
    const std::string& s = srcli.pInSeparator;
    const size_t cut = operand.find(s);
    if (cut == std::string::npos) {
        srcli_no_column_data();
        srcli_usage();
        return;
    }
    const std::string table = operand.substr(0, cut);
    if (table.empty()) {
        srcli_operand_error(operand);
        srcli_usage();
        return;
    }
    std::vector<SrcliAttrPair> pairs = srcli_parse_pairs(operand.substr(cut + s.size()));
    if (pairs.empty()) {
        srcli_usage();
        return;
    }
    if (srcli.bVerbose) {
        srcli_output_message(kSet, 3, srcli_default_text(kSet, 3), {operand});
        srcli_disp_env_var();
    }
    if (!srcli_start_work(operand, table, path)) return;
    const sr_opaque_handle_t t = srcli_open_table(path, 2);
    if (t == 0) return;
    sr_table_metadata_t* md = srcli_table_metadata(t);
    if (md != nullptr) {
        SrcliRow row;
        if (srcli_read_pairs(md, pairs, row)) {
            if (srcli.bVerbose) srcli_output_message(kSet, 2, srcli_default_text(kSet, 2), {table});
            const int rc = srcli_call("sr_add_row", [&] {
                return sr_add_row(t, row.names.data(), row.pointers.data(), row.types.data(),
                                  unsigned(row.names.size()));
            });
            if (rc != 0)
                srcli_check_main("sr_add_row", rc,
                                 {{22, 4, true}, {404, 5, true}, {406, 7, false}, {410, 6, true}},
                                 table);
        }
        sr_free_table_metadata(md);
    }
    freeAttrPair(pairs);
    srcli_close_table(t);
}

}  // namespace

int main(int argc, char** argv) { return srcli_main(argc, argv, kSet, Run); }
