// Fuzz target: any bytes taken as an ACL by sec_create_acl_from_data, then
// edited by a short script of adds and deletes.  Every call must return
// without touching memory outside its buffers; every edit that succeeds
// must leave a list that walks cleanly, with the edited sub-list strictly
// ascending and holding (or no longer holding) the entry.
//
// Input: byte 0 the number of edits (low 3 bits); each edit is
// [operation and type, mechanism, identifier length (low 3 bits),
// identifier bytes]; the rest is the ACL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qv/coding.h"
#include "secgate/secgate.h"

namespace {

void require(bool ok) {
    if (!ok) __builtin_trap();
}

// Walks an ACL the library accepted; 1 when (type, mech) holds `id`.
int walk(const sec_acl_buffer_desc& acl, uint16_t type, uint32_t mech, const std::string& id) {
    require(acl.length >= 16 && acl.value != nullptr);
    const auto* b = static_cast<const uint8_t*>(acl.value);
    const size_t length = size_t(acl.length);
    require(qv::get_ne32(b) == SEC_ACL_MAGIC);
    int found = -1;
    size_t at = qv::get_be32(b + 4);
    while (at != 0) {
        require(at + 20 <= length && qv::get_ne32(b + at) == SEC_SUBACL_MAGIC);
        const size_t next = qv::get_be32(b + at + 12);
        const size_t end = next ? at + next : length;
        require(end <= length && (next == 0 || next >= 20));
        // Edits go to the first sub-list of (type, mech).
        const bool edited =
            found < 0 && qv::get_be16(b + at + 4) == type && qv::get_be32(b + at + 8) == mech;
        int here = 0;
        const char* previous = nullptr;
        for (size_t e = at + 20; e < end;) {
            const size_t len = qv::get_be32(b + e);
            require(len >= 16 && e + len <= end && memchr(b + e + 14, 0, len - 14));
            const char* name = reinterpret_cast<const char*>(b + e + 14);
            if (edited) {
                require(!previous || strcmp(previous, name) < 0);
                if (id == name) here = 1;
            }
            previous = name;
            e += len;
        }
        if (edited) found = here;
        at = next ? end : 0;
    }
    require(found >= 0);
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t at = 1;
    struct Edit {
        bool add;
        uint16_t type;
        uint32_t mech;
        std::string id;
    } edits[8];
    const int count = data[0] & 7;
    int n = 0;
    for (; n < count && at + 3 <= size; ++n) {
        Edit& e = edits[n];
        e.add = (data[at] & 0x80) == 0;
        e.type = uint16_t(1 + (data[at] & 3));
        e.mech = data[at + 1];
        size_t len = data[at + 2] & 7;
        at += 3;
        if (len > size - at) len = size - at;
        e.id.assign(reinterpret_cast<const char*>(data + at), len);
        e.id = e.id.c_str();  // up to the first NUL
        at += len;
    }
    sec_acl_buffer_desc acl{0, nullptr};
    if (sec_create_acl_from_data(int32_t(size - at), data + at, &acl) != 0) return 0;
    for (int i = 0; i < n; ++i) {
        const Edit& e = edits[i];
        const bool named = e.type == 3 || e.type == 4;
        sec_acle_t acle = nullptr;
        if (sec_create_acle(e.mech, 1, e.type, e.id.c_str(), &acle) != 0) {
            require(named && e.id.empty());
            continue;
        }
        const std::string key = named ? e.id : std::string();
        const int rc =
            e.add ? sec_add_acle_to_acl(acle, 1, &acl) : sec_del_acle_from_acl(acle, 0, &acl);
        if (!e.add || rc != 0) sec_release_acle(&acle);
        if (rc == 0) require(walk(acl, e.type, e.mech, key) == (e.add ? 1 : 0));
    }
    if (sec_release_acl(&acl) != 0) free(acl.value);
    return 0;
}
