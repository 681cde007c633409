// The four records of the host-based authentication service.  Each record
// is described once, by a table of its fields (tag, kind, where it lives in
// the record); one encoder, one decoder and one release routine work from
// the tables, so the four records cannot differ in how they treat sizes,
// repeats, unknown tags or secrets.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cas/cas_internal.h"

namespace {

enum class Kind {
    U32,    // 32-bit integer
    Text,   // string
    Bytes,  // byte string
    Error,  // error block
    Key,    // security key
    Host,   // version 1: a string; version 2: a host identity list
};

struct Field {
    uint16_t tag;
    Kind kind;
    size_t value;   // the uint32_t, the pointer, or the cas_seckey_t
    size_t length;  // Text, Bytes, Host: the length word
    size_t list;    // Host: the cas_hostidlist_t pointer
};

struct Record {
    const char* encoder;
    const char* decoder;
    const char* sizer;
    uint16_t base;  // tags at or below it are corrupt
    uint16_t end;   // the end label
    const Field* fields;
    size_t count;
    bool required;        // every field must be there
    bool versioned;       // Host fields follow the version (the second field)
    uint32_t trace_base;  // encoded: +0, decoded: +1
};

#define F_U32(rec, tag, m) \
    { tag, Kind::U32, offsetof(rec, m), 0, 0 }
#define F_TEXT(rec, tag, m) \
    { tag, Kind::Text, offsetof(rec, m), offsetof(rec, m##_length), 0 }
#define F_BYTES(rec, tag, m) \
    { tag, Kind::Bytes, offsetof(rec, m), offsetof(rec, m##_length), 0 }
#define F_HOST(rec, tag, m) \
    { tag, Kind::Host, offsetof(rec, m), offsetof(rec, m##_length), offsetof(rec, m##_list) }

const Field kRequestFields[] = {
    F_U32(hba_request_t, 0xB0A1, magic),        F_U32(hba_request_t, 0xB0A2, version),
    F_U32(hba_request_t, 0xB0A3, flags),        F_TEXT(hba_request_t, 0xB0A4, target_service),
    F_TEXT(hba_request_t, 0xB0A5, target_host), F_BYTES(hba_request_t, 0xB0A6, data),
};

const Field kReplyFields[] = {
    F_U32(hba_reply_t, 0xB0B1, magic),
    F_U32(hba_reply_t, 0xB0B2, version),
    F_U32(hba_reply_t, 0xB0B3, reserved),
    F_U32(hba_reply_t, 0xB0B4, result),
    {0xB0B5, Kind::Error, offsetof(hba_reply_t, error), 0, 0},
    {0xB0B6, Kind::Key, offsetof(hba_reply_t, key), 0, 0},
    F_BYTES(hba_reply_t, 0xB0B7, creds),
    F_BYTES(hba_reply_t, 0xB0B8, identity),
};

const Field kCredsFields[] = {
    F_U32(hba_creds_t, 0xB0C1, magic),     F_U32(hba_creds_t, 0xB0C2, version),
    F_U32(hba_creds_t, 0xB0C3, word_c3),   F_HOST(hba_creds_t, 0xB0C4, source),
    F_BYTES(hba_creds_t, 0xB0C5, encdata),
};

// In the order written: the target comes between the user and 0xB0E6.
const Field kEncdataFields[] = {
    F_U32(hba_encdata_t, 0xB0E1, magic),         F_U32(hba_encdata_t, 0xB0E2, version),
    F_U32(hba_encdata_t, 0xB0E3, timestamp),     F_HOST(hba_encdata_t, 0xB0E4, source),
    F_TEXT(hba_encdata_t, 0xB0E5, user),         F_HOST(hba_encdata_t, 0xB0EA, target),
    F_BYTES(hba_encdata_t, 0xB0E6, bytes_e6),    F_U32(hba_encdata_t, 0xB0E7, word_e7),
    F_BYTES(hba_encdata_t, 0xB0E8, session_key), F_BYTES(hba_encdata_t, 0xB0E9, bytes_e9),
};

#define RECORD_FIELDS(f) f, sizeof f / sizeof f[0]

const Record kRequest{"hba_marshal_request",
                      "hba_unmarshal_request",
                      "hba_marshal_request_memcalc",
                      0xB0A0,
                      0xB0AF,
                      RECORD_FIELDS(kRequestFields),
                      false,
                      false,
                      130};
const Record kReply{"hba_marshal_reply",
                    "hba_unmarshal_reply",
                    "hba_marshal_reply_memcalc",
                    0xB0B0,
                    0xB0BF,
                    RECORD_FIELDS(kReplyFields),
                    false,
                    false,
                    132};
const Record kCreds{"hba_marshal_creds",
                    "hba_unmarshal_creds",
                    "hba_marshal_creds_memcalc",
                    0xB0C0,
                    0xB0CF,
                    RECORD_FIELDS(kCredsFields),
                    true,
                    true,
                    134};
const Record kEncdata{"hba_marshal_encdata",
                      "hba_unmarshal_encdata",
                      "hba_marshal_encdata_memcalc",
                      0xB0E0,
                      0xB0EF,
                      RECORD_FIELDS(kEncdataFields),
                      true,
                      true,
                      136};

// Typed views of a field inside a record.
template <class T>
T& at(void* record, size_t offset) {
    return *reinterpret_cast<T*>(static_cast<char*>(record) + offset);
}
template <class T>
const T& at(const void* record, size_t offset) {
    return *reinterpret_cast<const T*>(static_cast<const char*>(record) + offset);
}

uint32_t version_of(const Record& rec, const void* record) {
    return at<uint32_t>(record, rec.fields[1].value);
}

bool known_version(uint32_t v) { return v == HBA_C_CREDS_V1 || v == HBA_C_CREDS_V2; }

size_t field_size(const Field& f, const void* r, uint32_t version) {
    switch (f.kind) {
        case Kind::U32:
            return CAS_INT32_ELEMENT_SIZE;
        case Kind::Text:
            return cas__marshal_string_memcalc(at<char*>(r, f.value));
        case Kind::Bytes:
            return CAS_ELEMENT_HEADER_SIZE +
                   (at<unsigned char*>(r, f.value) == nullptr ? 0 : at<uint32_t>(r, f.length));
        case Kind::Error:
            return cas__marshal_errblock_memcalc(at<cu_error_t*>(r, f.value));
        case Kind::Key:
            return cas__marshal_seckey_memcalc(&at<cas_seckey_t>(r, f.value));
        case Kind::Host:
            return version == HBA_C_CREDS_V1
                       ? cas__marshal_string_memcalc(at<char*>(r, f.value))
                       : cas__marshal_hostidlist_memcalc(at<cas_hostidlist_t*>(r, f.list));
    }
    return 0;
}

// 0 when the record cannot be encoded (a version the records do not know).
size_t record_size(const Record& rec, const void* record) {
    const uint32_t version = rec.versioned ? version_of(rec, record) : HBA_C_CREDS_V1;
    if (rec.versioned && !known_version(version)) return 0;
    size_t n = CAS_END_LABEL_SIZE;
    for (size_t i = 0; i < rec.count; ++i) n += field_size(rec.fields[i], record, version);
    return n;
}

int put_field(cas_wbuf_t* w, const Field& f, const void* r, uint32_t version) {
    switch (f.kind) {
        case Kind::U32:
            return cas__marshal_32int(w, f.tag, at<uint32_t>(r, f.value));
        case Kind::Text:
            return cas__marshal_string(w, f.tag, at<char*>(r, f.value));
        case Kind::Bytes:
            return cas__marshal_bytestream(w, f.tag, at<unsigned char*>(r, f.value),
                                           at<uint32_t>(r, f.length));
        case Kind::Error:
            return cas__marshal_errblock(w, f.tag, at<cu_error_t*>(r, f.value));
        case Kind::Key:
            return cas__marshal_seckey(w, f.tag, &at<cas_seckey_t>(r, f.value));
        case Kind::Host:
            return version == HBA_C_CREDS_V1
                       ? cas__marshal_string(w, f.tag, at<char*>(r, f.value))
                       : cas__marshal_hostidlist(w, f.tag, at<cas_hostidlist_t*>(r, f.list));
    }
    return 0;
}

// Zeroes and frees one field's allocations and clears it.
void release_field(const Field& f, void* r) {
    switch (f.kind) {
        case Kind::U32:
            at<uint32_t>(r, f.value) = 0;
            return;
        case Kind::Error:
            cu_rel_error_1(at<cu_error_t*>(r, f.value));
            at<cu_error_t*>(r, f.value) = nullptr;
            return;
        case Kind::Key: {
            cas_seckey_t& k = at<cas_seckey_t>(r, f.value);
            cas__safe_free(k.value, k.length);
            std::memset(&k, 0, sizeof k);
            return;
        }
        case Kind::Host:
            cas__release_hostidlist(at<cas_hostidlist_t*>(r, f.list), 1);
            at<cas_hostidlist_t*>(r, f.list) = nullptr;
            [[fallthrough]];
        case Kind::Text:
            cas__safe_free(at<char*>(r, f.value), at<uint32_t>(r, f.length));
            at<char*>(r, f.value) = nullptr;
            at<uint32_t>(r, f.length) = 0;
            return;
        case Kind::Bytes:
            cas__safe_free(at<unsigned char*>(r, f.value), at<uint32_t>(r, f.length));
            at<unsigned char*>(r, f.value) = nullptr;
            at<uint32_t>(r, f.length) = 0;
            return;
    }
}

void release_record(const Record& rec, void* record) {
    if (record == nullptr) return;
    for (size_t i = 0; i < rec.count; ++i) release_field(rec.fields[i], record);
}

// The bytes of a text or byte string; a text is measured, since records
// being encoded need not say their texts' lengths.
size_t length_of(const Field& f, const void* r) {
    if (f.kind == Kind::Bytes)
        return at<unsigned char*>(r, f.value) == nullptr ? 0 : at<uint32_t>(r, f.length);
    const char* text = at<char*>(r, f.value);
    return text == nullptr ? 0 : std::strlen(text) + 1;
}

// The record's shape for the trace: its words, and of everything else only
// lengths, key types and error ids, never a byte of a key or credentials.
void trace_shape(const Record& rec, const void* r, uint32_t id) {
    // Records are made before the request that registers the component
    // (and sets the levels from the trace settings): registered here first,
    // a first request's shape is traced too and its levels are read only
    // once they are set.
    cas__trace_register_qvcas();
    if (cas__trace_detail_levels[CAS_TRC_API] == 0) return;
    std::string shape = id == rec.trace_base ? rec.encoder : rec.decoder;
    char item[64];
    for (size_t i = 0; i < rec.count; ++i) {
        const Field& f = rec.fields[i];
        switch (f.kind) {
            case Kind::U32:
                std::snprintf(item, sizeof item, " %04X=0x%x", f.tag, at<uint32_t>(r, f.value));
                break;
            case Kind::Error: {
                const cu_error_t* e = at<cu_error_t*>(r, f.value);
                if (e == nullptr)
                    std::snprintf(item, sizeof item, " %04X none", f.tag);
                else
                    std::snprintf(item, sizeof item, " %04X id %d", f.tag, e->cu_error_id);
                break;
            }
            case Kind::Key:
                std::snprintf(item, sizeof item, " %04X type 0x%08x len %u", f.tag,
                              at<cas_seckey_t>(r, f.value).type,
                              at<cas_seckey_t>(r, f.value).length);
                break;
            default: {
                const cas_hostidlist_t* l =
                    f.kind == Kind::Host ? at<cas_hostidlist_t*>(r, f.list) : nullptr;
                if (l != nullptr)
                    std::snprintf(item, sizeof item, " %04X count %u", f.tag, l->count);
                else
                    std::snprintf(item, sizeof item, " %04X len %zu", f.tag, length_of(f, r));
                break;
            }
        }
        shape += item;
    }
    cas__trace_at(CAS_TRC_API, 1, id, "%s", shape.c_str());
}

int fail(const char* routine, const char* point, int rc) {
    cas__trace_codec_failure(routine, point, rc);
    return rc;
}

int encode(const Record& rec, const void* record, sec_buffer_t buffer) {
    if (record == nullptr)
        return fail(rec.encoder, "arguments",
                    cas__error(CAS_E_ARGS, CAS_M_2651_101, rec.encoder, 1, 0));
    if (buffer == nullptr)
        return fail(rec.encoder, "arguments",
                    cas__error(CAS_E_ARGS, CAS_M_2651_101, rec.encoder, 2, 0));
    buffer->length = 0;
    buffer->value = nullptr;
    const size_t size = record_size(rec, record);
    if (size == 0)
        return fail(rec.encoder, "size",
                    cas__error(CAS_E_INTERNAL, CAS_M_2651_105, rec.sizer, 0, rec.encoder));
    if (size > INT32_MAX)
        return fail(rec.encoder, "size",
                    cas__error(CAS_E_MEMORY, CAS_M_2651_102, rec.encoder, INT32_MAX));
    cas_wbuf_t w{static_cast<unsigned char*>(std::calloc(1, size)), size, 0, 0};
    if (w.start == nullptr)
        return fail(rec.encoder, "allocation",
                    cas__error(CAS_E_MEMORY, CAS_M_2651_102, rec.encoder, static_cast<int>(size)));
    const uint32_t version = rec.versioned ? version_of(rec, record) : HBA_C_CREDS_V1;
    int rc = 0;
    for (size_t i = 0; rc == 0 && i < rec.count; ++i)
        rc = put_field(&w, rec.fields[i], record, version);
    if (rc == 0) rc = hba__marshal_endlabel(&w, rec.end);
    if (rc == 0 && w.used > size)  // the room check makes this impossible; never trust it blind
        rc = cas__error(CAS_E_INTERNAL, CAS_M_2651_105, rec.sizer, static_cast<int>(size),
                        rec.encoder);
    if (rc != 0) {
        cas__safe_free(w.start, w.size);
        return fail(rec.encoder, "element", rc);
    }
    buffer->value = w.start;
    buffer->length = static_cast<int32_t>(w.used);
    trace_shape(rec, record, rec.trace_base);
    return 0;
}

int get_field(cas_rbuf_t* r, const Record& rec, const Field& f, void* record, unsigned seen) {
    switch (f.kind) {
        case Kind::U32:
            return cas__unmarshal_32int(r, &at<uint32_t>(record, f.value));
        case Kind::Text:
            return cas__unmarshal_string(r, &at<uint32_t>(record, f.length),
                                         &at<char*>(record, f.value));
        case Kind::Bytes:
            return cas__unmarshal_bytestream(r, &at<uint32_t>(record, f.length),
                                             &at<unsigned char*>(record, f.value));
        case Kind::Error: {
            uint32_t length = 0;
            return cas__unmarshal_errblock(r, &length, &at<cu_error_t*>(record, f.value));
        }
        case Kind::Key:
            return cas__unmarshal_seckey(r, &at<cas_seckey_t>(record, f.value));
        case Kind::Host:
            break;
    }
    // The version decides what a host field is, so it must come first.
    const uint32_t version = version_of(rec, record);
    if (!(seen & 2u) || !known_version(version))
        return cas__error(CAS_E_ARGS, CAS_M_2651_136, rec.decoder);
    if (version == HBA_C_CREDS_V1)
        return cas__unmarshal_string(r, &at<uint32_t>(record, f.length),
                                     &at<char*>(record, f.value));
    auto* list = static_cast<cas_hostidlist_t*>(std::calloc(1, sizeof(cas_hostidlist_t)));
    if (list == nullptr)
        return cas__error(CAS_E_MEMORY, CAS_M_2651_102, rec.decoder,
                          static_cast<int>(sizeof(cas_hostidlist_t)));
    const int rc = cas__unmarshal_hostidlist(r, list);
    if (rc != 0) {
        std::free(list);
        return rc;
    }
    at<cas_hostidlist_t*>(record, f.list) = list;
    return 0;
}

int decode_fields(const Record& rec, const sec_buffer_desc* buffer, void* record) {
    cas_rbuf_t r{static_cast<const unsigned char*>(buffer->value),
                 static_cast<const unsigned char*>(buffer->value) + buffer->length};
    unsigned seen = 0;
    while (r.pos < r.end) {
        uint16_t tag = 0;
        int rc = cas__unmarshal_tag(&r, &tag);
        if (rc != 0) return rc;
        if (tag == rec.end) break;  // what follows the end label is not the record's
        if (tag <= rec.base) return cas__error(CAS_E_ARGS, CAS_M_2651_136, rec.decoder);
        size_t i = 0;
        while (i < rec.count && rec.fields[i].tag != tag) ++i;
        if (i == rec.count) {
            rc = cas__skip_element(&r);
        } else if (seen & (1u << i)) {
            rc = cas__error(CAS_E_ARGS, CAS_M_2651_109, rec.decoder);
        } else {
            seen |= 1u << i;
            rc = get_field(&r, rec, rec.fields[i], record, seen);
        }
        if (rc != 0) return rc;
    }
    if (rec.required && seen != (1u << rec.count) - 1)
        return cas__error(CAS_E_ARGS, CAS_M_2651_104, rec.decoder);
    return 0;
}

template <class T>
int decode(const Record& rec, const sec_buffer_desc* buffer, T* record) {
    if (buffer == nullptr || buffer->length <= 0 || buffer->value == nullptr)
        return fail(rec.decoder, "arguments",
                    cas__error(CAS_E_ARGS, CAS_M_2651_101, rec.decoder, 1,
                               buffer == nullptr ? 0 : static_cast<int>(buffer->length)));
    if (record == nullptr)
        return fail(rec.decoder, "arguments",
                    cas__error(CAS_E_ARGS, CAS_M_2651_101, rec.decoder, 2, 0));
    std::memset(record, 0, sizeof *record);
    const int rc = decode_fields(rec, buffer, record);
    if (rc != 0) {
        if (rec.required) release_record(rec, record);  // credentials leave nothing behind
        return fail(rec.decoder, "element", rc);
    }
    trace_shape(rec, record, rec.trace_base + 1);
    return 0;
}

}  // namespace

int hba_marshal_request(const hba_request_t* r, sec_buffer_t b) { return encode(kRequest, r, b); }
int hba_marshal_reply(const hba_reply_t* r, sec_buffer_t b) { return encode(kReply, r, b); }
int hba_marshal_creds(const hba_creds_t* r, sec_buffer_t b) { return encode(kCreds, r, b); }
int hba_marshal_encdata(const hba_encdata_t* r, sec_buffer_t b) { return encode(kEncdata, r, b); }

int hba_unmarshal_request(const sec_buffer_desc* b, hba_request_t* r) {
    return decode(kRequest, b, r);
}
int hba_unmarshal_reply(const sec_buffer_desc* b, hba_reply_t* r) { return decode(kReply, b, r); }
int hba_unmarshal_creds(const sec_buffer_desc* b, hba_creds_t* r) { return decode(kCreds, b, r); }
int hba_unmarshal_encdata(const sec_buffer_desc* b, hba_encdata_t* r) {
    return decode(kEncdata, b, r);
}

int hba_release_request(hba_request_t* r) {
    release_record(kRequest, r);
    return 0;
}
int hba_release_reply(hba_reply_t* r) {
    release_record(kReply, r);
    return 0;
}
int hba_release_creds(hba_creds_t* r) {
    release_record(kCreds, r);
    return 0;
}
int hba_release_encdata(hba_encdata_t* r) {
    release_record(kEncdata, r);
    return 0;
}
