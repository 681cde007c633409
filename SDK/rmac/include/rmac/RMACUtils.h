/*
 * Deep copies of attribute lists and structured data in one allocation each.
 *
 * A copy's size is computed exactly first; then one block is allocated and
 * filled: the copied array or structured data at its start (so the block's
 * address is the copy's), every fixed-size part below it from the front
 * upwards in pieces of multiples of 8 bytes (so every value in the block is
 * aligned), every string from the end downwards.  When the copy is done
 * the two cursors meet.  A value that is missing (a null string, binary,
 * array or structured data) keeps the room its size counts and stays
 * missing in the copy.  The caller owns a block and releases it with
 * delete[] on its char pointer (rmacFreeCopy).
 *
 * Structured data does not nest: an element of type QV_SD_PTR, QV_SBS_PTR
 * or QV_SD_PTR_ARRAY is refused with RMACOperErrorV1 (message 1, the
 * element's type as the code) before anything is allocated.  An attribute
 * value of type QV_SD_PTR or QV_SD_PTR_ARRAY is copied with its elements.
 */
#ifndef RMAC_RMACUTILS_H
#define RMAC_RMACUTILS_H

#include <stdarg.h>
#include <stddef.h>

#include "resclient/mc_client.h"

class RMACUtilsV1 {
  public:
    /* Sizes in bytes. */
    static size_t sizeAttr(const mc_attribute_t* attribute);
    static size_t sizeAttrList(const mc_attribute_t* attributes, unsigned int count);
    static size_t sizeCtValue(qv_data_type_t type, const qv_value_t* value);
    static size_t sizeSd(const qv_structured_data_t* sd);

    /* Copies into a block whose cursors are passed by address and moved. */
    static void copyAttr(const mc_attribute_t* source, mc_attribute_t* target, char** front,
                         char** back);
    /* Reserves the target array at the front cursor; returns it. */
    static mc_attribute_t* copyAttrList(const mc_attribute_t* source, unsigned int count,
                                        char** front, char** back);
    static void copyCtValue(qv_data_type_t type, const qv_value_t* source, qv_value_t* target,
                            char** front, char** back);
    /* Copies at the front cursor; returns the copy (null for none). */
    static qv_structured_data_t* copySd(const qv_structured_data_t* source, char** front,
                                        char** back);

    /* A block holding a copy of `sd`; null for none. */
    static qv_structured_data_t* allocAndCopySd(const qv_structured_data_t* sd);
    /* Structured data of `count` elements read from `args` as pairs of a
     * data type code (int) and a value: int for QV_INT32 and QV_UINT32,
     * int64_t / uint64_t for the 64-bit integers, double for QV_FLOAT64 and
     * QV_FLOAT32 (which a variadic call promotes; stored as a 32-bit float),
     * a pointer for every other type.  Null for count 0. */
    static qv_structured_data_t* allocAndCopySd(unsigned int count, va_list args);
    /* A block holding a copy of the array of `count` attributes. */
    static mc_attribute_t* allocAndCopyAttrList(const mc_attribute_t* attributes,
                                                unsigned int count);
};

/* Releases a block made by one of the allocAndCopy operations. */
void rmacFreeCopy(const void* block);

#endif
