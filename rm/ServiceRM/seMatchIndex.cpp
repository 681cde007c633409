// The in-memory index of the matching selections' values (seMatchIndex.h).
#include "seMatchIndex.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "nodeutil/cu_ext.h"
#include "seEntries.h"
#include "seModel.h"
#include "seValues.h"
#include "srmcommon/srm_values.h"

using telk_rmf::RMBaseTable;
using telk_rmf::RMTableMetadata;

namespace {

// Node entries the selections name (Nodes[0] to Nodes[31]).
constexpr int kSearchedEntries = 32;
// Keys are joined with a byte no text of a report holds unescaped.
constexpr char kSep = '\x1f';

// A missing text gives an empty key part. The cast is needed because tolower is undefined for
// negative values, which a plain char above 0x7f may have.
std::string lower(const char* s) {
    std::string out = s ? s : "";
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string handleIds(const qv_resource_handle_t& h) {
    // Handles are equal when they name the same resource: class and id,
    // whatever the node number half says.  The class alone is not keyed, so
    // the key names no fewer rows than the comparison.
    return std::string(reinterpret_cast<const char*>(&h.id), sizeof h.id);
}

// What one stored row gives the index.
struct RowValues {
    // May hold the same key twice, for instance when two node entries report the same error; put
    // removes the repeats.
    std::vector<std::string> keys;
    // An odd row is offered for every search, whatever its keys, so the full comparison still
    // decides on it.
    bool odd = false;
};

// A field of a node entry that a selection compares: its text or handle
// keys (an array compared with one value holds it), or odd when the
// comparison could do anything but compare those exactly.
void keyField(const qv_structured_data_t* e, int field, RowValues& r,
              std::string (*ofText)(int, const std::string&), int entry, bool handles) {
    if (e == nullptr || unsigned(field) >= e->element_count) return;  // beyond the entry: no match
    const qv_data_type_t type = e->elements[field].data_type;
    const qv_value_t& v = e->elements[field].value;
    // The value is a union, so reading ptr_char tests the pointer of any pointer type, not just of
    // a text.
    if (sePointerType(type) && v.ptr_char == nullptr) {
        r.odd = true;
        return;
    }
    if (type == QV_CHAR_PTR) {
        r.keys.push_back(ofText(entry, v.ptr_char));
    } else if (handles && type == QV_RSRC_HANDLE_PTR) {
        r.keys.push_back(SeMatchIndex::nodeHandleKey(entry, *v.ptr_rsrc_handle));
    } else if (type == QV_CHAR_PTR_ARRAY) {
        for (unsigned i = 0; i < v.ptr_array->element_count; ++i) {
            const char* t = v.ptr_array->elements[i].ptr_char;
            // Keys gathered before the null element may stay: being odd, the row is offered
            // anyway, and candidates gives it only once.
            if (t == nullptr) {
                r.odd = true;
                return;
            }
            r.keys.push_back(ofText(entry, t));
        }
    } else if (handles && type == QV_RSRC_HANDLE_PTR_ARRAY) {
        for (unsigned i = 0; i < v.ptr_array->element_count; ++i) {
            const qv_resource_handle_t* h = v.ptr_array->elements[i].ptr_rsrc_handle;
            if (h == nullptr) {
                r.odd = true;
                return;
            }
            r.keys.push_back(SeMatchIndex::nodeHandleKey(entry, *h));
        }
    } else {
        // Covers types without a key form, and also handles in fields where the caller did not
        // allow them.
        r.odd = true;
    }
}

// A field a selection compares but the index does not key: a missing
// value could make the selection fail rather than not match.
void checkPresent(const qv_structured_data_t* e, int field, RowValues& r) {
    if (e == nullptr || unsigned(field) >= e->element_count) return;
    if (sePointerType(e->elements[field].data_type) && e->elements[field].value.ptr_char == nullptr)
        r.odd = true;
}

// These two wrappers give the key builders the signature keyField expects. The second drops the
// entry number, because that time is keyed for the first entry only.
std::string handleTextKey(int entry, const std::string& text) {
    return SeMatchIndex::nodeHandleTextKey(entry, text);
}
std::string cspKey(int, const std::string& text) { return SeMatchIndex::cspTimeKey(text); }

// Turns the two list columns of one row into keys. A missing list or entry makes the row odd
// instead of leaving it out, so the index may offer too many rows but does not lose one.
RowValues valuesOf(qv_value_t nodes, qv_value_t frus) {
    RowValues r;
    const qv_array_t* n = nodes.ptr_array;
    if (n == nullptr) {
        r.odd = true;
        return r;
    }
    for (unsigned i = 0; i < n->element_count; ++i) {
        const qv_structured_data_t* e = n->elements[i].ptr_sd;
        // The verification's comparison, read as it reads it.
        r.keys.push_back(SeMatchIndex::reportKey(seTextOrEmpty(e, NF_ErrorClass),
                                                 seTextOrEmpty(e, NF_ErrorCode),
                                                 seTextOrEmpty(e, NF_OSType)));
        // Report keys are made for each entry, but the positional keys stop after entry 31, the
        // last one the selections name.
        if (int(i) >= kSearchedEntries) continue;
        // The entry's report key was already added above, from empty texts.
        if (e == nullptr) {
            r.odd = true;
            continue;
        }
        keyField(e, NF_ResourceHandle, r, handleTextKey, int(i), true);
        keyField(e, NF_OrigTimestamp, r, SeMatchIndex::origTimeKey, int(i), false);
        checkPresent(e, NF_ErrLogSeqNum, r);
        // The selections use this time and the error class by position only in the first entry.
        if (i == 0) {
            keyField(e, NF_CSPTimestamp, r, cspKey, 0, false);
            checkPresent(e, NF_ErrorClass, r);
        }
    }
    // The status search compares FRU rows by position.
    const qv_array_t* f = frus.ptr_array;
    // FRU values are not keyed at all; they are only checked for gaps that would make the row odd.
    if (f == nullptr) {
        r.odd = true;
        return r;
    }
    for (unsigned k = 0; k < f->element_count; ++k) {
        const qv_structured_data_t* e = f->elements[k].ptr_sd;
        if (e == nullptr) {
            r.odd = true;
            break;
        }
        for (int field : {int(FF_LocCode), int(FF_PartNum), int(FF_RefCode), int(FF_LocCodeV3)})
            checkPresent(e, field, r);
    }
    return r;
}

}  // namespace

// The capital H keeps keys of real handles apart from those of handles stored as text, which start
// with a small h.
std::string SeMatchIndex::nodeHandleKey(int entry, const qv_resource_handle_t& h) {
    return "H" + std::to_string(entry) + kSep + handleIds(h);
}

// The separator ends the entry number. Without it, entry 1 with text 2x and entry 12 with text x
// would both give h12x.
std::string SeMatchIndex::nodeHandleTextKey(int entry, const std::string& text) {
    return "h" + std::to_string(entry) + kSep + text;
}

// Class and system type match in any case, the code only exactly: HW, Ab1 and OS give N, hw, Ab1
// and os, with separators between the last three.
std::string SeMatchIndex::reportKey(const char* errorClass, const char* errorCode,
                                    const char* osType) {
    return "N" + lower(errorClass) + kSep + (errorCode ? errorCode : "") + kSep + lower(osType);
}

std::string SeMatchIndex::cspTimeKey(const std::string& text) { return "C" + text; }

std::string SeMatchIndex::origTimeKey(int entry, const std::string& text) {
    return "O" + std::to_string(entry) + kSep + text;
}

// The rows and all handle sets share this order, which the merge in candidates and the search in
// placeAfterLast rely on. Two handles are the same when neither comes before the other.
bool SeHandleOrder::operator()(const qv_resource_handle_t& a, const qv_resource_handle_t& b) const {
    return cu_rsrc_hndl_cmp_1(&a, &b) < 0;
}

// Reserves 96 bytes a row, above the stated 85, and 16 for the joining signs, of which restricted
// adds six. The total must stay below 65536.
bool SeMatchIndex::fits(const std::string& text) {
    // 64 KiB is the language's limit; a batch's key clause takes at most 85
    // bytes a row.
    return text.size() + kBatch * 96 + 16 < 64 * 1024;
}

// Puts the candidate handles in front of the selection, as (A||B)&&(text). The second pair of
// brackets keeps an || inside the text from reaching around the handle clause. At least one row is
// needed, or the first pair would be empty.
std::string SeMatchIndex::restricted(const std::string& text,
                                     const std::vector<qv_resource_handle_t>& rows) {
    std::string keys;
    for (const qv_resource_handle_t& h : rows) {
        // Even with eight digits in each of the six numbers a clause takes 85 characters: 2 for
        // the bars, 16 for name and operator, 2 quotes and 65 for the numbers with their spaces.
        char one[96];
        snprintf(one, sizeof one, "%sResourceHandle=='0x%x 0x%x 0x%x 0x%x 0x%x 0x%x'",
                 keys.empty() ? "" : "||", unsigned(h.header_halves[0]),
                 unsigned(h.header_halves[1]), h.id.id1, h.id.id2, h.id.id3, h.id.id4);
        keys += one;
    }
    return "(" + keys + ")&&(" + text + ")";
}

// Gives -1 when the table returns no metadata.
long long SeMatchIndex::counterOf(RMBaseTable* table) {
    RMTableMetadata* m = table->getMetadata(0);
    const long long c = m ? m->table_change_counter : -1;
    table->freeMetadata(m);
    return c;
}

// The containers describe the same rows and must be emptied together. The caller holds the mutex
// and sets usable and seen itself.
void SeMatchIndex::clear() {
    rows.clear();
    byKey.clear();
    odd.clear();
    untimed.clear();
    byTime.clear();
}

// Takes a row out of each container, and does nothing for an unknown handle. The caller holds the
// mutex.
void SeMatchIndex::drop(const qv_resource_handle_t& h) {
    auto it = rows.find(h);
    if (it == rows.end()) return;
    // The row's own key list says which sets hold it, so the other keys need not be searched.
    for (const std::string& k : it->second.keys) {
        auto b = byKey.find(k);
        if (b == byKey.end()) continue;
        b->second.erase(h);
        // Empty sets are removed, or values no longer in use would pile up in byKey.
        if (b->second.empty()) byKey.erase(b);
    }
    odd.erase(h);
    // The stored position in byTime is set only for timed rows, so the flag must be tested before
    // it is used.
    if (it->second.timed)
        byTime.erase(it->second.at);
    else
        untimed.erase(h);
    // This has to be last, because the keys and the time position used above live in the row
    // itself.
    rows.erase(it);
}

// Adds or replaces a row; the caller holds the mutex. The old entry is dropped first, or keys of
// former values would go on finding the row.
void SeMatchIndex::put(const qv_resource_handle_t& h, qv_value_t nodes, qv_value_t frus) {
    drop(h);
    RowValues v = valuesOf(nodes, frus);
    Row& r = rows[h];
    r.odd = v.odd;
    r.keys = std::move(v.keys);
    // unique removes only neighbours, so the keys are sorted before it.
    std::sort(r.keys.begin(), r.keys.end());
    r.keys.erase(std::unique(r.keys.begin(), r.keys.end()), r.keys.end());
    for (const std::string& k : r.keys) byKey[k].insert(h);
    if (r.odd) odd.insert(h);
    time_t when = 0;
    // A row whose time can't be parsed goes to untimed, which pruneCandidates always includes.
    r.timed = srm::parseEventTime(srm::origTimestamp(nodes), &when);
    if (r.timed)
        r.at = byTime.emplace(when, h);
    else
        untimed.insert(h);
}

// Reads the whole table anew. It takes the mutex itself, so callers must have let go of it, and it
// returns whether the index can be used.
bool SeMatchIndex::rebuild(RMBaseTable* table) {
    std::lock_guard<std::mutex> hold(mutex);
    clear();
    // Stays false until the last row is in, so a read that breaks off can't leave a partial index
    // in use.
    usable = false;
    ++fullReads;
    try {
        // The counter is read before the rows. A write during the read then leaves the table ahead
        // of seen, where keepInStep can notice it.
        seen = counterOf(table);
        RMTableMetadata* m = table->getMetadata(0);
        const int count = m ? m->number_of_rows : 0;
        table->freeMetadata(m);
        char* columns[] = {const_cast<char*>("ResourceHandle"), const_cast<char*>("Nodes"),
                           const_cast<char*>("FRUList")};
        for (int i = 0; i < count; ++i) {
            qv_value_t handle{}, nodes{}, frus{};
            qv_value_t* places[] = {&handle, &nodes, &frus};
            table->getFieldsByIndex(static_cast<unsigned>(i), columns, places, 3);
            // A row without a handle can't be named in an answer and is left out.
            if (handle.ptr_rsrc_handle != nullptr) put(*handle.ptr_rsrc_handle, nodes, frus);
            seFreeValue(QV_RSRC_HANDLE_PTR, handle);
            seFreeValue(QV_SD_PTR_ARRAY, nodes);
            seFreeValue(QV_SD_PTR_ARRAY, frus);
        }
        usable = true;
    } catch (std::exception&) {
        // Half-read rows are thrown away. Searches then get false until a later rebuild succeeds.
        clear();
        seen = -1;
    }
    return usable;
}

// Fetches the two columns of one row and indexes them anew. The caller holds the mutex, and a
// failure is passed on so that follow can fall back to a rebuild.
void SeMatchIndex::readRow(RMBaseTable* table, const qv_resource_handle_t& h) {
    qv_resource_handle_t key = h;
    qv_value_t k{};
    k.ptr_rsrc_handle = &key;
    qv_value_t nodes{}, frus{};
    char* columns[] = {const_cast<char*>("Nodes"), const_cast<char*>("FRUList")};
    qv_value_t* places[] = {&nodes, &frus};
    table->getFieldsByKey(k, QV_RSRC_HANDLE_PTR, columns, places, 2);
    try {
        put(h, nodes, frus);
    } catch (...) {
        // The fetched values are ours to free, so they are released here as well as on the normal
        // way out.
        seFreeValue(QV_SD_PTR_ARRAY, nodes);
        seFreeValue(QV_SD_PTR_ARRAY, frus);
        throw;
    }
    seFreeValue(QV_SD_PTR_ARRAY, nodes);
    seFreeValue(QV_SD_PTR_ARRAY, frus);
}

// Called after the table was written, so the counter already includes that write. The one row is
// then updated, or the whole index when that is not enough.
void SeMatchIndex::follow(RMBaseTable* table, const qv_resource_handle_t& h, bool gone) {
    bool again = false;
    {
        std::lock_guard<std::mutex> hold(mutex);
        // An unusable index is not patched; keepInStep rebuilds it.
        if (!usable) return;
        try {
            const long long now = counterOf(table);
            // One write of ours moves the counter by one; any other move is
            // a write the index has not seen.
            again = now != seen && now != seen + 1;
            // With seen at 7, a counter of 7 or 8 is followed row by row, while 9 shows a second
            // write and leads to a rebuild.
            seen = now;
            if (!again && gone) drop(h);
            if (!again && !gone) readRow(table, h);
        } catch (std::exception&) {
            again = true;
        }
    }
    // Runs after the lock's scope has closed, because rebuild locks the same mutex and a
    // std::mutex can't be locked twice by one thread.
    if (again) rebuild(table);
}

void SeMatchIndex::rowWritten(RMBaseTable* table, const qv_resource_handle_t& h) {
    follow(table, h, false);
}

void SeMatchIndex::rowDeleted(RMBaseTable* table, const qv_resource_handle_t& h) {
    follow(table, h, true);
}

// Brings the index up to date before a search. It costs one counter read when nothing changed and
// a full rebuild otherwise.
void SeMatchIndex::keepInStep(RMBaseTable* table) {
    {
        std::lock_guard<std::mutex> hold(mutex);
        try {
            // If the counter can't be read, the exception is swallowed and control goes on to the
            // rebuild.
            if (usable && counterOf(table) == seen) return;
        } catch (std::exception&) {
        }
    }
    rebuild(table);
}

// Moves a new handle behind the last stored one of its group, so that it sorts after the rows
// already there. Without a usable index or such a row, the handle stays as it is.
void SeMatchIndex::placeAfterLast(qv_resource_handle_t* h) {
    std::lock_guard<std::mutex> hold(mutex);
    if (!usable || rows.empty()) return;
    // The greatest handle of the same class and node words (id1, id2).
    qv_resource_handle_t top = *h;
    // The highest possible low words make upper_bound land just past the group, so the entry
    // before it is the group's last, if the group has any.
    top.id.id3 = top.id.id4 = 0xffffffffu;
    auto last = rows.upper_bound(top);
    if (last == rows.begin()) return;
    const qv_resource_handle_t& l = (--last)->first;
    // When the group is empty, the entry before belongs to another class or node and says nothing
    // about this handle.
    if (cu_get_resource_class_id_1(&l) != cu_get_resource_class_id_1(h) || l.id.id1 != h->id.id1 ||
        l.id.id2 != h->id.id2)
        return;
    // The two low words count as one 64-bit number. A last row of 1 and 0xffffffff with a new id4
    // of 4 gives 0x1ffffffff + 5 = 0x200000004, so id3 becomes 2 and id4 becomes 4.
    const uint64_t low = uint64_t(l.id.id3) << 32 | l.id.id4;
    const uint64_t step = uint64_t(h->id.id4) + 1;
    // Where the sum would wrap around to a small number, the handle is left unchanged.
    if (low > UINT64_MAX - step) return;
    const uint64_t next = low + step;
    h->id.id3 = uint32_t(next >> 32);
    h->id.id4 = uint32_t(next);
}

// Gives up to limit rows that may match one of the keys, in handle order. To go on, pass the last
// handle received as after. False means the index can't answer, which is not the same as an empty
// result.
bool SeMatchIndex::candidates(const std::vector<std::string>& keys,
                              const qv_resource_handle_t* after, size_t limit,
                              std::vector<qv_resource_handle_t>* out) {
    std::lock_guard<std::mutex> hold(mutex);
    if (!usable || bypass) return false;
    out->clear();
    // The sets merged in order from `after` on.
    std::vector<std::pair<SeHandleSet::const_iterator, SeHandleSet::const_iterator>> at;
    auto from = [&](const SeHandleSet& s) {
        at.emplace_back(after ? s.upper_bound(*after) : s.begin(), s.end());
    };
    // Odd rows join each search, since their keys can't prove that they don't match.
    from(odd);
    for (const std::string& k : keys)
        if (auto b = byKey.find(k); b != byKey.end()) from(b->second);
    const SeHandleOrder less;
    while (out->size() < limit) {
        const qv_resource_handle_t* next = nullptr;
        // Each set is sorted, so the smallest of the current heads is the next handle overall.
        for (auto& [it, end] : at)
            if (it != end && (next == nullptr || less(*it, *next))) next = &*it;
        if (next == nullptr) break;
        const qv_resource_handle_t h = *next;
        out->push_back(h);
        // Moves on each set whose head is the handle just given, so a row found under several keys
        // comes once: {1,3} and {1,2} give 1, 2, 3.
        for (auto& [it, end] : at)
            if (it != end && !less(h, *it)) ++it;
    }
    return true;
}

// Picks the rows timed before the threshold, but not those exactly at it, and adds the untimed
// ones, whose age the caller has to settle.
bool SeMatchIndex::pruneCandidates(time_t threshold, std::vector<qv_resource_handle_t>* out) {
    std::lock_guard<std::mutex> hold(mutex);
    if (!usable || bypass) return false;
    SeHandleSet picked(untimed);
    // byTime is sorted by time, so the walk ends at the first row that is recent enough.
    for (auto it = byTime.begin(); it != byTime.end() && it->first < threshold; ++it)
        picked.insert(it->second);
    // Going through a set puts the answer in handle order instead of time order.
    out->assign(picked.begin(), picked.end());
    return true;
}

// Lists the rows in handle order with their state and keys, as readable text. The mutex is held
// throughout, so the picture is consistent.
std::string SeMatchIndex::dump() {
    std::lock_guard<std::mutex> hold(mutex);
    auto shown = [](const std::string& bytes) {
        std::string out;
        for (unsigned char c : bytes) {
            // The separator is shown as a bar and other unprintable bytes in hex, because handle
            // keys hold raw bytes.
            if (c == static_cast<unsigned char>(kSep)) {
                out += '|';
            } else if (std::isprint(c)) {
                out += static_cast<char>(c);
            } else {
                char hex[8];
                snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            }
        }
        return out;
    };
    std::string out = usable ? "" : "unusable\n";
    for (const auto& [h, r] : rows) {
        char line[96];
        snprintf(line, sizeof line, "0x%x 0x%x 0x%x 0x%x 0x%x 0x%x", unsigned(h.header_halves[0]),
                 unsigned(h.header_halves[1]), h.id.id1, h.id.id2, h.id.id3, h.id.id4);
        out += line;
        out += r.odd ? " odd" : "";
        out += r.timed ? " at " + std::to_string(r.at->first) : " untimed";
        for (const std::string& k : r.keys) out += " [" + shown(k) + "]";
        out += "\n";
    }
    return out;
}

// Counts the attempts to read the whole table, failed ones included.
unsigned SeMatchIndex::rebuilds() {
    std::lock_guard<std::mutex> hold(mutex);
    return fullReads;
}

// While on, both searches return false as if the index were unusable, but row updates still go on,
// so it can be switched off again without a rebuild.
void SeMatchIndex::setBypass(bool on) {
    std::lock_guard<std::mutex> hold(mutex);
    bypass = on;
}
