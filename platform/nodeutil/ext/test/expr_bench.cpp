// Evaluations per second of a typical registry selection over stored rows:
//   nodeutil_expr_bench [rows] [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "expr_fixture.h"
#include "nodeutil/cu_ext.h"

using namespace fixture;

// Measures how fast one compiled selection is evaluated over many stored rows. Each row is set in
// the table, turned into its stored form and appended to one shared variable map with its offsets
// adjusted. The selection is then compiled once and run over all rows in every round, with only
// that loop inside the clock. The arguments default to 100000 rows and 10 rounds.
int main(int argc, char** argv) {
    unsigned rows = argc > 1 ? unsigned(std::atoi(argv[1])) : 100000;
    unsigned rounds = argc > 2 ? unsigned(std::atoi(argv[2])) : 10;
    Table def;
    Store st;
    def.add("ResourceHandle", QV_RSRC_HANDLE_PTR, ptr(nullptr));
    def.add("Name", QV_CHAR_PTR, ptr(nullptr));
    def.add("NodeIDs", QV_UINT64_ARRAY, ptr(nullptr));
    def.add("Variety", QV_UINT32, u32(1));
    def.add("Cost", QV_INT32, i32(0));
    // All rows in one variable map, as the registry keeps them.
    std::vector<std::vector<uint64_t>> slots;
    std::string varmap(8, '\0');
    for (unsigned r = 0; r < rows; ++r) {
        def.row[0] = ptr(st.handle({{5}, {1, 2, 3, r}}));
        def.row[1] = ptr(st.str("resource" + std::to_string(r)));
        def.row[2] = ptr(st.array({u64(r % 16), u64(0x100 + r % 7)}));
        def.row[3] = u32(1 + r % 4);
        def.row[4] = i32(int32_t(r % 100));
        Table::Stored s = def.stored();
        std::vector<uint64_t> row = s.slots;
        // The offsets of a stored row count from the start of its own map, whose first 8 bytes are
        // dropped on appending. With 108 bytes already in the shared map, offset 8 becomes 8 + 108
        // - 8 = 108, just where the row's data lands.
        for (size_t c = 0; c < row.size(); ++c)
            if (def.cols[c].type >= QV_CHAR_PTR) row[c] += varmap.size() - 8;
        varmap += s.varmap.substr(8);
        slots.push_back(row);
    }
    // Taken only when the map is complete, because appending can move the string's storage.
    const uint8_t* base = reinterpret_cast<const uint8_t*>(varmap.data()) + 4;
    const char* selection =
        "(NodeIDs |< {0x0000000000000003}) && (Variety |< {2..4}) && (Name == \"resource1234\" || "
        "Cost > 90)";
    cu_expr_t* x = nullptr;
    if (cu_comp_expr_1(selection, 0, Table::resolve, &def, &x) != 0) {
        std::fprintf(stderr, "compile failed\n");
        return 1;
    }
    // Adds up over all rounds and is divided by them for printing; an evaluation that returns an
    // error counts as no match.
    unsigned matches = 0;
    auto start = std::chrono::steady_clock::now();
    for (unsigned k = 0; k < rounds; ++k)
        for (unsigned r = 0; r < rows; ++r) {
            int m = 0;
            if (cu_exec_expr_1(x, CU_EXEC_SLOTS, slots[r].data(), 5, &m, base) == 0 && m) ++matches;
        }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double n = double(rows) * rounds;
    std::printf(
        "selection: %s\nrows: %u, rounds: %u, matches per round: %u\n%.0f evaluations per second "
        "(%.1f ns each)\n",
        selection, rows, rounds, matches / (rounds ? rounds : 1), n / secs, secs * 1e9 / n);
    cu_free_expr_1(x);
    return 0;
}
