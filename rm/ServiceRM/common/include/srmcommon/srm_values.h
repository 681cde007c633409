/*
 * Value utilities of the serviceable-event side: the prune threshold and
 * decision, structured-data copies and comparisons, the maker prefixes of
 * machine types and serials.  They keep no state and are safe on any
 * thread.
 *
 * Ownership: copySD and reallocArray build values of separate heap blocks
 * (the structured data, each copied string, handle and string array) that
 * share binary data, nested structured data and other arrays with their
 * source; freeCopiedSD and freeCopiedArray release exactly what they
 * built.
 */
#ifndef SRMCOMMON_SRM_VALUES_H
#define SRMCOMMON_SRM_VALUES_H

#include <time.h>

#include "nodeutil/qv_value.h"

namespace srm {

inline constexpr time_t kPruneAge = 7776000; /* 90 days */
/* Element 12 of a "Nodes" entry: the time the event was first reported. */
inline constexpr int kOrigTimestampField = 12;
/* How serviceable events write and read their time texts. */
inline constexpr char kTimeWriteFormat[] = "%.02d/%02d/%d %.02d:%.02d:%.02d";
inline constexpr char kTimeReadFormat[] = "%m/%d/%Y %H:%M:%S";

/* A time text of the form above as local time; false when it is not one. */
bool parseEventTime(const char* text, time_t* out);
/* The local time `t` in the form above (room for at least 32 bytes). */
void formatEventTime(time_t t, char* out, size_t room);
/* The "OrigTimestamp" text of the first entry of a "Nodes" value; null
 * without an entry or where that field is not a text. */
const char* origTimestamp(qv_value_t nodes);

}  // namespace srm

/* The current time less 90 days. */
void __GetPruneTime(time_t* threshold);
/* 1 when the first entry's "OrigTimestamp" is a time text older than the
 * prune threshold, else 0. */
int __AmIPruneable(qv_value_t nodes);
/* Element `element` of entry `entry` of an array of structured data; an
 * all-zero value (with a warning) when either lies beyond its count. */
qv_value_t getNodesElement(qv_value_t array, int element, int entry);

/* Throws telk_base::CNoMemory when memory runs out. */
qv_structured_data_t* copySD(const qv_structured_data_t* sd);
qv_array_t* reallocArray(const qv_array_t* array, unsigned int extra);
void freeCopiedSD(qv_structured_data_t* sd);
/* Releases what one element of such a copy holds and clears its value. */
void freeCopiedElement(qv_structured_data_element_t* element);
void freeCopiedArray(qv_array_t* array);

/* 0 when the string values of element `element` of the two are the same
 * pointer or equal bytes, 1 otherwise. */
int compareSDstring(const qv_structured_data_t* a, const qv_structured_data_t* b, int element);
/* 1 when both string arrays have the same count and equal elements
 * (ignoring case; a null element equals only a null element), else 0. */
int compareStringArrays(const qv_array_t* a, const qv_array_t* b);

/* A text beginning "Zyb," comes back as a new heap copy (free()) without
 * the first 4 (machine type-model) or 6 (serial) characters; any other
 * text comes back as itself. */
char* removeMtPrefix(char* text);
char* removeMsPrefix(char* text);

/* 1 (with a warning) when an argument passed on to a partition's command
 * holds ">" or ";", else 0. */
int __IllegalString(const char* text);

#endif /* SRMCOMMON_SRM_VALUES_H */
