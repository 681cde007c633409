// regrowshow: lists the rows of a registry table that match a selection.
#include "srcli.h"

namespace {

const int kSet = 30;

void Run(int argc, char** argv) {
    bool withTable = false, withNames = false;
    const char* given = nullptr;
    const bool read = srcli_read_options(argc, argv, "+D:hI:mns:TV", [&](int c, const char* arg) {
        switch (c) {
            case 'D':
                return srcli_take_separator(srcli.pOutSeparator, "-D", arg,
                                            {"-m", "-n", "-s", "-T", "-V", "-I"});
            case 'I':
                return srcli_take_separator(srcli.pInSeparator, "-I", arg,
                                            {"-m", "-n", "-s", "-T", "-V", "-D"});
            case 'm':
                return (withTable = true);
            case 'n':
                return (withNames = true);
            default:
                return (given = arg) != nullptr;  // -s: the last one counts
        }
    });
    if (!read) {
        srcli_usage();
        return;
    }
    if (!srcli_flag_operand(argc, argv, given)) return;
    const std::string operand = given;
    const std::string& s = srcli.pInSeparator;
    // Table S selection S column S column ...; a separator after the last
    // column adds none.
    size_t cut = operand.find(s);
    const std::string table = operand.substr(0, cut);
    std::string selection;
    std::vector<std::string> columns;
    if (cut != std::string::npos) {
        size_t from = cut + s.size();
        cut = operand.find(s, from);
        selection = operand.substr(from, cut == std::string::npos ? cut : cut - from);
        while (cut != std::string::npos) {
            from = cut + s.size();
            cut = operand.find(s, from);
            const std::string name =
                operand.substr(from, cut == std::string::npos ? cut : cut - from);
            if (!name.empty() || cut != std::string::npos) columns.push_back(name);
        }
    }
    if (table.empty()) {
        srcli_operand_error(operand);
        srcli_usage();
        return;
    }
    if (srcli.bVerbose) {
        srcli_output_message(kSet, 3, srcli_default_text(kSet, 3), {operand});
        srcli_disp_env_var();
    }
    std::string path;
    if (!srcli_start_work(operand, table, path, "", &selection)) return;
    const sr_opaque_handle_t t = srcli_open_table(path, 1);
    if (t == 0) return;
    sr_table_metadata_t* tableMd = nullptr;
    if (columns.empty()) {
        tableMd = srcli_table_metadata(t);
        if (tableMd == nullptr) {
            srcli_close_table(t);
            return;
        }
        for (unsigned c = 1; c < tableMd->number_of_columns; ++c)
            columns.push_back(tableMd->column_definitions[c].name);
    }
    const unsigned named = tableMd != nullptr ? 0 : unsigned(columns.size());
    std::vector<char*> names;
    for (std::string& c : columns) names.push_back(c.data());
    sr_opaque_handle_t result = 0;
    const int rc = srcli_call("sr_select", [&] {
        return sr_select(t, names.data(), named, &result,
                         selection.empty() ? nullptr : selection.data());
    });
    sr_table_metadata_t* md = nullptr;
    if (rc != 0) {
        srcli_check_main("sr_select", rc, {{22, 4, true}, {410, 5, true}, {416, 6, false}}, table);
    } else {
        md = srcli_table_metadata(result);
    }
    if (md != nullptr) {
        if (srcli.bVerbose)
            srcli_output_message(kSet, 2, srcli_default_text(kSet, 2), {table, path});
        // The type of each listed column in the result (0: not there).
        std::vector<qv_data_type_t> types;
        for (const std::string& c : columns) {
            const int at = srcli_find_column(md, c);
            types.push_back(at < 0 ? QV_UNKNOWN : md->column_definitions[at].type);
        }
        const std::string& d = srcli.pOutSeparator;
        std::string line;
        bool failed = false;
        for (uint32_t row = 0; row < md->number_of_rows && !failed; ++row) {
            line.clear();
            if (withTable) line += table + d;
            for (size_t c = 0; c < columns.size(); ++c) {
                if (c > 0) line += d;
                if (withNames) line += columns[c] + d;
                if (types[c] == QV_UNKNOWN) continue;
                qv_value_t v;
                const int got = srcli_call("sr_get_field_by_index", [&] {
                    return sr_get_field_by_index(result, int(row), names[c], &v);
                });
                if (got != 0) {
                    sr_check_rc("sr_get_field_by_index", got);
                    failed = true;
                    break;
                }
                srcli_format_value(line, types[c], &v);
                srcli_free_registry_value(types[c], &v);
            }
            if (failed) break;
            line += '\n';
            std::fwrite(line.data(), 1, line.size(), stdout);
        }
        sr_free_table_metadata(md);
    }
    srcli_close_table(result);
    if (tableMd != nullptr) sr_free_table_metadata(tableMd);
    srcli_close_table(t);
}

}  // namespace

int main(int argc, char** argv) { return srcli_main(argc, argv, kSet, Run); }
