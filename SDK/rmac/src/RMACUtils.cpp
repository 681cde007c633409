// Deep copies of attribute lists and structured data, one block each.
//
// Every fixed-size part taken at the front is a multiple of 8 bytes, so
// every value copied there is aligned for its type (the block comes from
// new[], aligned for any of them); texts fill the block from its end.
#include "rmac/RMACUtils.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "nodeutil/cu_ext.h"
#include "rmac_internal.h"

namespace {

// Rounds up to the next multiple of 8 by adding 7 and clearing the low three bits: 13 gives 20,
// then 16, while 16 stays 16 and 0 stays 0.
constexpr size_t round8(size_t n) { return (n + 7) & ~size_t(7); }

// The offset of the first element, not the sizeof of the whole struct, so header plus n elements
// is exact for n = 0 as well.
constexpr size_t kSdHeader = offsetof(qv_structured_data_t, elements);
constexpr size_t kSdElement = sizeof(qv_structured_data_element_t);
constexpr size_t kArrayHeader = offsetof(qv_array_t, elements);
constexpr size_t kArrayElement = sizeof(qv_value_t);
// No assertion holds this offset to a multiple of 8; binarySize rounds the sum of header and data
// instead.
constexpr size_t kBinaryHeader = offsetof(qv_binary_t, data);
constexpr size_t kHandle = round8(sizeof(qv_resource_handle_t));
constexpr size_t kAttr = round8(sizeof(mc_attribute_t));
// These checks turn the layout rules into build errors. If a struct changed to a size off the
// 8-byte step, the next part taken at the front would start misaligned.
static_assert(kSdHeader % 8 == 0 && kSdElement % 8 == 0, "structured data keeps 8-byte steps");
static_assert(kArrayHeader % 8 == 0 && kArrayElement == 8, "arrays keep 8-byte steps");
static_assert(sizeof(mc_attribute_t) % 8 == 0, "attribute arrays keep 8-byte steps");
static_assert(alignof(qv_value_t) <= 8 && alignof(mc_attribute_t) <= 8,
              "8-byte steps align every value");

constexpr const char* kSdLocation = "RMACUtils::allocAndCopySd";
constexpr const char* kAttrLocation = "RMACUtils::allocAndCopyAttrList";

// Type words are read as the 32-bit words they are: a caller's word need
// not be a type of the value model at all.
uint32_t typeWord(const qv_data_type_t& type) {
    uint32_t word;
    std::memcpy(&word, &type, sizeof word);
    return word;
}
bool nests(uint32_t type) {
    return type == QV_SD_PTR || type == QV_SBS_PTR || type == QV_SD_PTR_ARRAY;
}
bool isArray(uint32_t type) { return type >= QV_INT32_ARRAY && type <= QV_SD_PTR_ARRAY; }
// The table is indexed without a range check, so the type must have passed isArray first, as it
// has in sizeOfValue and copyValue.
uint32_t baseType(uint32_t type) { return cu_dtc_base_types_1[type]; }

// Declared ahead because the calls form a ring: sizeSd calls sizeOfValue, which calls sizeSd for
// QV_SD_PTR, and the copying side does the same.
size_t sizeOfValue(uint32_t type, const qv_value_t* value);
void copyValue(uint32_t type, const qv_value_t* source, qv_value_t* target, char** front,
               char** back);

// A null text still counts one byte. The copying code steps back by this same size and writes a
// lone terminator there, though the copied pointer stays null. "abc" counts 4.
size_t textSize(const char* s) { return s != nullptr ? std::strlen(s) + 1 : 1; }
// Rounding comes after the data length is added, so front is back on an 8-byte step for whatever
// is placed next. A null binary counts as a bare header.
size_t binarySize(const qv_binary_t* b) { return round8(kBinaryHeader + (b ? b->length : 0)); }

// Room of `n` bytes taken at the front, zeroed.
char* takeFront(char** front, size_t n) {
    char* p = *front;
    // Zeroing here is what lets the copy functions leave out padding and unset fields. There is no
    // bounds check: the size functions must have counted these bytes beforehand.
    std::memset(p, 0, n);
    *front += n;
    return p;
}

}  // namespace

