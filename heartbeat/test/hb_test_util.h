// What the pulseclient tests share: queries and iterations as rows of a
// table, the reply-status table of the adapter requests, typed-key
// comparison.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "pulseclient/hb_client.h"

namespace hbtest {

// A query's result as a number (an adapter number of -1 stays -1).
template <typename T>
long as_long(T x) {
    if constexpr (std::is_unsigned_v<T>) {
        return static_cast<int32_t>(x);
    } else {
        return static_cast<long>(x);
    }
}

using Query = std::function<Hb_Rc(long&)>;

// A query whose last argument is its output, with the arguments before it.
template <typename T>
Query q0(Hb_Rc (*f)(T*)) {
    return [=](long& v) {
        T x{};
        Hb_Rc r = f(&x);
        v = as_long(x);
        return r;
    };
}
template <typename T, typename A>
Query q1(Hb_Rc (*f)(A, T*), std::type_identity_t<A> a) {
    return [=](long& v) {
        T x{};
        Hb_Rc r = f(a, &x);
        v = as_long(x);
        return r;
    };
}
template <typename T, typename A, typename B>
Query q2(Hb_Rc (*f)(A, B, T*), std::type_identity_t<A> a, std::type_identity_t<B> b) {
    return [=](long& v) {
        T x{};
        Hb_Rc r = f(a, b, &x);
        v = as_long(x);
        return r;
    };
}

struct Row {
    const char* what;
    Query call;
    long value;     // the output on success
    int error = 0;  // 0: success expected
};

inline void expect_rows(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
        long v = -12345;
        Hb_Rc rc = r.call(v);
        if (r.error == 0) {
            EXPECT_EQ(rc, Hb_Success) << r.what << " errno " << hb_get_errno();
            EXPECT_EQ(v, r.value) << r.what;
        } else {
            EXPECT_EQ(rc, Hb_Failure) << r.what;
            EXPECT_EQ(hb_get_errno(), r.error) << r.what;
        }
    }
}

// A first/next iteration: `first` or `next` with the caller's cursor.
using Step = std::function<Hb_Rc(long&, int&, bool)>;

template <typename T>
Step walk(Hb_Rc (*first)(T*, int*), Hb_Rc (*next)(T*, int*)) {
    return [=](long& v, int& c, bool at_first) {
        T x{};
        Hb_Rc r = at_first ? first(&x, &c) : next(&x, &c);
        v = as_long(x);
        return r;
    };
}
template <typename A, typename T>
Step walk(Hb_Rc (*first)(A, T*, int*), Hb_Rc (*next)(A, T*, int*), std::type_identity_t<A> a) {
    return [=](long& v, int& c, bool at_first) {
        T x{};
        Hb_Rc r = at_first ? first(a, &x, &c) : next(a, &x, &c);
        v = as_long(x);
        return r;
    };
}

struct Walk {
    const char* what;
    Step step;
    std::vector<long> elements;
};

// Every iteration to its end: the elements, then -1 with error 1.
inline void expect_walks(const std::vector<Walk>& walks) {
    for (const Walk& w : walks) {
        std::vector<long> got;
        int cursor = 0;
        long v = 0;
        for (Hb_Rc rc = w.step(v, cursor, true); rc == Hb_Success; rc = w.step(v, cursor, false))
            got.push_back(v);
        EXPECT_EQ(got, w.elements) << w.what;
        EXPECT_EQ(v, -1) << w.what;
        EXPECT_EQ(hb_get_errno(), 1) << w.what;
    }
}

// The adapter requests that wait for an answer against every reply status:
// `set_status(s)` makes the daemon answer s.  `mine` and `other` are
// adapters of the local node, `mine_address` the address of `mine`.
inline void expect_reply_statuses(const std::function<void(int)>& set_status,
                                  Hb_Adapter_Number mine, Hb_IP_address mine_address,
                                  Hb_Adapter_Number other) {
    // status, configure, unconfigure and swap, grace (0: success)
    const int table[][4] = {{0, 0, 0, 0},    {1, 8, 8, 8},    {3, 3, 3, 10},   {4, 7, 7, 10},
                            {5, 50, 10, 10}, {6, 51, 10, 10}, {7, 10, 10, 52}, {8, 10, 10, 55},
                            {9, 10, 10, 56}, {2, 10, 10, 10}, {77, 10, 10, 10}};
    for (const auto& row : table) {
        set_status(row[0]);
        std::pair<Hb_Rc, int> got[4];
        got[0] = {hb_configure_adapter(mine, mine_address), hb_get_errno()};
        got[1] = {hb_unconfigure_adapter(mine), hb_get_errno()};
        got[2] = {hb_swap_adapters(other, mine_address), hb_get_errno()};
        got[3] = {hb_adapter_grace(other, 30), hb_get_errno()};
        const int want[4] = {row[1], row[2], row[2], row[3]};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(got[i].first, want[i] == 0 ? Hb_Success : Hb_Failure)
                << "status " << row[0] << " call " << i;
            if (want[i] != 0) {
                EXPECT_EQ(got[i].second, want[i]) << "status " << row[0] << " call " << i;
            }
        }
    }
}

inline bool same_key(const sec_key_desc& a, const sec_key_desc& b) {
    return a.type == b.type && a.version == b.version && a.length == b.length &&
           memcmp(a.value, b.value, static_cast<size_t>(a.length)) == 0;
}

}  // namespace hbtest
