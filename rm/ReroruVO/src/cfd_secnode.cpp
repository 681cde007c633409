// The security node file: which names and addresses belong to which node
// id in which domains, read by the identity mapping of the security API.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "CurrentDomain.h"
#include "PeerDomainRccp.h"
#include "ReroruVORmcp.h"
#include "cfd_errors.h"
#include "cfd_utils.h"
#include "rmf/RMErrors.h"

namespace {

// One domain's share of the file. Version 0 and a null node list stand until readDomain fills
// them. A domain that keeps the null list starts no block and is named in no CLUSTER line.
struct DomainEntry {
    DefinedDomain* domain;
    uint32_t version;
    NodeList* nodes;
};

// Owns the node lists of all entries, so an exception while reading or formatting still frees
// them. DomainEntry itself has no destructor, so the sort can copy entries about without freeing a
// list twice.
struct DomainEntries {
    std::vector<DomainEntry> entries;
    ~DomainEntries() {
        for (DomainEntry& e : entries) freeNodeList(e.nodes);
    }
};

constexpr unsigned kSecNodeColumns = kNodeListInterfaces | kNodeListHostNames;

// A name or address the identity mapping would read wrongly stays out of
// the file.
bool admitted(NameKind kind, const char* text) {
    if (isValidName(kind, text)) return true;
    if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcText, text != nullptr ? text : "(null)");
    return false;
}

// Borrows the domain's journal for its committed version and its nodes,
// giving it back on every path.
void readDomain(DomainEntry& entry) {
    // relJournal follows getJournal even when the journal is null, so the two calls must stay
    // paired on each way out.
    DomainJournal* journal = entry.domain->getJournal();
    if (journal == nullptr) {
        entry.domain->relJournal();
        return;
    }
    bool mounted = false;
    try {
        journal->mountTree();
        mounted = true;
        entry.version = static_cast<uint32_t>(journal->getCommittedVersion());
        // The reader may be absent. The entry then keeps its null list, though its version is
        // already set.
        if (readNodeList != nullptr)
            entry.nodes = readNodeList(kSecNodeColumns, journal->getTree(), nullptr);
        // Cleared before the unmount, so that an exception from unmountTree itself does not make
        // the handler unmount a second time.
        mounted = false;
        journal->unmountTree();
    } catch (...) {
        if (mounted) journal->unmountTree();
        entry.domain->relJournal();
        throw;
    }
    entry.domain->relJournal();
}

// " 0x" and the id in 16 hexadecimal digits.
void appendId(std::string& out, uint64_t id) {
    static const char kDigits[] = "0123456789abcdef";
    // Exactly 3 + 16 characters with no room for a terminator, which is why the append passes the
    // length. Id 0x1a takes its last two digits from shifts 4 and 0 and gives "
    // 0x000000000000001a".
    char text[19] = " 0x";
    for (int i = 0; i < 16; ++i) text[3 + i] = kDigits[(id >> (60 - 4 * i)) & 15];
    out.append(text, sizeof text);
}

// Writes one node's block and takes the node out of the later domains' lists. Names and addresses
// come from the domain at `at` alone; later domains add only their names to the CLUSTER line.
void writeBlock(std::string& out, std::vector<DomainEntry>& entries, size_t at, NodeListEntry& node,
                uint64_t localNodeId) {
    out += node.nodeId == localNodeId ? "NODE:\n    NAME: LOCALHOST " : "NODE:\n    NAME: ";
    if (node.hostNames != nullptr)
        for (uint32_t i = 0; i < node.hostNames->element_count; ++i) {
            const char* name = node.hostNames->elements[i].ptr_char;
            if (!admitted(NameKind::Host, name)) continue;
            out += ' ';
            out += name;
        }
    appendId(out, node.nodeId);
    out += "\n    ADDRESS:";
    for (const NetIfInfo* n = node.interfaces; n != nullptr; n = n->next) {
        if (!admitted(NameKind::Address, n->ipAddress)) continue;
        out += ' ';
        out += n->ipAddress;
    }
    appendId(out, node.nodeId);
    out += "\n    CLUSTER: ";
    out += entries[at].domain->getName();
    // Domains before `at` need no look: had one listed this node, its block would have cleared the
    // id here. With node 5 in B (version 7) and A (version 3), B sorts first, the line reads
    // "CLUSTER: B A", and A's entry becomes 0, so the caller skips it.
    for (size_t later = at + 1; later < entries.size(); ++later) {
        NodeList* nodes = entries[later].nodes;
        for (uint32_t i = 0; nodes != nullptr && i < nodes->count; ++i)
            if (nodes->entries[i].nodeId == node.nodeId) {
                out += ' ';
                out += entries[later].domain->getName();
                nodes->entries[i].nodeId = 0;
                break;
            }
    }
    out += "\n\n";
}