size_t RMACUtilsV1::sizeSd(const qv_structured_data_t* sd) {
    // copySd takes a header for a null source too, so it has to be counted here or front and back
    // would not meet.
    if (sd == nullptr) return kSdHeader;
    size_t n = kSdHeader + kSdElement * sd->element_count;
    for (qv_uint32_t i = 0; i < sd->element_count; ++i) {
        const qv_structured_data_element_t& e = sd->elements[i];
        const uint32_t type = typeWord(e.data_type);
        // Structured data does not nest: refused before anything is made.
        if (nests(type))
            throw RMACOperErrorV1(rmac::kRequest, kSdLocation, RMAC_LOCATION, "allocAndCopySd",
                                  static_cast<int>(type));
        n += sizeOfValue(type, &e.value);
    }
    return n;
}

// Public form of sizeOfValue, returning only what the value needs outside its own qv_value_t.
size_t RMACUtilsV1::sizeCtValue(qv_data_type_t type, const qv_value_t* value) {
    return sizeOfValue(typeWord(type), value);
}

namespace {

// Counts the bytes copyValue will use for the same type and value, from either end of the block.
// The two switches must change together: a case that differs between them breaks the check in
// Block::done. Scalars return 0 because they live inside the parent's qv_value_t.
size_t sizeOfValue(uint32_t type, const qv_value_t* value) {
    switch (type) {
        case QV_CHAR_PTR:
            return textSize(value->ptr_char);
        case QV_BINARY_PTR:
            return binarySize(value->ptr_binary);
        case QV_RSRC_HANDLE_PTR:
            // Counted whether or not the pointer is null, since copyValue takes the room before it
            // looks.
            return kHandle;
        case QV_SD_PTR:
            return RMACUtilsV1::sizeSd(value->ptr_sd);
        default:
            break;
    }
    // Scalars, the empty type and words outside the value model end here with nothing to add.
    if (!isArray(type)) return 0;
    const qv_array_t* a = value->ptr_array;
    if (a == nullptr) return kArrayHeader;
    size_t n = kArrayHeader + kArrayElement * a->element_count;
    const uint32_t base = baseType(type);
    // Handles have one fixed size, so the elements need no visit: three handles take the array
    // header, three 8-byte slots and 3 * kHandle.
    if (base == QV_RSRC_HANDLE_PTR) return n + kHandle * a->element_count;
    // Bases ordered before QV_CHAR_PTR fit in the 8-byte slot already counted. From there on each
    // element has bytes of its own, so the elements are sized one by one.
    if (base >= QV_CHAR_PTR)
        for (qv_uint32_t i = 0; i < a->element_count; ++i) n += sizeOfValue(base, &a->elements[i]);
    return n;
}

}  // namespace

// Leaves out the mc_attribute_t itself, which sizeAttrList counts for the whole array at once.
size_t RMACUtilsV1::sizeAttr(const mc_attribute_t* attribute) {
    return textSize(attribute->mc_at_name) +
           sizeOfValue(typeWord(attribute->mc_at_dtype), &attribute->mc_at_value);
}

size_t RMACUtilsV1::sizeAttrList(const mc_attribute_t* attributes, unsigned int count) {
    size_t n = kAttr * count;
    for (unsigned int i = 0; i < count; ++i) n += sizeAttr(&attributes[i]);
    return n;
}

void RMACUtilsV1::copyCtValue(qv_data_type_t type, const qv_value_t* source, qv_value_t* target,
                              char** front, char** back) {
    copyValue(typeWord(type), source, target, front, back);
}

