// The event's list attributes: comments, the FRU list merged row by row, one
// replacement recorded in the row it concerns, rows of the older, shorter
// forms widened.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ServiceEventRcp.h"
#include "ServiceRM.h"
#include "seEntries.h"
#include "seValues.h"
#include "srmcommon/srm_trace.h"
#include "srmcommon/srm_values.h"

namespace {

// A missing text counts as not Yes, so a row too short to hold the flag reads as not replaced.
bool isYes(const char* text) { return text != nullptr && strcasecmp(text, "Yes") == 0; }

// Two missing texts are equal, but a missing text never equals a present one, not even an empty
// one.
bool sameTextIgnoringCase(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return strcasecmp(a, b) == 0;
}

// A replacement time as local time with daylight saving off.
bool replacedAt(const char* text, time_t* out) {
    if (text == nullptr) return false;
    struct tm tm {};
    if (strptime(text, srm::kTimeReadFormat, &tm) == nullptr) return false;
    // With the flag at 0, mktime takes the fields as standard time. A negative flag would let it
    // decide by date, and two stamps could then be shifted differently before they are compared.
    tm.tm_isdst = 0;
    *out = mktime(&tm);
    // mktime reports failure as -1, so the one second before the epoch is refused as well. By then
    // *out has been written, so callers may use it only after a true result.
    return *out != static_cast<time_t>(-1);
}

// The rows of a list of structured data are equal field by field over the
// stored row's fields.
bool sameRow(const qv_structured_data_t* stored, const qv_structured_data_t* input) {
    // A missing stored row has no fields and so equals any input row. With 6 stored fields, an
    // input of 5 differs at once, while one of 13 is judged by its first 6.
    const unsigned fields = stored ? stored->element_count : 0;
    if ((input ? input->element_count : 0) < fields) return false;
    for (unsigned f = 0; f < fields; ++f) {
        const qv_structured_data_element_t& a = stored->elements[f];
        const qv_structured_data_element_t& b = input->elements[f];
        if (a.data_type != b.data_type) return false;
        if (a.data_type == QV_CHAR_PTR) {
            const char* x = a.value.ptr_char;
            const char* y = b.value.ptr_char;
            // The conditional binds last: if either text is null, the rows differ unless both are,
            // and strcmp runs only on two real texts.
            if (x == nullptr || y == nullptr ? x != y : strcmp(x, y) != 0) return false;
        } else if (a.data_type == QV_CHAR_PTR_ARRAY) {
            if (compareStringArrays(a.value.ptr_array, b.value.ptr_array) != 1) return false;
        } else {
            // A type that can't be compared counts as a difference, so the caller goes on to store
            // the input.
            __VError("Unsupported data type: %d", int(a.data_type));
            return false;
        }
    }
    return true;
}

unsigned rowsOf(const qv_array_t* list) { return list ? list->element_count : 0; }

}  // namespace

// ---- comments --------------------------------------------------------------------------------

int ServiceEventRcp::updateCEComment(rm_attribute_value_t* value) {
    // Takes either the whole comment list or, under any other attribute id, one comment to append.
    // Returns SE_CEComments after a change and 0 when nothing was stored.
    __VTrace("In updateCEComment.");
    qv_array_t* stored = myValues[SE_CEComments].rm_value.ptr_array;
    if (value->rm_attribute_id == SE_CEComments) {
        qv_array_t* in = value->rm_value.ptr_array;
        // An empty list means no change, so stored comments can't be cleared this way.
        if (rowsOf(in) == 0) {
            __VTrace("Out updateCEComment -empty input.");
            return 0;
        }
        // This call only compares: the widening in equivalentSDArrays is tied to the two FRU list
        // ids, so the request's rows stay as they are.
        if (equivalentSDArrays(stored, in, SE_CEComments) == 1) {
            __VTrace("Out updateCEComment -no update necessary.");
            return 0;
        }
        __VTrace("replacing CEComments with input attribute");
        replaceList(SE_CEComments, in);
    } else {
        const qv_structured_data_t* in = value->rm_value.ptr_sd;
        if (in == nullptr || in->element_count == 0) {
            __VTrace("Out updateCEComment -empty input.");
            return 0;
        }
        const unsigned rows = rowsOf(stored);
        // Only the newest comment is checked for a repeat. Sending A, A stores one row, while A,
        // B, A stores three.
        if (rows > 0) {
            const qv_structured_data_t* last = stored->elements[rows - 1].ptr_sd;
            bool same = last != nullptr && last->element_count == in->element_count;
            // Only texts are compared: a field of another type makes the
            // comment a new one.
            for (unsigned f = 0; same && f < in->element_count; ++f)
                same = last->elements[f].data_type == QV_CHAR_PTR &&
                       in->elements[f].data_type == QV_CHAR_PTR &&
                       compareSDstring(last, in, static_cast<int>(f)) == 0;
            if (same) {
                __VTrace("Out updateCEComment -not necessary.");
                return 0;
            }
        }
        // The copied row goes into the new list, so the request keeps its own. The list itself
        // stays owned by grown, which is why replaceList gets it through get() and not release().
        SeOwnedArray grown(seAppend(stored, copySD(in)));
        replaceList(SE_CEComments, grown.get());
        __VDebug("add CEComments to ConfigChangedName");
    }
    // Reached only when the list was replaced; the early returns above leave the attribute out of
    // the changed names.
    addConfigChangedName(SE_CEComments);
    return SE_CEComments;
}

