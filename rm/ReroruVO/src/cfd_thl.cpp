// The trusted host list: host keys of the domain's nodes merged into the
// list file through the message-security store's routines.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "CurrentDomain.h"
#include "ReroruVORmcp.h"
#include "cfd_utils.h"
#include "has_internal.h"
#include "nodeutil/cu_ext.h"
#include "qv/coding.h"
#include "rmf/RMErrors.h"
#include "thlset/sec_thlset.h"

namespace {

constexpr mode_t kThlReadOnly = 0444;

// Frees a node list at the end of the scope, including when the merge throws. The tokens built
// from the list point into its key bytes, so the holder must outlive their use.
struct NodeListHolder {
    NodeList* list;
    ~NodeListHolder() { freeNodeList(list); }
};

struct ThlListHolder {
    sec_thlist_t list = nullptr;
    ~ThlListHolder() { sec_release_thl_list(list); }
};

// The name starts right after the fixed header and ends at its first NUL or at the end of the
// record, so an unterminated name never reads into the next record. A record of header size only
// has the empty name.
std::string_view recordName(const uint8_t* record, size_t size) {
    if (size <= SEC_THL_HEADER) return {};
    const char* name = reinterpret_cast<const char*>(record) + SEC_THL_HEADER;
    return {name, strnlen(name, size - SEC_THL_HEADER)};
}

// The records made from the list, in pending order (the reverse of the
// list's), each taken at most once; a name's records are taken in that
// order.
class PendingRecords {
  public:
    ~PendingRecords() {
        // A record begins with its own total length, big-endian in 4 bytes, which is the size the
        // release needs.
        for (uint8_t* r : itsRecords) sec__safe_free(r, qv::get_be32(r));
    }
    // Makes a record from the name and token and keeps it, or returns the error code. If the
    // vector cannot grow, the record is not yet owned by the destructor and is freed here.
    int add(const char* name, sec_buffer_desc* token) {
        sec_thl_entry_t entry = nullptr;
        if (int rc = sec__create_thl_entry(name, token, &entry)) return rc;
        try {
            itsRecords.push_back(reinterpret_cast<uint8_t*>(entry));
        } catch (std::bad_alloc&) {
            sec__safe_free(entry, qv::get_be32(entry));
            return SEC_S_MEMORY_ERR;
        }
        return 0;
    }
    // After the last add: indexes the records by name.
    void seal() {
        // The reversal must come before the indexing, since itsByName and itsTaken refer to
        // records by position. The string views point into the records themselves, not into the
        // vector.
        std::reverse(itsRecords.begin(), itsRecords.end());
        itsTaken.assign(itsRecords.size(), false);
        itsByName.reserve(itsRecords.size());
        for (size_t i = 0; i < itsRecords.size(); ++i) itsByName.emplace_back(name(i), i);
        // Stable: of equal names the first in pending order comes first.
        std::stable_sort(itsByName.begin(), itsByName.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    // The first pending record of that name not yet taken, taken off; none
    // when none.
    const uint8_t* take(std::string_view wanted) {
        // Binary search to the first record of the name, then a walk over its equals. Adding a1,
        // b, a2 gives the pending order a2, b, a1: the first "a" record in the file gets a2, a
        // second gets a1, and a third finds none.
        auto it = std::lower_bound(itsByName.begin(), itsByName.end(), wanted,
                                   [](const std::pair<std::string_view, size_t>& e,
                                      std::string_view w) { return e.first < w; });
        for (; it != itsByName.end() && it->first == wanted; ++it)
            if (!itsTaken[it->second]) {
                itsTaken[it->second] = true;
                return itsRecords[it->second];
            }
        return nullptr;
    }
    template <class F>
    void forEachRemaining(F f) const {
        // Needs seal() first, because itsTaken is empty until then.
        for (size_t i = 0; i < itsRecords.size(); ++i)
            if (!itsTaken[i]) f(itsRecords[i]);
    }

  private:
    std::string_view name(size_t i) const {
        return recordName(itsRecords[i], qv::get_be32(itsRecords[i]));
    }
    std::vector<uint8_t*> itsRecords;
    std::vector<bool> itsTaken;
    // The records' names (held by the records) with their indexes, sorted.
    std::vector<std::pair<std::string_view, size_t>> itsByName;
};

void append(std::vector<uint8_t>& out, const uint8_t* data, size_t length) {
    out.insert(out.end(), data, data + length);
}

// The merged file's bytes from the list file open at `fd`: 0, or 37 for a
// read error or damage (a cut header, a record below the header size,
// above kThlRecordLimit or past the end of the file).
int mergeRecords(int fd, PendingRecords& pending, std::vector<uint8_t>& out) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < 0) return kThlFileError;
    std::vector<uint8_t> file(static_cast<size_t>(st.st_size));
    if (lseek(fd, 0, SEEK_SET) != 0) return kThlFileError;
    const ssize_t n = has__read_full(fd, file.data(), file.size());
    if (n < 0) return kThlFileError;
    // The read may return fewer bytes than fstat reported; only what was read is parsed.
    file.resize(static_cast<size_t>(n));
    out.reserve(file.size());
    size_t at = 0;
    while (at < file.size()) {
        // The 4 length bytes must be there before they are read.
        if (file.size() - at < 4) return kThlFileError;
        const uint32_t size = qv::get_be32(file.data() + at);
        // The lower bound also guarantees progress, since a length of 0 would keep the loop at the
        // same place. Comparing with the bytes left avoids an overflow of at + size: in a 100-byte
        // file with `at` at 60, a length of 50 exceeds the remaining 40 and fails.
        if (size < SEC_THL_HEADER || size > kThlRecordLimit || size > file.size() - at)
            return kThlFileError;
        const uint8_t* record = file.data() + at;
        at += size;
        // Inactive records are dropped before a replacement is looked up, so they use up no
        // pending record. A new key for such a name is appended at the end instead.
        if (qv::get_be32(record + 12) == SEC_THL_INACTIVE) continue;
        const uint8_t* replacement = pending.take(recordName(record, size));
        if (replacement != nullptr)
            append(out, replacement, qv::get_be32(replacement));
        else
            append(out, record, size);
    }
    // What replaced nothing is new to the file and follows the records kept, in pending order.
    pending.forEachRemaining([&](const uint8_t* r) { append(out, r, qv::get_be32(r)); });
    return 0;
}

}  // namespace

