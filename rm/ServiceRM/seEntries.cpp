// Entries of the event's list attributes, built as separate heap blocks.
#include "seEntries.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "seModel.h"
#include "srmcommon/srm_trace.h"
#include "telk_base/CException.h"

namespace {

void* need(void* p) {
    if (p == nullptr) throw telk_base::CNoMemory();
    return p;
}

size_t arrayBytes(unsigned count) {
    return sizeof(qv_array_t) + (count ? count - 1 : 0) * sizeof(qv_value_t);
}

bool has(const qv_structured_data_t* sd, int field, qv_data_type_t type) {
    return sd != nullptr && field >= 0 && static_cast<unsigned>(field) < sd->element_count &&
           sd->elements[field].data_type == type;
}

}  // namespace

char* seDupText(const char* text) {
    return text == nullptr ? nullptr : static_cast<char*>(need(strdup(text)));
}

qv_array_t* seTextArray(std::initializer_list<const char*> texts) {
    const unsigned n = static_cast<unsigned>(texts.size());
    auto* a = static_cast<qv_array_t*>(need(calloc(1, arrayBytes(n))));
    a->element_count = 0;
    try {
        for (const char* t : texts) a->elements[a->element_count++].ptr_char = seDupText(t);
    } catch (...) {
        for (unsigned k = 0; k < a->element_count; ++k) free(a->elements[k].ptr_char);
        free(a);
        throw;
    }
    return a;
}

qv_array_t* seCopyTextArray(const qv_array_t* from) {
    const unsigned n = from ? from->element_count : 0;
    auto* a = static_cast<qv_array_t*>(need(calloc(1, arrayBytes(n))));
    try {
        for (unsigned k = 0; k < n; ++k) {
            a->elements[k].ptr_char = seDupText(from->elements[k].ptr_char);
            a->element_count = k + 1;
        }
    } catch (...) {
        for (unsigned k = 0; k < a->element_count; ++k) free(a->elements[k].ptr_char);
        free(a);
        throw;
    }
    a->element_count = n;
    return a;
}

qv_structured_data_t* seWiden(const qv_structured_data_t* sd, unsigned fields) {
    const unsigned own = sd ? sd->element_count : 0;
    if (fields < own) fields = own;
    SeOwnedSD copy(sd ? copySD(sd) : nullptr);
    auto* wide = static_cast<qv_structured_data_t*>(
        need(calloc(1, sizeof(qv_structured_data_t) +
                           (fields ? fields - 1 : 0) * sizeof(qv_structured_data_element_t))));
    wide->element_count = fields;
    if (own > 0) memcpy(wide->elements, copy->elements, own * sizeof(qv_structured_data_element_t));
    // The fields now belong to the wide entry: only the copy's shell goes.
    free(copy.release());
    return wide;
}

void sePutText(qv_structured_data_t* sd, int field, const char* text) {
    char* copy = seDupText(text);
    qv_structured_data_element_t& e = sd->elements[field];
    freeCopiedElement(&e);
    e.data_type = QV_CHAR_PTR;
    e.value.ptr_char = copy;
}

void sePutArray(qv_structured_data_t* sd, int field, qv_array_t* array) {
    qv_structured_data_element_t& e = sd->elements[field];
    freeCopiedElement(&e);
    e.data_type = QV_CHAR_PTR_ARRAY;
    e.value.ptr_array = array;
}

char* seFirstText(const qv_structured_data_t* sd, int field) {
    const qv_array_t* a = seArrayField(sd, field);
    return a != nullptr && a->element_count > 0 ? a->elements[0].ptr_char : nullptr;
}

const char* seTextOrEmpty(const qv_structured_data_t* sd, int field) {
    if (!has(sd, field, QV_CHAR_PTR) || sd->elements[field].value.ptr_char == nullptr) return "";
    return sd->elements[field].value.ptr_char;
}

uint32_t seNumberField(const qv_structured_data_t* sd, int field) {
    return has(sd, field, QV_UINT32) ? sd->elements[field].value.val_uint32 : 0;
}

qv_resource_handle_t* seHandleField(const qv_structured_data_t* sd, int field) {
    return has(sd, field, QV_RSRC_HANDLE_PTR) ? sd->elements[field].value.ptr_rsrc_handle : nullptr;
}

qv_array_t* seArrayField(const qv_structured_data_t* sd, int field) {
    return has(sd, field, QV_CHAR_PTR_ARRAY) ? sd->elements[field].value.ptr_array : nullptr;
}

