// The hub's node table of the online domain, through the node-table library.
#include "HubNodeTable.h"

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ScopedDomain.h"
#include "cfd_errors.h"
#include "nodetabs/di_table.h"
#include "rmf/RMErrors.h"
#include "rmf/RMTable.h"
#include "rmf/RMTree.h"

namespace {

// Gathers nodes into entries, either from the registry rows or from the pending change list, sorts
// them by node number and hands them to the library as one update. Both setVIZDomainDefn and
// chgVIZDomainDefn end in write, which repeats writeOnce while the library is busy. The flag
// gStale is shared by all HubNodeTable objects and ties the two paths together: a write that runs
// out of tries sets it, and the next incremental change then becomes a complete write if a tree is
// at hand. Sending changes does not empty the list, so it can serve one operation after another
// until freeNodeChgList.
constexpr const char* kPeerNodeResources = "/Zyb/PeerNode/Resources";

// Set when a change could not be given to the hub; cleared by a complete
// write.
std::atomic<bool> gStale{false};

// One entry as the library takes it; the names stay valid as long as the
// entry's owner.
struct Entry {
    uint64_t nodeId;
    uint16_t nodeNumber;
    std::vector<const char*> names;
};

// The non-empty names of a list, at most kTableNamesMax of them.
template <class Get>
std::vector<const char*> usableNames(uint32_t count, Get get) {
    // Null and empty names do not count towards the limit: "a", "", null, "b" gives "a", "b". The
    // result holds the pointers that get returned, not copies, so their owner must outlive it.
    // With a count of 0, get is not called at all.
    std::vector<const char*> names;
    for (uint32_t i = 0; i < count && names.size() < kTableNamesMax; ++i) {
        const char* n = get(i);
        if (n != nullptr && *n != '\0') names.push_back(n);
    }
    return names;
}

void traceEntry(const Entry& e) {
    if (pTrace == nullptr) return;
    // The recorder takes addresses with byte lengths, so both values go into locals, and the
    // 16-bit node number is widened to fill the 4 bytes announced for it.
    uint32_t number = e.nodeNumber;
    uint64_t id = e.nodeId;
    pTrace->recordData(kCfdInfo, 1, kTrcValues, 2, &number, 4, &id, 8);
}

// Owns the library's handle for one update, so that the busy return and an exception in writeOnce
// give it back just as the normal end does.
class Update {
  public:
    ~Update() { release(); }
    void release() {
        if (itsHandle != nullptr) di_free_table_1(itsHandle);
        itsHandle = nullptr;
    }
    di_table_handle_t* place() { return &itsHandle; }
    di_table_handle_t get() const { return itsHandle; }

  private:
    di_table_handle_t itsHandle = nullptr;
};

// One update of `operation` with the entries: true when the hub has it,
// false when the library was busy with the update.  Other library errors
// throw.
bool writeOnce(int operation, const std::vector<Entry>& entries, const char* routine,
               const char* entryRoutine) {
    Update update;
    int rc = di_init_table_1(static_cast<di_table_op_t>(operation), update.place());
    // After a failed init the handle is set to null whatever the call left in it, so that the
    // destructor does not pass it to di_free_table_1.
    if (rc != 0) {
        *update.place() = nullptr;
        telk_rmf::RMMapErrorToException(routine, __LINE__, __FILE__, "di_init_table", rc);
    }
    for (const Entry& e : entries) {
        rc = di_srcn_table_entry_1(update.get(), e.nodeId, e.nodeNumber, e.names.data(),
                                   static_cast<uint32_t>(e.names.size()));
        // Busy gives up the whole update, including the entries already taken into it: the return
        // frees the handle, and the next try begins again at the first entry.
        if (rc == DI_EBUSY) return false;
        if (rc != 0)
            telk_rmf::RMMapErrorToException(entryRoutine, __LINE__, __FILE__, "di_srcn_table_entry",
                                            rc);
        traceEntry(e);
    }
    rc = di_refresh_table_1(update.get());
    if (rc != 0)
        telk_rmf::RMMapErrorToException(entryRoutine, __LINE__, __FILE__, "di_refresh_table", rc);
    return true;
}

// The update made again from the start while the library answers busy,
// at most kTableBusyTries times; then the table is stale (logged) and
// false is returned.
bool write(int operation, const std::vector<Entry>& entries, const char* routine,
           const char* entryRoutine) {
    // The counter stands for repeats, not calls: with kTableBusyTries at 100 there are up to 101
    // calls and 100 pauses of 100 ms, so a caller can be held for 10 seconds or more. An exception
    // from writeOnce leaves the loop at once and does not touch gStale.
    for (int retry = 0;; ++retry) {
        if (writeOnce(operation, entries, routine, entryRoutine)) return true;
        if (retry == kTableBusyTries) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kTableBusyPauseMs));
    }
    gStale = true;
    if (pTrace)
        pTrace->recordFmtString(kCfdErrors, 1, kTrcError,
                                "%s: the node-table library stayed busy, %d tries; the table is "
                                "written whole at the next change or connection of the hub",
                                routine, kTableBusyTries + 1);
    return false;
}

