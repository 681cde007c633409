/*
 * Structured data built and read by guestrelayd and lsguest: an owner of
 * one qv_structured_data_t whose strings it keeps alive, and readers of an
 * element that answer a default for a missing element or another type.
 */
#ifndef LPARCMD_SD_H
#define LPARCMD_SD_H

#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <string>

#include "nodeutil/qv_value.h"

namespace lparcmd {

class Sd {
  public:
    explicit Sd(unsigned int count) : itsCount(count) {
        const size_t bytes = sizeof(qv_structured_data_t) +
                             (count > 0 ? count - 1 : 0) * sizeof(qv_structured_data_element_t);
        itsSd = static_cast<qv_structured_data_t*>(std::calloc(1, bytes));
        if (itsSd == nullptr) throw std::bad_alloc();
        itsSd->element_count = count;
        for (unsigned int i = 0; i < count; ++i) itsSd->elements[i].data_type = QV_INT32;
    }
    ~Sd() {
        for (qv_array_t* a : itsArrays) std::free(a);
        std::free(itsSd);
    }
    Sd(const Sd&) = delete;
    Sd& operator=(const Sd&) = delete;

    void setInt32(unsigned int i, int32_t v) {
        itsSd->elements[i].data_type = QV_INT32;
        itsSd->elements[i].value.val_int32 = v;
    }
    void setUint32(unsigned int i, uint32_t v) {
        itsSd->elements[i].data_type = QV_UINT32;
        itsSd->elements[i].value.val_uint32 = v;
    }
    void setString(unsigned int i, const std::string& v) {
        itsStrings.push_back(v);
        itsSd->elements[i].data_type = QV_CHAR_PTR;
        itsSd->elements[i].value.ptr_char = itsStrings.back().data();
    }
    /* An int32 array of the 16-byte header-and-first-element copy. */
    void setInt32Array(unsigned int i, const uint8_t (&copy)[16]) {
        auto* a = static_cast<qv_array_t*>(std::calloc(1, sizeof(qv_array_t)));
        if (a == nullptr) throw std::bad_alloc();
        std::memcpy(a, copy, sizeof copy);
        if (a->element_count > 1) a->element_count = 1;
        itsArrays.push_back(a);
        itsSd->elements[i].data_type = QV_INT32_ARRAY;
        itsSd->elements[i].value.ptr_array = a;
    }
    int32_t int32(unsigned int i) const { return itsSd->elements[i].value.val_int32; }
    qv_structured_data_t* get() { return itsSd; }
    unsigned int count() const { return itsCount; }

  private:
    unsigned int itsCount;
    qv_structured_data_t* itsSd = nullptr;
    std::deque<std::string> itsStrings;
    std::deque<qv_array_t*> itsArrays;
};

inline bool hasElement(const qv_structured_data_t* sd, unsigned int i) {
    return sd != nullptr && i < sd->element_count;
}
inline const char* sdString(const qv_structured_data_t* sd, unsigned int i) {
    if (!hasElement(sd, i) || sd->elements[i].data_type != QV_CHAR_PTR ||
        sd->elements[i].value.ptr_char == nullptr)
        return "";
    return sd->elements[i].value.ptr_char;
}
inline int64_t sdInt(const qv_structured_data_t* sd, unsigned int i) {
    if (!hasElement(sd, i)) return 0;
    const qv_structured_data_element_t& e = sd->elements[i];
    switch (e.data_type) {
        case QV_INT32:
            return e.value.val_int32;
        case QV_UINT32:
            return e.value.val_uint32;
        case QV_INT64:
            return e.value.val_int64;
        case QV_UINT64:
            return int64_t(e.value.val_uint64);
        default:
            return 0;
    }
}

}  // namespace lparcmd

#endif
