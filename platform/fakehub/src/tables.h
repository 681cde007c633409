// The hub's own reader of the node tables that the node-table library
// writes: it checks a new table before the hub takes it.  Written from the
// file layout alone, apart from the library that writes the files.
#pragma once

#include <string>

#include "wire.h"

namespace fakehub {

// The table file of a request code (0 managed nodes, 1 node groups,
// 2 management control points, 3 peer-domain nodes); empty for others.
// The peer-domain table lives under the cluster's directory, so its path
// holds a "*" for the cluster identifier.
std::string table_path(int code);

// Checks a table file's bytes as a table of the request code's kind.
// 0 when it is sound; otherwise a damage code and what is wrong:
// 1 length, 2 check word, 3 kind, 4 magic, 5 areas, 6 an entry's texts,
// lists or addresses, 7 reserved bytes not zero, 10 a key twice.
int check_table(const Bytes& file, int code, std::string& why);

}  // namespace fakehub
