// Fixture trees of the service events table, built and read through the
// registry face at the production path, and a text dump of whole trees.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nodeutil/qv_value.h"
#include "regengine/sr_face.h"

namespace migfx {

inline constexpr char kLive[] = "/var/qv/IW/registry/local_tree";
inline constexpr char kOld[] = "/var/qv/IW/registry/local_tree.old";
inline constexpr uint64_t kThisNode = 0x1111222233334444ull;
inline constexpr uint64_t kOtherNode = 0x5555666677778888ull;

// One open tree with a persistent tree mounted at "/Server".
class Mounted {
  public:
    explicit Mounted(const std::string& root);
    ~Mounted();
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;
    sr_opaque_handle_t tree() const { return tree_; }
    bool ok() const { return ok_; }

  private:
    sr_opaque_handle_t tree_ = 0;
    bool ok_ = false;
};

struct Event {
    uint32_t variety = 2;
    std::vector<unsigned> nodes;  // element count of each node value
    std::vector<uint64_t> nodeIds;
    uint16_t classId = 7;
    uint64_t owner = kThisNode;  // the node in the handle's id
    uint32_t serial = 1;
};

struct Shape {
    bool eventsTable = true;
    unsigned nodesFields = 27;  // fields of the "Nodes" definition (0: no "Nodes")
    bool nodeIdsColumn = true;
    bool resourceHandle = true;
    bool extras = true;  // a second table in the events' directory, and another elsewhere
    std::vector<Event> events;
};

// Writes this node's id file; makes the directories.
void WriteNodeId(uint64_t node = kThisNode);

// Builds the tree at `root`: the events table (per `shape`), the class
// table, a second table in the events' directory and two unrelated ones.
// Empty on success, else what failed.
std::string Build(const std::string& root, const Shape& shape);

// Every table of the tree (recursively from "/"): its path, columns with
// their definitions, and rows with every value printed.
std::string Dump(const std::string& root);
// The dump of one table only ("" when it does not open).
std::string DumpTable(const std::string& root, const std::string& path);

// The handle of event `e` as built.
qv_resource_handle_t HandleOf(const Event& e);

// The rows of a table: per row the printed value of each named column.
std::vector<std::vector<std::string>> Rows(const std::string& root, const std::string& path,
                                           const std::vector<std::string>& columns);

}  // namespace migfx
