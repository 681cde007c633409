// Access control lists: entries kept sorted per sub-list, replace and
// delete, the byte layout of the flat list, and damaged lists refused whole
// before anything walks them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qv/coding.h"
#include "sec_error_util.h"
#include "secgate/secgate.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kMech = 0x10;

sec_acle_t entry(uint16_t type, const char* id, uint32_t perm = 7, uint32_t mech = kMech) {
    sec_acle_t e = nullptr;
    EXPECT_EQ(sec_create_acle(mech, perm, type, id, &e), 0);
    return e;
}

Bytes bytes_of(const sec_acl_buffer_desc& acl) {
    auto* p = static_cast<const uint8_t*>(acl.value);
    return Bytes(p, p + acl.length);
}

// An ACL the caller owns, released at the end of the test.
struct Acl {
    sec_acl_buffer_desc buf{0, nullptr};
    ~Acl() { sec_release_acl(&buf); }
    int add(uint16_t type, const char* id, uint32_t perm = 7, uint32_t mech = kMech) {
        return sec_add_acle_to_acl(entry(type, id, perm, mech), 1, &buf);
    }
    int del(uint16_t type, const char* id, uint32_t mech = kMech) {
        sec_acle_t e = entry(type, id, 0, mech);
        const int rc = sec_del_acle_from_acl(e, 0, &buf);
        sec_release_acle(&e);
        return rc;
    }
};

// A sub-list read back: type, mechanism, and (identifier, permission) pairs.
struct Sub {
    uint16_t type;
    uint32_t mech;
    uint32_t count;
    std::vector<std::pair<std::string, uint32_t>> entries;
};

// Reads a well-formed ACL the way a peer would, checking what the layout
// promises: magics, version, contiguous sub-lists and the header count.
std::vector<Sub> walk(const sec_acl_buffer_desc& acl) {
    std::vector<Sub> out;
    const auto* b = static_cast<const uint8_t*>(acl.value);
    EXPECT_GE(acl.length, 16);
    EXPECT_EQ(qv::get_ne32(b), SEC_ACL_MAGIC);
    EXPECT_EQ(qv::get_be32(b + 8), 1u);
    uint32_t total = 0;
    size_t at = qv::get_be32(b + 4);
    while (at != 0) {
        EXPECT_EQ(qv::get_ne32(b + at), SEC_SUBACL_MAGIC);
        const uint32_t next = qv::get_be32(b + at + 12);
        const size_t end = next ? at + next : size_t(acl.length);
        Sub s{qv::get_be16(b + at + 4), qv::get_be32(b + at + 8), qv::get_be32(b + at + 16), {}};
        EXPECT_EQ(qv::get_be16(b + at + 6), 0);
        for (size_t e = at + 20; e < end; e += qv::get_be32(b + e))
            s.entries.emplace_back(reinterpret_cast<const char*>(b + e + 14),
                                   qv::get_be32(b + e + 8));
        EXPECT_EQ(s.count, s.entries.size());
        total += s.count;
        out.push_back(s);
        at = next ? end : 0;
    }
    EXPECT_EQ(qv::get_be32(b + 12), total);
    return out;
}

std::vector<std::string> ids(const Sub& s) {
    std::vector<std::string> v;
    for (auto& e : s.entries) v.push_back(e.first);
    return v;
}

