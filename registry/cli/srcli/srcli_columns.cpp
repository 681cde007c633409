// Column definitions of regsheetnew and regwiden: keyword and value pairs
// after the table name, with structured-data definitions and default
// values read by the column's type.
#include <cstdlib>
#include <cstring>
#include <new>

#include "srcli.h"

namespace {

char* Copy(const std::string& s) {
    char* c = static_cast<char*>(std::malloc(s.size() + 1));
    if (c == nullptr) throw std::bad_alloc();
    std::memcpy(c, s.c_str(), s.size() + 1);
    return c;
}

void FreeSd(sr_sd_def_t* sd) {
    if (sd == nullptr) return;
    for (uint32_t i = 0; i < sd->number_of_fields; ++i) std::free(sd->fields[i].name);
    std::free(sd);
}

// The places where S, "col" and S stand together (overlaps counted).
unsigned CountColumns(const std::string& text, const std::string& s) {
    const std::string mark = s + "col" + s;
    unsigned n = 0;
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) ++n;
    return n;
}

// "name" N "type" T ... : each "type" completes the field of the "name"
// before it; the counts must agree and be above zero.
sr_sd_def_t* ParseSd(const std::string& text, const std::string& s) {
    std::vector<std::string> tokens;
    for (size_t at = 0;;) {
        const size_t end = text.find(s, at);
        tokens.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + s.size();
    }
    std::vector<std::pair<std::string, qv_data_type_t>> fields;
    unsigned names = 0, types = 0;
    for (size_t i = 0; i < tokens.size(); i += 2) {
        const std::string& key = tokens[i];
        const std::string value = i + 1 < tokens.size() ? tokens[i + 1] : std::string();
        if (key == "name") {
            ++names;
            fields.push_back({value, QV_UNKNOWN});
        } else if (key == "type" && names > 0) {
            ++types;
            fields.back().second = srcli_set_data_type(value);
        } else {
            return nullptr;
        }
    }
    if (names == 0 || names != types) return nullptr;
    const size_t bytes = sizeof(sr_sd_def_t) + (fields.size() - 1) * sizeof(sr_typed_field_t);
    auto* sd = static_cast<sr_sd_def_t*>(std::calloc(1, bytes));
    if (sd == nullptr) throw std::bad_alloc();
    for (const auto& f : fields) {
        sd->fields[sd->number_of_fields].type = f.second;
        sd->fields[sd->number_of_fields].name = Copy(f.first);
        ++sd->number_of_fields;
    }
    return sd;
}

}  // namespace

SrcliColumns::~SrcliColumns() {
    for (sr_column_t& c : columns) {
        std::free(c.name);
        srcli_free_value(c.type, &c.default_value);
        FreeSd(c.sd_defn);
    }
}

SrcliColumnsResult srcli_parse_columns(const std::string& operand, size_t from, bool withQualifier,
                                       SrcliColumns& out) {
    if (from == std::string::npos) return SRCLI_COLUMNS_OK;
    const std::string& s = srcli.pInSeparator;
    const unsigned counted = CountColumns(operand, s);
    auto refuse = [] {
        srcli_invalid_column_data();
        return SRCLI_COLUMNS_REFUSED;
    };
    if (counted == 0) return refuse();
    // The text of one keyword or value, up to the next separator.
    size_t at = from;
    auto next = [&](const std::string& until) {
        const size_t end = operand.find(until, at);
        std::string token =
            operand.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? operand.size() : end + until.size();
        return token;
    };
    unsigned seen = 0;
    while (at < operand.size()) {
        const std::string keyword = next(s);
        if (keyword == "col") {
            sr_column_t c;
            std::memset(&c, 0, sizeof c);
            c.type = QV_UNKNOWN;
            c.qualifier = SR_STANDARD;
            c.name = Copy(next(s));
            out.columns.push_back(c);
            ++seen;
            continue;
        }
        if (out.columns.empty()) return refuse();
        sr_column_t& c = out.columns.back();
        if (keyword == "type") {
            // A default read by the former type is not one of the new type.
            srcli_free_value(c.type, &c.default_value);
            std::memset(&c.default_value, 0, sizeof c.default_value);
            c.type = srcli_set_data_type(next(s));
        } else if (keyword == "qual" && withQualifier) {
            c.qualifier = srcli_set_qualifier(next(s));
        } else if (keyword == "sd_defn") {
            sr_sd_def_t* sd = ParseSd(next(s + s), s);
            if (sd == nullptr) {
                srcli_invalid_sd_defn();
                return SRCLI_COLUMNS_REFUSED;
            }
            FreeSd(c.sd_defn);
            c.sd_defn = sd;
        } else if (keyword == "def") {
            const bool structured = c.type == QV_SD_PTR || c.type == QV_SD_PTR_ARRAY;
            srcli_free_value(c.type, &c.default_value);
            if (srcli_text_to_value(&c.default_value, next(s), c.type,
                                    structured ? c.sd_defn : nullptr) != 0)
                return SRCLI_COLUMNS_BAD_VALUE;
        } else {
            return refuse();
        }
    }
    if (seen != counted) return refuse();
    return SRCLI_COLUMNS_OK;
}

bool srcli_read_column_operand(int argc, char** argv, bool create, std::string& operand,
                               std::string& table, SrcliColumns& columns) {
    if (!srcli_read_options(argc, argv, "+hI:TV", [](int, const char* arg) {
            return srcli_take_separator(srcli.pInSeparator, "-I", arg, {"-T", "-V", "-h"});
        })) {
        srcli_usage();
        return false;
    }
    // A second operand of regsheetnew names the first: the definition is
    // what is refused.
    if (!srcli_single_operand(argc, argv, create, operand)) return false;
    const size_t cut = operand.find(srcli.pInSeparator);
    table = operand.substr(0, cut);
    if (table.empty()) {
        srcli_operand_error(operand);
        srcli_usage();
        return false;
    }
    const size_t from = cut == std::string::npos ? cut : cut + srcli.pInSeparator.size();
    switch (srcli_parse_columns(operand, from, create, columns)) {
        case SRCLI_COLUMNS_OK:
            break;
        case SRCLI_COLUMNS_REFUSED:
            srcli_usage();
            return false;
        case SRCLI_COLUMNS_BAD_VALUE:
            return false;
    }
    if (srcli.bVerbose) srcli_disp_env_var();
    return true;
}
