/*
 * The columns of one table write (names, values, types) gathered one by one
 * and handed to the table's calls as the three parallel arrays they take.
 * The values are the caller's and must live until the write.
 */
#ifndef QV_VIVID_COLUMNS_H
#define QV_VIVID_COLUMNS_H

#include <deque>
#include <vector>

#include "nodeutil/qv_value.h"

namespace vivid {

class Columns {
  public:
    void add(const char* name, qv_value_t value, qv_data_type_t type) {
        itsNames.push_back(const_cast<char*>(name));
        itsValues.push_back(value);
        itsSlots.push_back(&itsValues.back());
        itsTypes.push_back(type);
    }
    char** names() { return itsNames.data(); }
    qv_value_t** values() { return itsSlots.data(); }
    qv_data_type_t* types() { return itsTypes.data(); }
    unsigned int count() const { return unsigned(itsNames.size()); }

  private:
    std::vector<char*> itsNames;
    std::deque<qv_value_t> itsValues; /* stays where it is as it grows */
    std::vector<qv_value_t*> itsSlots;
    std::vector<qv_data_type_t> itsTypes;
};

}  // namespace vivid

#endif
