// The security wire buffers: mechanism lists, context buffers, sealed data
// and client identity buffers, and the translation between mechanism
// mnemonics and codes.  Multi-byte integers are big-endian.
#include <langinfo.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "nodeutil/cu_iconv.h"
#include "qv/coding.h"
#include "sec_internal.h"

namespace {

uint8_t* bytes(sec_buffer_t b) { return static_cast<uint8_t*>(b->value); }

// A new buffer of `header` + data bytes; the data is copied after the header.
int new_buffer(size_t header, const sec_buffer_desc* data, sec_buffer_t out, const char* routine) {
    // Missing or empty data is allowed: a null descriptor, a null value or a length of 0 or less
    // gives a buffer of the header alone.
    const size_t dlen = data && data->value && data->length > 0 ? size_t(data->length) : 0;
    // The header bytes are left uninitialized here, so each caller must fill all of them after a
    // return of 0. The block belongs to whoever holds `out`, and `out` is written only on success.
    auto* p = static_cast<uint8_t*>(malloc(header + dlen));
    if (!p) return sec__error(SEC_S_MEMORY_ERR, 36, routine, int(header + dlen));
    if (dlen) memcpy(p + header, data->value, dlen);
    out->value = p;
    out->length = int32_t(header + dlen);
    return 0;
}

// A copy of `len` bytes at `p` (an empty buffer, not an allocation of 0, when len is 0).
int copy_out(const uint8_t* p, size_t len, sec_buffer_t data, const char* routine) {
    // Cleared before the allocation, so the caller sees an empty buffer rather than a stale
    // pointer if malloc fails.
    data->value = nullptr;
    data->length = 0;
    if (len == 0) return 0;
    void* v = malloc(len);
    if (!v) return sec__error(SEC_S_MEMORY_ERR, 36, routine, int(len));
    memcpy(v, p, len);
    data->value = v;
    data->length = int32_t(len);
    return 0;
}

}  // namespace

// Layout: type byte, version byte, 4-byte code, then from version 2 on a sequence byte and a more
// byte, then the data. With version 2 and 5 data bytes the result is 13 bytes long, and the data
// starts at offset 8; with version 1 it is 11 bytes and starts at 6.
int sec__wrap_mech_ccdb(sec_buffer_t data, uint32_t code, uint8_t version, uint8_t sequence,
                        uint8_t more, sec_buffer_t out) {
    const size_t header = version >= 2 ? 8 : 6;
    int rc = new_buffer(header, data, out, "sec__wrap_mech_ccdb");
    if (rc != 0) return rc;
    uint8_t* p = bytes(out);
    p[0] = SEC_BUF_CONTEXT;
    p[1] = version;
    qv::put_be32(p + 2, code);
    if (header == 8) {
        p[6] = sequence;
        p[7] = more ? 1 : 0;
    }
    return 0;
}

// Reverses sec__wrap_mech_ccdb. The outputs are written only once the type, version and length
// checks have passed; for versions below 2 the sequence and flags come back as 0, since the header
// has no room for them. `data` receives its own copy, so `in` may be freed afterwards.
int sec__unwrap_mech_ccdb(sec_buffer_t in, uint32_t* code, uint8_t* version, uint8_t* sequence,
                          uint8_t* flags, sec_buffer_t data) {
    if (!in || !in->value || in->length < 6 || bytes(in)[0] != SEC_BUF_CONTEXT)
        return sec__error(SEC_S_BUFFER_ERR, 6);
    const uint8_t* p = bytes(in);
    if (p[1] > 2) return sec__error(SEC_S_VERSION_ERR, 8);
    const size_t header = p[1] == 2 ? 8 : 6;
    // The first check guarantees just 6 bytes, enough to read the version; version 2 needs two
    // more before p[6] and p[7] may be read.
    if (size_t(in->length) < header) return sec__error(SEC_S_BUFFER_ERR, 6);
    *code = qv::get_be32(p + 2);
    *version = p[1];
    *sequence = header == 8 ? p[6] : 0;
    *flags = header == 8 ? p[7] : 0;
    // copy_out has already raised message 36 by this point; message 5 is raised after it and its
    // code is the one returned.
    if (copy_out(p + header, size_t(in->length) - header, data, "sec__unwrap_mech_ccdb") != 0)
        return sec__error(SEC_S_MEMORY_ERR, 5);
    return 0;
}

