/*
 * The framework's handle on one registry tree: the registry opened once,
 * the tree's directory mounted at "/Server" while any user needs it, the
 * open table objects shared by name and kind, and lock sets of tables.
 */
#ifndef RMF_RMTREE_H
#define RMF_RMTREE_H

#include <pthread.h>
#include <stdint.h>

#include "regengine/sr_face.h"
#include "regengine/sr_types.h"

namespace telk_rmf {

enum RMTableType_t {
    RM_TABLE_UNKNOWN = 0,
    RM_TABLE_LOCAL = 1,
    RM_TABLE_GLOBAL = 2,
    RM_TABLE_CACHED = 3
};
enum RMScope_t { RM_SCOPE_LOCAL = 0, RM_SCOPE_GLOBAL = 1 };
enum RMLockMode_t {
    RM_LOCK_NONE = 0,
    RM_LOCK_SHARED = 1,
    RM_LOCK_EXCLUSIVE = 2,
    RM_LOCK_ERROR = 255
};

/* A column as the framework's callers describe it. */
struct RMColumn {
    char* name;
    qv_data_type_t type;
    sr_qualifier_t qualifier;
    void* default_value_p; /* numbers: points at the value; pointer types: the value */
    int32_t properties;
    sr_sd_def_t* sd_defn;
};

class RMBaseTable;
struct RMTreeData;
struct RMLockSetInt;
typedef RMLockSetInt* RMLockSet_t;

class RMTree {
  public:
    explicit RMTree(const char* path);
    virtual ~RMTree();
    RMTree(const RMTree&) = delete;
    RMTree& operator=(const RMTree&) = delete;

    static const char* getMountPoint() { return "/Server"; }
    const char* getPath() const;
    sr_opaque_handle_t getRegistryTree() const;
    /* Nested: the first mount mounts, the last unmount unmounts. */
    void mountTree();
    void unmountTree();
    unsigned int getMountCount() const;
    void mutexLock();
    void mutexUnlock();

    RMBaseTable* openServerTable(const char* name, unsigned int mode);
    RMBaseTable* openServerTableI(const char* name, unsigned int mode, int);
    RMBaseTable* findServerTableI(const char* name);
    RMBaseTable* createServerTable(const char* name, RMColumn* columns, unsigned int count);
    RMBaseTable* openLocalTable(const char* name, unsigned int mode);
    RMBaseTable* createLocalTable(const char* name, RMColumn* columns, unsigned int count);
    RMBaseTable* openCachedTable(const char* name, unsigned int mode, const char* select);
    RMBaseTable* createCachedTable(const char* name, RMColumn* columns, unsigned int count,
                                   const char* select);
    void closeTable(RMBaseTable* table);
    void deleteLocalTable(const char* name);
    void deleteServerTable(const char* name);
    void moveLocalTable(const char* from, const char* to, unsigned int option);
    void moveServerTable(const char* from, const char* to, unsigned int option);
    void invalidateCache(const char* name);

    void addTableToList(RMBaseTable* table);
    void removeTableFromList(RMBaseTable* table);
    RMBaseTable* incTableRefCnt(const char* name, int kind);
    int decTableRefCnt(RMBaseTable* table);

    RMLockSet_t lockTables(RMBaseTable** shared, unsigned int nShared, RMBaseTable** exclusive,
                           unsigned int nExclusive, RMScope_t scope);
    void unlockTables(RMLockSet_t lockSet);
    RMLockMode_t queryLockMode(RMBaseTable* table);
    void beginTransaction(RMLockSet_t lockSet);
    void commitTransaction(RMLockSet_t lockSet);
    void cancelTransaction(RMLockSet_t lockSet);

  private:
    RMBaseTable* createTableAt(const char* registryPath, const char* name, RMColumn* columns,
                               unsigned int count, int kind);
    RMTreeData* pItsData;
};

/* Holds the tree mutex for a scope. */
class RMlockTree {
  public:
    explicit RMlockTree(RMTree* tree) : pTree(tree) { pTree->mutexLock(); }
    ~RMlockTree() { pTree->mutexUnlock(); }
    RMlockTree(const RMlockTree&) = delete;
    RMlockTree& operator=(const RMlockTree&) = delete;

  private:
    RMTree* pTree;
};

/* The growing text buffer of the selection expander. */
struct bufInfo {
    char* pBuffer;
    int lenBuffer;
    int index;
};

/* Fills `buffer` (room for `count` entries) with the registry form of the
 * columns and stores it in *out; returns the number converted. */
unsigned int convertColDefns(RMColumn* columns, sr_column_struct_t** out, unsigned int count,
                             char* buffer);
/* Expands "$I", "$L", "$UI", "$UL", "$F", "$D", "$S", "$B", "$RH" with the
 * arguments at `args` (a va_list*); nothing inside a quoted literal; "$S"
 * written as one escaped literal.  *out is the format itself when nothing
 * was expanded, else a new buffer the caller frees. */
void expandSelectParms(const char* format, void* args, char** out);
void allocBuffer(bufInfo* info, const char* text, int length, int reserve);
void traceColumnDefs(RMColumn* columns, int count);
/* True when a finished selection holds "$" outside a quoted literal (the
 * registry would read arguments the call does not have). */
bool RMSelectionHasDirective(const char* text);

}  // namespace telk_rmf

#endif /* RMF_RMTREE_H */
