// Every text of the class-definition database reader: why a file is not
// sound, and the names of the parts it names.
#include "cdb_messages.h"

#include <cstdio>
#include <iterator>
#include <string>

#include "mccommon/cdb_reader.h"

namespace mccdb {

namespace {

// Turns a Problem into the line a user reads, and names the places and dsect types that line
// mentions. The checks call where_text() while they still know the table, area and fields at
// fault, and keep the resulting string in the Problem. Problem::text() later joins the dsect's
// number and type, that string and the sentence for the flaw, with the value filled in. The
// sentences are searched by flaw, but the name tables are indexed directly by enum value or
// number, so their order is part of the code.
struct FlawText {
    Flaw flaw;
    const char* text;  // after the place; %v is Problem::value
};

// Header flaws are the assembler's skip reasons and stand alone.
constexpr FlawText kFlawTexts[] = {
    {Flaw::ShortFile, "filesize is less than sizeof(viz_cdb_header)"},
    {Flaw::BadFormat, "invalid cdb_hdr_format"},
    {Flaw::LengthPastFile, "cdb_hdr_length is greater than the actual file size"},
    {Flaw::LengthBelowHeader, "cdb_hdr_length is less than sizeof(viz_cdb_header)"},
    {Flaw::BadChecksum, "invalid checksum"},
    {Flaw::DirectoryPastEnd, "dsect table of %v entries past the end of the file"},
    {Flaw::DsectPastEnd, "past the end of the file"},
    {Flaw::DsectOverlap, "overlaps the header, the dsect table or another dsect"},
    {Flaw::TypeAbove7, "dsect type above 7"},
    {Flaw::RecordShort, "shorter than its record head"},
    {Flaw::StringBad, "outside the string area or not terminated"},
    {Flaw::TablePast, "past the end of the dsect"},
    {Flaw::AreaPast, "past the end of the dsect"},
    {Flaw::ListPast, "past the end of its area"},
    {Flaw::ValuePast, "past the end of the string area"},
    {Flaw::BadDataType, "has the unknown data type %v"},
    {Flaw::NestedData, "nests structured data (data type %v)"},
    {Flaw::VarietyAbove64, "has a variety above 64 (%v)"},
    {Flaw::VarIdNoAttr, "names no dynamic attribute of its class (variable id 0x%x)"},
    {Flaw::RmIdAbove, "resource manager id %v above the highest in the header"},
    {Flaw::RmIdTaken, "resource manager id %v given twice"},
    {Flaw::RmNameTwice, "resource manager name given twice"},
    {Flaw::ClassIdAbove, "class id %v above the highest in the header"},
    {Flaw::ClassIdTaken, "class id %v given twice"},
    {Flaw::CmmapNoClass, "maps class id %v, which no class dsect has"},
    {Flaw::CmmapNoRm, "maps to resource manager id %v, which no resource manager dsect has"},
    {Flaw::CmmapTwice, "maps class id %v a second time"},
    {Flaw::ClassNoCmmap, "class id %v has no class map dsect"},
    {Flaw::VarNoClass, "variable id 0x%x names no class"},
};

// Names a single entry, as in "error 4". Indexed by Where::table, so the order must stay that of
// the class tables.
constexpr const char* kTableNames[kClassTables] = {"persistent class attribute",
                                                   "dynamic class attribute",
                                                   "persistent resource attribute",
                                                   "dynamic resource attribute",
                                                   "class action",
                                                   "resource action",
                                                   "error",
                                                   "8-byte table entry"};

// Used in place of kTableNames when Where::index is negative, that is, when the table as a whole
// is at fault.
constexpr const char* kTablesNames[kClassTables] = {"persistent class attribute table",
                                                    "dynamic class attribute table",
                                                    "persistent resource attribute table",
                                                    "dynamic resource attribute table",
                                                    "class action table",
                                                    "resource action table",
                                                    "error table",
                                                    "8-byte table"};

constexpr const char* kAreaNames[kClassAreas] = {"variety area", "second copied area",
                                                 "structured-data area", "valid-value area"};

// One name per Field, in enum order. The first belongs to Field::None and is not looked up, as
// where_text() skips that value.
constexpr const char* kFieldNames[] = {
    "",
    "name",
    "second name",
    "string area",
    "structured-data definition of the define arguments",
    "structured-data definition of the undefine arguments",
    "structured-data definition of the online arguments",
    "structured-data definition of the offline arguments",
    "structured-data definition of the reset arguments",
    "default value",
    "initial value",
    "minimum value",
    "maximum value",
    "variety list",
    "valid-value list",
    "structured-data definition",
    "expression",
    "rearm expression",
    "input structured-data definition",
    "response structured-data definition",
    "text",
    "compatibility name",
    "variable ids",
    "catalogue name",
    "data type",
    "valid value",
    "element",
};
// Catches a Field added without a name, or the reverse. Two names in swapped places would still
// compile.
static_assert(std::size(kFieldNames) == size_t(Field::Count));

// Starts at DSECT_RSRC_MGR, which dsect_type_name() subtracts before indexing. A new type has to
// extend both this list and the range test there.
constexpr const char* kDsectNames[] = {"RSRC_MGR", "VAR_CLASS", "CLASS", "CMMAP", "CLASS_HASH"};

// Copies the text, putting the value in decimal for %v and in lower-case hex for %x. With the
// value 131077, "variable id 0x%x" ends in 0x20005, as the 0x is part of the text. Any other % is
// copied as it stands.
void append_value(std::string& out, const char* text, uint64_t value) {
    for (const char* c = text; *c; ++c) {
        if (c[0] == '%' && c[1] == 'v') {
            out += std::to_string(value);
            ++c;
        } else if (c[0] == '%' && c[1] == 'x') {
            // A 64-bit value gives at most 16 hex digits, so 20 bytes hold it with its NUL.
            char hex[20];
            std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(value));
            out += hex;
            ++c;
        } else {
            out += *c;
        }
    }
}

}  // namespace