// The header is 6 bytes whatever the version, unlike the context buffer, whose header grows at
// version 2.
int sec__wrap_seal_buff(sec_buffer_t data, uint32_t code, uint8_t version, sec_buffer_t out) {
    int rc = new_buffer(6, data, out, "sec__wrap_seal_buff");
    if (rc != 0) return rc;
    uint8_t* p = bytes(out);
    p[0] = SEC_BUF_SEALED;
    p[1] = version;
    qv::put_be32(p + 2, code);
    return 0;
}

// Takes any version and hands it to the caller to judge. A buffer of exactly 6 bytes is valid and
// gives empty data.
int sec__unwrap_seal_buff(sec_buffer_t in, uint32_t* code, uint8_t* version, sec_buffer_t data) {
    if (!in || !in->value || in->length < 6 || bytes(in)[0] != SEC_BUF_SEALED)
        return sec__error(SEC_S_BUFFER_ERR, 6);
    const uint8_t* p = bytes(in);
    *code = qv::get_be32(p + 2);
    *version = p[1];
    return copy_out(p + 6, size_t(in->length) - 6, data, "sec__unwrap_seal_buff");
}

// Accepts a 2-byte header followed by whole 4-byte codes: 10 bytes hold (10 - 2) / 4 = 2 codes, 2
// bytes hold none, and 9 bytes are refused. `count` is set only on success.
int sec__check_mech_list(sec_buffer_t list, int* count) {
    if (!list || !list->value || list->length < 2 || bytes(list)[0] != SEC_BUF_MECH_LIST)
        return sec__error(SEC_S_BUFFER_ERR, 6);
    if (bytes(list)[1] > 2) return sec__error(SEC_S_VERSION_ERR, 8);
    if ((list->length - 2) % 4 != 0) return sec__error(SEC_S_BUFFER_ERR, 6);
    *count = (list->length - 2) / 4;
    return 0;
}

// Does no bounds check, so `index` must be below the count that sec__check_mech_list gave, or
// below the number of codes appended. Index 1 reads the bytes at offsets 6 to 9.
uint32_t sec__mech_list_code(sec_buffer_t list, int index) {
    return qv::get_be32(bytes(list) + 2 + 4 * index);
}

// Appends a code to a list (a null value starts the 2-byte header).
int sec__append_code(sec_buffer_t list, uint32_t code, const char* routine) {
    // A null list counts as its 2-byte header, and realloc of null allocates afresh: the first
    // code makes 6 bytes, the second 10.
    const size_t len = list->value ? size_t(list->length) : 2;
    auto* p = static_cast<uint8_t*>(realloc(list->value, len + 4));
    // A failed realloc keeps the old block, and `list` still points to it, so the caller can go on
    // to free it.
    if (!p) return sec__error(SEC_S_MEMORY_ERR, 36, routine, int(len + 4));
    if (!list->value) {
        p[0] = SEC_BUF_MECH_LIST;
        p[1] = 1;
    }
    qv::put_be32(p + len, code);
    list->value = p;
    list->length = int32_t(len + 4);
    return 0;
}

