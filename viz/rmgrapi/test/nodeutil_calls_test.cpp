// What the library relies on of the common-utilities calls it uses, checked
// against the landed libnodeutil: one row per call.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdarg>
#include <cstring>
#include <type_traits>

#include "nodeutil/cu_error.h"
#include "nodeutil/cu_ext.h"
#include "nodeutil/cu_info.h"

namespace {

// The signatures the library calls.
static_assert(std::is_same_v<decltype(&cu_set_error_1),
                             int (*)(int, const char*, const char*, int, int, const char*, ...)>);
// The comparison is on the exact pointer type, so a changed parameter or return type stops the
// build even where a call would still compile through a conversion.
static_assert(std::is_same_v<decltype(&cu_vset_error_1), int (*)(int, const char*, const char*, int,
                                                                 int, const char*, va_list)>);
static_assert(std::is_same_v<decltype(&cu_set_no_error_1), int (*)(void)>);
static_assert(
    std::is_same_v<decltype(&cu_pkg_error_1), int (*)(cu_error_t**, int, const char*, const char*,
                                                      int, int, const char*, ...)>);
static_assert(
    std::is_same_v<decltype(&cu_vpkg_error_1), int (*)(cu_error_t**, int, const char*, const char*,
                                                       int, int, const char*, va_list)>);
static_assert(std::is_same_v<decltype(&cu_apkg_error_1),
                             int (*)(cu_error_t**, int, const char*, const char*, int, int,
                                     const char*, const cu_error_arg_t*, unsigned int)>);
static_assert(std::is_same_v<decltype(&cu_rel_error_1), void (*)(cu_error_t*)>);
static_assert(std::is_same_v<decltype(&cu_get_cluster_info_1), int (*)(cu_cluster_info_t*)>);
static_assert(std::is_same_v<decltype(&cu_utf8_is_assumed_1), int (*)(void)>);
// sizeof on a nonstatic member needs no object, so a changed field size is caught while building.
static_assert(sizeof(cu_cluster_info_t::cu_cluster_ID) == 64);
static_assert(sizeof(cu_cluster_info_t::cu_cluster_name) == 64);

// Returns the id of the thread's current error, or -1 when it cannot be fetched, which keeps a
// failed call apart from id 0. The id is read before the object is released.
int thread_error_id() {
    cu_error_t* e = nullptr;
    if (cu_get_error_1(&e) != 0) return -1;
    int id = e->cu_error_id;
    cu_rel_error_1(e);
    return id;
}

// cu_vset_error_1 takes a started va_list, which a test body cannot make itself, so this variadic
// wrapper starts one, passes it on and ends it after the call.
int vset(int id, const char* text, ...) {
    va_list ap;
    va_start(ap, text);
    int rc = cu_vset_error_1(id, "", "qv_rm.cat", 1, 25, text, ap);
    va_end(ap);
    return rc;
}

TEST(MgrlinkNodeutilCalls, BehaveAsTheLibraryRelies) {
    // cu_set_error_1 / cu_vset_error_1: set the thread's error, return the id.
    EXPECT_EQ(0x1000007,
              cu_set_error_1(0x1000007, "", "qv_rm.cat", 1, 28, "%1$d %2$s %3$s", 7, "f.cpp", "v"));
    EXPECT_EQ(0x1000007, thread_error_id());
    // No clear comes between the two calls, so the second id has to replace the first.
    EXPECT_EQ(0x1000004, vset(0x1000004, "%1$s", "TestRM"));
    EXPECT_EQ(0x1000004, thread_error_id());
    // cu_set_no_error_1 clears.
    EXPECT_EQ(0, cu_set_no_error_1());
    // After the clear an error object can still be fetched; it has id 0, where -1 would mean the
    // fetch failed.
    EXPECT_EQ(0, thread_error_id());
    // cu_pkg_error_1 / cu_apkg_error_1: a new object, the thread untouched.
    cu_error_t* e = nullptr;
    EXPECT_EQ(0x1000012, cu_pkg_error_1(&e, 0x1000012, "", "qv_rm.cat", 1, 39, "%1$s %2$d %3$s",
                                        "open", 2, ""));
    ASSERT_NE(nullptr, e);
    // The empty string passed last counts as an argument, hence three.
    EXPECT_EQ(3u, e->cu_arg_cnt);
    cu_rel_error_1(e);
    cu_error_arg_t args[1];
    // The type tag says which member of the value union is filled in; both have to agree.
    args[0].cu_arg_type = CU_ERROR_ARG_INT;
    args[0].cu_arg_value.cu_arg_int = 5;
    // Reset to null, so that the check below proves the call stored a new object and does not pass
    // on the pointer just released.
    e = nullptr;
    EXPECT_EQ(0x100001d, cu_apkg_error_1(&e, 0x100001d, "", "qv_rm.cat", 1, 51, "%1$d", args, 1));
    ASSERT_NE(nullptr, e);
    cu_rel_error_1(e);
    // Still 0 from the clear above: two packaged errors later the thread's own error has not
    // moved.
    EXPECT_EQ(0, thread_error_id());
    // Outside a cluster the instance is "IW".
    cu_cluster_info_t info;
    ASSERT_EQ(0, cu_get_cluster_info_1(&info));
    EXPECT_STREQ("IW", info.cu_cluster_ID);
    // UTF-8 is assumed under a UTF-8 locale.
    std::setlocale(LC_ALL, "C.UTF-8");
    // setlocale acts on the whole process, so this step stands last, after the checks that ran
    // under the initial locale.
    EXPECT_NE(0, cu_utf8_is_assumed_1());
}

}  // namespace
