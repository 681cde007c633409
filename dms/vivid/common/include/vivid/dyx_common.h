/*
 * Signing of structured data with a shared 8-byte key, key text, host-name
 * look-ups and value-set comparisons, used by every class of the daemon.
 */
#ifndef QV_VIVID_DYX_COMMON_H
#define QV_VIVID_DYX_COMMON_H

#include <cstddef>
#include <cstdint>

#include "nodeutil/qv_value.h"
#include "qvsec/sec_types.h"

namespace DYX_COMMON {

/* The byte string that is signed: each element's decimal text, characters
 * or data bytes in order, with no separators (nodes outside the system make
 * the same bytes).  0; 1 no elements; 3 nothing to sign; 4 no memory.  out's
 * value is one malloc'ed block the caller frees. */
int marshalSD(const qv_structured_data_element_t* elements, int count, sec_buffer_desc& out);
/* 0 and a trailer the caller releases with sec_release_buffer; the negated
 * marshalling code; or the security library's code. */
int signSD(const qv_structured_data_element_t* elements, int count, sec_buffer_t key,
           sec_buffer_t signature);
/* 0 when the signature holds; 5 when it does not; the marshalling code. */
int verifySD(const qv_structured_data_element_t* elements, int count, sec_buffer_t key,
             sec_buffer_t signature);
/* A new qv_binary_t (one malloc'ed block) holding the buffer's bytes; 1 for
 * no memory. */
int sec2binary(const sec_buffer_desc* buffer, qv_binary_t*& out);
/* Points buffer at the binary value's bytes; nothing is copied. */
void binary2sec(qv_binary_t* binary, sec_buffer_desc* buffer);

class SecBufferConvert {
  public:
    /* 2 x length lower-case hex digits (malloc'ed); null for length 0. */
    static char* convertKeyToASCII(const unsigned char* bytes, std::size_t length);
    /* One byte per pair of hex digits (malloc'ed); *length gets the count
     * when given.  Null for a null text or a pair that is not hex. */
    static unsigned char* convertASCIIToKey(const char* text, std::size_t* length = nullptr);
};

/* Local address through which this host reaches peer, as a new array of one
 * string (the address's name with flag 1).  0, or 1 .. 7 (see the source). */
int fetchConnectivityNames(const char* peer, qv_array_t** out, uint64_t flags);
/* This host's canonical name as a new array of one string.  666 with flag
 * 2; 1 no host name; 2 look-up failed; 3 no memory. */
int fetchLocalHostPrimaryHostnames(qv_array_t** out, uint64_t flags);
/* 0 and a malloc'ed name, or 1 (no name; *out untouched). */
int ip2hostname(const char* ip, char** out);
int ip2hostname(const char* ip, char* buffer, std::size_t size);
/* 0; *out gets a malloc'ed dotted address of the name's first address, or
 * stays untouched when the name does not resolve. */
int hostname2ip(const char* name, char** out);
/* 0 with the dotted address in buffer; non-zero when the name does not
 * resolve or the buffer is too small (buffer then untouched). */
int hostname2ip(const char* name, char* buffer, std::size_t size);
/* Strings compare case-blind with flag 4. */
bool isElementOf(qv_value_t value, const qv_array_t* array, qv_data_type_t type, uint64_t flags);
bool areEqual(const qv_array_t* first, const qv_array_t* second, qv_data_type_t type,
              uint64_t flags);
/* Frees an array of strings made by the fetch functions. */
void freeStringArray(qv_array_t* array);

}  // namespace DYX_COMMON

#endif
