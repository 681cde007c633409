/*
 * The standard attribute operations of the daemons' class and resource
 * control points: ids checked against the class's attribute tables, the
 * framework's notification and monitoring bits, values read and written in
 * one table call, each id answered through the response and every response
 * completed once.  A class's override calls the function of the same name
 * here, with its tables, its daemon's errors and what it does differently
 * (the Hooks).
 *
 * A table call that throws propagates to the framework's stub, which answers
 * the request with the error.
 */
#ifndef RMSHELL_STDOPS_H
#define RMSHELL_STDOPS_H

#include <stdint.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "rmf/RMClasses.h"
#include "rmf/RMValues.h"
#include "rmshell/Shell.h"

namespace rmshell {

/* Property bits of the attribute tables. */
inline constexpr uint32_t kPropReadOnly = 0x20;
inline constexpr uint32_t kPropNotAtDefine = 0x10;
inline constexpr uint32_t kPropOptionalAtDefine = 0x08;
inline constexpr uint32_t kPropRequiredAtDefine = 0x04;

/* One attribute, whatever form its class's table has. */
struct Attr {
    const char* name;
    qv_data_type_t type;
    uint32_t properties;
    int32_t varType; /* dynamic attributes; -1 for persistent ones */
};

/* A class's attribute table indexed by id. */
class AttrTable {
  public:
    AttrTable() = default;
    template <class Def, unsigned int N>
    explicit AttrTable(Def (&defs)[N]) {
        for (const Def& d : defs) {
            if constexpr (requires { d.varType; })
                itsAttrs.push_back({d.pName, d.dataType, d.properties, d.varType});
            else
                itsAttrs.push_back({d.pName, d.dataType, d.properties, -1});
        }
    }
    unsigned int count() const { return unsigned(itsAttrs.size()); }
    bool valid(int id) const { return id >= 0 && unsigned(id) < itsAttrs.size(); }
    const Attr& operator[](int id) const { return itsAttrs[size_t(id)]; }
    /* The id of a name, or -1. */
    int find(const char* name) const;

  private:
    std::vector<Attr> itsAttrs;
};

/* The four tables of a class. */
struct ClassAttrs {
    AttrTable persClass, persRes, dynClass, dynRes;
};

/* The errors of the standard operations, built the way the daemon's table
 * says; each returns a new error the caller releases. */
class StdErrors {
  public:
    explicit StdErrors(const DaemonTable& table) : t(table) {}
    /* `operation` names the request where no attribute name fits. */
    cu_error_t* invalidId(const char* operation) const;
    cu_error_t* repeated(const char* name) const;
    cu_error_t* readOnly(const char* name) const;
    cu_error_t* wrongType(const char* name) const;
    cu_error_t* noHandle() const;
    /* An error of the daemon's catalogue, set 1. */
    cu_error_t* message(int errorId, const Message& m, ...) const;
    const DaemonTable& table() const { return t; }

  private:
    const DaemonTable& t;
};

/* The ids of an attribute table, seen once each. */
class SeenSet {
  public:
    explicit SeenSet(unsigned int count) : itsBits((count + 7) / 8, 0) {}
    /* True when the id was seen before; marks it seen. */
    bool seenBefore(int id);
    bool has(int id) const;
    void mark(int id);

