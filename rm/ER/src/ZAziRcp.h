/*
 * What the resource control points of the three classes share beyond the
 * standard operations: the pending ConfigChanged value, the row read by the
 * class's own reader, and the answers of a resource being deleted.
 */
#ifndef EVRESPD_ZAZIRCP_H
#define EVRESPD_ZAZIRCP_H

#include <atomic>
#include <functional>

#include "rmshell/StdClasses.h"

namespace evrespd {

class ZAziRcp : public rmshell::StdRcp {
  public:
    ZAziRcp(const qv_resource_handle_t* handle, telk_rmf::RMRccp* rccp,
            const rmshell::ClassAttrs& attrs);

    /* ConfigChanged (id 0, the only dynamic attribute handled here): the
     * pending value, which is then 0 again. */
    void reportDynAttributeValues(int* ids, unsigned int count,
                                  telk_rmf::RMAttributeValueResponse* resp) override;
    /* A change of the resource's persistent attributes: ConfigChanged is 1
     * at its next report while it is monitored. */
    void noteChange();

  protected:
    /* The pending ConfigChanged value, which is then 0 again. */
    uint32_t takeConfigChanged() { return itsConfigChanged.exchange(0); }
    /* The standard get; once the resource is being deleted, every id is
     * answered with the no-handle error. */
    void getUnlessDeleted(telk_rmf::RMAttributeValueResponse* resp, int* ids, unsigned int count);
    /* The data types and values of the given ids from the resource's row in
     * one read (id 0 its own handle); pointer values are new copies the
     * caller frees.  0, or `failCode` with *error holding the read's error. */
    int readRow(rm_attribute_value_t* values, unsigned int count, cu_error_t** error, int failCode);
    /* The standard report of notified persistent attributes, read by readRow;
     * a failed read is traced and reports nothing. */
    void reportFromRow(int* ids, unsigned int count, telk_rmf::RMAttributeValueResponse* resp,
                       int failCode);

  private:
    std::atomic<uint32_t> itsConfigChanged{0};
};

/* A resource whose persistent attributes are read from its row in one read
 * (the condition's and the association's): a failed read answers
 * `failCode`. */
class RowRcp : public ZAziRcp {
  public:
    RowRcp(const qv_resource_handle_t* handle, telk_rmf::RMRccp* rccp,
           const rmshell::ClassAttrs& attrs, int failCode)
        : ZAziRcp(handle, rccp, attrs), itsFailCode(failCode) {}

    void getAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                            unsigned int count) override;
    void reportPersAttributeValues(int* ids, unsigned int count,
                                   telk_rmf::RMAttributeValueResponse* resp) override;
    /* The data types and values of the given ids from the row (id 0 its own
     * handle); pointer values are new, the caller frees them.  0, or the
     * fail code with *error set. */
    int getPersResourceAttrsFromTable(rm_attribute_value_t* values, unsigned int count,
                                      cu_error_t** error);

  private:
    int itsFailCode;
};

/* One control point made by `make` for every row of the class's resource
 * table, from its ResourceHandle; the number of rows. */
int loadRcps(telk_rmf::RMRccp& rccp, const std::function<void(const qv_resource_handle_t*)>& make);

}  // namespace evrespd

#endif