namespace {

void copyValue(uint32_t type, const qv_value_t* source, qv_value_t* target, char** front,
               char** back) {
    // Clearing first means a null source or an unknown type leaves a zero value, and a 32-bit
    // value leaves no stray bytes in the rest of the 8-byte slot.
    std::memset(target, 0, sizeof *target);
    switch (type) {
        case QV_INT32:
        case QV_UINT32:
            // Signed and unsigned share one case because the same 32 bits are carried over either
            // way.
            target->val_uint32 = source->val_uint32;
            return;
        case QV_FLOAT32:
            target->val_float32 = source->val_float32;
            return;
        case QV_INT64:
        case QV_UINT64:
            target->val_uint64 = source->val_uint64;
            return;
        case QV_FLOAT64:
            target->val_float64 = source->val_float64;
            return;
        case QV_CHAR_PTR: {
            const char* s = source->ptr_char;
            // Texts need no alignment, so they are packed downwards from the end. With back at
            // offset 40, "abc" moves it to 36 and fills bytes 36 to 39, terminator included.
            const size_t n = textSize(s);
            *back -= n;
            if (s == nullptr) {
                **back = '\0';
                return;
            }
            std::memcpy(*back, s, n);
            target->ptr_char = *back;
            return;
        }
        case QV_BINARY_PTR: {
            const qv_binary_t* b = source->ptr_binary;
            // Room is taken before the null test because binarySize counted a header for null too.
            // The early return then leaves the target pointer null.
            char* room = takeFront(front, binarySize(b));
            if (b == nullptr) return;
            auto* copy = reinterpret_cast<qv_binary_t*>(room);
            copy->length = b->length;
            // Bytes between the end of the data and the rounded size stay zero from takeFront.
            std::memcpy(copy->data, b->data, b->length);
            target->ptr_binary = copy;
            return;
        }
        case QV_RSRC_HANDLE_PTR: {
            char* room = takeFront(front, kHandle);
            if (source->ptr_rsrc_handle == nullptr) return;
            std::memcpy(room, source->ptr_rsrc_handle, sizeof(qv_resource_handle_t));
            target->ptr_rsrc_handle = reinterpret_cast<qv_resource_handle_t*>(room);
            return;
        }
        case QV_SD_PTR:
            // For a null source copySd still uses up a header and returns null, matching sizeSd.
            target->ptr_sd = RMACUtilsV1::copySd(source->ptr_sd, front, back);
            return;
        default:
            break;
    }
    if (!isArray(type)) return;  // none, unknown, structured byte strings: nothing
    const qv_array_t* a = source->ptr_array;
    // A null array is treated as empty for the room it takes, but its target stays null. A present
    // array with no elements gets a non-null copy with count 0.
    const qv_uint32_t count = a != nullptr ? a->element_count : 0;
    auto* copy = reinterpret_cast<qv_array_t*>(
        takeFront(front, kArrayHeader + kArrayElement * size_t(count)));
    if (a == nullptr) return;
    copy->element_count = count;
    const uint32_t base = baseType(type);
    // The slots lie inside the array just taken, while whatever they point to goes further along.
    // For the texts "ab" and "c", back drops by 3 and then by 2, so the first text ends up nearest
    // the end of the block.
    for (qv_uint32_t i = 0; i < count; ++i)
        copyValue(base, &a->elements[i], &copy->elements[i], front, back);
    target->ptr_array = copy;
}

}  // namespace

qv_structured_data_t* RMACUtilsV1::copySd(const qv_structured_data_t* source, char** front,
                                          char** back) {
    // Null takes the bare header, as sizeSd counted, and comes back as null.
    const qv_uint32_t count = source != nullptr ? source->element_count : 0;
    auto* copy = reinterpret_cast<qv_structured_data_t*>(
        takeFront(front, kSdHeader + kSdElement * size_t(count)));
    if (source == nullptr) return nullptr;
    copy->element_count = count;
    for (qv_uint32_t i = 0; i < count; ++i) {
        // Copied as raw bytes, so a word outside the value model reaches the copy unchanged. Such
        // an element keeps its type and gets a zero value.
        std::memcpy(&copy->elements[i].data_type, &source->elements[i].data_type,
                    sizeof(qv_data_type_t));
        copyValue(typeWord(source->elements[i].data_type), &source->elements[i].value,
                  &copy->elements[i].value, front, back);
    }
    return copy;
}

// Expects the target to be zeroed, which takeFront did in copyAttrList; only name, id, type and
// value are written here.
void RMACUtilsV1::copyAttr(const mc_attribute_t* source, mc_attribute_t* target, char** front,
                           char** back) {
    const char* name = source->mc_at_name;
    const size_t n = textSize(name);
    *back -= n;
    // A missing name stays null in the copy even though its one byte is used, so callers can still
    // tell it from an empty name.
    if (name != nullptr) {
        std::memcpy(*back, name, n);
        target->mc_at_name = *back;
    } else {
        **back = '\0';
        target->mc_at_name = nullptr;
    }
    target->mc_at_id = source->mc_at_id;
    std::memcpy(&target->mc_at_dtype, &source->mc_at_dtype, sizeof(qv_data_type_t));
    copyValue(typeWord(source->mc_at_dtype), &source->mc_at_value, &target->mc_at_value, front,
              back);
}

mc_attribute_t* RMACUtilsV1::copyAttrList(const mc_attribute_t* source, unsigned int count,
                                          char** front, char** back) {
    // The whole array is taken first, which keeps the attributes contiguous and puts the result at
    // the very start of the block. The parts they point to follow behind it.
    auto* copy = reinterpret_cast<mc_attribute_t*>(takeFront(front, kAttr * count));
    for (unsigned int i = 0; i < count; ++i) copyAttr(&source[i], &copy[i], front, back);
    return copy;
}

