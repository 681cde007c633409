// The locale information block: locale category names and the radix
// character, with offsets from the block's start.

#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "wireconv/qv_pmsg.h"

namespace {

// Ties a locale category or langinfo item to the header word that holds its text's offset. The
// builder writes through this pairing and the getters read through it, so both sides agree on
// where a text is recorded.
struct MapEntry {
    int id;
    size_t field;  // offset of the header word
};

// Not const, because sort_maps reorders it in place. The numeric values of the LC_ constants
// belong to the platform, so the order written here can't be taken as ascending.
MapEntry locale_map[] = {
    {LC_COLLATE, offsetof(qv_pmsg_locale_info_t, lc_collate)},
    {LC_CTYPE, offsetof(qv_pmsg_locale_info_t, lc_ctype)},
    {LC_MESSAGES, offsetof(qv_pmsg_locale_info_t, lc_messages)},
    {LC_MONETARY, offsetof(qv_pmsg_locale_info_t, lc_monetary)},
    {LC_NUMERIC, offsetof(qv_pmsg_locale_info_t, lc_numeric)},
    {LC_TIME, offsetof(qv_pmsg_locale_info_t, lc_time)},
};
MapEntry langinfo_map[] = {
    {RADIXCHAR, offsetof(qv_pmsg_locale_info_t, nl_radixchar)},
};
std::once_flag maps_sorted;

// Puts both maps into the ascending id order that find needs. call_once lets concurrent first
// callers wait until the sort is finished, so none of them searches a half-sorted map. Each entry
// point that reaches find calls this first.
void sort_maps() {
    std::call_once(maps_sorted, [] {
        auto by_id = [](const MapEntry& a, const MapEntry& b) { return a.id < b.id; };
        std::sort(std::begin(locale_map), std::end(locale_map), by_id);
        std::sort(std::begin(langinfo_map), std::end(langinfo_map), by_id);
    });
}

// Binary search over a map already sorted by sort_maps. lower_bound gives the first id not below
// the wanted one, which may be a different id or the end, hence the second test before the entry
// is returned.
template <size_t N>
const MapEntry* find(const MapEntry (&map)[N], int id) {
    auto it = std::lower_bound(std::begin(map), std::end(map), id,
                               [](const MapEntry& e, int v) { return e.id < v; });
    return it != std::end(map) && it->id == id ? it : nullptr;
}

uint32_t rd32(const void* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Places one list; on failure `count` is the index of the failing entry.
template <size_t N>
int place(const MapEntry (&map)[N], int bad_id, int bad_text, int* count, const int* ids,
          char* const* texts, uint8_t* block, uint64_t size, uint64_t* pos) {
    // The count is both input and output: it is saved here, then rebuilt one entry at a time, so
    // an early return leaves it at the index that failed.
    const int n = *count;
    *count = 0;
    for (int i = 0; i < n; ++i) {
        const MapEntry* e = find(map, ids[i]);
        if (!e) return bad_id;
        if (!texts[i] || !texts[i][0]) return bad_text;
        uint64_t len = std::strlen(texts[i]) + 1;
        // The sum is 64-bit and cannot wrap. With size 64 and pos 56, "en_US" takes 6 bytes and
        // ends at 62, which fits; "en_US.UTF-8" takes 12, would end at 68 and is refused before
        // anything is copied.
        if (*pos + len > size) return QV_PMSG_RC_LOC_TOO_SMALL;
        std::memcpy(block + *pos, texts[i], len);
        // The cast loses nothing, since the check above keeps pos below a size that came from a
        // 32-bit argument.
        uint32_t off = uint32_t(*pos);
        std::memcpy(block + e->field, &off, 4);
        *pos += len;
        *count = i + 1;
    }
    return 0;
}

// The text at header word `field`, refused unless it lies with its NUL
// inside the block's own length.
int text_at(const void* block, size_t field, const char** text) {
    auto* b = static_cast<const uint8_t*>(block);
    uint32_t len = rd32(b), off = rd32(b + field);
    // The order of these tests matters: off must be known to be below len before len - off is used
    // as the search length, or the subtraction would wrap.
    if (len < QV_PMSG_LOCALE_INFO_HDR || off < QV_PMSG_LOCALE_INFO_HDR || off >= len ||
        !std::memchr(b + off, 0, len - off))
        return QV_PMSG_RC_FAILED;
    *text = reinterpret_cast<const char*>(b + off);
    return 0;
}

}  // namespace

extern "C" {

int qv_pmsg_size_protocol_locale_info_1(int* category_count, const int* category_ids,
                                        char* const* category_names, int* item_count,
                                        const int* item_ids, char* const* item_texts,
                                        qv_uint32_t* size) {
    (void)category_ids;
    (void)item_ids;
    // Only texts are measured here, each with its NUL, after the fixed header. Ids are not looked
    // up, so an unknown id first shows up when the block is built.
    uint64_t total = QV_PMSG_LOCALE_INFO_HDR;
    for (int i = 0; i < *category_count; ++i) {
        if (!category_names[i] || !category_names[i][0]) {
            *category_count = i;
            *item_count = 0;
            return QV_PMSG_RC_LOC_BAD_NAME;
        }
        total += std::strlen(category_names[i]) + 1;
    }
    for (int i = 0; i < *item_count; ++i) {
        if (!item_texts[i] || !item_texts[i][0]) {
            *item_count = i;
            return QV_PMSG_RC_LOC_BAD_TEXT;
        }
        total += std::strlen(item_texts[i]) + 1;
    }
    // Rounds up to a multiple of 8: a total of 45 becomes 48, and 48 stays 48.
    total = (total + 7) & ~uint64_t{7};
    if (total > UINT32_MAX) return QV_PMSG_RC_LOC_TOO_SMALL;
    *size = uint32_t(total);
    return 0;
}

int qv_pmsg_build_protocol_locale_info_1(int* category_count, const int* category_ids,
                                         char* const* category_names, int* item_count,
                                         const int* item_ids, char* const* item_texts, void* block,
                                         qv_uint32_t block_size) {
    sort_maps();
    // The item count is parked at zero while the categories are placed, so a failure there reports
    // no items done. It is restored just before the item pass, which needs it as input.
    const int items = *item_count;
    *item_count = 0;
    if (block_size < QV_PMSG_LOCALE_INFO_HDR) {
        *category_count = 0;
        return QV_PMSG_RC_LOC_TOO_SMALL;
    }
    auto* b = static_cast<uint8_t*>(block);
    uint64_t pos = QV_PMSG_LOCALE_INFO_HDR;
    int rc = place(locale_map, QV_PMSG_RC_LOC_BAD_CATEGORY, QV_PMSG_RC_LOC_BAD_NAME, category_count,
                   category_ids, category_names, b, block_size, &pos);
    if (rc) return rc;
    *item_count = items;
    rc = place(langinfo_map, QV_PMSG_RC_LOC_BAD_ITEM, QV_PMSG_RC_LOC_BAD_TEXT, item_count, item_ids,
               item_texts, b, block_size, &pos);
    if (rc) return rc;
    // The length goes in last, after both passes succeeded. text_at measures every offset against
    // this word, so it must be the size of the whole block.
    std::memcpy(b, &block_size, 4);
    b[4] = 0;
    return 0;
}

// On success the text points into the block itself, so it lasts only as long as the block does. On
// failure the caller's pointer is left as it was.
int qv_pmsg_get_locale_1(const void* block, int category, const char** text) {
    sort_maps();
    const MapEntry* e = find(locale_map, category);
    if (!e) return QV_PMSG_RC_LOC_BAD_CATEGORY;
    return text_at(block, e->field, text);
}

int qv_pmsg_get_langinfo_1(const void* block, int item, const char** text) {
    sort_maps();
    const MapEntry* e = find(langinfo_map, item);
    if (!e) return QV_PMSG_RC_LOC_BAD_ITEM;
    return text_at(block, e->field, text);
}

}  // extern "C"
