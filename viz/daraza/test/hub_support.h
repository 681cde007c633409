// The fake hub and the bytes it records, for the tests that run the
// public calls against it in the sandbox: the test mechanism's environment,
// golden commands written byte by byte, the hub with a scenario, contacts
// and the thread's error.
#ifndef RESCLIENT_TEST_HUB_SUPPORT_H
#define RESCLIENT_TEST_HUB_SUPPORT_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "fakehub/control.h"
#include "nodeutil/cu_ext.h"
#include "qvtest/testsupport.h"
#include "resclient/mc_api.h"
#include "session_support.h"

namespace hubtest {

using Bytes = std::vector<uint8_t>;

inline void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

// The test mechanism with a key and a control script of its own.
struct Environment : sesstest::Environment {
    Environment() {
        write_file("/var/qv/testmech.key", "session test key", 0600);
        script("");
        setenv("QV_TESTMECH_SCRIPT", "/var/qv/testmech.script", 1);
    }
    static void script(const std::string& extra) {
        write_file("/var/qv/testmech.script", "key /var/qv/testmech.key\n" + extra);
    }
};

// ---- bytes ----

inline uint32_t rd32(const Bytes& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

struct Gold {
    Bytes b;
    Gold& w32(uint32_t v) { return raw(&v, 4); }
    Gold& w64(uint64_t v) { return raw(&v, 8); }
    Gold& w16(uint16_t v) { return raw(&v, 2); }
    Gold& raw(const void* p, size_t n) {
        const auto* c = static_cast<const uint8_t*>(p);
        b.insert(b.end(), c, c + n);
        return *this;
    }
    Gold& text(const char* s) { return raw(s, std::strlen(s) + 1); }
    Gold& pad8() { return b.resize((b.size() + 7) & ~size_t{7}, 0), *this; }
    // A command header: length filled in by done().
    Gold& header(uint32_t code, uint32_t id, uint32_t flags, uint32_t reserved) {
        return w32(0).w32(code).w32(id).w32(flags).w32(~0u).w32(~0u).w32(0).w32(reserved);
    }
    Bytes done() {
        pad8();
        const uint32_t n = uint32_t(b.size());
        std::memcpy(b.data(), &n, 4);
        return b;
    }
};

// The one command of a recorded group, and the group's header words.
struct Sent {
    uint8_t version = 0;
    uint32_t seq = 0;
    uint32_t count = 0;
    Bytes cmd;  // the first command
    std::vector<Bytes> cmds;
};
inline Sent parse(const Bytes& g) {
    Sent s;
    s.version = g[4];
    s.seq = rd32(g, 16);
    s.count = rd32(g, 24);
    for (uint32_t i = 0; i < s.count; ++i) {
        const uint32_t at = rd32(g, 28 + 4 * i);
        s.cmds.emplace_back(g.begin() + at, g.begin() + at + rd32(g, at));
    }
    if (!s.cmds.empty()) s.cmd = s.cmds[0];
    return s;
}

// ---- the hub ----

struct Hub {
    pid_t pid = -1;
    fakehub::Control ctl;
    explicit Hub(const std::string& scenario) {
        write_file("/var/qv/hub.scn", scenario);
        pid = fakehub::start_hub(qvtest::bin("fakehubd"), {"-s", "/var/qv/hub.scn"});
        EXPECT_GT(pid, 0);
    }
    ~Hub() { EXPECT_TRUE(fakehub::stop_hub(pid)); }
    // The groups of the newest session (waiting for at least n).
    std::vector<fakehub::RecordedGroup> groups(size_t n) {
        std::vector<fakehub::RecordedGroup> mine;
        EXPECT_TRUE(qvtest::eventually([&] {
            auto all = ctl.records();
            if (all.empty()) return false;
            mine.clear();
            for (auto& r : all)
                if (r.session == all.back().session) mine.push_back(r);
            return mine.size() >= n;
        }));
        return mine;
    }
    std::vector<uint32_t> codes() {
        std::vector<uint32_t> c;
        for (auto& r : ctl.records()) c.push_back(rd32(parse(r.group()).cmd, 4));
        return c;
    }
};

inline qv_contact_t local_contact() {
    qv_contact_t c{};
    c.type = QV_CONTACT_LOCAL;
    return c;
}

// Attribute names as the calls take them (qv_char_t **).
struct Names {
    std::vector<std::string> s;
    std::vector<char*> p;
    Names(std::initializer_list<const char*> l) : s(l.begin(), l.end()) {
        for (auto& x : s) p.push_back(x.data());
    }
    operator char**() { return p.data(); }
};

inline qv_resource_handle_t handle_of(uint32_t last) {
    qv_resource_handle_t h{};
    h.header_halves[0] = 1;
    h.id.id4 = last;
    return h;
}

inline int thread_error_id() {
    cu_error_t* e = nullptr;
    int id = -1;
    if (cu_get_error_1(&e) == 0 && e) id = e->cu_error_id;
    if (e) cu_rel_error_1(e);
    return id;
}

inline std::string thread_error_text() {
    cu_error_t* e = nullptr;
    char* text = nullptr;
    std::string s;
    if (cu_get_error_1(&e) == 0 && e && cu_get_errmsg_1(e, &text) == 0 && text) s = text;
    if (text) cu_rel_errmsg_1(text);
    if (e) cu_rel_error_1(e);
    return s;
}

}  // namespace hubtest

#endif  // RESCLIENT_TEST_HUB_SUPPORT_H
