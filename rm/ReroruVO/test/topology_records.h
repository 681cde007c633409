// Interface and communication-group records built and read back by the
// tests of the topology update.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CGList.h"
#include "TopologyConfig.h"
#include "telk_base/CException.h"

namespace topo {

inline char* dup(const char* text) { return text != nullptr ? ::strdup(text) : nullptr; }

struct If {
    uint64_t node;
    const char* name;
    const char* ip;
    const char* subnet;
    const char* group = nullptr;
    uint32_t hb = 1;
    uint32_t variety = 1;
    const char* dst = nullptr;
    uint32_t flags = 0;
};

inline NetIfInfo* make(const If& d) {
    auto* n = static_cast<NetIfInfo*>(std::calloc(1, sizeof(NetIfInfo)));
    n->name = dup(d.name);
    n->changeFlags = d.flags;
    n->nodeId = d.node;
    n->variety = d.variety;
    n->ipAddress = dup(d.ip);
    n->subnetMask = dup("255.255.255.0");
    n->subnet = dup(d.subnet);
    n->dstAddress = dup(d.dst);
    n->commGroup = dup(d.group);
    n->heartbeatActive = d.hb;
    n->logicalId = -1;
    return n;
}

inline NetIfInfo* chain(const std::vector<If>& list) {
    NetIfInfo* head = nullptr;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        NetIfInfo* n = make(*it);
        n->next = head;
        head = n;
    }
    return head;
}

// A group as the tree holds it (flags 0) or as a change names it.
inline CGInfo* group(const char* name, uint32_t flags = 0, uint32_t priority = 1) {
    qv_resource_handle_t h{};
    h.header = 0x00040001;  // a handle the tree gave it
    return allocCGInfo(name, flags, flags == 1 ? nullptr : &h, 4, 1, 1, 1, nullptr, nullptr,
                       priority);
}

inline CGInfo* groups(std::initializer_list<CGInfo*> list) {
    CGInfo* head = nullptr;
    for (auto it = std::rbegin(list); it != std::rend(list); ++it) {
        (*it)->next = head;
        head = *it;
    }
    return head;
}

inline const NetIfInfo* find(const NetIfInfo* chain, uint64_t node, const char* name) {
    for (; chain != nullptr; chain = chain->next)
        if (chain->nodeId == node && std::strcmp(chain->name, name) == 0) return chain;
    return nullptr;
}
inline const CGInfo* findGroup(const CGInfo* chain, const char* name) {
    for (; chain != nullptr; chain = chain->next)
        if (std::strcmp(chain->name, name) == 0) return chain;
    return nullptr;
}
inline std::string groupOf(const NetIfInfo* n) {
    return n != nullptr && n->commGroup != nullptr ? n->commGroup : "";
}
// "name:flags" of each group in chain order.
inline std::vector<std::string> groupStates(const CGInfo* chain) {
    std::vector<std::string> out;
    for (; chain != nullptr; chain = chain->next)
        out.push_back(std::string(chain->name) + ":" + std::to_string(chain->changeFlags));
    return out;
}
// Members as "node/name" in member order.
inline std::vector<std::string> members(const CGInfo* g) {
    std::vector<std::string> out;
    for (uint32_t i = 0; g != nullptr && i < getNumNetIfInCGList(g); ++i) {
        const NetIfInfo* n = getNetIfFromCGList(g, i);
        out.push_back(std::to_string(n->nodeId) + "/" + n->name);
    }
    return out;
}

// Error id and message number of a catalogue error the call throws (0, 0
// when it throws none).
template <typename F>
std::pair<unsigned, int> errorOf(F&& call) {
    try {
        call();
    } catch (telk_base::CErrorException& e) {
        // The exception hands out a copy of its error, which is ours.
        cu_error_t* err = e.getError();
        const std::pair<unsigned, int> got{err ? unsigned(err->cu_error_id) : 0u,
                                           err ? int(err->cu_msg_num) : -1};
        if (err != nullptr) cu_rel_error_1(err);
        return got;
    }
    return {0u, 0};
}

// Node numbers 1, 2, 3 for the nodes 0x11, 0x22, 0x33; connectivity tests
// answered from a table; the recorded changes kept as texts.
class Steps : public TopologySteps {
  public:
    int64_t nodeNumber(uint64_t id) override {
        for (auto [node, number] : numbers)
            if (node == id) return number;
        return -1;
    }
    void recordChanges(NetIfInfo* interfaces, CGInfo* list) override {
        recorded.clear();
        for (const NetIfInfo* n = interfaces; n != nullptr; n = n->next)
            recorded.push_back("if " + std::to_string(n->nodeId) + "/" + n->name + " " +
                               std::to_string(n->changeFlags) + " " + groupOf(n) + " " +
                               std::to_string(n->heartbeatActive));
        for (const CGInfo* g = list; g != nullptr; g = g->next)
            recorded.push_back("cg " + std::string(g->name) + " " + std::to_string(g->changeFlags));
    }
    int connectivityTest(CGInfo* made, CGInfo* other, NetIfInfo*) override {
        tests.push_back(std::string(made->name) + "~" + other->name);
        return passing;
    }
    std::vector<std::pair<uint64_t, int64_t>> numbers{{0x11, 1}, {0x22, 2}, {0x33, 3}};
    std::vector<std::string> recorded;
    std::vector<std::string> tests;
    int passing = 0;
};

}  // namespace topo
