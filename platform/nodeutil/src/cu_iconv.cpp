// Code-set conversion between UTF-8 and a named code set, over iconv(3).
#include "nodeutil/cu_iconv.h"

#include <iconv.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

// What a handle and its duplicates share: the code set, and whether every
// 7-bit byte converts to itself in their direction, so that text of such
// bytes alone is copied instead of passed through iconv (most texts a
// client converts, attribute and class names and values, are plain ASCII,
// and iconv's steps cost several hundred instructions for each where the
// copy costs a few).  Counted: the last handle to close frees it.
struct CodeSet {
    std::atomic<unsigned> refs{1};
    bool ascii_identity = false;
    std::string name;
};

void release(CodeSet* cs) {
    if (cs->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete cs;
}

// A handle's own state, in one allocation with the handle: clients
// duplicate a session's handles for every command and answer.
struct Converter {
    iconv_t cd;
    CodeSet* cs;
};

struct HandleBlock {
    cu_iconv_t pub;
    Converter conv;
};
// cu_iconv_close_1 frees the block through the handle's address.
static_assert(offsetof(HandleBlock, pub) == 0);

Converter* state_of(cu_iconv_t* h) { return static_cast<Converter*>(h->cui_private); }

// Test settings (see README): "nominal,maximum" multipliers of new handles,
// and a result every cu_iconv_str_1 call gives instead of converting.
bool multipliers_setting(uint16_t* nominal, uint16_t* maximum) {
    const char* s = getenv("NODEUTIL_STANDIN_ICONV_MULTIPLIERS");
    unsigned n = 0, m = 0;
    char extra = 0;
    if (s == nullptr || sscanf(s, "%u,%u%c", &n, &m, &extra) != 2) return false;
    if (n < 1 || m < n || m > 255) return false;
    *nominal = static_cast<uint16_t>(n);
    *maximum = static_cast<uint16_t>(m);
    return true;
}

// The value of `name=` in the environment, looked up again only when the
// environment may have changed since this thread last looked: a setting is
// read at every conversion, and getenv walks the whole environment each
// time.  What is remembered is the environment array and either the entry
// that held the setting (setenv replaces the entry, unsetenv moves the
// entries down) or, when it was absent, the last entry and the terminator
// after it (setenv and putenv append there).  The text itself is read anew
// at each call, so a setting changed in place is seen too.
class EnvSetting {
  public:
    constexpr explicit EnvSetting(const char* name)
        : name_(name), length_(std::char_traits<char>::length(name)) {}
    const char* value() {
        if (!current()) look();
        return found_ == nullptr ? nullptr : *found_ + length_ + 1;
    }

  private:
    bool current() const {
        if (environ == nullptr || environ != array_) return false;
        if (found_ != nullptr)
            return *found_ == entry_ && strncmp(entry_, name_, length_) == 0 &&
                   entry_[length_] == '=';
        return environ[count_] == nullptr && (count_ == 0 || environ[count_ - 1] == entry_);
    }
    void look() {
        array_ = environ;
        found_ = nullptr;
        entry_ = nullptr;
        count_ = 0;
        if (array_ == nullptr) return;
        for (char** e = array_; *e != nullptr; ++e, ++count_) {
            if (found_ == nullptr && strncmp(*e, name_, length_) == 0 && (*e)[length_] == '=') {
                found_ = e;
                entry_ = *e;
            }
        }
        if (found_ == nullptr && count_ != 0) entry_ = array_[count_ - 1];
    }

    const char* name_;
    size_t length_;
    char** array_ = nullptr;
    char** found_ = nullptr;
    const char* entry_ = nullptr;
    size_t count_ = 0;
};

// Made at compile time and in the static TLS block, so that a conversion
// reaches it without a guard or a call to find the thread's block.
constinit thread_local EnvSetting forced_setting __attribute__((tls_model("initial-exec"))) =
    EnvSetting("NODEUTIL_STANDIN_ICONV_RESULT");

int forced_result() {
    const char* s = forced_setting.value();
    if (s == nullptr) return 0;
    int r = atoi(s);
    return r == CU_ICONV_NO_MEMORY || r == CU_ICONV_INVALID_CHAR || r == CU_ICONV_TOO_SMALL ? r : 0;
}

// One pass of iconv over the whole input into [*dst, *dst + *room), shift
// sequence included.  0, or errno of the failing call.
int run(iconv_t cd, const char* in, size_t* left, char** dst, size_t* room) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(in);
    if (iconv(cd, &src, left, dst, room) == static_cast<size_t>(-1)) return errno;
    if (iconv(cd, nullptr, nullptr, dst, room) == static_cast<size_t>(-1)) return errno;
    return 0;
}

