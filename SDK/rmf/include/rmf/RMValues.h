/*
 * Class definition records of the resources a resource manager serves, and
 * helpers that deep-copy, size, relocate and build values of the VIZ value
 * model; two time helpers.
 */
#ifndef RMF_RMVALUES_H
#define RMF_RMVALUES_H

#include <stdint.h>
#include <time.h>

#include "nodeutil/qv_value.h"
#include "regengine/sr_types.h"

namespace telk_rmf {

struct RMPersAttrDefn {
    const char* pName;
    qv_data_type_t dataType;
    const void* pDefaultValue;
    uint32_t numDefaults;
    uint32_t properties;
};
struct RMPersAttrDef {
    const char* pName;
    qv_data_type_t dataType;
    sr_sd_def_t* pSdDef;
    const void* pDefaultValue;
    uint32_t numDefaults;
    uint32_t properties;
};
struct RMPersAttrDefs {
    const char* pName;
    qv_data_type_t dataType;
    sr_sd_def_t* pSdDef;
    const void* pDefaultValue;
    uint32_t numDefaults;
    uint32_t properties;
    uint64_t varieties;
};
struct RMDynAttrDefn {
    const char* pName;
    qv_data_type_t dataType;
    int32_t varType;
    uint32_t properties;
};
struct RMDynAttrDef {
    const char* pName;
    qv_data_type_t dataType;
    sr_sd_def_t* pSdDef;
    int32_t varType;
    uint32_t properties;
};
struct RMDynAttrDefs {
    const char* pName;
    qv_data_type_t dataType;
    sr_sd_def_t* pSdDef;
    int32_t varType;
    uint32_t properties;
    uint64_t varieties;
};
struct RMActionDefn {
    const char* pName;
    sr_sd_def_t* pSdIn;
    sr_sd_def_t* pSdOut;
    uint32_t properties;
};
struct RMActionDefs {
    const char* pName;
    sr_sd_def_t* pSdIn;
    sr_sd_def_t* pSdOut;
    uint32_t properties;
    uint64_t varieties;
};
/* Definitions converted from the older records belong to variety 1 only. */
inline constexpr uint64_t kRmDefaultVarieties = 2;

struct RMClassDef {
    const char* pClassName;
    uint32_t properties;
    const unsigned char* pInvAttrList;
    const unsigned char* pReqdAttrList;
    const unsigned char* pReqdRcpAttrs;
    RMPersAttrDefs* pPersClassAttrs;
    uint32_t persClassAttrCount;
    RMPersAttrDefs* pPersResAttrs;
    uint32_t persResAttrCount;
    RMDynAttrDefs* pDynClassAttrs;
    uint32_t dynClassAttrCount;
    RMDynAttrDefs* pDynResAttrs;
    uint32_t dynResAttrCount;
    RMActionDefs* pClassActions;
    uint32_t classActionCount;
    RMActionDefs* pResActions;
    uint32_t resActionCount;
};

class RMRmcp;
class RMRccp;
/* One row per class a resource manager serves: the class's data set-up and
 * the maker of its control point, both given the class name and the
 * resource manager's control point. */
struct RMClassList {
    const char* pClassName;
    void (*pDataInit)(const char* className, RMRmcp* rmcp);
    RMRccp* (*pRccpInit)(const char* className, RMRmcp* rmcp);
};

struct RMAddrRange {
    char* minAddr;
    char* maxAddr; /* one past the highest */
};

inline constexpr unsigned int kRmNoAttr = 0xFFFF;
unsigned int RMlookupPersAttrId(RMPersAttrDefs* defs, unsigned int count, const char* name);
RMPersAttrDefs* RMlookupPersAttrDef(RMPersAttrDefs* defs, unsigned int count, const char* name);
unsigned int RMlookupDynAttrId(RMDynAttrDefs* defs, unsigned int count, const char* name);
RMDynAttrDefs* RMlookupDynAttrDef(RMDynAttrDefs* defs, unsigned int count, const char* name);

/* Bytes a deep copy of the value needs; `range` is widened to cover the
 * memory the value occupies. */
int RMSizeValue(qv_data_type_t type, qv_value_t* value, RMAddrRange* range = nullptr);
/* Deep copy into the buffer at *cursor (8-byte aligned), advancing it; with
 * `base` every copied pointer is stored as its offset from base, null as -1. */
void RMCopyValue(qv_data_type_t type, qv_value_t* from, qv_value_t* to, char** cursor, char* base);
/* Deep copy into one new block (the pointer in `to`), freed by the caller. */
void RMCopyValue(qv_data_type_t type, qv_value_t* from, qv_value_t* to);
void* RMCopyIndirectData(qv_data_type_t type, void* data);
void RMRelocValueRelToAbs(qv_data_type_t type, qv_value_t* value, char* base);
void RMRelocDataRelToAbs(qv_data_type_t type, void* data, char* base);

qv_structured_data_t* RMMakeSdImm(unsigned int count, ...);
qv_array_t* RMMakeSdArrayImm(unsigned int rows, unsigned int fields, ...);
qv_array_t* RMMakeArrayImm(qv_data_type_t type, unsigned int count, ...);
qv_array_t* RMMakeArray(qv_data_type_t type, unsigned int count, void* values);

void RMGetCurrentTime(struct timespec* t);
void RMGetFutureTime(struct timespec* t, int seconds, int microseconds);
/* The sum normalised: nanoseconds below 1,000,000,000. */
void RMAddTime(struct timespec* t, int seconds, int microseconds);
/* Records a value in the framework's trace: record id + type (or 578 + type
 * for id -1) with up to three (pointer, int length) pairs, then the value
 * (numbers as their bytes, structured data and arrays as a relative-form
 * copy, other pointers as what they point at). */
void RMTraceValue(unsigned int id, qv_data_type_t type, qv_value_t* value, int count, ...);

}  // namespace telk_rmf

#endif /* RMF_RMVALUES_H */