// Merges the host list into the list file and returns 0 or an error code. All new records are made
// before the rewrite starts, so a bad entry ends the call with the file's contents unchanged.
int sec_upd_thl_from_list(sec_thlist_desc* list) {
    static const char* const me = "sec_upd_thl_from_list";
    if (list == nullptr) return SEC_S_ARGS_ERR;
    char* pathBuffer = nullptr;
    if (int rc = sec__get_thl_filename(&pathBuffer)) return rc;
    // The file name routine hands over a malloc'd buffer, released here on every return.
    std::unique_ptr<char, decltype(&std::free)> pathHold(pathBuffer, &std::free);
    const char* path = pathBuffer;
    try {
        PendingRecords pending;
        // Entries with a null or empty host name are skipped.
        for (sec_thlist_desc* e = list; e != nullptr; e = e->stl_next)
            if (e->stl_hostname != nullptr && e->stl_hostname[0] != '\0')
                if (int rc = pending.add(e->stl_hostname, &e->stl_id)) {
                    sec__change_file_perms(path, kThlReadOnly);
                    return rc;
                }
        pending.seal();

        // The store's one protocol for every writer of the list.
        return has__rewrite_thl(path, me, 0, kThlFileError, [&](int current, int fresh) {
            std::vector<uint8_t> merged;
            int rc;
            // Running out of memory during the merge becomes a return code here, so
            // has__rewrite_thl sees it as an ordinary failure rather than an exception passing
            // through it.
            try {
                rc = mergeRecords(current, pending, merged);
            } catch (std::bad_alloc&) {
                rc = SEC_S_MEMORY_ERR;
            }
            if (rc == 0 && !merged.empty())
                rc = sec__write_to_file(path, fresh, merged.data(), merged.size(), me);
            return rc;
        });
    } catch (std::bad_alloc&) {
        sec__change_file_perms(path, kThlReadOnly);
        return SEC_S_MEMORY_ERR;
    }
}