int result_of_errno(int e) {
    if (e == E2BIG) return CU_ICONV_TOO_SMALL;
    if (e == EILSEQ || e == EINVAL) return CU_ICONV_INVALID_CHAR;  // bad or cut-off sequence
    if (e == ENOMEM) return CU_ICONV_NO_MEMORY;
    return CU_ICONV_INTERNAL;
}

// A character beyond the Basic Multilingual Plane takes four bytes in UTF-8.
bool beyond_bmp(const char* utf8, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(utf8[i]) >= 0xF0) return true;
    return false;
}

// Output bytes per input byte for plain ASCII text, the figure a caller
// sizes by first; four bounds every code set iconv knows but the wide ones.
void set_multipliers(cu_iconv_t* h) {
    if (multipliers_setting(&h->cui_nominal_multiplier, &h->cui_max_multiplier)) return;
    char sample[64];
    memset(sample, 'a', sizeof sample);
    char out[64 * 8];
    char* dst = out;
    size_t room = sizeof out;
    size_t left = sizeof sample;
    size_t nominal = 1;
    if (run(state_of(h)->cd, sample, &left, &dst, &room) == 0)
        nominal = (static_cast<size_t>(dst - out) + sizeof sample - 1) / sizeof sample;
    if (nominal < 1) nominal = 1;
    h->cui_nominal_multiplier = static_cast<uint16_t>(nominal);
    h->cui_max_multiplier = static_cast<uint16_t>(nominal > 4 ? nominal * 2 : 4);
}

// Whether the descriptor turns each of the 128 seven-bit bytes into that
// same byte (true of ASCII, UTF-8 and the ISO 8859 family; not of UTF-16,
// UTF-7 or EBCDIC), the run left in the initial state.
bool converts_ascii_to_itself(iconv_t cd) {
    char sample[128];
    for (size_t i = 0; i < sizeof sample; ++i) sample[i] = static_cast<char>(i);
    char out[sizeof sample * 8];
    char* dst = out;
    size_t room = sizeof out;
    size_t left = sizeof sample;
    const bool same = run(cd, sample, &left, &dst, &room) == 0 &&
                      static_cast<size_t>(dst - out) == sizeof sample &&
                      memcmp(out, sample, sizeof sample) == 0;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    return same;
}

// Seven-bit bytes only.
bool plain_ascii(const char* in, size_t length) {
    unsigned char any = 0;
    for (size_t i = 0; i < length; ++i) any |= static_cast<unsigned char>(in[i]);
    return any < 0x80;
}

iconv_t open_cd(const char* code_set, unsigned int flags) {
    return (flags & CU_ICONV_FROM_UTF8) != 0 ? iconv_open(code_set, "UTF-8")
                                             : iconv_open("UTF-8", code_set);
}

// Descriptors that closed handles gave back, by code set and direction.
// Clients duplicate a session's handle for every command and answer, and
// opening a descriptor (finding the code set's conversion steps) costs
// several thousand instructions where a conversion of a short name costs a
// few hundred: a duplicate takes a spare one instead, in its initial state.
// A descriptor is only ever held by one handle at a time.
struct Spare {
    std::string code_set;
    bool from_utf8;
    iconv_t cd;
};

struct Spares {
    std::mutex mutex;
    std::vector<Spare> list;
};

constexpr size_t kMostSpares = 16;

Spares& spares() {
    static Spares* s = new Spares;  // never destroyed: handles may close at exit
    return *s;
}

iconv_t take_cd(const std::string& code_set, unsigned int flags) {
    const bool from_utf8 = (flags & CU_ICONV_FROM_UTF8) != 0;
    {
        Spares& s = spares();
        std::lock_guard<std::mutex> hold(s.mutex);
        for (size_t i = s.list.size(); i-- > 0;) {
            if (s.list[i].from_utf8 != from_utf8 || s.list[i].code_set != code_set) continue;
            const iconv_t cd = s.list[i].cd;
            s.list.erase(s.list.begin() + static_cast<std::ptrdiff_t>(i));
            return cd;
        }
    }
    return open_cd(code_set.c_str(), flags);
}

void give_back(const std::string& code_set, unsigned int flags, iconv_t cd) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
    {
        Spares& s = spares();
        std::lock_guard<std::mutex> hold(s.mutex);
        if (s.list.size() < kMostSpares) {
            s.list.push_back({code_set, (flags & CU_ICONV_FROM_UTF8) != 0, cd});
            return;
        }
    }
    iconv_close(cd);
}

// The descriptor of a handle, opened at its first conversion when the
// handle is a duplicate (a table object dups two handles, most of which never
// convert anything).  0, or the result to give.
int cd_of(cu_iconv_t* h, iconv_t* cd) {
    Converter* c = state_of(h);
    if (c->cd == reinterpret_cast<iconv_t>(-1)) {
        c->cd = take_cd(c->cs->name, h->cui_flags);
        if (c->cd == reinterpret_cast<iconv_t>(-1))
            return errno == ENOMEM ? CU_ICONV_NO_MEMORY : CU_ICONV_INTERNAL;
    }
    *cd = c->cd;
    return 0;
}

