/* Versioned updates of a resource manager's tables and files: one object
 * ties the class and resource tables of resource classes, plain registry
 * tables and ordinary files of one cluster to the versioned updates library,
 * records definitions, removals and attribute changes, and turns applied,
 * committed and aborted records into hook calls. */
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "mgrlink/rm_api.h"
#include "nodeutil/qv_value.h"
#include "rmf/RMSchema.h"
#include "rmf/RMValues.h"

namespace telk_rmf {

class RMRmcp;
class RMTree;
struct RMVerData;

inline constexpr unsigned int kRmVuFile = 1;
inline constexpr unsigned int kRmVuTable = 2;
inline constexpr unsigned int kRmVuClass = 255;
/* The class table of a resource class carries the class's id with this bit. */
inline constexpr unsigned int kRmVuClassTableBit = 0x10000;
/* Element 0 of the structured data of every framework record. */
inline constexpr uint32_t kRmVuMarker = 0x80808080u;

/* pData: file: a path format with one "%s" (the cluster name); table: an
 * RMTableDef; resource class: its RMClassDef. */
struct RMVuObject {
    uint32_t type;
    uint32_t id;
    void* pData;
};
typedef RMVuObject RMVuObject_t;

class RMVerUpd {
  public:
    /* suffix: added to the version file's name (may be null). */
    RMVerUpd(RMVuObject* objects, unsigned int count, RMRmcp* rmcp, const char* clusterName,
             const char* suffix);
    virtual ~RMVerUpd();
    RMVerUpd(const RMVerUpd&) = delete;
    RMVerUpd& operator=(const RMVerUpd&) = delete;

    virtual void doUpdates(char* locale);

    virtual void repFileApplied(char* path, void* data, unsigned int length,
                                qv_structured_data_t* sd);
    virtual void repFileCommitted(char* path, void* data, unsigned int length,
                                  qv_structured_data_t* sd);
    virtual void repFileAborted(char* path, void* data, unsigned int length,
                                qv_structured_data_t* sd);
    virtual void addRowApplied(char* path, char** names, qv_value_t** values, qv_data_type_t* types,
                               unsigned int count, qv_structured_data_t* sd);
    virtual void addRowCommitted(char* path, char** names, qv_value_t** values,
                                 qv_data_type_t* types, unsigned int count,
                                 qv_structured_data_t* sd);
    virtual void addRowAborted(char* path, char** names, qv_value_t** values, qv_data_type_t* types,
                               unsigned int count, qv_structured_data_t* sd);
    virtual void delRowApplied(char* path, char* selection, qv_structured_data_t* sd);
    virtual void delRowCommitted(char* path, char* selection, qv_structured_data_t* sd);
    virtual void delRowAborted(char* path, char* selection, qv_structured_data_t* sd);
    virtual void chgRowByKeyApplied(char* path, qv_value_t key, qv_data_type_t keyType,
                                    char** names, qv_value_t** values, qv_data_type_t* types,
                                    unsigned int count, qv_structured_data_t* sd);
    virtual void chgRowByKeyCommitted(char* path, qv_value_t key, qv_data_type_t keyType,
                                      char** names, qv_value_t** values, qv_data_type_t* types,
                                      unsigned int count, qv_structured_data_t* sd);
    virtual void chgRowByKeyAborted(char* path, qv_value_t key, qv_data_type_t keyType,
                                    char** names, qv_value_t** values, qv_data_type_t* types,
                                    unsigned int count, qv_structured_data_t* sd);
    virtual void chgRowByIndexApplied(char* path, unsigned int index, char** names,
                                      qv_value_t** values, qv_data_type_t* types,
                                      unsigned int count, qv_structured_data_t* sd);
    virtual void chgRowByIndexCommitted(char* path, unsigned int index, char** names,
                                        qv_value_t** values, qv_data_type_t* types,
                                        unsigned int count, qv_structured_data_t* sd);
    virtual void chgRowByIndexAborted(char* path, unsigned int index, char** names,
                                      qv_value_t** values, qv_data_type_t* types,
                                      unsigned int count, qv_structured_data_t* sd);

    RMVerData* getData() { return pItsData; }
    RMTree* getTree();
    RMRmcp* getRmcp();
    const char* getClusterName();
    int isCurrentCluster();
    int isObjectPresent(unsigned int type, const char* name);
    unsigned int getObjectId(unsigned int type, const char* name);
    RMClassDef* getClassDef(const char* className);
    int getObjectDesc(unsigned int index, unsigned int* type, unsigned int* id, void** data);

