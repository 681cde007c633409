// regcellset: changes fields of the row with a key value (-k) or of every
// row that matches a selection (-s).

#include <algorithm>

#include "srcli.h"

namespace {

const int kSet = 40;

// The change of one row; the failure is reported on its own line.
int Change(sr_opaque_handle_t t, qv_value_t key, qv_data_type_t keyType, SrcliRow& row,
           const std::string& table, const std::string& path) {
    if (srcli.bVerbose) srcli_output_message(kSet, 2, srcli_default_text(kSet, 2), {table, path});
    const int rc = srcli_call("sr_set_fields_by_key", [&] {
        return sr_set_fields_by_key(t, key, keyType, row.names.data(), row.pointers.data(),
                                    row.types.data(), unsigned(row.names.size()));
    });
    if (rc == 0) return SRCLI_EXIT_OK;
    srcli_check_main("sr_set_fields_by_key", rc,
                     {{22, 4, true}, {207, 7, false}, {405, 5, false}, {410, 6, false}}, table);
    return srcli_get_exitcode();
}

void Run(int argc, char** argv) {
    char mode = 0;
    const char* given = nullptr;
    bool both = false;
    const bool read = srcli_read_options(argc, argv, "+hI:k:s:TV", [&](int c, const char* arg) {
        if (c == 'I')
            return srcli_take_separator(srcli.pInSeparator, "-I", arg,
                                        {"-k", "-s", "-T", "-V", "-h"});
        // Only the first of -k and -s is read; both together are refused.
        if (mode == 0) {
            mode = char(c);
            given = arg;
        }
        both = both || mode != c;
        return true;
    });
    if (!read || both || mode == 0) {
        srcli_usage();
        return;
    }
    if (!srcli_flag_operand(argc, argv, given)) return;
    const std::string operand = given;
    const std::string& s = srcli.pInSeparator;
    const size_t first = operand.find(s);
    const std::string table = operand.substr(0, first);
    std::string keyColumn, keyText, selection, rest;
    auto refuse = [&](auto report) {
        report();
        srcli_usage();
    };
    if (first == std::string::npos) return refuse(srcli_no_column_data);
    const size_t afterTable = first + s.size();
    const size_t second = operand.find(s, afterTable);
    if (mode == 'k') {
        const size_t doubled = second == std::string::npos ? second : operand.find(s + s, second);
        if (second == std::string::npos || doubled == std::string::npos) {
            return refuse([&] {
                srcli_set_exitcode(SRCLI_EXIT_DATA);
                srcli_output_err_message(kSet, 8, srcli_default_text(kSet, 8),
                                         {srcli.pProgName, operand.substr(afterTable)});
            });
        }
        if (table.empty()) return refuse([&] { srcli_operand_error(operand); });
        keyColumn = operand.substr(afterTable, second - afterTable);
        const size_t keyFrom = std::min(second + s.size(), doubled);
        keyText = operand.substr(keyFrom, doubled - keyFrom);
        rest = operand.substr(doubled + 2 * s.size());
    } else {
        if (second == std::string::npos) return refuse(srcli_no_column_data);
        if (table.empty()) return refuse([&] { srcli_operand_error(operand); });
        selection = operand.substr(afterTable, second - afterTable);
        rest = operand.substr(second + s.size());
    }
    std::vector<SrcliAttrPair> pairs = srcli_parse_pairs(rest);
    if (srcli.bVerbose) srcli_disp_env_var();
    std::string path;
    if (pairs.empty()) {
        srcli_enter_phase2();
        srcli_set_operand(operand);
        srcli_no_column_data();
        return;
    }
    if (!srcli_start_work(operand, table, path, "", mode == 's' ? &selection : nullptr)) return;
    const sr_opaque_handle_t t = srcli_open_table(path, 2);
    if (t == 0) return;
    sr_table_metadata_t* md = srcli_table_metadata(t);
    sr_opaque_handle_t result = 0;
    sr_table_metadata_t* resultMd = nullptr;
    qv_value_t key{};
    qv_data_type_t keyType = QV_UNKNOWN;
    bool keyRead = false;
    SrcliRow row;
    bool ready = md != nullptr;
    if (ready && mode == 'k') {
        const int c = srcli_find_column(md, keyColumn);
        if (c < 0) {
            srcli_column_not_found(keyColumn);
            ready = false;
        } else {
            keyType = md->column_definitions[c].type;
            ready = keyRead = srcli_text_to_value(&key, keyText, keyType, nullptr) == 0;
        }
    } else if (ready) {
        // The key column: the primary key (the last of several).
        int pk = -1;
        for (unsigned c = 1; c < md->number_of_columns; ++c) {
            if (md->column_definitions[c].qualifier == SR_PRIMARY_KEY) pk = int(c);
        }
        keyColumn = pk < 0 ? std::string() : md->column_definitions[pk].name;
        char* names[1] = {keyColumn.data()};
        const int rc = srcli_call("sr_select", [&] {
            return sr_select(t, names, 1, &result, selection.empty() ? nullptr : selection.data());
        });
        if (rc != 0) {
            sr_check_rc("sr_select", rc);
            ready = false;
        } else {
            resultMd = srcli_table_metadata(result);
            ready = resultMd != nullptr;
            if (ready && resultMd->number_of_columns > 1)
                keyType = resultMd->column_definitions[1].type;
        }
    }
    ready = ready && srcli_read_pairs(md, pairs, row);
    if (ready && mode == 'k') {
        Change(t, key, keyType, row, table, path);
    } else if (ready) {
        // Every row is changed; each failure is reported as it happens and
        // the status is the worst of them.
        int worst = SRCLI_EXIT_OK;
        for (uint32_t r = 0; r < resultMd->number_of_rows; ++r) {
            qv_value_t k;
            const int got = srcli_call("sr_get_field_by_index", [&] {
                return sr_get_field_by_index(result, int(r), keyColumn.data(), &k);
            });
            if (got != 0) {
                sr_check_rc("sr_get_field_by_index", got);
                worst = std::max(worst, srcli_get_exitcode());
                break;
            }
            worst = std::max(worst, Change(t, k, keyType, row, table, path));
            srcli_free_registry_value(keyType, &k);
        }
        srcli_set_exitcode(worst);
    }
    if (keyRead) srcli_free_value(keyType, &key);
    if (resultMd != nullptr) sr_free_table_metadata(resultMd);
    srcli_close_table(result);
    if (md != nullptr) sr_free_table_metadata(md);
    freeAttrPair(pairs);
    srcli_close_table(t);
}

}  // namespace

int main(int argc, char** argv) { return srcli_main(argc, argv, kSet, Run); }