namespace {

// Field f of an entry as its layout's empty value.
void emptyField(const sr_sd_def_t* def, qv_structured_data_element_t& el, unsigned f) {
    el.data_type = def->fields[f].type;
    switch (el.data_type) {
        case QV_CHAR_PTR:
            el.value.ptr_char = seDupText("");
            break;
        case QV_CHAR_PTR_ARRAY:
            el.value.ptr_array = seTextArray({});
            break;
        case QV_RSRC_HANDLE_PTR:
            // The invalid handle: no resource carries all zero.
            el.value.ptr_rsrc_handle =
                static_cast<qv_resource_handle_t*>(need(calloc(1, sizeof(qv_resource_handle_t))));
            break;
        default:
            el.value.val_uint32 = 0;
            break;
    }
}

void emptyNodeField(qv_structured_data_element_t& el, unsigned f) {
    emptyField(seNodeDef(), el, f);
}

bool fieldMistyped(const sr_sd_def_t* def, unsigned layout, const qv_structured_data_t* sd,
                   unsigned f) {
    return f < layout && sd->elements[f].data_type != def->fields[f].type;
}

bool nodeFieldMistyped(const qv_structured_data_t* sd, unsigned f) {
    return fieldMistyped(seNodeDef(), NF_COUNT, sd, f);
}

// The copy's fields of another type than the layout's replaced: a client
// may send any type in any field, and the entry is stored, compared,
// counted and written back by its layout's types (a number taken for a
// text pointer, or a row written with its types changed, which the
// registry then could not read back).  A text where the layout has a list
// becomes the list of that text.
void retypeFields(const sr_sd_def_t* def, unsigned layout, qv_structured_data_t* e,
                  unsigned count) {
    for (unsigned f = 0; f < count && f < e->element_count && f < layout; ++f) {
        if (!fieldMistyped(def, layout, e, f)) continue;
        qv_structured_data_element_t& el = e->elements[f];
        if (el.data_type == QV_CHAR_PTR && def->fields[f].type == QV_CHAR_PTR_ARRAY) {
            qv_array_t* list = seTextArray({el.value.ptr_char ? el.value.ptr_char : ""});
            freeCopiedElement(&el);
            el.data_type = QV_CHAR_PTR_ARRAY;
            el.value.ptr_array = list;
            continue;
        }
        freeCopiedElement(&el);
        emptyField(def, el, f);
    }
}

void retypeOwnFields(qv_structured_data_t* e, unsigned count) {
    retypeFields(seNodeDef(), NF_COUNT, e, count);
}

}  // namespace

qv_structured_data_t* seFillNode(const qv_structured_data_t* in, const char* created) {
    const unsigned own = in ? in->element_count : 0;
    SeOwnedSD e(seWiden(in, NF_COUNT));
    if (own >= NF_COUNT) __VTrace("CreatedTimestamp being replaced.");
    // Only the fields the client sent: the ones past them are made below.
    retypeOwnFields(e.get(), own);
    for (unsigned f = own; f < NF_COUNT; ++f) emptyNodeField(e->elements[f], f);
    sePutText(e.get(), NF_CreatedTimestamp, created);
    return e.release();
}

qv_structured_data_t* seRetypeNode(const qv_structured_data_t* in) {
    SeOwnedSD e(seWiden(in, 1));
    retypeOwnFields(e.get(), e->element_count);
    return e.release();
}

bool seFruMistyped(const qv_structured_data_t* sd, bool additional) {
    const sr_sd_def_t* def = additional ? seFruAdditionalDef() : seFruDef();
    const unsigned layout = additional ? unsigned(FA_COUNT) : unsigned(FF_COUNT);
    for (unsigned f = 0; sd != nullptr && f < sd->element_count; ++f)
        if (fieldMistyped(def, layout, sd, f)) return true;
    return false;
}

bool seNodeMistyped(const qv_structured_data_t* sd) {
    for (unsigned f = 0; sd != nullptr && f < sd->element_count; ++f)
        if (nodeFieldMistyped(sd, f)) return true;
    return false;
}

qv_structured_data_t* seFillFru(const qv_structured_data_t* in) {
    const unsigned own = in ? in->element_count : 0;
    SeOwnedSD e(seWiden(in, FF_COUNT));
    retypeFields(seFruDef(), FF_COUNT, e.get(), own);
    for (unsigned f = own; f < FF_COUNT; ++f) {
        if (f == FF_EnclosureMT || f == FF_EnclosureMS)
            sePutArray(e.get(), static_cast<int>(f), seTextArray({}));
        else if (f == FF_LocCodeV3)
            sePutArray(e.get(), FF_LocCodeV3, seTextArray({seTextOrEmpty(e.get(), FF_LocCode)}));
        else
            sePutText(e.get(), static_cast<int>(f), "");
    }
    return e.release();
}

qv_structured_data_t* seFillFruAdditional(const qv_structured_data_t* in) {
    const unsigned own = in ? in->element_count : 0;
    SeOwnedSD e(seWiden(in, FA_COUNT));
    retypeFields(seFruAdditionalDef(), FA_COUNT, e.get(), own);
    for (unsigned f = own; f < FA_LocCodeV3; ++f) sePutText(e.get(), static_cast<int>(f), "");
    if (own <= FA_LocCodeV3)
        sePutArray(e.get(), FA_LocCodeV3, seTextArray({seTextOrEmpty(e.get(), FA_LocCode)}));
    return e.release();
}

qv_array_t* seAppend(const qv_array_t* list, qv_structured_data_t* entry) {
    SeOwnedSD owned(entry);
    qv_array_t* grown = reallocArray(list, 1);
    grown->elements[grown->element_count - 1].ptr_sd = owned.release();
    return grown;
}

void seNowText(char* out, size_t room) { srm::formatEventTime(time(nullptr), out, room); }