[[noreturn]] void fail(const char* call, int error) {
    throw telk_rmf::RMOperError("genSecNodeFile", __LINE__, __FILE__, call, error);
}

}  // namespace

// Builds the whole text in memory before touching the disk, so a failure while reading the domains
// leaves the existing file as it was.
void genSecNodeFile(const std::vector<DefinedDomain*>& domains, uint64_t localNodeId) {
    DomainEntries all;
    std::string text;
    try {
        all.entries.reserve(std::max<size_t>(8, domains.size()));
        for (DefinedDomain* d : domains)
            if (d != nullptr && admitted(NameKind::Domain, d->getName()))
                all.entries.push_back({d, 0, nullptr});
        for (DomainEntry& e : all.entries) readDomain(e);
        // The highest committed version comes first, so a node shared by several domains is
        // described by the one with the newest configuration. Equal versions keep the caller's
        // order.
        std::stable_sort(
            all.entries.begin(), all.entries.end(),
            [](const DomainEntry& a, const DomainEntry& b) { return a.version > b.version; });
        for (size_t at = 0; at < all.entries.size(); ++at) {
            NodeList* nodes = all.entries[at].nodes;
            for (uint32_t i = 0; nodes != nullptr && i < nodes->count; ++i)
                if (nodes->entries[i].nodeId != 0)
                    writeBlock(text, all.entries, at, nodes->entries[i], localNodeId);
        }
    } catch (std::bad_alloc&) {
        throw telk_rmf::RMOperError("accumDomains", __LINE__, __FILE__, "malloc", ENOMEM);
    }

    // Written under a temporary name and renamed at the end, so that readers find either the old
    // file or the complete new one. The "e" closes the descriptor on exec.
    FILE* f = std::fopen(kSecNodeTemp, "we");
    if (f == nullptr) fail("fopen", errno);
    const char* failed = nullptr;
    int error = 0;
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), f) != text.size())
        failed = "fwrite", error = errno;
    // The order matters: fflush hands the stdio buffer to the kernel, fdatasync puts it on disk,
    // and only then may the rename make it visible. Each step is skipped once one has failed, and
    // its errno is saved at once because the later fclose and unlink can change it.
    if (failed == nullptr && std::fflush(f) != 0) failed = "fflush", error = errno;
    if (failed == nullptr && fdatasync(fileno(f)) != 0) failed = "fdatasync", error = errno;
    // Closes the stream even after a failure, but reports its own error only when nothing failed
    // earlier.
    if (std::fclose(f) != 0 && failed == nullptr) failed = "fclose", error = errno;
    if (failed == nullptr && std::rename(kSecNodeTemp, kSecNodeFile) != 0)
        failed = "rename", error = errno;
    if (failed != nullptr) {
        ::unlink(kSecNodeTemp);
        fail(failed, error);
    }
}

namespace {
int collectDomain(void* user, telk_rmf::RMRcp* rcp, int) {
    // Resources of another type, and null, are passed over.
    if (auto* d = dynamic_cast<DefinedDomain*>(rcp))
        static_cast<std::vector<DefinedDomain*>*>(user)->push_back(d);
    return 1;
}
}  // namespace

void genSecNodeFile(PeerDomainRccp* peerDomainRccp) {
    std::vector<DefinedDomain*> domains;
    try {
        domains.reserve(8);
        peerDomainRccp->enumerateRcps(collectDomain, &domains);
    } catch (std::bad_alloc&) {
        throw telk_rmf::RMOperError("accumDomains", __LINE__, __FILE__, "malloc", ENOMEM);
    }
    genSecNodeFile(domains, peerDomainRccp->getRmcp()->getNodeId());
}