TEST(SecgateAcle, LayoutOfEntries) {
    sec_acle_t named = entry(3, "alice@node1", 0x11223344, 0x01020304);
    const auto* b = reinterpret_cast<const uint8_t*>(named);
    const Bytes want = {0, 0, 0, 28, 1, 2, 3, 4, 0x11, 0x22, 0x33, 0x44, 0, 3};
    EXPECT_EQ(Bytes(b, b + 14), want);
    EXPECT_EQ(std::string(named->id), "alice@node1");
    EXPECT_EQ(Bytes(b + 25, b + 28), Bytes(3, 0));
    sec_buffer_desc shown{0, nullptr};
    ASSERT_EQ(sec_display_acle_id(named, &shown), 0);
    EXPECT_EQ(shown.length, 12);
    EXPECT_STREQ(static_cast<char*>(shown.value), "alice@node1");
    sec_release_buffer(&shown);
    EXPECT_EQ(sec_release_acle(&named), 0);
    EXPECT_EQ(named, nullptr);

    // Types other than 3 and 4 keep no identifier, whatever is passed.
    sec_acle_t anyone = entry(1, "ignored");
    EXPECT_EQ(qv::get_be32(anyone->length), 16u);
    EXPECT_STREQ(anyone->id, "");
    EXPECT_EQ(sec_display_acle_id(anyone, &shown), SEC_S_ARGS_ERR);
    EXPECT_EQ(sectest::lastError().num, 35);
    sec_release_acle(&anyone);
}

TEST(SecgateAcle, ArgumentErrors) {
    sec_acle_t e = nullptr;
    const struct {
        const char* name;
        std::function<int()> call;
        int position;
    } cases[] = {
        {"no result", [] { return sec_create_acle(1, 1, 3, "x", nullptr); }, 5},
        {"named without id", [&] { return sec_create_acle(1, 1, 4, nullptr, &e); }, 4},
        {"named with empty id", [&] { return sec_create_acle(1, 1, 3, "", &e); }, 4},
        {"release null", [] { return sec_release_acle(nullptr); }, 1},
        {"release empty", [&] { return sec_release_acle(&e); }, 1},
        {"display null", [] { return sec_display_acle_id(nullptr, nullptr); }, 1},
        {"negative length",
         [] {
             sec_acl_buffer_desc a{};
             return sec_create_acl_from_data(-1, "", &a);
         },
         1},
        {"no data",
         [] {
             sec_acl_buffer_desc a{};
             return sec_create_acl_from_data(4, nullptr, &a);
         },
         2},
        {"add null entry",
         [] {
             sec_acl_buffer_desc a{};
             return sec_add_acle_to_acl(nullptr, 0, &a);
         },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), SEC_S_ARGS_ERR);
        const auto err = sectest::lastError();
        EXPECT_EQ(err.num, 35);
        EXPECT_NE(err.text.find("Positional parameter number: " + std::to_string(c.position)),
                  std::string::npos)
            << err.text;
    }
}

TEST(SecgateAcl, EntriesComeOutSortedAndTheBytesAreExact) {
    Acl acl;
    for (const char* id : {"b", "a", "c"}) ASSERT_EQ(acl.add(3, id), 0);
    auto subs = walk(acl.buf);
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].type, 3);
    EXPECT_EQ(subs[0].mech, kMech);
    EXPECT_EQ(ids(subs[0]), (std::vector<std::string>{"a", "b", "c"}));
    // Header, one sub-list at 16, three 18-byte entries.
    EXPECT_EQ(acl.buf.length, 16 + 20 + 3 * 18);
    const Bytes b = bytes_of(acl.buf);
    EXPECT_EQ(qv::get_be32(&b[4]), 16u);
    EXPECT_EQ(qv::get_be32(&b[12]), 3u);
    const Bytes first_entry = {0, 0, 0, 18, 0, 0, 0, 0x10, 0, 0, 0, 7, 0, 3, 'a', 0, 0, 0};
    EXPECT_EQ(Bytes(b.begin() + 36, b.begin() + 54), first_entry);
}

