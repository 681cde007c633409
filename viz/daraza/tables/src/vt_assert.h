/* Internal invariants of the containers: a broken one is a programming error
 * and ends the process, in every build type. */
#ifndef VIZTABLES_VT_ASSERT_H
#define VIZTABLES_VT_ASSERT_H

#include <cstdio>
#include <cstdlib>

#define VT_ASSERT(expr)                                                                     \
    do {                                                                                    \
        if (!(expr)) {                                                                      \
            std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", __FILE__, __LINE__, \
                         __func__, #expr);                                                  \
            std::abort();                                                                   \
        }                                                                                   \
    } while (0)

#endif /* VIZTABLES_VT_ASSERT_H */