// Builds the list in a local buffer and hands it over at the end, so an error leaves `list`
// unchanged and `count` 0. Null or empty text also leaves `list` unchanged, but returns 0.
int sec__translate_mech_mnemonics(int strict, const char* text, sec_buffer_t list, int* count) {
    *count = 0;
    if (!text || !*text) return 0;
    sec_buffer_desc out{0, nullptr};
    auto fail = [&](int rc) {
        free(out.value);
        *count = 0;
        return rc;
    };
    out.value = malloc(2);
    if (!out.value) return sec__error(SEC_S_MEMORY_ERR, 36, "sec__translate_mech_mnemonics", 2);
    bytes(&out)[0] = SEC_BUF_MECH_LIST;
    bytes(&out)[1] = 1;
    out.length = 2;
    std::istringstream words{std::string(text)};
    std::string w;
    int n = 0;
    while (words >> w) {
        // An overlong word is an error even when `strict` is 0; only unknown words of acceptable
        // length are skipped.
        if (w.size() > SEC_MAX_MNEMONIC) return fail(sec__error(SEC_S_MECH_ERR, 67, w.c_str()));
        // "none" stands for code 0 and needs no entry in the mechanism table.
        bool found = w == "none";
        uint32_t code = 0;
        for (int i = 0; i < SEC_STATE.used && !found; ++i)
            if (w == SEC_STATE.table[i].mnemonic) {
                found = true;
                code = SEC_STATE.table[i].code;
            }
        if (!found) {
            if (strict) return fail(sec__error(SEC_S_MECH_ERR, 71, w.c_str()));
            continue;
        }
        // Duplicates are judged by code, not by spelling: the first occurrence keeps its place, so
        // the order of the text is preserved.
        bool dup = false;
        for (int i = 0; i < n && !dup; ++i) dup = sec__mech_list_code(&out, i) == code;
        if (dup) continue;
        int rc = sec__append_code(&out, code, "sec__translate_mech_mnemonics");
        if (rc != 0) return fail(rc);
        ++n;
    }
    *list = out;
    *count = n;
    return 0;
}

// Writes the mnemonics of the list's codes, blank-separated, into `text`
// of `capacity` bytes; a name that does not fit is left off with what
// follows it (the result is always terminated).
int sec__translate_mech_codes(sec_buffer_t list, int count, char* text, size_t capacity) {
    // `count` is trusted as the number of codes in the list, so it should come from
    // sec__check_mech_list or from the translation above. Codes without a table entry are left out
    // silently.
    if (!text || capacity == 0) return sec__error(SEC_S_ARGS_ERR, 3, "sec__translate_mech_codes");
    text[0] = '\0';
    size_t used = 0;
    for (int i = 0; i < count; ++i) {
        const uint32_t code = sec__mech_list_code(list, i);
        const char* name = code == 0 ? "none" : nullptr;
        for (int j = 0; j < SEC_STATE.used && !name; ++j)
            if (SEC_STATE.table[j].code == code) name = SEC_STATE.table[j].mnemonic;
        if (!name) continue;
        // Room for the name plus a blank before every name but the first; the test below adds 1
        // for the NUL. With `used` at 4 and a 3-letter name, need is 4 and the capacity must be at
        // least 9.
        const size_t need = strlen(name) + (used ? 1 : 0);
        if (used + need + 1 > capacity) return sec__error(SEC_S_CONFIG_ERR, 66, "QV_SEC_IMP_MECHS");
        if (used) text[used++] = ' ';
        memcpy(text + used, name, strlen(name) + 1);
        used += strlen(name);
    }
    return 0;
}

// Matches whole blank-separated words exactly, so "none" inside a longer word does not count.
int sec__contains_mech_none(const char* text) {
    if (!text) return 0;
    std::istringstream words{std::string(text)};
    std::string w;
    while (words >> w)
        if (w == "none") return 1;
    return 0;
}

// ---- client identity buffers --------------------------------------------------------