// Edits of a sub-list that is not the last one must keep the links to the
// ones after it.
TEST(SecgateAcl, ReplaceAndDeleteAcrossSubLists) {
    Acl acl;
    ASSERT_EQ(acl.add(3, "user2"), 0);
    ASSERT_EQ(acl.add(4, "group1"), 0);
    ASSERT_EQ(acl.add(3, "user2", 0, 0x20), 0);  // another mechanism: a third sub-list
    ASSERT_EQ(acl.add(3, "user1"), 0);
    ASSERT_EQ(acl.add(3, "a-much-longer-user-name"), 0);
    auto subs = walk(acl.buf);
    ASSERT_EQ(subs.size(), 3u);
    EXPECT_EQ(ids(subs[0]),
              (std::vector<std::string>{"a-much-longer-user-name", "user1", "user2"}));
    EXPECT_EQ(ids(subs[1]), (std::vector<std::string>{"group1"}));
    EXPECT_EQ(subs[2].mech, 0x20u);

    // Replacing keeps the count and takes the new permission.
    ASSERT_EQ(acl.add(3, "user1", 0x99), 0);
    subs = walk(acl.buf);
    ASSERT_EQ(subs[0].count, 3u);
    EXPECT_EQ(subs[0].entries[1].second, 0x99u);

    ASSERT_EQ(acl.del(3, "a-much-longer-user-name"), 0);
    ASSERT_EQ(acl.del(3, "user2"), 0);
    ASSERT_EQ(acl.del(3, "user1"), 0);
    subs = walk(acl.buf);
    ASSERT_EQ(subs.size(), 3u);
    EXPECT_EQ(subs[0].count, 0u);  // the emptied sub-list stays
    EXPECT_EQ(ids(subs[1]), (std::vector<std::string>{"group1"}));
    EXPECT_EQ(acl.buf.length, 16 + 3 * 20 + 23 + 22);

    const Bytes before = bytes_of(acl.buf);
    EXPECT_EQ(acl.del(3, "user1"), SEC_S_NO_ACL_ENTRY);
    EXPECT_EQ(acl.del(3, "nobody", 0x30), SEC_S_NO_ACL_ENTRY);
    const auto err = sectest::lastError();
    EXPECT_EQ(err.num, 39);
    EXPECT_NE(err.text.find("0x30"), std::string::npos) << err.text;
    EXPECT_NE(err.text.find("nobody"), std::string::npos) << err.text;
    EXPECT_EQ(bytes_of(acl.buf), before);

    // A failed call leaves the entry with the caller even when asked to
    // release it.
    sec_acle_t ghost = entry(3, "ghost");
    EXPECT_EQ(sec_del_acle_from_acl(ghost, 1, &acl.buf), SEC_S_NO_ACL_ENTRY);
    EXPECT_EQ(sec_release_acle(&ghost), 0);
}

TEST(SecgateAcl, EmptyListsAndRelease) {
    Acl acl;
    EXPECT_EQ(acl.del(3, "anyone"), SEC_S_NO_ACL_ENTRY);
    EXPECT_EQ(sectest::lastError().num, 39);
    EXPECT_EQ(acl.buf.length, 0);

    // A list read from elsewhere is edited like one built here.
    Acl built;
    ASSERT_EQ(built.add(1, nullptr), 0);
    ASSERT_EQ(sec_create_acl_from_data(built.buf.length, built.buf.value, &acl.buf), 0);
    EXPECT_EQ(bytes_of(acl.buf), bytes_of(built.buf));
    ASSERT_EQ(acl.add(1, nullptr, 5), 0);  // the one type-1 entry, replaced
    auto subs = walk(acl.buf);
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].entries, (decltype(subs[0].entries){{"", 5}}));

    ASSERT_EQ(sec_release_acl(&acl.buf), 0);
    EXPECT_EQ(acl.buf.length, 0);
    EXPECT_EQ(acl.buf.value, nullptr);
    EXPECT_EQ(sec_release_acl(&acl.buf), 0);
}

// The list the damage cases start from: two sub-lists, three entries.
Bytes sound_list() {
    Acl acl;
    acl.add(3, "bob");
    acl.add(3, "al");
    acl.add(4, "staff");
    return bytes_of(acl.buf);
}

