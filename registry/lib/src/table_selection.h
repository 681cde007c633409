// A selection expression over the raw row slots of one table.
#ifndef REGENGINE_TABLE_SELECTION_H
#define REGENGINE_TABLE_SELECTION_H

#include <utility>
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
    // the library's code with bit 31 set.  Also learns, once, the values
    // that each fixed-size column other than the key must hold in a row that
    // matches (mayMatch).
    int compile(const char* text);
    // False when the row's fixed-size slots show that it cannot match, so
    // that the expression need not be evaluated on it: a selection by a
    // value range of a column without an index then evaluates only the rows
    // in the range.  True otherwise.
    bool mayMatch(const unsigned char* slots) const {
        for (const Bounds& b : bounds_)
            if (!b.holds(slots)) return false;
        return true;
    }
    // Evaluates one row, whose blobs are checked first (605 thrown when
    // outside the variable map).  0 with `match`, or a code with bit 31 set.
    int matches(const RowRecord& row, const qv_data_type_t* types, unsigned width, int& match);
    // The rows, in order, that can match when the selection holds the key
    // column to a set of values (the key equal to a text or a number, one of
    // several, a range of integers): each is found by the key's order, and
    // no other row can match.  False when every row must be looked at.
    bool keyRows(std::vector<unsigned>& rows) const;

  private:
    // The value ranges [low, high] of one fixed-size column.
    struct Bounds {
        unsigned slot;  // the column's byte offset in a row
        qv_data_type_t type;
        std::vector<std::pair<qv_value_t, qv_value_t>> ranges;
        bool holds(const unsigned char* slots) const;
    };
    void learnBounds();

    SRTableDat* table_;
    char* text_ = nullptr;
    cu_expr_t* expression_ = nullptr;
    std::vector<Bounds> bounds_;
};

}  // namespace regengine

#endif
