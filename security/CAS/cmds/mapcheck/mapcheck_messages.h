// The texts of "qvidm.cat", set 1, that the mapping check command prints:
// the indexes the identity-mapping library's own table leaves empty.
#ifndef QV_MAPCHECK_MESSAGES_H
#define QV_MAPCHECK_MESSAGES_H

constexpr int MAPCHECK_MESSAGE_COUNT = 62;
extern const char* const mapcheck__msg_table[MAPCHECK_MESSAGE_COUNT];

#endif
