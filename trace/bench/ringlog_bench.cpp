// Cost of one trace record: nanoseconds per record for one thread and for
// eight threads writing at once (all share the library's one mutex).
//   ringlog_bench [--benchmark_...]      the file goes to $TMPDIR or /tmp
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ringlog/ringlog.h"

namespace {

tr_detail_level_t g_levels[1];
tr_category_description_t g_cats[1] = {{0, "Bench", 1, 0}};

void set_up() {
    static bool done = [] {
        const char* dir = std::getenv("TMPDIR");
        std::string file = std::string(dir != nullptr ? dir : "/tmp") + "/ringlog_bench." +
                           std::to_string(getpid()) + ".trc";
        tr_set_size_1(4u << 20);
        tr_register_component_1("BNCH", g_levels, g_cats, 1);
        tr_set_trace_levels_1("BNCH:*=1");
        tr_set_filename_1(file.c_str());
        std::atexit([] {
            char name[4096] = {};
            tr_get_filename_1(name);
            tr_set_filename_1(nullptr);
            unlink(name);
        });
        return true;
    }();
    (void)done;
}

void BM_Values32(benchmark::State& state) {
    set_up();
    uint32_t i = 0;
    for (auto _ : state) tr_record_values_32_1("BNCH", 1, 2, i++, 42u);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Values32)->Threads(1)->Threads(8)->UseRealTime();

void BM_Printf(benchmark::State& state) {
    set_up();
    int i = 0;
    for (auto _ : state) tr_record_printf_1("BNCH", "record %d of %s", i++, "bench");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Printf)->Threads(1)->Threads(8)->UseRealTime();

void BM_LevelOff(benchmark::State& state) {
    set_up();
    // What a component pays when its level is 0: one byte read.
    for (auto _ : state) {
        if (g_levels[0] > 200) tr_record_id_1("BNCH", 1);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LevelOff);

}  // namespace

BENCHMARK_MAIN();