    int lock();
    int unlock();
    int lockrd();
    int lockwr();
    int unlockrw();
    int lockrdForVU();
    int lockwrForVU();
    int unlockrwForVU();

    void getUpdates(void** buffer, unsigned int* length);
    void clearUpdates();
    void getCommittedVersion(unsigned long long* version);
    void getAppliedVersion(unsigned long long* version);
    void getObjectVersion(unsigned int id, unsigned long long* version);
    void getNumObjects(unsigned int* count);
    void getVersions(void** buffer, unsigned int* length);
    void bldChanges(void* peerVersions, void** buffer, unsigned int* length);
    void addRow(unsigned int id, char** names, qv_value_t** values, qv_data_type_t* types,
                unsigned int count, qv_structured_data_t* options);
    void deleteRows(unsigned int id, char* selection, qv_structured_data_t* options);
    void setFieldsByKey(unsigned int id, qv_value_t key, qv_data_type_t keyType, char** names,
                        qv_value_t** values, qv_data_type_t* types, unsigned int count,
                        qv_structured_data_t* options);
    void setFieldsByIndex(unsigned int id, unsigned int index, char** names, qv_value_t** values,
                          qv_data_type_t* types, unsigned int count, qv_structured_data_t* options);
    void replaceFile(unsigned int id, char* sourcePath, qv_structured_data_t* options);
    void replaceTable(unsigned int id, char* sourceTablePath, qv_structured_data_t* options);

    void addResource(unsigned int id, qv_resource_handle_t* handle, rm_attribute_value_t* values,
                     unsigned int count, qv_structured_data_t* options);
    void delResource(unsigned int id, qv_resource_handle_t* handle, qv_structured_data_t* options);
    void chgResource(unsigned int id, qv_resource_handle_t* handle, rm_attribute_value_t* values,
                     unsigned int count, qv_structured_data_t* options);
    void chgClass(unsigned int id, rm_attribute_value_t* values, unsigned int count,
                  qv_structured_data_t* options);

    void applyUpdates(void* buffer);
    void commitUpdates(void* buffer);
    void abortUpdates();

    /* 1 when the structured data starts with the framework's marker. */
    static int isFrameworkRecord(const qv_structured_data_t* sd);

  private:
    void traceObjectList(RMVuObject* objects, unsigned int count);
    RMVerData* pItsData;
};

/* Guards: take the lock when the object is not null, release it at the end
 * only when the take succeeded.  A refused take (the thread holds the lock
 * for writing already: a hook of the commit that holds it, or a
 * nested guard) releases nothing, so the holder's lock is not given up under
 * it; held() and result() tell the caller which it was. */
template <int (RMVerUpd::*Take)(), int (RMVerUpd::*Release)()>
class RMVerUpdGuard {
  public:
    explicit RMVerUpdGuard(RMVerUpd* obj) : pItsObject(obj), itsResult(obj ? (obj->*Take)() : 0) {}
    ~RMVerUpdGuard() {
        if (held()) (pItsObject->*Release)();
    }
    RMVerUpdGuard(const RMVerUpdGuard&) = delete;
    RMVerUpdGuard& operator=(const RMVerUpdGuard&) = delete;
    /* True while this guard holds the lock (never for a null object). */
    bool held() const { return pItsObject != nullptr && itsResult == 0; }
    /* The lock call's result: 0, or the error number it refused with. */
    int result() const { return itsResult; }

  private:
    RMVerUpd* pItsObject;
    int itsResult;
};
typedef RMVerUpdGuard<&RMVerUpd::lock, &RMVerUpd::unlock> RMVerUpdLock;
typedef RMVerUpdGuard<&RMVerUpd::lockrd, &RMVerUpd::unlockrw> RMVerUpdRdLock;
typedef RMVerUpdGuard<&RMVerUpd::lockwr, &RMVerUpd::unlockrw> RMVerUpdWrLock;
typedef RMVerUpdGuard<&RMVerUpd::lockrdForVU, &RMVerUpd::unlockrwForVU> RMVerUpdRdLockForVU;
typedef RMVerUpdGuard<&RMVerUpd::lockwrForVU, &RMVerUpd::unlockrwForVU> RMVerUpdWrLockForVU;

}  // namespace telk_rmf