// Turns the return code into the exception the resource manager's callers expect.
void updateTHL(sec_thlist_desc* list) {
    if (int rc = sec_upd_thl_from_list(list))
        throw telk_rmf::RMOperError("updateTHL", __LINE__, __FILE__, "sec_upd_thl_from_list", rc);
}

namespace {

// The keys of the listed nodes under their first host name and their
// interface addresses, merged into the list file.
void updFromNodeList(NodeList* nodes, const char* where) {
    ThlListHolder tokens;
    for (uint32_t i = 0; nodes != nullptr && i < nodes->count; ++i) {
        const NodeListEntry& node = nodes->entries[i];
        // A node whose key is not known contributes nothing, and its existing records in the file
        // stay.
        if (node.publicKey == nullptr) continue;
        // Points at the key's bytes in the node list without copying them.
        sec_buffer_desc token{static_cast<int32_t>(node.publicKey->length), node.publicKey->data};
        auto add = [&](const char* name) {
            if (int rc = sec_add_host_token_to_list(name, &token, &tokens.list))
                throw telk_rmf::RMOperError(where, __LINE__, __FILE__, "sec_add_host_token_to_list",
                                            rc);
        };
        // Only the first host name is used, whereas each interface address below gets an entry of
        // its own, all with the same key.
        if (node.hostNames != nullptr && node.hostNames->element_count >= 1 &&
            node.hostNames->elements[0].ptr_char != nullptr &&
            node.hostNames->elements[0].ptr_char[0] != '\0')
            add(node.hostNames->elements[0].ptr_char);
        for (const NetIfInfo* n = node.interfaces; n != nullptr; n = n->next)
            if (n->ipAddress != nullptr) add(n->ipAddress);
    }
    // A null list would come back from sec_upd_thl_from_list as an argument error and be thrown,
    // so having no keys at all is treated as nothing to do.
    if (tokens.list != nullptr) updateTHL(tokens.list);
}

constexpr unsigned kThlNodeColumns = kNodeListPublicKey | kNodeListInterfaces | kNodeListHostNames;

}  // namespace

// Reads the nodes from the given journal's tree, so the journal must have its tree available.
// Without a journal or a node list reader it does nothing.
void updDomainTHL(DomainJournal* journal) {
    if (readNodeList == nullptr || journal == nullptr) return;
    NodeListHolder nodes{readNodeList(kThlNodeColumns, journal->getTree(), nullptr)};
    updFromNodeList(nodes.list, "updDomainTHL");
}

// Same merge for what the node resource itself returns.
void updNodeTHL(PeerNodeResource* node) {
    if (node == nullptr) return;
    NodeListHolder nodes{node->getNodeList(kThlNodeColumns)};
    updFromNodeList(nodes.list, "updNodeTHL");
}

// Stores the owning node's key under this one interface address, through the single-token routine
// instead of a list merge. No address, no node found or no key means no change.
void updNetIfTHL(NetworkInterfaceResource* netIf) {
    if (netIf == nullptr || readNodeList == nullptr || netIf->getIpAddress() == nullptr) return;
    // The longest selection, with 16 hexadecimal digits, takes 31 characters and the terminator.
    // Node id 0x1a gives "NodeIDs |< {0x1a}".
    char selection[64];
    std::snprintf(
        selection, sizeof selection, "NodeIDs |< {0x%llx}",
        static_cast<unsigned long long>(cu_get_resource_node_id_1(netIf->getResourceHandle())));
    NodeListHolder nodes{
        readNodeList(kNodeListPublicKey, pRmcp != nullptr ? pRmcp->getTree() : nullptr, selection)};
    if (nodes.list == nullptr || nodes.list->count == 0) return;
    // The selection names a single node id, so the first entry is the one used.
    const qv_binary_t* key = nodes.list->entries[0].publicKey;
    if (key == nullptr) return;
    sec_buffer_desc token{static_cast<int32_t>(key->length), const_cast<uint8_t*>(key->data)};
    if (int rc = sec_store_host_token(netIf->getIpAddress(), &token))
        throw telk_rmf::RMOperError("updNetIfTHL", __LINE__, __FILE__, "sec_store_host_token", rc);
}