// ---- whole lists ------------------------------------------------------------------------------

int ServiceEventRcp::equivalentSDArrays(qv_array_t* stored, qv_array_t* input, int attributeId) {
    // Rows are compared by position, so the same rows in another order are different lists. A
    // different row count ends the call before any input row is widened.
    if (rowsOf(stored) != rowsOf(input)) {
        __VDebug("size of arrays differ.");
        return 0;
    }
    for (unsigned i = 0; i < rowsOf(stored); ++i) {
        const qv_structured_data_t* s = stored->elements[i].ptr_sd;
        // A reference to the list's own pointer, so that a widened row takes its place in the
        // input. For the FRU list ids the caller must therefore pass a list it owns.
        qv_structured_data_t*& in = input->elements[i].ptr_sd;
        const unsigned sf = s ? s->element_count : 0;
        const unsigned inf = in ? in->element_count : 0;
        // Widening is tried only when the field counts differ and the input row is below full
        // size. An input row already at full size is compared as it came.
        if (sf != inf) {
            __VDebug("size of SD's in row %d differ.", int(i));
            qv_structured_data_t* wide = nullptr;
            if (attributeId == SE_FRUList && inf < FF_COUNT) {
                __VDebug("Expand FRUList to Variety 3 size.");
                wide = seFillFru(in);
            } else if (attributeId == SE_FRUListAdditional && inf < FA_COUNT) {
                __VDebug("Expand FRUListAdditional to Variety 3 size.");
                wide = seFillFruAdditional(in);
            } else {
                __VDebug("No expansion required.");
            }
            // The wide row is built from the old one before that is freed; the reverse order would
            // read freed fields.
            if (wide != nullptr) {
                freeCopiedSD(in);
                in = wide;
            }
        }
        if (!sameRow(s, in)) return 0;
    }
    // Two lists without rows also end here as equal, whether they are null or just empty.
    return 1;
}

// Builds a new list, owned by the caller, that is as long as the stored one. Rows are paired by
// position, not by location code, and both source lists are only read.
qv_array_t* ServiceEventRcp::reallocMergeFRUListArray(const qv_array_t* stored,
                                                      const qv_array_t* input) {
    const unsigned rows = rowsOf(stored);
    // Every row is filled below; the list starts as a copy of no rows.
    SeOwnedArray merged(reallocArray(nullptr, rows));
    for (unsigned i = 0; i < rows; ++i) {
        const qv_structured_data_t* old = stored->elements[i].ptr_sd;
        // A position the input does not reach keeps its stored row.
        const qv_structured_data_t* in = i < rowsOf(input) ? input->elements[i].ptr_sd : nullptr;
        // The input row wins by default; the branches below go back to the stored row only where a
        // recorded replacement would otherwise be lost.
        const qv_structured_data_t* take = in;
        const bool oldYes = isYes(seTextField(old, FF_RecentlyReplaced));
        const bool newYes = isYes(seTextField(in, FF_RecentlyReplaced));
        if (in == nullptr) {
            take = old;
        } else if (oldYes && !newYes) {
            __VDebug("Old was Replaced, New wasn't Replaced - Copy the old entry");
            // An input that doesn't know of the replacement must not erase its mark, its time or
            // the new part number.
            take = old;
        } else if (oldYes && newYes) {
            __VDebug("Element %d, indicates both were replaced", int(i));
            time_t oldAt = 0, newAt = 0;
            // If either time can't be read, there is no order to go by and the input row stays
            // chosen. With both readable, a stored 10:05 beats an input 10:00, while equal times
            // leave the input row.
            if (!replacedAt(seTextField(in, FF_TimeReplaced), &newAt)) {
                __VWarning("strptime can't convert new timestamp.");
            } else if (!replacedAt(seTextField(old, FF_TimeReplaced), &oldAt)) {
                __VWarning("strptime can't convert old timestamp.");
            } else if (oldAt > newAt) {
                __VDebug("Both were replaced, old has a newer timestamp - Copy the old entry");
                take = old;
            }
        }
        // The chosen row still belongs to one of the two source lists, so the merged list gets its
        // own copy and can be freed apart from them.
        merged->elements[i].ptr_sd = copySD(take);
    }
    return merged.release();
}

