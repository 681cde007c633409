// regschemashow: lists a registry table's definition.
#include "srcli.h"

namespace {

const int kSet = 36;

void Run(int argc, char** argv) {
    bool columnsOnly = false, tableOnly = false;
    const bool read = srcli_read_options(argc, argv, "+D:hI:pMTV", [&](int c, const char* arg) {
        if (c == 'p') return (columnsOnly = true);
        if (c == 'M') return (tableOnly = true);
        if (c == 'D')
            return srcli_take_separator(srcli.pOutSeparator, "-D", arg,
                                        {"-I", "-p", "-M", "-T", "-V", "-h"});
        return srcli_take_separator(srcli.pInSeparator, "-I", arg,
                                    {"-D", "-p", "-M", "-T", "-V", "-h"});
    });
    if (!read) {
        srcli_usage();
        return;
    }
    std::string operand, path;
    if (!srcli_single_operand(argc, argv, false, operand)) return;
    const std::string& s = srcli.pInSeparator;
    size_t cut = operand.find(s);
    const std::string table = operand.substr(0, cut);
    if (table.empty()) {
        srcli_operand_error(operand);
        srcli_usage();
        return;
    }
    // One name after every separator; an empty name between two stays one,
    // a missing one at the end is refused.
    std::vector<std::string> names;
    while (cut != std::string::npos) {
        const size_t from = cut + s.size();
        cut = operand.find(s, from);
        const std::string name = operand.substr(from, cut == std::string::npos ? cut : cut - from);
        if (name.empty() && cut == std::string::npos) {
            srcli_set_exitcode(SRCLI_EXIT_DATA);
            srcli_output_err_message(kSet, 4, srcli_default_text(kSet, 4), {srcli.pProgName});
            return;
        }
        names.push_back(name);
    }
    if (srcli.bVerbose) srcli_disp_env_var();
    if (!srcli_start_work(operand, table, path)) return;
    const sr_opaque_handle_t t = srcli_open_table(path, 1);
    if (t == 0) return;
    sr_table_metadata_t* md = nullptr;
    const int rc =
        srcli_call("sr_get_table_metadata", [&] { return sr_get_table_metadata(t, 1, &md); });
    if (rc != 0) {
        srcli_check_main("sr_get_table_metadata", rc, {{22, 3, true}}, table);
        srcli_close_table(t);
        return;
    }
    if (srcli.bVerbose) srcli_output_message(kSet, 2, srcli_default_text(kSet, 2), {table});
    // Named columns are looked up before anything is listed.
    std::vector<int> listed;
    bool found = true;
    for (const std::string& n : names) {
        const int c = srcli_find_column(md, n);
        if (c < 0) {
            srcli_column_not_found(n);
            found = false;
            break;
        }
        listed.push_back(c);
    }
    if (names.empty()) {
        for (unsigned c = 1; c < md->number_of_columns; ++c) listed.push_back(int(c));
    }
    if (found) {
        const std::string& d = srcli.pOutSeparator;
        std::string out;
        if (!columnsOnly || tableOnly) {
            out += "TableName" + d + (md->name ? md->name : "") + d + "number_of_columns" + d +
                   std::to_string(md->number_of_columns) + d + "number_of_rows" + d +
                   std::to_string(md->number_of_rows) + d + "table_change_counter" + d +
                   std::to_string(int32_t(uint32_t(md->table_change_counter))) + "\n";
        }
        if (!tableOnly || columnsOnly) {
            for (int c : listed) {
                const sr_column_t& col = md->column_definitions[c];
                out += "col" + d + (col.name ? col.name : "") + d + "type" + d +
                       srcli_print_datatype(col.type) + d + "qual" + d +
                       srcli_print_qualifier(col.qualifier) + d + "def" + d;
                srcli_format_value(out, col.type, &col.default_value);
                out += "\n";
            }
        }
        std::fwrite(out.data(), 1, out.size(), stdout);
    }
    sr_free_table_metadata(md);
    srcli_close_table(t);
}

}  // namespace

int main(int argc, char** argv) { return srcli_main(argc, argv, kSet, Run); }