// Frees what the table handed out for a row.
struct RowValues {
    // The values start zeroed, so if getFieldsByIndex throws before it has filled them, the
    // destructor frees null pointers, which does nothing.
    qv_value_t names{}, numbers{}, ids{};
    ~RowValues() {
        std::free(names.ptr_array);
        std::free(numbers.ptr_array);
        std::free(ids.ptr_array);
    }
};

// A row's entry, none when it has no names, numbers or ids; the names
// are copied into `texts`.
bool rowEntry(telk_rmf::RMBaseTable* table, unsigned row, std::vector<std::string>& texts,
              Entry* out) {
    static char* columns[] = {const_cast<char*>("NodeNames"), const_cast<char*>("NodeList"),
                              const_cast<char*>("NodeIDs")};
    RowValues v;
    qv_value_t* places[] = {&v.names, &v.numbers, &v.ids};
    table->getFieldsByIndex(row, columns, places, 3);
    const qv_array_t* names = v.names.ptr_array;
    const qv_array_t* numbers = v.numbers.ptr_array;
    const qv_array_t* ids = v.ids.ptr_array;
    if (names == nullptr || numbers == nullptr || ids == nullptr || names->element_count == 0 ||
        numbers->element_count == 0 || ids->element_count == 0)
        return false;
    const std::vector<const char*> usable =
        usableNames(names->element_count, [&](uint32_t i) { return names->elements[i].ptr_char; });
    if (usable.empty()) return false;
    for (const char* n : usable) texts.emplace_back(n);
    // The first id and the first number of the row stand for the node; further elements are
    // ignored. The number is cut to its low 16 bits, so 0x10003 would become 3.
    out->nodeId = ids->elements[0].val_uint64;
    out->nodeNumber = static_cast<uint16_t>(numbers->elements[0].val_uint32 & 0xFFFFu);
    // Only the number of names is settled here, with null placeholders. The row's own texts are
    // freed on return, so setVIZDomainDefn sets the pointers to the copies after the last row has
    // been read.
    out->names.assign(usable.size(), nullptr);
    return true;
}

}  // namespace

HubNodeTable::HubNodeTable(std::function<telk_rmf::RMTree*()> currentTree)
    : itsCurrentTree(std::move(currentTree)) {}

HubNodeTable::~HubNodeTable() { freeNodeChgList(); }

bool HubNodeTable::isStale() { return gStale.load(); }