int ServiceEventRcp::updateFRUList(rm_attribute_value_t* value) {
    __VTrace("In updateFRUList.");
    const int id = value->rm_attribute_id;
    // This attribute carries a single row, not a list. It has to branch off before ptr_array is
    // read, because the value is a union.
    if (id == SE_FRUListNew) return updateFRUListNew(value->rm_value.ptr_sd);
    // As with comments, an empty list changes nothing and does not clear the stored rows.
    if (rowsOf(value->rm_value.ptr_array) == 0) {
        __VTrace("Out updateFRUList -empty input.");
        return 0;
    }
    // Rows are widened in a copy: the request's own values are the
    // framework's.
    SeOwnedArray in(reallocArray(value->rm_value.ptr_array, 0));
    // A field of another type than the row's layout is stored as the
    // layout's empty value, as at the define.
    if (id == SE_FRUList || id == SE_FRUListAdditional) {
        const bool additional = id == SE_FRUListAdditional;
        for (unsigned i = 0; i < rowsOf(in.get()); ++i) {
            qv_structured_data_t*& row = in->elements[i].ptr_sd;
            if (!seFruMistyped(row, additional)) continue;
            // The new row is filled from the old one, so the old one is freed only afterwards.
            qv_structured_data_t* retyped = additional ? seFillFruAdditional(row) : seFillFru(row);
            freeCopiedSD(row);
            row = retyped;
        }
    }
    qv_array_t* stored = myValues[id].rm_value.ptr_array;
    // Beyond comparing, this call may widen rows of the copy in place, and the code below stores
    // those widened rows. It therefore has to run before the merge.
    if (equivalentSDArrays(stored, in.get(), id) == 1) {
        __VTrace("Out updateFRUList -update not necessary.");
        return 0;
    }
    // Only FRUList is merged, since its rows carry replacement marks to be kept. The other lists
    // are taken over whole.
    if (id == SE_FRUList) {
        SeOwnedArray merged(reallocMergeFRUListArray(stored, in.get()));
        replaceList(SE_FRUList, merged.get());
    } else {
        __VTrace("replacing %s with input attribute", sePersAttrs[id].pName);
        replaceList(id, in.get());
    }
    addConfigChangedName(id);
    __VTrace("Out updateFRUList -ok.");
    return id;
}

// ---- one replacement ----------------------------------------------------------------------------

