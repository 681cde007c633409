// A program that inherits its parent's FFDC environment and pushes records
// associated with a given identifier:
//   fc_pusher ASSOC COUNT [DESCRIPTION [THREADS [vary]]]
// Prints the identifier of each record, one per line.  With THREADS, that
// many threads push COUNT records each at the same time; with "vary" the
// detail data of the records takes turns among five sizes.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "faultcap/faultcap.h"

namespace {

std::mutex print_lock;
bool vary = false;

int push(const char* assoc, int count, const char* desc) {
    for (int k = 1; k <= count; ++k) {
        fc_eid_t fid = {};
        static const size_t sizes[] = {20, 800, 60, 700, 400};
        std::string detail =
            vary ? std::string(sizes[k * 3 % 5], 'd') : std::string("pusher detail");
        int rc = fc_push_stack_1(&fid, assoc, "fc_pusher", "qvtest", "fc_pusher.cpp", "1.1", 20 + k,
                                 nullptr, detail.c_str(), nullptr, "ffdc.cat", 1, 99, desc, k,
                                 "the pusher");
        std::lock_guard<std::mutex> lock(print_lock);
        if (rc != FC_SUCCESS) {
            fprintf(stderr, "fc_push_stack_1: %d\n", rc);
            return 4;
        }
        printf("%s\n", fid);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    int rc = fc_init_1(FC_STACK_INHERIT);
    if (rc != FC_INHERIT_SUCCESS) {
        fprintf(stderr, "fc_init_1: %d\n", rc);
        return 3;
    }
    const char* assoc = argv[1][0] ? argv[1] : nullptr;
    int count = atoi(argv[2]);
    const char* desc = argc > 3 ? argv[3] : "pushed record %1$d of %2$s";
    int threads = argc > 4 ? atoi(argv[4]) : 0;
    vary = argc > 5 && std::string(argv[5]) == "vary";
    if (threads <= 0) return push(assoc, count, desc);
    std::vector<std::thread> pool;
    std::vector<int> results(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] { results[static_cast<size_t>(t)] = push(assoc, count, desc); });
    for (auto& th : pool) th.join();
    for (int r : results)
        if (r != 0) return r;
    return 0;
}
