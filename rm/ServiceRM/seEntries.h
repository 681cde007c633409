/*
 * Entries of the event's list attributes (node entries, FRU rows,
 * comments) as the define road and the list updates build them: every
 * entry is a separate heap block whose texts, handle and text arrays are
 * blocks of their own (the form of copySD), released with freeCopiedSD;
 * a list of them with freeCopiedArray.  The shared constant values of the
 * common utilities never enter such an entry, so a release frees exactly
 * what was built.
 */
#ifndef SERVICERM_SEENTRIES_H
#define SERVICERM_SEENTRIES_H

#include <initializer_list>
#include <memory>

#include "nodeutil/qv_value.h"
#include "srmcommon/srm_values.h"

struct SeSdFree {
    void operator()(qv_structured_data_t* sd) const { freeCopiedSD(sd); }
};
struct SeArrayFree {
    void operator()(qv_array_t* a) const { freeCopiedArray(a); }
};
using SeOwnedSD = std::unique_ptr<qv_structured_data_t, SeSdFree>;
using SeOwnedArray = std::unique_ptr<qv_array_t, SeArrayFree>;

/* A heap copy of `text` (null stays null); CNoMemory when memory runs out. */
char* seDupText(const char* text);
/* A text array of copies of `texts`. */
qv_array_t* seTextArray(std::initializer_list<const char*> texts);
/* A copy of a text array (null: an empty one). */
qv_array_t* seCopyTextArray(const qv_array_t* from);

/* A copy of `sd` with `fields` fields (at least its own count); the fields
 * it adds have no type and no value. */
qv_structured_data_t* seWiden(const qv_structured_data_t* sd, unsigned fields);
/* Field `field` becomes a copy of `text` (the value it held released). */
void sePutText(qv_structured_data_t* sd, int field, const char* text);
/* Field `field` becomes `array` (taken over; the value it held released). */
void sePutArray(qv_structured_data_t* sd, int field, qv_array_t* array);

/* Element 0 of the text array in field `field`, null when there is none. */
char* seFirstText(const qv_structured_data_t* sd, int field);
/* The text of field `field`, "" when it is absent or not a text. */
const char* seTextOrEmpty(const qv_structured_data_t* sd, int field);
/* The unsigned number of field `field`, 0 when it is absent or another type. */
uint32_t seNumberField(const qv_structured_data_t* sd, int field);
/* The handle of field `field`, null when it is absent or another type. */
qv_resource_handle_t* seHandleField(const qv_structured_data_t* sd, int field);
/* The text array of field `field`, null when it is absent or another type. */
qv_array_t* seArrayField(const qv_structured_data_t* sd, int field);

/* A node entry widened to its 34 fields: a missing text is empty, a
 * missing text array empty, the two numbers 0, the handle the invalid
 * (all-zero) one, CreatedTimestamp `created`; an entry that has all 34
 * fields gets `created` as its CreatedTimestamp. */
qv_structured_data_t* seFillNode(const qv_structured_data_t* in, const char* created);
/* A copy of a node entry of its own length (at least one field) in which a
 * field of another type than its layout's holds the layout's empty value,
 * as a missing one would; a type-model or serial sent as one text becomes
 * the list of that text. */
qv_structured_data_t* seRetypeNode(const qv_structured_data_t* in);
/* Whether some field of the node entry is of another type than its
 * layout's. */
bool seNodeMistyped(const qv_structured_data_t* sd);
/* A FRU row widened to 15 fields: missing enclosure arrays empty, a
 * missing LocCodeV3 the one-element list of its LocCode, other missing
 * fields empty texts; a row of 15 or more fields is copied.  A field of
 * another type than its layout's holds the layout's empty value (a text
 * where a list belongs the list of that text), in this and the additional
 * row. */
qv_structured_data_t* seFillFru(const qv_structured_data_t* in);
/* An additional FRU row widened to 4 fields: missing texts empty,
 * LocCodeV3 the one-element list of its LocCode. */
qv_structured_data_t* seFillFruAdditional(const qv_structured_data_t* in);

/* Whether some field of the FRU row (or additional FRU row) is of another
 * type than its layout's. */
bool seFruMistyped(const qv_structured_data_t* sd, bool additional);

/* A copy of `list` with `entry` (taken over) appended. */
qv_array_t* seAppend(const qv_array_t* list, qv_structured_data_t* entry);

/* The current local time in the events' form. */
void seNowText(char* out, size_t room);

#endif /* SERVICERM_SEENTRIES_H */