int ServiceEventRcp::updateFRUListNew(const qv_structured_data_t* n) {
    // The location list is the last field and may be absent, so a count equal to FN_LocCodeV3 is
    // still accepted. One field fewer, or no text that says which list is meant, is refused before
    // anything is touched.
    if (n == nullptr || n->element_count < FN_LocCodeV3 ||
        seTextField(n, FN_ChangedOriginal) == nullptr) {
        __VError("Error - FRUListNew data is incomplete.");
        __VTrace("Out updateFRUList -incomplete input data.");
        return 0;
    }
    // Yes marks a row of the original list; any other text, even an unknown word, leads to the
    // additional list.
    const bool original = isYes(seTextField(n, FN_ChangedOriginal));
    const int target = original ? SE_FRUList : SE_FRUListAdditional;
    __VTrace("%s", original ? "\t-update original FRUList" : "\t-update FRUListAdditional");
    // An entry without LocCodeV3 is read as if it held the one-element list
    // of its LocCode.
    const char* loc = seTextField(n, FN_LocCode);
    // Owns the one-element list made below and frees it on each way out of the method, while nV3
    // just points into it.
    SeOwnedSD own;
    const qv_array_t* nV3 = seArrayField(n, FN_LocCodeV3);
    qv_array_t* widened = nullptr;
    // A short entry with LocCode A1 is searched for as the list {A1}, so it can match a full row
    // whose location list holds just that. A missing LocCode becomes an empty text.
    if (n->element_count <= FN_LocCodeV3) {
        own.reset(seWiden(nullptr, 1));
        widened = seTextArray({loc ? loc : ""});
        sePutArray(own.get(), 0, widened);
        nV3 = widened;
    }
    const qv_array_t* list = myValues[target].rm_value.ptr_array;
    const int v3Field = original ? int(FF_LocCodeV3) : int(FA_LocCodeV3);
    // -1 stands for not found. The loop condition tests it too, so the first matching row is the
    // one used.
    int at = -1;
    for (unsigned i = 0; at < 0 && i < rowsOf(list); ++i) {
        const qv_structured_data_t* r = list->elements[i].ptr_sd;
        const qv_array_t* rV3 = seArrayField(r, v3Field);
        // The row decides how it is compared: by its location list if it has one, else by the
        // plain location code, ignoring case.
        bool same = rV3 != nullptr ? compareStringArrays(rV3, nV3) == 1
                                   : sameTextIgnoringCase(seTextField(r, FF_LocCode), loc);
        // One location can be replaced more than once, so an additional row is the same only if
        // part number and time agree too.
        if (!original)
            same = same &&
                   sameTextIgnoringCase(seTextField(r, FA_PartNum), seTextField(n, FN_PartNum)) &&
                   sameTextIgnoringCase(seTextField(r, FA_TimeReplaced),
                                        seTextField(n, FN_TimeReplaced));
        if (same) at = static_cast<int>(i);
    }
    // The same replacement reported again is already on record, and a second row would count it
    // twice.
    if (!original && at >= 0) {
        __VTrace("Out updateFRUList -not necessary.");
        return 0;
    }
    // A replacement can only mark a row already in the original list; an unknown location adds
    // none.
    if (original && at < 0) {
        __VTrace("Out updateFRUList -addition to original not allowed.");
        return 0;
    }
    if (!original) {
        __VTrace("\t- adding a row to FRUListAdditional.");
        const bool withV3 = n->element_count > FN_LocCodeV3;
        // The row keeps the form of the entry. Fields are numbered from 0, so FA_LocCodeV3 as a
        // size means all the fields before it.
        SeOwnedSD row(seWiden(nullptr, withV3 ? FA_COUNT : FA_LocCodeV3));
        sePutText(row.get(), FA_LocCode, seTextField(n, FN_LocCode));
        sePutText(row.get(), FA_PartNum, seTextField(n, FN_PartNum));
        sePutText(row.get(), FA_TimeReplaced, seTextField(n, FN_TimeReplaced));
        // The list belongs to the request or to own, so the row takes a copy that outlives both.
        if (withV3) sePutArray(row.get(), FA_LocCodeV3, seCopyTextArray(nV3));
        SeOwnedArray grown(seAppend(list, row.release()));
        replaceList(SE_FRUListAdditional, grown.get());
    } else {
        __VTrace("\t- updating a row of FRUListOriginal.");
        const qv_structured_data_t* r = list->elements[at].ptr_sd;
        const unsigned rf = r ? r->element_count : 0;
        // The stored row's form is kept too: a row ending before FF_EnclosureMT stays short and
        // gets no location list, and a longer one is built at full size.
        SeOwnedSD row(seWiden(nullptr, rf <= FF_EnclosureMT ? FF_EnclosureMT : FF_COUNT));
        sePutText(row.get(), FF_LocCode, loc);
        // The original part number stays in its field; the number of the new part goes into
        // FF_PartNumReplaced.
        sePutText(row.get(), FF_PartNum, seTextField(r, FF_PartNum));
        // This mark is what later makes reallocMergeFRUListArray hold on to the row when a FRUList
        // arrives that does not show the replacement.
        sePutText(row.get(), FF_RecentlyReplaced, "Yes");
        sePutText(row.get(), FF_PartNumReplaced, seTextField(n, FN_PartNum));
        sePutText(row.get(), FF_TimeReplaced, seTextField(n, FN_TimeReplaced));
        // Short rows may end before the reference code, so the count is checked first and the
        // field is never left without a text.
        const char* ref = rf > FF_RefCode ? seTextField(r, FF_RefCode) : nullptr;
        sePutText(row.get(), FF_RefCode, ref ? ref : "n/a");
        if (rf > FF_EnclosureMT) {
            for (int f : {FF_EnclosureMT, FF_EnclosureMS})
                sePutArray(row.get(), f, seCopyTextArray(seArrayField(r, f)));
            for (int f : {FF_LogicControllingMT, FF_LogicControllingMS, FF_PowerControllingMT,
                          FF_PowerControllingMS, FF_CCIN, FF_FRUSerialNumber}) {
                // A missing text is stored as an empty one, so these fields hold no null pointer.
                const char* t = seTextField(r, f);
                sePutText(row.get(), f, t ? t : "");
            }
            sePutArray(row.get(), FF_LocCodeV3, seCopyTextArray(nV3));
        }
        // The change is made in a copy of the whole list; the stored list stays intact until
        // replaceList.
        SeOwnedArray rebuilt(reallocArray(list, 0));
        // The copied row is freed before its slot is overwritten, or it would leak. The new row
        // was built from the stored list, so it does not depend on the one freed here.
        freeCopiedSD(rebuilt->elements[at].ptr_sd);
        rebuilt->elements[at].ptr_sd = row.release();
        replaceList(SE_FRUList, rebuilt.get());
    }
    addConfigChangedName(target);
    return target;
}