namespace {

// Converts a NUL-terminated text between the locale's code set and UTF-8.
int convert(bool from_utf8, const char* in, std::string* out, const char* routine) {
    // One converter per direction, index 0 to UTF-8 and 1 from it, opened on first use and kept.
    // The open result is kept too, so a failed open is reported again on every later call and
    // never retried.
    static cu_iconv_t* conv[2];
    static pthread_once_t once[2] = {PTHREAD_ONCE_INIT, PTHREAD_ONCE_INIT};
    static int open_rc[2];
    const int d = from_utf8 ? 1 : 0;
    // The unary plus turns each lambda into a plain function pointer, giving both arms of the
    // conditional the same type.
    pthread_once(&once[d], from_utf8 ? +[] {
        open_rc[1] = cu_iconv_open_1(nl_langinfo(CODESET), CU_ICONV_FROM_UTF8, &conv[1]);
    }
                                      : +[] {
                                            open_rc[0] =
                                                cu_iconv_open_1(nl_langinfo(CODESET), 0, &conv[0]);
                                        });
    if (open_rc[d] == 15) return sec__error(SEC_S_MEMORY_ERR, 36, "cu_iconv_open", int(strlen(in)));
    if (open_rc[d] == 17 || open_rc[d] == 20)
        return sec__error(SEC_S_INTERNAL_ERR, 68, "cu_iconv_open", open_rc[d], routine);
    if (open_rc[d] != 0 || !conv[d]) return sec__error(SEC_S_CONVERT_ERR, 70, routine);
    size_t in_len = 0, out_len = 0;
    char* res = nullptr;
    int rc = cu_iconv_str_1(conv[d], CU_ICONV_MODE_DEFAULT, in, &in_len, &res, &out_len);
    if (rc == 15) return sec__error(SEC_S_MEMORY_ERR, 36, "cu_iconv_str", int(strlen(in)));
    if (rc != 0 || !res) return sec__error(SEC_S_CONVERT_ERR, 70, routine);
    out->assign(res);
    free(res);
    return 0;
}

}  // namespace

// Frees what the record holds, not the record itself. Zeroing it at the end makes a second call
// harmless, and lets this run on a partly filled record as long as its unset pointers are null.
void sec__free_privset_info(sec_id_record* id) {
    free(id->network_name);
    free(id->mapped_name);
    for (int i = 0; i < id->group_count && id->groups; ++i) free(id->groups[i].value);
    free(id->groups);
    memset(id, 0, sizeof *id);
}

// Code 0 yields just the 6-byte header and `id` is not read. Otherwise flags and the network name
// follow, then, with CTX_ID_MAPPED, the mapped name and, if there is one, the group count and
// group names.
int sec__wrap_cid_buff(uint32_t code, uint8_t version, uint32_t flags, const sec_id_record* id,
                       sec_buffer_t out) {
    const char* me = "sec__wrap_cid_buffer";
    std::string b;
    b.push_back(char(SEC_BUF_CIDB));
    b.push_back(char(version));
    uint8_t w[4];
    qv::put_be32(w, code);
    b.append(reinterpret_cast<char*>(w), 4);
    if (code != 0) {
        // CTX_AUTH is always set here because sec__unwrap_cid_buff reads no names without it.
        qv::put_be32(w, flags | CTX_AUTH);
        b.append(reinterpret_cast<char*>(w), 4);
        auto name = [&](const char* text) {
            std::string u;
            if (text) {
                int rc = convert(false, text, &u, me);
                if (rc != 0) return rc;
            }
            // The length counts the NUL: "bob" is written as 4, then its 3 letters and the NUL. A
            // null text is written as length 0 with no bytes, which keeps it distinct from an
            // empty string, written as 1 and a NUL.
            const size_t n = text ? u.size() + 1 : 0;
            if (n > 0xFFFF) return sec__error(SEC_S_BUFFER_ERR, 6);
            uint8_t l[2];
            qv::put_be16(l, uint16_t(n));
            b.append(reinterpret_cast<char*>(l), 2);
            if (n) b.append(u.c_str(), n);
            return 0;
        };
        int rc = name(id->network_name ? id->network_name : "");
        if (rc == 0 && (flags & CTX_ID_MAPPED)) {
            rc = name(id->mapped_name);
            if (rc == 0 && id->mapped_name) {
                qv::put_be32(w, uint32_t(id->group_count));
                b.append(reinterpret_cast<char*>(w), 4);
                for (int i = 0; i < id->group_count && rc == 0; ++i)
                    rc = name(static_cast<const char*>(id->groups[i].value));
            }
        }
        if (rc != 0) return rc;
    }
    void* v = malloc(b.size());
    if (!v) return sec__error(SEC_S_MEMORY_ERR, 36, me, int(b.size()));
    memcpy(v, b.data(), b.size());
    out->value = v;
    out->length = int32_t(b.size());
    return 0;
}

