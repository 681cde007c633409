/*
 * Class and resource tables made from a class's definitions, and rebuilt
 * with every row converted when a new release changes the definitions.
 */
#ifndef RMF_RMSCHEMA_H
#define RMF_RMSCHEMA_H

#include "rmf/RMTable.h"
#include "rmf/RMTree.h"
#include "rmf/RMValues.h"

namespace telk_rmf {

inline constexpr const char* classTableName = "Class";
inline constexpr const char* resourceTableName = "Resources";
inline constexpr const char* tmpTableSuffix = "_tmp";

struct RMTableDef {
    char* pTablePath;
    RMColumn* pColumns;
    unsigned int numColumns;
};

/* One entry per field of the new structured-data definition. */
struct sdMapEntry {
    int from;  // index of the stored field of the same name, -1 for none
    qv_data_type_t fromType;
    qv_data_type_t toType;
};
struct sdMap {
    unsigned int count;
    sdMapEntry entries[1];
};

RMBaseTable* createTable(RMTree* tree, const char* path, RMTableType_t type, RMPersAttrDefs* defs,
                         unsigned int count, const char* keyName, const char* cacheKey,
                         unsigned int flags);
RMBaseTable* morphTable(RMTree* tree, const char* path, RMPersAttrDefs* defs, unsigned int count,
                        const char* keyName, const char* cacheKey, unsigned int flags,
                        unsigned int* created);
RMBaseTable* RMCreateResourceTable(RMTree* tree, const char* path, RMPersAttrDefs* defs,
                                   unsigned int count, const char* keyName, const char* cacheKey,
                                   unsigned int flags);
RMBaseTable* RMCreateClassTable(RMTree* tree, const char* path, RMPersAttrDefs* defs,
                                unsigned int count, const char* keyName);
/* The older definition records, converted (variety 1 only, no structured-
 * data definition for RMPersAttrDefn); the resource forms use flags 1. */
RMBaseTable* RMCreateResourceTable(RMTree* tree, const char* path, RMPersAttrDefn* defs,
                                   unsigned int count, const char* keyName, const char* cacheKey);
RMBaseTable* RMCreateResourceTable(RMTree* tree, const char* path, RMPersAttrDef* defs,
                                   unsigned int count, const char* keyName, const char* cacheKey);
RMBaseTable* RMCreateClassTable(RMTree* tree, const char* path, RMPersAttrDefn* defs,
                                unsigned int count, const char* keyName);
RMBaseTable* RMCreateClassTable(RMTree* tree, const char* path, RMPersAttrDef* defs,
                                unsigned int count, const char* keyName);

sdMap* createSdMap(sr_sd_def_struct_t* from, sr_sd_def_struct_t* to);
int check_compat_types(qv_data_type_t fromType, sr_sd_def_struct_t* fromSd, qv_data_type_t toType,
                       sr_sd_def_struct_t* toSd);
/* Converts in place; 0, -1 when out of memory, -2 when the stored value
 * does not fit the new type (out of range, or not finite for an integer). */
int convertValue(qv_value_t* value, qv_data_type_t from, qv_data_type_t to, sdMap* map,
                 void** freeList, int depth);
void initValue(qv_value_t* value, qv_data_type_t type);
void addToFreeList(void** list, void* item);
void freeItemsInList(void** list);

}  // namespace telk_rmf

#endif /* RMF_RMSCHEMA_H */