// Builds the place from the outside in. Table 1, index 3, field Vv, sub VvValue and sub_index 2
// give "dynamic class attribute 3 valid-value list valid value 2". A table takes precedence over
// an area; with neither, the text starts at the first field.
std::string where_text(const Where& w) {
    std::string out;
    if (w.table != kNoTable) {
        out = w.index < 0 ? kTablesNames[w.table] : kTableNames[w.table];
        if (w.index >= 0) out += " " + std::to_string(w.index);
    } else if (w.area != kNoArea) {
        out = kAreaNames[w.area];
    }
    const Field parts[] = {w.field, w.sub, w.leaf};
    for (int i = 0; i < 3; ++i) {
        if (parts[i] == Field::None) continue;
        if (!out.empty()) out += " ";
        out += kFieldNames[size_t(parts[i])];
        // Index 0 is printed too, since a negative number is what marks the index as absent.
        if (i == 1 && w.sub_index >= 0) out += " " + std::to_string(w.sub_index);
    }
    return out;
}

std::string dsect_type_name(uint32_t type) {
    if (type >= DSECT_RSRC_MGR && type <= DSECT_CLASS_HASH)
        return kDsectNames[type - DSECT_RSRC_MGR];
    return "type " + std::to_string(type);
}

std::string Problem::text() const {
    // Stays empty for a flaw without a row in kFlawTexts, so a new Flaw needs a row there.
    const char* text = "";
    for (const auto& t : kFlawTexts)
        if (t.flaw == flaw) text = t.text;
    std::string out;
    // With a negative dsect the sentence stands alone. Otherwise the result reads like "dsect 2
    // (CLASS) name outside the string area or not terminated".
    if (dsect >= 0) {
        out = "dsect " + std::to_string(dsect) + " (" + dsect_type_name(type) + ")";
        if (!where.empty()) out += " " + where;
        out += " ";
    }
    append_value(out, text, value);
    return out;
}

}  // namespace mccdb