int sec__unwrap_cid_buff(sec_buffer_t in, uint32_t* code, uint8_t* version, uint32_t* flags,
                         sec_id_record* id) {
    const char* me = "sec__unwrap_cid_buffer";
    // Zeroed without freeing, so the record must not own anything on entry. The null pointers let
    // `bad` release a half-filled record at any later step.
    memset(id, 0, sizeof *id);
    *flags = 0;
    if (!in || !in->value || in->length < 6 || bytes(in)[0] != SEC_BUF_CIDB)
        return sec__error(SEC_S_BUFFER_ERR, 6);
    const uint8_t* p = bytes(in);
    const size_t len = size_t(in->length);
    *version = p[1];
    *code = qv::get_be32(p + 2);
    size_t at = 6;
    if (*code == 0) return 0;
    auto bad = [&](int rc) {
        sec__free_privset_info(id);
        return rc;
    };
    if (len < at + 4) return bad(sec__error(SEC_S_BUFFER_ERR, 6));
    *flags = qv::get_be32(p + at);
    at += 4;
    if (!(*flags & CTX_AUTH)) return 0;
    // A name: 2-byte length counting its NUL, then the UTF-8 text.
    auto name = [&](char** outp, bool allow_empty) {
        if (len < at + 2) return sec__error(SEC_S_BUFFER_ERR, 6);
        const size_t n = qv::get_be16(p + at);
        at += 2;
        if (n == 0 && allow_empty) return 0;
        // The last counted byte must be NUL, which bounds the text inside the buffer before it is
        // converted as a C string. `at` still moves by the whole n, even if an earlier NUL ends
        // the text.
        if (n < 2 || len < at + n || p[at + n - 1] != 0) return sec__error(SEC_S_BUFFER_ERR, 6);
        std::string local;
        int rc = convert(true, reinterpret_cast<const char*>(p + at), &local, me);
        if (rc != 0) return rc;
        at += n;
        *outp = strdup(local.c_str());
        return *outp ? 0 : sec__error(SEC_S_MEMORY_ERR, 36, me, int(local.size() + 1));
    };
    int rc = name(&id->network_name, false);
    if (rc != 0) return bad(rc);
    if (!(*flags & CTX_ID_MAPPED)) return 0;
    rc = name(&id->mapped_name, true);
    if (rc != 0) return bad(rc);
    // Mirrors the wrap side: no group count follows an absent mapped name.
    if (!id->mapped_name) return 0;
    if (len < at + 4) return bad(sec__error(SEC_S_BUFFER_ERR, 6));
    const uint32_t groups = qv::get_be32(p + at);
    at += 4;
    // Each group takes at least 4 bytes: a count beyond the buffer is corrupt.
    if (groups > (len - at) / 4) return bad(sec__error(SEC_S_BUFFER_ERR, 6));
    if (groups) {
        id->groups = static_cast<sec_buffer_desc*>(calloc(groups, sizeof(sec_buffer_desc)));
        if (!id->groups)
            return bad(sec__error(SEC_S_MEMORY_ERR, 36, me, int(groups * sizeof(sec_buffer_desc))));
    }
    for (uint32_t i = 0; i < groups; ++i) {
        char* g = nullptr;
        rc = name(&g, false);
        if (rc != 0) return bad(rc);
        id->groups[i].value = g;
        id->groups[i].length = int32_t(strlen(g) + 1);
        // Raised only after the entry is filled, so a failure at group 3 makes `bad` free exactly
        // the two names already stored, plus the array.
        id->group_count = int(i + 1);
    }
    return 0;
}