// Every damaged list is refused with 6 and message 42 by add and delete
// alike and is left as it was; none makes a walk leave the buffer or loop.
TEST(SecgateAcl, DamagedListsAreRefusedWhole) {
    const Bytes good = sound_list();
    // Layout: header 0..15, sub-list 16 (type 3: "al" 19 bytes, "bob" 20
    // bytes) to 75, sub-list 75 (type 4: "staff" 22 bytes) to 117.
    ASSERT_EQ(good.size(), 117u);
    const size_t sub1 = 16, al = 36, bob = 55, sub2 = 75, staff = 95;
    const struct {
        const char* name;
        std::function<void(Bytes&)> damage;
    } cases[] = {
        {"header magic", [](Bytes& b) { b[0] ^= 1; }},
        {"first offset inside the header", [](Bytes& b) { qv::put_be32(&b[4], 8); }},
        {"first offset past the end", [](Bytes& b) { qv::put_be32(&b[4], 200); }},
        {"first offset leaves no room for a sub-list", [](Bytes& b) { qv::put_be32(&b[4], 100); }},
        {"sub-list magic", [=](Bytes& b) { b[sub2] ^= 1; }},
        {"next offset zero length", [=](Bytes& b) { qv::put_be32(&b[sub1 + 12], 0); }},
        {"next offset backwards", [=](Bytes& b) { qv::put_be32(&b[sub2 + 12], 0xFFFFFFC5u); }},
        {"next offset inside the sub-list header",
         [=](Bytes& b) { qv::put_be32(&b[sub1 + 12], 4); }},
        {"next offset past the end", [=](Bytes& b) { qv::put_be32(&b[sub1 + 12], 0x7FFFFFFF); }},
        {"entry length 0", [=](Bytes& b) { qv::put_be32(&b[bob], 0); }},
        {"entry length 15", [=](Bytes& b) { qv::put_be32(&b[al], 15); }},
        {"entry runs into the next sub-list", [=](Bytes& b) { qv::put_be32(&b[bob], 21); }},
        {"entry runs past the end", [=](Bytes& b) { qv::put_be32(&b[staff], 23); }},
        {"entries short of the sub-list", [=](Bytes& b) { qv::put_be32(&b[bob], 19); }},
        {"identifier without its NUL",
         [=](Bytes& b) { std::memset(&b[staff + 14], 'x', 22 - 14); }},
        {"cut in the last entry", [](Bytes& b) { b.pop_back(); }},
        {"shorter than a header", [](Bytes& b) { b.resize(10); }},
        {"one word", [](Bytes& b) { b.resize(4); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bad = good;
        c.damage(bad);
        for (bool add : {true, false}) {
            sec_acl_buffer_desc acl{};
            ASSERT_EQ(sec_create_acl_from_data(int32_t(bad.size()), bad.data(), &acl), 0);
            sec_acle_t e = entry(3, "al");
            const int rc =
                add ? sec_add_acle_to_acl(e, 0, &acl) : sec_del_acle_from_acl(e, 0, &acl);
            EXPECT_EQ(rc, SEC_S_MEMORY_ERR) << (add ? "add" : "delete");
            EXPECT_EQ(sectest::lastError().num, 42);
            EXPECT_EQ(bytes_of(acl), bad);
            sec_release_acle(&e);
            free(acl.value);
        }
    }

    // Two entries with one identifier: the editor cannot choose.
    Bytes twice = good;
    std::memcpy(&twice[bob], &good[al], 19);  // "al" again in bob's 20 bytes
    qv::put_be32(&twice[bob], 20);
    twice[bob + 19] = 0;
    sec_acl_buffer_desc acl{};
    ASSERT_EQ(sec_create_acl_from_data(int32_t(twice.size()), twice.data(), &acl), 0);
    sec_acle_t e = entry(3, "carl");
    EXPECT_EQ(sec_add_acle_to_acl(e, 0, &acl), SEC_S_INTERNAL_ERR);
    EXPECT_EQ(sectest::lastError().num, 37);
    sec_release_acle(&e);
    EXPECT_EQ(sec_release_acl(&acl), 0);

    // Release looks at the magic alone.
    Bytes foreign = good;
    foreign[0] ^= 0xFF;
    ASSERT_EQ(sec_create_acl_from_data(int32_t(foreign.size()), foreign.data(), &acl), 0);
    EXPECT_EQ(sec_release_acl(&acl), SEC_S_MEMORY_ERR);
    EXPECT_EQ(sectest::lastError().num, 42);
    free(acl.value);
}

}  // namespace
