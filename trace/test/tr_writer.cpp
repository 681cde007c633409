// Test helper: writes records into a trace file from a process of its own.
//   tr_writer FILE SIZE COUNT [values|strings]   write COUNT records
//   tr_writer - 0 0 size                         print tr_get_size_1's result
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ringlog/ringlog.h"

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const char* mode = argc > 4 ? argv[4] : "values";
    if (strcmp(mode, "size") == 0) {
        unsigned size = 0;
        int rc = tr_get_size_1(&size);
        printf("%d %u\n", rc, size);
        return 0;
    }
    static tr_detail_level_t levels[2];
    static tr_category_description_t cats[2] = {{0, "Info", 1, 0}, {1, "Detail", 0, 0}};
    if (tr_set_size_1(static_cast<unsigned>(strtoul(argv[2], nullptr, 0))) != 0) return 3;
    if (tr_register_component_1("TWR", levels, cats, 2) != 0) return 4;
    if (tr_set_trace_levels_1("TWR:Info") != 0) return 5;
    if (tr_set_filename_1(argv[1]) != 0) return 6;
    long count = strtol(argv[3], nullptr, 0);
    for (long i = 0; i < count; ++i) {
        if (strcmp(mode, "strings") == 0)
            tr_record_fmt_string_1("TWR", 7, "record %ld", i);
        else
            tr_record_values_32_1("TWR", 5, 2, static_cast<unsigned>(i),
                                  static_cast<unsigned>(getpid()));
    }
    return 0;
}
