// A selection expression over the raw row slots of one table.
#ifndef REGENGINE_TABLE_SELECTION_H
#define REGENGINE_TABLE_SELECTION_H

#include <vector>

#include "nodeutil/cu_ext.h"
#include "regengine/sr_table_dat.h"

namespace regengine {

class Selection {
  public:
    explicit Selection(SRTableDat* table) : table_(table) {}
    ~Selection();
    Selection(const Selection&) = delete;
    Selection& operator=(const Selection&) = delete;

    // Converts and compiles `text`; a null text matches every row.  0, or
    // the library's code with bit 31 set.
    int compile(const char* text);
    // Evaluates one row, whose blobs are checked first (605 thrown when
    // outside the variable map).  0 with `match`, or a code with bit 31 set.
    int matches(const RowRecord& row, const qv_data_type_t* types, unsigned width, int& match);
    // The rows, in order, that can match when the selection holds the key
    // column to a set of values (the key equal to a text or a number, one of
    // several, a range of integers): each is found by the key's order, and
    // no other row can match.  False when every row must be looked at.
    bool keyRows(std::vector<unsigned>& rows) const;

  private:
    SRTableDat* table_;
    char* text_ = nullptr;
    cu_expr_t* expression_ = nullptr;
};

}  // namespace regengine

#endif
