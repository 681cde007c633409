// What the service resource manager's tests and benchmark share: the class
// database of the product's classes, stored events written into the events
// table through the registry face before the daemon starts, and reading
// them back.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "nodeutil/qv_value.h"

namespace srmfx {

inline constexpr char kCfg[] = "/var/qv/IW/cfg";
inline constexpr char kCdb[] = "/var/qv/IW/cfg/mc.cdb";
inline constexpr char kTree[] = "/var/qv/IW/registry/local_tree";
inline constexpr char kEvents[] = "/Server/Zyb/ServiceEvent/Resources";
inline constexpr char kEventClass[] = "/Server/Zyb/ServiceEvent/Class";
inline constexpr char kGktClassTable[] = "/Server/Zyb/Gkt/Class";
inline constexpr uint16_t kEventClassId = 7;

// The product's class descriptions assembled by classdbgen into `out`, with
// the test descriptions `extra` beside them (class ids from the product map
// and `extraIds`); empty on success, else what failed.
std::string BuildCdb(const std::string& out = kCdb, const std::vector<std::string>& extra = {},
                     const std::string& extraIds = "");

// One stored event.
struct Event {
    uint32_t changeCounter = 0;
    uint32_t variety = 3;
    uint32_t calledHome = 0;
    std::string status = "Open";
    std::string errorClass = "OS";
    std::string mt = "9117-570";
    std::string ms = "10ABCDE";
    std::string partitionId = "1";
    std::string hostName = "lpar1";
    std::string origTimestamp;  // empty: now, in the events' time form
    unsigned nodeFields = 34;   // fields of the first node entry
    unsigned nodeEntries = 1;
};

// Owns the blocks and texts that values built in memory point to.
struct Blocks {
    std::vector<std::unique_ptr<char[]>> blocks;
    std::deque<std::string> texts;  // a deque: a text stays where it is
    void* take(size_t bytes) {
        blocks.emplace_back(new char[bytes]());
        return blocks.back().get();
    }
    char* text(const std::string& s) {
        texts.push_back(s);
        return texts.back().data();
    }
    qv_array_t* array(unsigned n) {
        auto* a = static_cast<qv_array_t*>(take(sizeof(qv_array_t) + n * sizeof(qv_value_t)));
        a->element_count = n;
        return a;
    }
    qv_structured_data_t* sd(unsigned n) {
        auto* s = static_cast<qv_structured_data_t*>(
            take(sizeof(qv_structured_data_t) + n * sizeof(qv_structured_data_element_t)));
        s->element_count = n;
        return s;
    }
};

// A time text of the events' form, `days` days back from now.
std::string DaysAgo(int days);

// Makes the events table (as the daemon does) when missing and adds the
// events; their handles in order.  Empty with `why` set on failure.
std::vector<qv_resource_handle_t> WriteEvents(const std::vector<Event>& events,
                                              std::string* why = nullptr);

// The column names of a table of the local tree (the registry's own column
// 0 left out), empty when it does not open.
std::vector<std::string> Columns(const std::string& path);

// The handles of the stored events, in row order.
std::vector<qv_resource_handle_t> StoredHandles();
// One column of a stored row as text ("" when the row is not there).
std::string StoredField(const qv_resource_handle_t& handle, const std::string& column);
// The text form the CLI programs use for a handle.
std::string HandleText(const qv_resource_handle_t& handle);

}  // namespace srmfx
