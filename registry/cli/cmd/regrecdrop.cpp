// regrecdrop: removes the rows of a registry table that match a selection.
#include "srcli.h"

namespace {

const int kSet = 33;

// Whether some row matches: the registry reports the removal of no row as
// success (and "no rows" only for an empty table).  A failed look is left
// to sr_delete_rows, which fails the same way and is reported as its own.
bool Matches(sr_opaque_handle_t t, std::string selection) {
    sr_opaque_handle_t result = 0;
    if (srcli_call("sr_select",
                   [&] { return sr_select(t, nullptr, 0, &result, selection.data()); }) != 0)
        return true;
    sr_table_metadata_t* md = nullptr;
    bool some = true;
    if (sr_get_table_metadata(result, 0, &md) == 0) {
        some = md->number_of_rows > 0;
        sr_free_table_metadata(md);
    }
    sr_close_table(result);
    return some;
}

void Run(int argc, char** argv) {
    const char* given = nullptr;
    const bool read = srcli_read_options(argc, argv, "+hI:s:TV", [&](int c, const char* arg) {
        if (c == 's') return (given = arg) != nullptr;
        return srcli_take_separator(srcli.pInSeparator, "-I", arg, {"-s", "-T", "-V", "-h"});
    });
    if (!read) {
        srcli_usage();
        return;
    }
    if (!srcli_flag_operand(argc, argv, given)) return;
    const std::string operand = given;
    const std::string& s = srcli.pInSeparator;
    const size_t cut = operand.find(s);
    const std::string table = operand.substr(0, cut);
    // The selection is all the rest, separators included.
    const std::string selection = cut == std::string::npos ? "" : operand.substr(cut + s.size());
    if (table.empty()) {
        srcli_operand_error(operand);
        srcli_usage();
        return;
    }
    if (selection.empty()) {
        srcli_set_exitcode(SRCLI_EXIT_DATA);
        srcli_output_err_message(kSet, 6, srcli_default_text(kSet, 6), {srcli.pProgName});
        srcli_usage();
        return;
    }
    if (srcli.bVerbose) {
        srcli_output_message(kSet, 3, srcli_default_text(kSet, 3), {operand});
        srcli_disp_env_var();
    }
    std::string path;
    if (!srcli_start_work(operand, table, path, "", &selection)) return;
    const sr_opaque_handle_t t = srcli_open_table(path, 2);
    if (t == 0) return;
    if (srcli.bVerbose)
        srcli_output_message(kSet, 2, srcli_default_text(kSet, 2), {selection, table});
    std::string text = selection;
    int rc = SR_NO_ROWS;
    if (Matches(t, selection))
        rc = srcli_call("sr_delete_rows", [&] { return sr_delete_rows(t, text.data()); });
    if (rc != 0)
        srcli_check_main("sr_delete_rows", rc, {{22, 4, true}, {207, 6, false}, {411, 5, false}},
                         table);
    srcli_close_table(t);
}

}  // namespace

int main(int argc, char** argv) { return srcli_main(argc, argv, kSet, Run); }
