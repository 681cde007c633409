/*
 * Keeps strings in malloc'd entries that each own a copy of their text, so one freestrlst on the
 * head releases the whole chain. parsestr links entries through a tail pointer, while addstrtolst
 * walks from the head on each append. A list has to start with an entry from createstrent or
 * parsestr before anything can be added to it.
 */
#include "strent/strent.h"

#include <cstdlib>
#include <cstring>

extern "C" {

strent* createstrent(const char* text) {
    if (!text) return nullptr;
    auto* entry = static_cast<strent*>(std::malloc(sizeof(strent)));
    if (!entry) return nullptr;
    entry->str = strdup(text);
    entry->next = nullptr;
    if (!entry->str) {
        std::free(entry);
        return nullptr;
    }
    return entry;
}

void addstrtolst(strlst list, strent* entry) {
    if (!list) return;
    while (list->next) list = list->next;
    list->next = entry;
}

int addstrifuniqtolist(const char* text, strlst list) {
    if (!list) return -1;
    // A null text matches nothing here and then fails in createstrent, so it ends as -1.
    if (checkstrinlist(text, list)) return 0;
    strent* entry = createstrent(text);
    if (!entry) return -1;
    addstrtolst(list, entry);
    return 1;
}

int checkstrinlist(const char* text, strlst list) {
    if (!text) return 0;
    for (; list; list = list->next)
        if (std::strcmp(list->str, text) == 0) return 1;
    return 0;
}

strlst parsestr(const char* text, char separator) {
    if (!text || !*text) return nullptr;
    strlst head = nullptr;
    strent* tail = nullptr;
    const char* start = text;
    for (;;) {
        const char* end = std::strchr(start, separator);
        // With ',' as separator, "a,,b," gives "a", "" and "b", and "," alone gives one empty
        // piece.
        if (!end && !*start) break;  // nothing after a final separator
        const size_t length = end ? size_t(end - start) : std::strlen(start);
        char* piece = strndup(start, length);
        strent* entry = piece ? createstrent(piece) : nullptr;
        std::free(piece);
        if (!entry) {
            freestrlst(head);
            return nullptr;
        }
        if (tail)
            tail->next = entry;
        else
            head = entry;
        tail = entry;
        if (!end) break;
        start = end + 1;
    }
    return head;
}

void freestrlst(strlst list) {
    while (list) {
        strent* next = list->next;
        std::free(list->str);
        std::free(list);
        list = next;
    }
}
}