void HubNodeTable::setVIZDomainDefn(telk_rmf::RMTree* tree) {
    if (pTrace) pTrace->recordString(kCfdInfo, 1, kTrcText, "setVIZDomainDefn");
    std::vector<Entry> entries;
    std::vector<std::vector<std::string>> texts;
    {
        MountedTable table(tree, kPeerNodeResources, 1);
        int rows = 0;
        try {
            telk_rmf::RMTableMetadata* m = table.get()->getMetadata(0);
            rows = m != nullptr ? m->number_of_rows : 0;
            if (m != nullptr) table.get()->freeMetadata(m);
        } catch (std::exception& e) {
            if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, e.what());
            // Not an empty domain: the whole table is written again later.
            gStale = true;
            rows = 0;
        }
        texts.reserve(static_cast<size_t>(std::max(rows, 0)));
        for (int row = 0; row < rows; ++row) {
            Entry e{};
            // entries[i] belongs to texts[i]. The slot is added before the row is read and taken
            // off again when the row gives no entry; otherwise the entries after it would get
            // another node's names.
            texts.emplace_back();
            if (rowEntry(table.get(), static_cast<unsigned>(row), texts.back(), &e))
                entries.push_back(std::move(e));
            else
                texts.pop_back();
        }
    }
    // The copied texts do not move any more: the entries point at them.
    for (size_t i = 0; i < entries.size(); ++i)
        for (size_t j = 0; j < entries[i].names.size(); ++j)
            entries[i].names[j] = texts[i][j].c_str();
    // Without nodes the hub keeps what it has.
    if (entries.empty()) return;
    // The hub numbers the domain's nodes in the order of its table.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.nodeNumber < b.nodeNumber; });
    // The name pointers travel with their entries through the sort, so texts needs no reordering,
    // but it has to live until write returns. If the library stays busy, the flag remains set.
    if (write(kTableComplete, entries, "setVIZDomainDef", "setVIZDomainDef")) gStale = false;
}

void HubNodeTable::addNodeToChgList(int operation, uint64_t nodeId, uint32_t nodeNumber,
                                    const char* const* hostNames, uint32_t count) {
    if (itsList == nullptr) {
        // NodeChgList already contains one entry, so room for 8 needs 7 more. The zeroed memory
        // gives count and the three operation counters their starting value.
        constexpr uint16_t kFirst = 8;
        auto* list = static_cast<NodeChgList*>(
            std::calloc(1, sizeof(NodeChgList) + (kFirst - 1) * sizeof(NodeChgEntry)));
        if (list == nullptr)
            throw telk_rmf::RMOperError("addNodeToChgList", __LINE__, __FILE__, "realloc", ENOMEM);
        list->capacity = kFirst;
        itsList = list;
    } else if (itsList->count == itsList->capacity) {
        // Capacity doubles from 8 up to 32768. The next step, 65536, does not fit the 16-bit
        // field, so adding a 32769th change throws and the existing list is kept.
        const uint32_t capacity = 2u * itsList->capacity;
        if (capacity > 0xFFFFu)
            throw telk_rmf::RMOperError("addNodeToChgList", __LINE__, __FILE__, "realloc", ENOMEM);
        auto* list = static_cast<NodeChgList*>(
            std::realloc(itsList, sizeof(NodeChgList) + (capacity - 1) * sizeof(NodeChgEntry)));
        if (list == nullptr)
            throw telk_rmf::RMOperError("addNodeToChgList", __LINE__, __FILE__, "realloc", ENOMEM);
        list->capacity = static_cast<uint16_t>(capacity);
        // realloc may have moved the list, so the member must follow before the name copy below
        // can throw. If that copy fails, the list merely has spare room.
        itsList = list;
    }
    char** copy = nullptr;
    if (hostNames != nullptr && count > 0) {
        // One block takes the pointers and then the texts with their terminators. For "n1" and
        // "node2" with 8-byte pointers that is 16 + 3 + 6 = 25 bytes, with the texts at offsets 16
        // and 19. A null name is kept as an empty text, so the indexes stay the caller's.
        size_t bytes = count * sizeof(char*);
        for (uint32_t i = 0; i < count; ++i)
            bytes += (hostNames[i] != nullptr ? std::strlen(hostNames[i]) : 0) + 1;
        copy = static_cast<char**>(std::malloc(bytes));
        if (copy == nullptr)
            throw telk_rmf::RMOperError("addNodeToChgList", __LINE__, __FILE__, "malloc", ENOMEM);
        char* text = reinterpret_cast<char*>(copy + count);
        for (uint32_t i = 0; i < count; ++i) {
            const char* from = hostNames[i] != nullptr ? hostNames[i] : "";
            const size_t n = std::strlen(from) + 1;
            std::memcpy(text, from, n);
            copy[i] = text;
            text += n;
        }
    }
    // count goes up only here, after the last step that can throw, so a failed call leaves no
    // half-filled entry. From now on the list owns the block of names.
    NodeChgEntry& e = itsList->entries[itsList->count++];
    e.nodeNumber = nodeNumber;
    e.nodeId = nodeId;
    e.nameCount = copy != nullptr ? count : 0;
    e.hostNames = copy;
    e.operation = operation;
    if (operation == kTableAdd) ++itsList->adds;
    if (operation == kTableDelete) ++itsList->deletes;
    if (operation == kTableChange) ++itsList->changes;
}

