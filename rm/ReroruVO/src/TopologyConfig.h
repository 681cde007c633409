// The topology update: merges interface and communication-group changes
// into the domain's configuration, fits the interfaces without a group into
// groups (making new ones), refuses changes that would cut nodes off,
// records the resulting records, writes the topology-services input files
// cluster.info, hats.info and topology.info, runs the machine-list builder
// ("qvhats -b") and records its output as the domain's machine list.
#pragma once

#include <cstdint>
#include <string>

#include "DomainModel.h"

namespace telk_rmf {
class RMVerUpd;
}

// The domain file object of the machine list in the domain's journal.
inline constexpr unsigned int kObjectMachineList = 6;
// Its path in a domain (the id for %s).
inline constexpr const char* kMachineListPath = "/var/qv/%s/cfg/machine.lst";
inline constexpr const char* kTopologyBuilder = "/usr/sbin/telk/bin/qvhats";
// The builder's error output kept for the message.
inline constexpr unsigned int kBuilderErrorLimit = 1023;

// What the files say of the domain and this node.
struct TopologyDomain {
    const char* name;
    const char* id;  // the resource id in text form; names "/var/qv/<id>"
    int32_t localNodeNumber;
    int32_t tsPort;
    // The product parameters of topology services.
    int32_t tsLogSize;
    int32_t tsFixedPriority;
    uint32_t tsPinnedRegions;  // bit 0 text, 1 data, 2 stack
};

// The parts of the update that reach beyond its lists.
class TopologySteps {
  public:
    virtual ~TopologySteps();
    // The domain number of a node by its id (the node-id map), -1 when the
    // domain has no such node.
    virtual int64_t nodeNumber(uint64_t nodeId) = 0;
    // Records the resulting interface and group records as changes of the
    // domain's journal (their changeFlags say which).
    virtual void recordChanges(NetIfInfo* interfaces, CGInfo* groups) = 0;
    // Whether a group made by this update and an older group without a
    // common node reach each other well enough to be one group (1) or not
    // (0).  The domain's steps run the network test of the two groups; this
    // base answers 0, so that such groups stay apart.
    virtual int connectivityTest(CGInfo* newGroup, CGInfo* other, NetIfInfo* interfaces);
};

// The merge, fit and check of the update on lists in memory.  Takes over
// `*interfaces` and `*groups` (the current records, in table order) and
// the change lists and leaves the resulting chains in `*interfaces` and
// `*groups`: on an exception everything is freed and both are none.
// Throws error 26 with 2632-057 when the groups would leave nodes
// unreachable.
void mergeTopology(NetIfInfo** interfaces, CGInfo** groups, NetIfInfo* interfaceChanges,
                   CGInfo* groupChanges, TopologySteps& steps);

// The three input files' texts.  Every text they take is checked (names by
// the name rules, addresses by inet_pton, module parameters without control
// characters); a text that fails throws error 0x1000f with 2632-030 naming
// its attribute.  Interfaces of nodes the map does not hold are left out
// (traced).
std::string clusterInfoText(const TopologyDomain& domain);
std::string hatsInfoText(const TopologyDomain& domain);
std::string topologyInfoText(const CGInfo* groups, TopologySteps& steps);

// "/var/qv/<id>/cfg/" followed by `file`; the id is checked first.
std::string domainCfgPath(const char* id, const char* file);
// Writes a file whole: a temporary beside it, flushed, synced, renamed.
// Failures throw telk_rmf::RMOperError naming the call.
void writeFileWhole(const std::string& path, const std::string& text);

// Runs the builder over the domain's input files (no shell); a non-zero
// exit status throws error 27 with 2632-058 (the status, its error output).
void runTopologyBuilder(const char* id);

// The whole update on the current records (already read from the tree):
// merge, record, the files, the builder, and its output recorded as the
// machine list in `update`.  Takes over all four lists.
void updateTopology(telk_rmf::RMVerUpd* update, const TopologyDomain& domain, NetIfInfo* interfaces,
                    CGInfo* groups, NetIfInfo** interfaceChanges, CGInfo** groupChanges,
                    TopologySteps& steps);
