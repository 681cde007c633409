// Rules checked and applied as the map walk does, through the routine the
// mapping check command calls: the fault bits of each malformed rule, the
// token a mapped name "*" takes, and the reason of each mismatch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "nodeutil/cu_error.h"
#include "usermapper/usermapper.h"

namespace {

// Runs idm__native_apply_rule over a table of rules and identities and compares the return code,
// the rule's state, the recorded message and the mapped name. Each row holds its texts as C++
// strings, and these are exposed as the raw pointers the descriptors expect. The strings own the
// memory throughout, so only the result buffer is freed. Successful rows are applied a second time
// with the same rule, and a call with null arguments closes the test.
struct Texts {
    std::string kind, registry;
    std::vector<std::string> tokens;
    std::vector<char*> ptrs{};
    // The pointers lead into the strings of this object, so tokens must not change while they are
    // in use. An empty list gives a null array, which is how the "no tokens" row reaches the
    // missing-array check.
    char** fill() {
        ptrs.clear();
        for (auto& t : tokens) ptrs.push_back(t.data());
        return ptrs.empty() ? nullptr : ptrs.data();
    }
};

// Returns the message index of the thread's last error, or -1 if there is none. The number is read
// before the error object is released.
int last_message() {
    cu_error_t* e = nullptr;
    cu_get_error_1(&e);
    const int n = e ? int(e->cu_msg_num) : -1;
    cu_rel_error_1(e);
    return n;
}

TEST(UsermapperRules, CheckAndApplyTable) {
    struct Row {
        const char* name;
        Texts rule;
        // Null and "" are different cases: null means the rule has no mapped name and still
        // succeeds with an empty result, while "" is a fault of the rule.
        const char* mapped;  // nullptr: no mapped name
        Texts id;
        int rc;
        int message;  // of a failure
        // Stays 1, valid, when only the identity fails to match, because the rule is checked
        // before the identity is looked at. The fault bits appear only in rows with message 19.
        int state;    // the rule's state afterwards
        const char* result;
    };
    // In the row "tokens differ", "*a" has one character after its star, and the last character of
    // "ab" is 'b', so the token fails with message 23. In "registries differ", "h*" needs a
    // leading 'h' that "xh" lacks, which gives message 24 before any token is compared.
    const Row rows[] = {
        {"literal", {"user", "h", {"a"}}, "local", {"user", "h", {"a"}}, 0, 0, 1, "local"},
        {"no mapped name", {"user", "h", {"a"}}, nullptr, {"user", "h", {"a"}}, 0, 0, 1, ""},
        {"star takes the star token",
         {"user", "*", {"x", "*"}},
         "*",
         {"user", "h", {"x", "bob"}},
         0,
         0,
         1,
         "bob"},
        {"star takes the one wildcard token",
         {"user", "h", {"x", "b*"}},
         "*",
         {"user", "h", {"x", "bob"}},
         0,
         0,
         1,
         "bob"},
        {"star with one literal token",
         {"user", "h", {"bob"}},
         "*",
         {"user", "h", {"bob"}},
         0,
         0,
         1,
         "bob"},
        {"two star tokens",
         {"user", "h", {"*", "*"}},
         "*",
         {"user", "h", {"a", "b"}},
         38,
         19,
         0x02,
         ""},
        {"two literal tokens",
         {"user", "h", {"a", "b"}},
         "*",
         {"user", "h", {"a", "b"}},
         38,
         19,
         0x02,
         ""},
        {"wildcard inside the mapped name",
         {"user", "h", {"a"}},
         "a*",
         {"user", "h", {"a"}},
         38,
         19,
         0x02,
         ""},
        {"empty kind", {"", "h", {"a"}}, "l", {"user", "h", {"a"}}, 38, 19, 0x08, ""},
        {"registry with two wildcards",
         {"user", "*.*", {"a"}},
         "l",
         {"user", "a.b", {"a"}},
         38,
         19,
         0x20,
         ""},
        {"token with two wildcards",
         {"user", "h", {"*a*"}},
         "l",
         {"user", "h", {"bab"}},
         38,
         19,
         0x20,
         ""},
        {"no tokens", {"user", "h", {}}, "l", {"user", "h", {"a"}}, 38, 19, 0x04, ""},
        {"empty token", {"user", "h", {""}}, "l", {"user", "h", {"a"}}, 38, 19, 0x04, ""},
        {"empty mapped name", {"user", "h", {"a"}}, "", {"user", "h", {"a"}}, 38, 19, 0x10, ""},
        {"identity without registry",
         {"user", "h", {"a"}},
         "l",
         {"user", "", {"a"}},
         38,
         22,
         1,
         ""},
        {"token counts differ",
         {"user", "h", {"a"}},
         "l",
         {"user", "h", {"a", "b"}},
         38,
         21,
         1,
         ""},
        {"kinds differ", {"user", "h", {"a"}}, "l", {"group", "h", {"a"}}, 38, 20, 1, ""},
        {"registries differ", {"user", "h*", {"a"}}, "l", {"user", "xh", {"a"}}, 38, 24, 1, ""},
        {"tokens differ", {"user", "h", {"*a"}}, "l", {"user", "h", {"ab"}}, 38, 23, 1, ""},
    };
    // Each row is copied because the table is const, while the descriptors need writable pointers
    // and fill() changes its object.
    for (Row r : rows) {
        SCOPED_TRACE(r.name);
        std::string mapped = r.mapped ? r.mapped : "";
        sec_buffer_desc mbuf{int32_t(mapped.size() + 1), mapped.data()};
        // Gives the empty name a length of 0 in place of 1, so the buffer is empty by its length
        // as well as by its text.
        if (r.mapped && !*r.mapped) mbuf.length = 0;
        sec_idm_rule_desc rule{};
        rule.kind = r.rule.kind.data();
        rule.registry = r.rule.registry.data();
        rule.tokens = r.rule.fill();
        rule.token_count = int(r.rule.tokens.size());
        rule.mapped = r.mapped ? &mbuf : nullptr;
        sec_idm_identity_desc id{};
        id.kind = r.id.kind.data();
        id.registry = r.id.registry.data();
        id.tokens = r.id.fill();
        id.token_count = int(r.id.tokens.size());
        sec_buffer_desc out{};
        EXPECT_EQ(idm__native_apply_rule(&rule, &id, &out), r.rc);
        EXPECT_EQ(rule.state, r.state);
        if (r.rc != 0) {
            EXPECT_EQ(last_message(), r.message);
            // A failed call must leave no name behind, so there is nothing to free before going on
            // to the next row.
            EXPECT_EQ(out.length, 0);
            continue;
        }
        const std::string got = out.value ? static_cast<const char*>(out.value) : "";
        EXPECT_EQ(got, r.result);
        // The length counts the terminator, so "local" gives 6; without a mapped name it is 0, not
        // 1.
        EXPECT_EQ(out.length, got.empty() ? 0 : int32_t(got.size() + 1));
        free(out.value);
        // A checked rule is not checked again.
        EXPECT_EQ(idm__native_apply_rule(&rule, &id, &out), 0);
        free(out.value);
    }
    // All three arguments are null, but the rule is tested first, so the call returns the argument
    // error before it touches the result buffer.
    EXPECT_EQ(idm__native_apply_rule(nullptr, nullptr, nullptr), 4);
    EXPECT_EQ(last_message(), 7);
}

}  // namespace
