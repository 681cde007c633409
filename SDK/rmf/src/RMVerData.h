// The private state of a version object, shared by the object itself
// (RMVerUpd.cpp) and the library callbacks that turn its records into hook
// calls (RMVuHooks.cpp).
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "rmf/RMValues.h"
#include "rmf/RMVerUpd.h"
#include "tabversions/vu.h"

namespace telk_rmf {

class RMBaseTable;

// The registry directory "/<prefix>/<rest>" of a class name "<prefix>.<rest>",
// as a string of any length; a name without an inner "." or longer than 255
// bytes raises RMClassDefMissing (for `method`).
std::string RMClassDirectory(const char* className, const char* method);

// One caller object as set up, with the attribute ids looked up once.
struct ObjInfo {
    uint32_t type = 0;
    uint32_t id = 0;
    void* data = nullptr;
    std::string path;  // a file's expanded path
    unsigned short classId = 0;
    unsigned int resHandleId = kRmNoAttr, clsConfigChanged = kRmNoAttr, clsChangedAttrs = kRmNoAttr,
                 clsDefined = kRmNoAttr, clsUndefined = kRmNoAttr, resConfigChanged = kRmNoAttr,
                 resChangedAttrs = kRmNoAttr;
};

// The change-monitored columns of one class's resource table.
struct RMVuClassInfo {
    unsigned short classId = 0;
    std::vector<std::string> names;
    std::vector<qv_data_type_t> types;
};

// The values a resource's change-monitored columns had before an applied
// change; pointer values are owned here.
struct RMVuSavedValues {
    qv_resource_handle_t handle{};
    std::vector<qv_data_type_t> types;
    std::vector<qv_value_t> values;
};

struct RMVerData {
    vu_handle_t handle = nullptr;
    pthread_mutex_t mutex;
    pthread_rwlock_t rw;
    pthread_rwlock_t rwForVU;
    RMTree* tree = nullptr;
    RMRmcp* rmcp = nullptr;
    std::vector<ObjInfo> objects;
    std::string clusterName;
    // Alive only between an apply and the commit or abort that ends it.
    std::vector<RMVuClassInfo> classInfo;
    std::vector<RMVuSavedValues> saved;
    // Alive only during a commit: resource tables whose cache was dropped.
    std::vector<RMBaseTable*> invalidated;
};

// Registers the apply, commit and abort callbacks of identifiers 1 to 6.
void RMVuRegisterCallbacks(RMVerUpd* obj, vu_handle_t handle);
// Frees every saved-values and class-info entry.
void RMVuFreeWork(RMVerData* d);

}  // namespace telk_rmf
