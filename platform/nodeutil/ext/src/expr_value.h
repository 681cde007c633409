// The value view: one way to read values whatever form they come in (client
// form with pointers, or protocol form with anchors relative to the
// enclosing value), with the bounds of protocol data checked on every step.
// Nothing here allocates.
#pragma once

#include "expr_internal.h"

namespace cuexpr {

constexpr uint32_t kUnbounded = 0xFFFFFFFFu;

// A scalar of type `t` (2 .. 7) from an 8-byte slot.
int scalar_from_slot(uint32_t t, const void* slot, Val* out);
// A value of pointer type `t` whose data starts at `p`.
int pointer_val(uint32_t t, const uint8_t* p, uint8_t form, uint32_t limit, Val* out);
// The value held in the 8-byte slot `slot` of an element of `container`.
int child_from_slot(uint32_t t, const uint8_t* slot, const Val& container, Val* out);
// Element k of an array; field at `pos` of structured data, which must have
// data type `type`.
int array_elem(const Val& arr, uint32_t k, Val* out);
int sd_field(const Val& sd, uint32_t pos, uint32_t type, Val* out);
inline uint32_t count_of(const Val& v) { return v.k == K_SET ? v.len : ld32(v.p); }

// Operators over views.  Each returns 0 with the truth in *res, or a code.
int op_eq(const Val& a, const Val& b, bool* res);
int op_contains(const Val& a, const Val& b, bool* res);
int op_order(uint8_t op, const Val& a, const Val& b, bool* res);
int op_match(const Val& a, const Val& b, bool* res);
int truth(const Val& v, bool* res);
bool wildcard_match(const char* pattern, const char* text);

}  // namespace cuexpr