  private:
    std::vector<unsigned char> itsBits;
};

/* Values the operations read: pointer values are freed with the list. */
class ValueList {
  public:
    ValueList() = default;
    ~ValueList();
    ValueList(const ValueList&) = delete;
    ValueList& operator=(const ValueList&) = delete;
    std::vector<rm_attribute_value_t> values;
    /* Values not to free (the resource's own handle). */
    std::vector<bool> borrowed;
};

/* What a class changes in the standard operations. */
struct Hooks {
    /* A set value's own checks, after the standard ones: an error refuses it. */
    std::function<cu_error_t*(const rm_attribute_value_t&)> checkSet;
    /* A value read, before it is answered (a message attribute translated
     * into the client's language, say).  A pointer value belongs to the
     * operation: a hook that replaces it frees the old one and gives a
     * malloc'd one, which the operation frees after the answer. */
    std::function<void(rm_attribute_value_t&, telk_rmf::RMAttributeValueResponse*)> translate;
};

/* ---- the class control point ------------------------------------------------------ */

void enumerateResources(telk_rmf::RMRccp& rccp, telk_rmf::RMEnumResourcesResponse* resp);
void enumerateSelectResources(telk_rmf::RMRccp& rccp, telk_rmf::RMEnumResourcesResponse* resp,
                              const char* selection);
void validateResourceHandles(telk_rmf::RMRccp& rccp, const StdErrors& errors,
                             telk_rmf::RMValidateResourceHandlesResponse* resp,
                             qv_resource_handle_t* handles, unsigned int count);
void refreshConfig(telk_rmf::RMSimpleResponse* resp);
void getClassAttributeValues(telk_rmf::RMRccp& rccp, const ClassAttrs& attrs,
                             const StdErrors& errors, telk_rmf::RMAttributeValueResponse* resp,
                             int* ids, unsigned int count);
/* Returns the number of values written. */
unsigned int setClassAttributeValues(telk_rmf::RMRccp& rccp, const ClassAttrs& attrs,
                                     const StdErrors& errors, telk_rmf::RMAttributeIdResponse* resp,
                                     rm_attribute_value_t* values, unsigned int count,
                                     const Hooks& hooks = Hooks());
void enablePersClassAttrsNotification(telk_rmf::RMRccp& rccp, const ClassAttrs& attrs,
                                      const StdErrors& errors,
                                      telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                      unsigned int count);
void disablePersClassAttrsNotification(telk_rmf::RMRccp& rccp, const ClassAttrs& attrs,
                                       const StdErrors& errors,
                                       telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                       unsigned int count);
void reportPersClassAttributeValues(telk_rmf::RMRccp& rccp, const ClassAttrs& attrs, int* ids,
                                    unsigned int count, telk_rmf::RMAttributeValueResponse* resp);
void startMonitoringClassAttrs(telk_rmf::RMRccp& rccp, const ClassAttrs& attrs,
                               const StdErrors& errors, telk_rmf::RMAttributeValueResponse* resp,
                               rm_monitoring_data_t* data, unsigned int count);
void stopMonitoringClassAttrs(telk_rmf::RMRccp& rccp, const ClassAttrs& attrs,
                              const StdErrors& errors, telk_rmf::RMAttributeIdResponse* resp,
                              int* ids, unsigned int count);
/* The class's dynamic attributes, each reported as 1 (ResourceDefined and
 * the like are events without a value). */
void reportDynClassAttributeValues(telk_rmf::RMRccp& rccp, const ClassAttrs& attrs, int* ids,
                                   unsigned int count, telk_rmf::RMAttributeValueResponse* resp);

/* ---- the resource control point --------------------------------------------------- */

void getAttributeValues(telk_rmf::RMRcp& rcp, const ClassAttrs& attrs, const StdErrors& errors,
                        telk_rmf::RMAttributeValueResponse* resp, int* ids, unsigned int count,
                        const Hooks& hooks = Hooks());
/* Returns the values written (their pointers are the request's). */
std::vector<rm_attribute_value_t> setAttributeValues(telk_rmf::RMRcp& rcp, const ClassAttrs& attrs,
                                                     const StdErrors& errors,
                                                     telk_rmf::RMAttributeIdResponse* resp,
                                                     rm_attribute_value_t* values,
                                                     unsigned int count,
                                                     const Hooks& hooks = Hooks());
void enablePersResourceAttrsNotification(telk_rmf::RMRcp& rcp, const ClassAttrs& attrs,
                                         const StdErrors& errors,
                                         telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                         unsigned int count);
void disablePersResourceAttrsNotification(telk_rmf::RMRcp& rcp, const ClassAttrs& attrs,
                                          const StdErrors& errors,
                                          telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                          unsigned int count);
void reportPersResourceAttributeValues(telk_rmf::RMRcp& rcp, const ClassAttrs& attrs, int* ids,
                                       unsigned int count,
                                       telk_rmf::RMAttributeValueResponse* resp);
void startMonitoringResourceAttrs(telk_rmf::RMRcp& rcp, const ClassAttrs& attrs,
                                  const StdErrors& errors, telk_rmf::RMAttributeValueResponse* resp,
                                  rm_monitoring_data_t* data, unsigned int count);
void stopMonitoringResourceAttrs(telk_rmf::RMRcp& rcp, const ClassAttrs& attrs,
                                 const StdErrors& errors, telk_rmf::RMAttributeIdResponse* resp,
                                 int* ids, unsigned int count);

/* The dynamic values a report gathered: to the request's response when it
 * has one, else notified as changed; nothing when there are none. */
void sendDynValues(telk_rmf::RMRccp& rccp, std::vector<rm_attribute_value_t>& values,
                   telk_rmf::RMAttributeValueResponse* resp);
void sendDynValues(telk_rmf::RMRcp& rcp, std::vector<rm_attribute_value_t>& values,
                   telk_rmf::RMAttributeValueResponse* resp);

/* The class's resource control points deleted (a constructor that fails
 * after it made some). */
void deleteRcps(telk_rmf::RMRccp& rccp);

/* The number of rows of a table or a selection (0 when it cannot say). */
int rowCount(telk_rmf::RMBaseTable* table);

/* The resource's row key: its handle as a QV_RSRC_HANDLE_PTR value. */
qv_value_t handleKey(telk_rmf::RMRcp& rcp);

/* The columns of a define's new row, added in one table call.  The values
 * are the caller's (the request's, the new handle) and must live until then;
 * only the NodeIDs array made here lives with the row. */
class NewRow {
  public:
    void add(const char* name, qv_value_t value, qv_data_type_t type);
    /* The request's values, each under its attribute's name. */
    void addValues(const AttrTable& defs, const rm_attribute_value_t* values, unsigned int count);
    /* NodeIDs holding this node alone; a failed allocation throws
     * telk_rmf::RMOperError naming `routine` and `file`. */
    void addNodeIds(uint64_t nodeId, const char* routine, const char* file);
    void addTo(telk_rmf::RMBaseTable* table);

  private:
    std::vector<char*> itsNames;
    std::vector<qv_value_t> itsValues;
    std::vector<qv_data_type_t> itsTypes;
    std::unique_ptr<qv_array_t, void (*)(void*)> itsNodes{nullptr, std::free};
};

}  // namespace rmshell

#endif
