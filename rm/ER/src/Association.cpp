// Zyb.Association's control points (their tables and standard operations),
// its start, and the removal of the associations of an undefined response.
#include "Association.h"

#include <cstdlib>
#include <vector>

#include "Condition.h"
#include "ZAzi.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchema.h"
#include "rmf/RMTable.h"
#include "rmf/RMTree.h"

namespace evrespd {

namespace {
// The error code of a failed read of an association's row.
constexpr int kReadFailed = 0x222;
// The answer of a start without the condition class.
constexpr int kNoConditions = 0x200;
}  // namespace

AssociationRccp::AssociationRccp(const char* className, rm_object_type_t type,
                                 telk_rmf::RMRmcp* rmcp)
    : rmshell::StdRccp(className, type, rmcp, associationAttrs(), stdErrors()) {
    telk_rmf::RMTree* tree = rmcp->getTree();
    tree->mountTree();
    try {
        setClassTable(telk_rmf::RMCreateClassTable(tree, "/Zyb/Association/Class",
                                                   kAssociationClassAttrs, 2, "Variety"));
        setResourceTable(telk_rmf::RMCreateResourceTable(tree, "/Zyb/Association/Resources",
                                                         kAssociationAttrs, kAssoAttrCount,
                                                         "ResourceHandle", nullptr));
        tree->unmountTree();
        loadRcps(*this, [this](const qv_resource_handle_t* h) { new AssociationRcp(h, this); });
    } catch (...) {
        tree->unmountTree();
        throw;
    }
}

AssociationRccp::~AssociationRccp() { closeTables(); }

int AssociationRccp::StartUp() {
    auto* conditions = dynamic_cast<ConditionRccp*>(getRmcp()->findRccpByName("Zyb.Condition"));
    if (conditions == nullptr) return kNoConditions;
    return conditions->StartUp();
}

void AssociationRccp::deleteRHfromTable(int kind, const qv_resource_handle_t* handle) {
    const char* where =
        kind == kOfCondition ? "ConditionHandle == $RH" : "EventResponseHandle == $RH";
    char* columns[] = {const_cast<char*>("ResourceHandle")};
    telk_rmf::RMTree* tree = getRmcp()->getTree();
    telk_rmf::RMBaseTable* rows = getResourceTable()->select(columns, 1, where, handle);
    std::vector<qv_resource_handle_t> gone;
    if (rows != nullptr) {
        const int n = rmshell::rowCount(rows);
        for (int i = 0; i < n; ++i) {
            qv_value_t h{};
            rows->getFieldsByIndexV(unsigned(i), 1, const_cast<char*>("ResourceHandle"), &h);
            if (h.ptr_rsrc_handle != nullptr) gone.push_back(*h.ptr_rsrc_handle);
            std::free(h.ptr_rsrc_handle);
        }
        tree->closeTable(rows);
    }
    if (gone.empty()) return;
    std::vector<qv_resource_handle_t*> bound;
    for (qv_resource_handle_t& h : gone) {
        getResourceTable()->deleteRows("ResourceHandle == $RH", &h);
        if (telk_rmf::RMRcp* rcp = findRcpByHandle(&h)) {
            if (rcp->isBoundTo()) bound.push_back(&h);
            rcp->deleteRcp();
        }
    }
    int undefined = kResourceUndefined;
    reportDynAttributeValues(&undefined, 1, nullptr);
    if (!bound.empty()) notifyResourcesUndefined(bound.data(), unsigned(bound.size()));
}

AssociationRcp::AssociationRcp(const qv_resource_handle_t* handle, AssociationRccp* rccp)
    : RowRcp(handle, rccp, associationAttrs(), kReadFailed) {}

telk_rmf::RMRccp* initAssociation(char* className, rm_object_type_t type,
                                  rmshell::ShellRmcp* rmcp) {
    return new AssociationRccp(className, type, rmcp);
}

}  // namespace evrespd
