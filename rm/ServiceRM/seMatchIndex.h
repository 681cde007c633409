/*
 * The rows the matching selections of the define road and pruning can pick,
 * kept in memory beside the resource table: for each stored event the
 * values those selections compare (node handles, report times, the first
 * node's service-processor times, the node entries' class, code and OS
 * type, the first report time's parse).  A selection is then run on the
 * rows the index names, through the registry as before, instead of on
 * every row: a define costs as much with 10,000 stored events as with ten.
 *
 * The index only ever names more rows than a selection can pick, never
 * fewer: a row whose values it cannot key exactly (a field of an unusual
 * type or a missing value, which the selection might even fail on) is named
 * for every selection.  It follows every write of the daemon (the row is
 * read again after it), is rebuilt at start and whenever the table's change
 * counter shows a write it did not see (another process writing the tree).
 */
#ifndef SERVICERM_SEMATCHINDEX_H
#define SERVICERM_SEMATCHINDEX_H

#include <time.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "nodeutil/qv_value.h"
#include "rmf/RMTable.h"

// Rows in the table's own order: by class, then the four id words.
struct SeHandleOrder {
    bool operator()(const qv_resource_handle_t& a, const qv_resource_handle_t& b) const;
};
using SeHandleSet = std::set<qv_resource_handle_t, SeHandleOrder>;

class SeMatchIndex {
  public:
    // The keys a selection's literal is looked up by.
    static std::string nodeHandleKey(int entry, const qv_resource_handle_t& h);
    static std::string nodeHandleTextKey(int entry, const std::string& text);
    static std::string reportKey(const char* errorClass, const char* errorCode, const char* osType);
    static std::string cspTimeKey(const std::string& text);
    static std::string origTimeKey(int entry, const std::string& text);

    // Rows named to the registry in one expression.
    static constexpr size_t kBatch = 64;

    // Reads every row; false (and the index unused) when the table cannot
    // be read.
    bool rebuild(telk_rmf::RMBaseTable* table);
    // The row of `h` read again after the daemon wrote it (or dropped when
    // it is gone), and the table's counter taken as seen.
    void rowWritten(telk_rmf::RMBaseTable* table, const qv_resource_handle_t& h);
    void rowDeleted(telk_rmf::RMBaseTable* table, const qv_resource_handle_t& h);
    // Rebuilt when the table changed behind the daemon's writes.
    void keepInStep(telk_rmf::RMBaseTable* table);

    // The next rows after `after` (from the first when null), at most
    // `limit`, in the table's order, that may hold one of `keys`, the rows
    // the index cannot key among them.  False when the index is not usable:
    // the caller selects over the whole table.
    bool candidates(const std::vector<std::string>& keys, const qv_resource_handle_t* after,
                    size_t limit, std::vector<qv_resource_handle_t>* out);
    // The rows, in the table's order, whose first report time is before
    // `threshold` or cannot be read (pruning's candidates); false when the
    // index is not usable.
    bool pruneCandidates(time_t threshold, std::vector<qv_resource_handle_t>* out);
    // A new handle `h` (random) moved just past the last stored row of its
    // class and node, by a step of its own random low word: the registry
    // keeps the rows in key order in one array, so a row added in the
    // middle moves every row after it and the commit writes each page that
    // moved; past the last it moves none.  `h` stays as made when the
    // index is not usable, the node has no row yet or the id has no room
    // left above it.
    void placeAfterLast(qv_resource_handle_t* h);

    // Whether `text` restricted to a batch of rows stays within the
    // selection language's size limit (else the caller selects over the
    // whole table).
    static bool fits(const std::string& text);
    // The selection restricted to `rows` by the key column, which the
    // registry resolves by the key's order.
    static std::string restricted(const std::string& text,
                                  const std::vector<qv_resource_handle_t>& rows);

    // For tests: every row with its keys, one line each in the table's
    // order, and the number of full reads since the index was made.
    std::string dump();
    unsigned rebuilds();
    // For tests: every selection over the whole table while set.
    void setBypass(bool on);

  private:
    struct Row {
        std::vector<std::string> keys;
        bool odd = false;
        bool timed = false;  // the first report time was parsed
        std::multimap<time_t, qv_resource_handle_t>::iterator at;
    };
    long long counterOf(telk_rmf::RMBaseTable* table);
    void follow(telk_rmf::RMBaseTable* table, const qv_resource_handle_t& h, bool gone);
    void readRow(telk_rmf::RMBaseTable* table, const qv_resource_handle_t& h);
    void put(const qv_resource_handle_t& h, qv_value_t nodes, qv_value_t frus);
    void drop(const qv_resource_handle_t& h);
    void clear();

    std::mutex mutex;
    bool usable = false;
    bool bypass = false;
    unsigned fullReads = 0;
    long long seen = -1;
    std::map<qv_resource_handle_t, Row, SeHandleOrder> rows;
    std::unordered_map<std::string, SeHandleSet> byKey;
    SeHandleSet odd, untimed;
    std::multimap<time_t, qv_resource_handle_t> byTime;
};

#endif /* SERVICERM_SEMATCHINDEX_H */
