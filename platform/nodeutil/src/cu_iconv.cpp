// Code-set conversion between UTF-8 and a named code set, over iconv(3).
#include "nodeutil/cu_iconv.h"

#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {
iconv_t cd_of(cu_iconv_t* h) { return static_cast<iconv_t>(h->cui_private); }
}  // namespace

extern "C" {

int cu_iconv_open_1(const char* code_set, unsigned int flags, cu_iconv_t** handle) {
    if (handle == nullptr) return CU_ICONV_INTERNAL;
    *handle = nullptr;
    if (code_set == nullptr || *code_set == '\0') return CU_ICONV_NOT_CONVERTIBLE;
    auto* h = static_cast<cu_iconv_t*>(calloc(1, sizeof(cu_iconv_t)));
    if (h == nullptr) return CU_ICONV_NO_MEMORY;
    bool from_utf8 = (flags & CU_ICONV_FROM_UTF8) != 0;
    iconv_t cd = from_utf8 ? iconv_open(code_set, "UTF-8") : iconv_open("UTF-8", code_set);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        int e = errno;
        free(h);
        if (e == EINVAL) return CU_ICONV_NOT_CONVERTIBLE;
        if (e == ENOMEM) return CU_ICONV_NO_MEMORY;
        return CU_ICONV_INTERNAL;
    }
    h->cui_flags = flags;
    // One input byte never becomes more than four output bytes between UTF-8
    // and the code sets iconv knows (UTF-16/32 aside, where 4 also bounds it).
    h->cui_nominal_multiplier = 4;
    h->cui_private = cd;
    *handle = h;
    return CU_ICONV_OK;
}

int cu_iconv_buf_1(cu_iconv_t* handle, const char** in, size_t* in_left, char** out,
                   size_t* out_left) {
    if (handle == nullptr || in == nullptr || in_left == nullptr || out == nullptr ||
        out_left == nullptr || *in == nullptr || *out == nullptr)
        return CU_ICONV_INTERNAL;
    char* src = const_cast<char*>(*in);
    size_t r = iconv(cd_of(handle), &src, in_left, out, out_left);
    *in = src;
    if (r != static_cast<size_t>(-1)) return CU_ICONV_OK;
    if (errno == E2BIG) return CU_ICONV_OK;       // converted what fits
    if (errno == EINVAL) return CU_ICONV_FAILED;  // incomplete sequence kept
    return CU_ICONV_INTERNAL;
}

int cu_iconv_str_1(cu_iconv_t* handle, unsigned int, const char* in, size_t* in_length, char** out,
                   size_t* out_length) {
    if (handle == nullptr || in == nullptr || out == nullptr) return CU_ICONV_INTERNAL;
    *out = nullptr;
    size_t len = (in_length != nullptr && *in_length != 0) ? *in_length : strlen(in);
    size_t cap = len * handle->cui_nominal_multiplier + 8;
    char* buf = static_cast<char*>(malloc(cap));
    if (buf == nullptr) return CU_ICONV_NO_MEMORY;
    iconv(cd_of(handle), nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(in);
    size_t left = len;
    char* dst = buf;
    size_t room = cap - 1;
    for (;;) {
        size_t r = iconv(cd_of(handle), &src, &left, &dst, &room);
        if (r != static_cast<size_t>(-1)) {
            r = iconv(cd_of(handle), nullptr, nullptr, &dst,
                      &room);  // shift back to the initial state
            if (r != static_cast<size_t>(-1)) break;
        }
        if (errno != E2BIG) {
            free(buf);
            return CU_ICONV_FAILED;
        }
        size_t used = static_cast<size_t>(dst - buf);
        size_t ncap = cap * 2;
        char* nb = static_cast<char*>(realloc(buf, ncap));
        if (nb == nullptr) {
            free(buf);
            return CU_ICONV_NO_MEMORY;
        }
        buf = nb;
        dst = buf + used;
        room = ncap - used - 1;
        cap = ncap;
    }
    *dst = '\0';
    if (in_length != nullptr) *in_length = len - left;
    if (out_length != nullptr) *out_length = static_cast<size_t>(dst - buf);
    *out = buf;
    return CU_ICONV_OK;
}

int cu_iconv_close_1(cu_iconv_t* handle) {
    if (handle == nullptr) return CU_ICONV_INTERNAL;
    iconv_close(cd_of(handle));
    free(handle);
    return CU_ICONV_OK;
}

}  // extern "C"