namespace {

// One block of `size` bytes; the copy fills it from both ends.
struct Block {
    // Block has no destructor, so the bytes outlive it. The copy begins at start, which makes the
    // copy's own pointer the one to release.
    char* start;
    char* front;
    char* back;
    explicit Block(size_t size, const char* location)
        : start(rmac::newArray<char>(size, rmac::kRequest, location)),
          front(start),
          back(start + size) {}
    // The copy used every byte its size counted.
    void done() const { RMAC_INVARIANT(front == back); }
};

}  // namespace

qv_structured_data_t* RMACUtilsV1::allocAndCopySd(const qv_structured_data_t* sd) {
    if (sd == nullptr) return nullptr;
    // Sizing comes before the allocation, so when sizeSd throws for a nested type there is no
    // block to release.
    const size_t size = sizeSd(sd);
    Block b(size, kSdLocation);
    qv_structured_data_t* copy = copySd(sd, &b.front, &b.back);
    // For an int32 and the text "abc", the size is header + 2 elements + 4. Front ends after the
    // elements and back ends 4 bytes before the end, which is the same place.
    b.done();
    return copy;
}

// Reads count pairs of type and value into a temporary list, then hands that to the other overload
// for the deep copy. The temporary only borrows the caller's pointers.
qv_structured_data_t* RMACUtilsV1::allocAndCopySd(unsigned int count, va_list args) {
    if (count == 0) return nullptr;
    // The elements as given, on the stack for the usual few.
    constexpr unsigned int kOnStack = 16;
    alignas(qv_structured_data_t) unsigned char local[kSdHeader + kSdElement * kOnStack];
    // Owns the larger temporary, so it is released on return and also when the final copy throws.
    std::unique_ptr<char[]> heap;
    qv_structured_data_t* sd = reinterpret_cast<qv_structured_data_t*>(local);
    if (count > kOnStack) {
        heap.reset(rmac::newArray<char>(kSdHeader + kSdElement * size_t(count), rmac::kRequest,
                                        kSdLocation));
        sd = reinterpret_cast<qv_structured_data_t*>(heap.get());
    }
    sd->element_count = count;
    // The stack buffer is not cleared, so the padding fields are set by hand.
    sd->pad = 0;
    for (unsigned int i = 0; i < count; ++i) {
        qv_structured_data_element_t& e = sd->elements[i];
        // Each type tag is read as an int, the form in which it travels through a variadic call.
        const uint32_t type = static_cast<uint32_t>(va_arg(args, int));
        std::memcpy(&e.data_type, &type, sizeof type);
        e.pad = 0;
        std::memset(&e.value, 0, sizeof e.value);
        switch (type) {
            case QV_INT32:
            case QV_UINT32:
                // An unsigned argument is fetched as int too; its bits are the same.
                e.value.val_int32 = va_arg(args, int);
                break;
            case QV_INT64:
                e.value.val_int64 = va_arg(args, int64_t);
                break;
            case QV_UINT64:
                e.value.val_uint64 = va_arg(args, uint64_t);
                break;
            case QV_FLOAT32:
                // A float reaches a variadic call as a double.
                e.value.val_float32 = static_cast<float>(va_arg(args, double));
                break;
            case QV_FLOAT64:
                e.value.val_float64 = va_arg(args, double);
                break;
            // Types without a case above consume one pointer argument, unknown ones included,
            // which keeps later pairs in step. Nested types are read here as well and refused
            // afterwards by sizeSd.
            default:
                e.value.ptr_char = static_cast<char*>(va_arg(args, void*));
                break;
        }
    }
    return allocAndCopySd(sd);
}

mc_attribute_t* RMACUtilsV1::allocAndCopyAttrList(const mc_attribute_t* attributes,
                                                  unsigned int count) {
    // No attributes give null, not an empty block.
    if (attributes == nullptr || count == 0) return nullptr;
    const size_t size = sizeAttrList(attributes, count);
    Block b(size, kAttrLocation);
    mc_attribute_t* copy = copyAttrList(attributes, count, &b.front, &b.back);
    b.done();
    return copy;
}

// Matches the new char[] in Block. The pointer must be one returned by an allocAndCopy function,
// not one from inside a copy; null does nothing.
void rmacFreeCopy(const void* block) { delete[] static_cast<const char*>(block); }