// A handle converting `cs` (a reference of which it takes over) with `cd`,
// or with a descriptor taken at its first conversion when `cd` is -1 (a
// duplicate: a table object dups two handles, most of which never convert
// anything).
cu_iconv_t* new_handle(CodeSet* cs, unsigned int flags, iconv_t cd) {
    auto* b = static_cast<HandleBlock*>(malloc(sizeof(HandleBlock)));
    if (b == nullptr) return nullptr;
    b->pub.cui_flags = flags;
    b->pub.cui_nominal_multiplier = b->pub.cui_max_multiplier = 0;
    b->pub.cui_private = &b->conv;
    b->conv.cd = cd;
    b->conv.cs = cs;
    return &b->pub;
}

// Opens the code set and measures it.
int open_converter(const char* code_set, unsigned int flags, cu_iconv_t** handle) {
    auto* cs = new (std::nothrow) CodeSet;
    if (cs == nullptr) return CU_ICONV_NO_MEMORY;
    try {
        cs->name = code_set;
    } catch (const std::bad_alloc&) {
        delete cs;
        return CU_ICONV_NO_MEMORY;
    }
    const iconv_t cd = open_cd(code_set, flags);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        int e = errno;
        delete cs;
        if (e == EINVAL) return CU_ICONV_NOT_CONVERTIBLE;
        if (e == ENOMEM) return CU_ICONV_NO_MEMORY;
        return CU_ICONV_INTERNAL;
    }
    cu_iconv_t* h = new_handle(cs, flags, cd);
    if (h == nullptr) {
        iconv_close(cd);
        delete cs;
        return CU_ICONV_NO_MEMORY;
    }
    set_multipliers(h);
    cs->ascii_identity = converts_ascii_to_itself(cd);
    if (cs->ascii_identity) h->cui_flags |= CU_ICONV_KEEPS_ASCII;
    *handle = h;
    return CU_ICONV_OK;
}

// cu_iconv_str_1 for seven-bit text and a code set that keeps it as it is:
// the results iconv gives, without it (a buffer too small holds what fits).
int copy_ascii(const char* in, size_t len, size_t* in_length, char** out, size_t* out_length,
               bool into_buffer) {
    if (into_buffer) {
        const size_t cap = *out_length;
        if (cap == 0) return CU_ICONV_TOO_SMALL;
        memcpy(*out, in, len < cap - 1 ? len : cap - 1);
        if (len > cap - 1) return CU_ICONV_TOO_SMALL;
        (*out)[len] = '\0';
        *out_length = len + 1;
    } else {
        char* buf = static_cast<char*>(malloc(len + 1));
        *out = buf;
        if (buf == nullptr) return CU_ICONV_NO_MEMORY;
        memcpy(buf, in, len);
        buf[len] = '\0';
        if (out_length != nullptr) *out_length = len;
    }
    if (in_length != nullptr) *in_length = len;
    return CU_ICONV_OK;
}

}  // namespace