void HubNodeTable::chgVIZDomainDefn(int operation) {
    if (itsList == nullptr) return;
    // The counters answer without a scan whether there is work for this operation; a code other
    // than the three counts as no work.
    const uint16_t pending = operation == kTableAdd      ? itsList->adds
                             : operation == kTableDelete ? itsList->deletes
                             : operation == kTableChange ? itsList->changes
                                                         : 0;
    if (pending == 0) return;
    if (pTrace) pTrace->recordInt32(kCfdInfo, 1, kTrcValues, operation);
    if (gStale.load()) {
        // The hub missed an earlier change: the whole table replaces it.
        telk_rmf::RMTree* tree = itsCurrentTree ? itsCurrentTree() : nullptr;
        // Without a tree the change is still sent by itself, and gStale stays set, so the complete
        // write is left to a later call.
        if (tree != nullptr) {
            setVIZDomainDefn(tree);
            return;
        }
    }
    std::vector<Entry> entries;
    // The entries borrow the name pointers held by the list, so the list must not be changed or
    // freed before write returns.
    for (uint16_t i = 0; i < itsList->count; ++i) {
        const NodeChgEntry& c = itsList->entries[i];
        if (c.operation != operation) continue;
        Entry e{c.nodeId, static_cast<uint16_t>(c.nodeNumber & 0xFFFFu), {}};
        // A delete goes out with node id and number alone; for it an empty name list is no reason
        // to pass the node over.
        if (operation != kTableDelete) {
            e.names = usableNames(c.nameCount, [&](uint32_t k) { return c.hostNames[k]; });
            // The library takes no entry without a name.
            if (e.names.empty()) {
                if (pTrace)
                    pTrace->recordFmtString(kCfdErrors, 1, kTrcError,
                                            "node 0x%016llx without host names passed over",
                                            static_cast<unsigned long long>(c.nodeId));
                continue;
            }
        }
        entries.push_back(std::move(e));
    }
    if (entries.empty()) return;
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.nodeNumber < b.nodeNumber; });
    // The result needs no check: when the tries run out, write has marked the table stale itself.
    write(operation, entries, "addNodesVIZDomainDef", "addNodesToVIZDomainDef");
    if (pTrace) pTrace->recordInt32(kCfdInfo, 1, kTrcValues, -operation);
}

void HubNodeTable::freeNodeChgList() {
    if (itsList == nullptr) return;
    // The texts lie in the same block as their pointers, so one free for each entry is enough, and
    // a null from an entry without names is harmless. Setting itsList to null lets a second call,
    // or the destructor, find nothing to do.
    for (uint16_t i = 0; i < itsList->count; ++i) std::free(itsList->entries[i].hostNames);
    std::free(itsList);
    itsList = nullptr;
}
