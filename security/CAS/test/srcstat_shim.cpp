// A preloaded stand-in in front of the subsystem controller's status query,
// for the starter's tests: it makes the controller's answers say what a
// real controller only says at unlucky moments (a subsystem in transition,
// no reply in time, inactive while it runs).
//
// CASTEST_SRCSTAT holds one item per status query (a call that starts a new
// request), comma-separated; a last item ending in "*" repeats for ever:
//   real     ask the controller
//   -NNNN    answer that result without asking
//   sN       ask the controller, then report status N for the subsystem
// Queries beyond the list ask the controller.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "subsysctl/srcctl.h"

namespace {

std::vector<std::string> items() {
    std::vector<std::string> out;
    const char* s = std::getenv("CASTEST_SRCSTAT");
    std::string all = s != nullptr ? s : "";
    size_t at = 0;
    while (at <= all.size() && !all.empty()) {
        const size_t comma = all.find(',', at);
        out.push_back(all.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return out;
}

std::string item_for(int query) {
    static const std::vector<std::string> list = items();
    if (list.empty()) return "real";
    if (query < static_cast<int>(list.size())) {
        std::string i = list[static_cast<size_t>(query)];
        if (!i.empty() && i.back() == '*') i.pop_back();
        return i;
    }
    const std::string& last = list.back();
    if (!last.empty() && last.back() == '*') return last.substr(0, last.size() - 1);
    return "real";
}

}  // namespace

extern "C" int srcstat(const char* host, const char* name, pid_t pid, short* replen, void* reply,
                       int* cont) {
    using Fn = int (*)(const char*, const char*, pid_t, short*, void*, int*);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "srcstat"));
    static int query = -1;
    if (cont != nullptr && *cont == SRC_NEWREQUEST) ++query;
    const std::string item = item_for(query);
    if (!item.empty() && item[0] == '-') {
        if (cont != nullptr) *cont = SRC_END;
        return std::atoi(item.c_str());
    }
    const int rc = real(host, name, pid, replen, reply, cont);
    if (rc != 0 || item.empty() || item[0] != 's' || replen == nullptr) return rc;
    const int16_t forced = static_cast<int16_t>(std::atoi(item.c_str() + 1));
    auto* p = static_cast<char*>(reply);
    for (int at = static_cast<int>(sizeof(struct srchdr));
         at + static_cast<int>(sizeof(struct statcode)) <= *replen;
         at += static_cast<int>(sizeof(struct statcode))) {
        struct statcode line;
        std::memcpy(&line, p + at, sizeof line);
        if (line.objtype != SRC_SUBSYSTEM) continue;
        line.status = forced;
        std::memcpy(p + at, &line, sizeof line);
    }
    return rc;
}