extern "C" {

int cu_iconv_open_1(const char* code_set, unsigned int flags, cu_iconv_t** handle) {
    if (handle == nullptr) return CU_ICONV_INTERNAL;
    *handle = nullptr;
    if (code_set == nullptr || *code_set == '\0') return CU_ICONV_NOT_CONVERTIBLE;
    return open_converter(code_set, flags & ~unsigned(CU_ICONV_KEEPS_ASCII), handle);
}

int cu_iconv_dup_1(cu_iconv_t* handle, cu_iconv_t** copy) {
    if (copy == nullptr) return CU_ICONV_INTERNAL;
    *copy = nullptr;
    if (handle == nullptr || handle->cui_private == nullptr) return CU_ICONV_INTERNAL;
    CodeSet* cs = state_of(handle)->cs;
    cs->refs.fetch_add(1, std::memory_order_relaxed);
    cu_iconv_t* h = new_handle(cs, handle->cui_flags, reinterpret_cast<iconv_t>(-1));
    if (h == nullptr) {
        release(cs);
        return CU_ICONV_NO_MEMORY;
    }
    h->cui_nominal_multiplier = handle->cui_nominal_multiplier;
    h->cui_max_multiplier = handle->cui_max_multiplier;
    *copy = h;
    return CU_ICONV_OK;
}

int cu_iconv_buf_1(cu_iconv_t* handle, const char** in, size_t* in_left, char** out,
                   size_t* out_left) {
    if (handle == nullptr || out == nullptr || out_left == nullptr || *out == nullptr)
        return CU_ICONV_INTERNAL;
    iconv_t cd;
    if (in == nullptr) {
        // The end of the text: what the conversion still holds (a character
        // kept back for a mark that may follow, an open shift) is written.
        // Without room for it, it stays held for a call with more room: a
        // success would tell the caller it had all the text.
        if (int rc = cd_of(handle, &cd)) return rc;
        if (iconv(cd, nullptr, nullptr, out, out_left) != static_cast<size_t>(-1)) return 0;
        return errno == E2BIG ? CU_ICONV_FAILED : CU_ICONV_INTERNAL;
    }
    if (in_left == nullptr || *in == nullptr) return CU_ICONV_INTERNAL;
    if (int rc = cd_of(handle, &cd)) return rc;
    char* src = const_cast<char*>(*in);
    size_t r = iconv(cd, &src, in_left, out, out_left);
    *in = src;
    if (r != static_cast<size_t>(-1)) return CU_ICONV_OK;
    if (errno == E2BIG) return CU_ICONV_OK;       // converted what fits
    if (errno == EINVAL) return CU_ICONV_FAILED;  // incomplete sequence kept
    return CU_ICONV_INTERNAL;
}

int cu_iconv_str_1(cu_iconv_t* handle, unsigned int mode, const char* in, size_t* in_length,
                   char** out, size_t* out_length) {
    if (handle == nullptr || in == nullptr || out == nullptr) return CU_ICONV_INTERNAL;
    if (mode != CU_ICONV_MODE_DEFAULT && mode != CU_ICONV_MODE_RECEIVED) return CU_ICONV_INTERNAL;
    const bool into_buffer = *out != nullptr;
    if (into_buffer && out_length == nullptr) return CU_ICONV_INTERNAL;
    if (int forced = forced_result()) {
        if (!into_buffer) *out = nullptr;
        return forced;
    }
    const size_t len = (in_length != nullptr && *in_length != 0) ? *in_length : strlen(in);
    const bool bmp_only = (handle->cui_flags & CU_ICONV_UTF8_BMP_ONLY) != 0;
    const bool from_utf8 = (handle->cui_flags & CU_ICONV_FROM_UTF8) != 0;
    if (bmp_only && from_utf8 && beyond_bmp(in, len)) {
        if (!into_buffer) *out = nullptr;
        return CU_ICONV_INVALID_CHAR;
    }
    if (state_of(handle)->cs->ascii_identity && plain_ascii(in, len))
        return copy_ascii(in, len, in_length, out, out_length, into_buffer);
    iconv_t cd;
    if (int rc = cd_of(handle, &cd)) {
        if (!into_buffer) *out = nullptr;
        return rc;
    }
    size_t left = len;
    char* buf;
    size_t cap;
    if (into_buffer) {
        buf = *out;
        cap = *out_length;
        if (cap == 0) return CU_ICONV_TOO_SMALL;
        char* dst = buf;
        size_t room = cap - 1;  // the NUL
        int e = run(cd, in, &left, &dst, &room);
        if (e != 0) return result_of_errno(e);
        size_t used = static_cast<size_t>(dst - buf);
        if (bmp_only && !from_utf8 && beyond_bmp(buf, used)) return CU_ICONV_INVALID_CHAR;
        buf[used] = '\0';
        *out_length = used + 1;
        if (in_length != nullptr) *in_length = len - left;
        return CU_ICONV_OK;
    }
    *out = nullptr;
    cap = len * handle->cui_max_multiplier + 8;
    buf = static_cast<char*>(malloc(cap));
    if (buf == nullptr) return CU_ICONV_NO_MEMORY;
    char* dst;
    for (;;) {
        dst = buf;
        size_t room = cap - 1;
        left = len;
        int e = run(cd, in, &left, &dst, &room);
        if (e == 0) break;
        if (e != E2BIG) {
            free(buf);
            return result_of_errno(e);
        }
        char* nb = static_cast<char*>(realloc(buf, cap * 2));
        if (nb == nullptr) {
            free(buf);
            return CU_ICONV_NO_MEMORY;
        }
        buf = nb;
        cap *= 2;
    }
    size_t used = static_cast<size_t>(dst - buf);
    if (bmp_only && !from_utf8 && beyond_bmp(buf, used)) {
        free(buf);
        return CU_ICONV_INVALID_CHAR;
    }
    buf[used] = '\0';
    if (in_length != nullptr) *in_length = len - left;
    if (out_length != nullptr) *out_length = used;
    *out = buf;
    return CU_ICONV_OK;
}

int cu_iconv_close_1(cu_iconv_t* handle) {
    if (handle == nullptr) return CU_ICONV_INTERNAL;
    Converter* c = state_of(handle);
    if (c != nullptr) {
        if (c->cd != reinterpret_cast<iconv_t>(-1))
            give_back(c->cs->name, handle->cui_flags, c->cd);
        release(c->cs);
    }
    free(handle);
    return CU_ICONV_OK;
}

}  // extern "C"
