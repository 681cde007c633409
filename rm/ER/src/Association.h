/*
 * Zyb.Association: a link between one condition and one response.  Here:
 * the class's tables, its control points with the standard operations, its
 * start, and the removal of the associations of a response or condition
 * that is undefined.
 */
#ifndef EVRESPD_ASSOCIATION_H
#define EVRESPD_ASSOCIATION_H

#include "ZAziRcp.h"
#include "rmf/RMClasses.h"
#include "rmshell/StdClasses.h"

namespace evrespd {

class AssociationRccp : public rmshell::StdRccp {
  public:
    /* The kinds of removal: the associations of a condition, of a response. */
    enum Named : int { kOfCondition = 1, kOfResponse = 2 };

    AssociationRccp(const char* className, rm_object_type_t type, telk_rmf::RMRmcp* rmcp);
    ~AssociationRccp() override;

    /* At start, once the command queue exists: the condition class's start
     * (its result), or 0x200 without the condition class. */
    int StartUp();
    /* Removes every association naming the handle (`kind` says as what),
     * with their control points; ResourceUndefined reported and the bound
     * ones announced when any went. */
    void deleteRHfromTable(int kind, const qv_resource_handle_t* handle);
};

class AssociationRcp : public RowRcp {
  public:
    AssociationRcp(const qv_resource_handle_t* handle, AssociationRccp* rccp);

    /* Whether the association counts as a user of its condition's
     * registration. */
    void setRegStatusOn() { itsRegStatus = 1; }
    void setRegStatusOff() { itsRegStatus = 0; }
    int getItsRegStatus() const { return itsRegStatus; }

  private:
    int itsRegStatus = 0;
};

telk_rmf::RMRccp* initAssociation(char* className, rm_object_type_t type, rmshell::ShellRmcp* rmcp);

}  // namespace evrespd

#endif
