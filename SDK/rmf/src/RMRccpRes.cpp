// The resource-class control point's defaults over the class's "Resources"
// table: resource control points of the stored rows, binding from a row,
// enumeration, selection and handle validation; and the class's
// notifications to the resource manager API.
#include <cxxabi.h>

#include <cstring>
#include <vector>

#include "RMGeneric.h"
#include "nodeutil/cu_ext.h"
#include "rmf/RMClasses.h"
#include "rmf/RMErrors.h"
#include "rmf/RMTable.h"
#include "rmf/RMTree.h"
#include "rmf/RMVerUpd.h"

namespace telk_rmf {

namespace {

const char kFile[] = "SDK/rmf/RMRccpRes";

// The columns a resource control point is made from: the attributes the
// definition marks (or "ResourceHandle" alone without a definition), read
// from one row; pointer values freed at the end.
struct RcpRow {
    std::vector<char*> names;
    std::vector<rm_attribute_value_t> values;
    std::vector<qv_value_t*> places;
    size_t handleAt = SIZE_MAX;
    bool read = false;

    explicit RcpRow(RMClassDef* def) {
        if (def == nullptr) {
            names.push_back(const_cast<char*>("ResourceHandle"));
            values.push_back({0, QV_RSRC_HANDLE_PTR, {}});
            handleAt = 0;
        } else {
            for (unsigned a = 0; a < def->persResAttrCount; ++a) {
                if (!RMAttrBit(def->pReqdRcpAttrs, a)) continue;
                if (strcmp(def->pPersResAttrs[a].pName, "ResourceHandle") == 0)
                    handleAt = names.size();
                names.push_back(const_cast<char*>(def->pPersResAttrs[a].pName));
                rm_attribute_value_t e{};
                e.rm_attribute_id = static_cast<int>(a);
                e.rm_data_type = def->pPersResAttrs[a].dataType;
                values.push_back(e);
            }
        }
        for (rm_attribute_value_t& e : values) places.push_back(&e.rm_value);
    }
    ~RcpRow() { release(); }
    void release() {
        for (rm_attribute_value_t& e : values)
            if (read) RMFreeReadValue(e.rm_data_type, e.rm_value);
        read = false;
    }
    unsigned n() const { return static_cast<unsigned>(names.size()); }
    void byKey(RMBaseTable* t, qv_resource_handle_t* handle) {
        release();
        if (names.empty()) return;
        qv_value_t key;
        key.ptr_rsrc_handle = handle;
        t->getFieldsByKey(key, QV_RSRC_HANDLE_PTR, names.data(), places.data(), n());
        read = true;
    }
    void byIndex(RMBaseTable* t, unsigned row) {
        release();
        if (names.empty()) return;
        t->getFieldsByIndex(row, names.data(), places.data(), n());
        read = true;
    }
};

}  // namespace

// A failing close is traced by the tree; a cancellation passes on.
RMSelection::~RMSelection() noexcept(false) {
    try {
        close();
    } catch (std::exception&) {
    }
}

void RMSelection::close() {
    if (table == nullptr) return;
    RMBaseTable* t = table;
    table = nullptr;
    t->getTree()->closeTable(t);
}

unsigned int RMSelection::rows() {
    RMTableMetadata* m = table->getMetadata(0);
    const unsigned n = m && m->number_of_rows > 0 ? static_cast<unsigned>(m->number_of_rows) : 0;
    table->freeMetadata(m);
    return n;
}

void RMRccp::createRCPs() {
    RMBaseTable* t = getResourceTable();
    if (t == nullptr) return;
    RMClassDef* def = getClassDef();
    RcpRow row(def);
    RMTableMetadata* m = t->getMetadata(0);
    try {
        const int rows = m ? m->number_of_rows : 0;
        for (int i = 0; i < rows; ++i) {
            row.byIndex(t, static_cast<unsigned>(i));
            qv_resource_handle_t* h = row.handleAt == SIZE_MAX
                                          ? nullptr
                                          : row.values[row.handleAt].rm_value.ptr_rsrc_handle;
            if (h == nullptr) continue;
            cu_error_t* err = nullptr;
            {
                RMRcpMaking making;
                RMRcp* rcp = createRCP(h, &err);
                if (err != nullptr) throw telk_base::CErrorException(err);
                if (rcp == nullptr && def != nullptr) createRCP(h, row.values.data(), row.n());
            }
            row.release();
        }
    } catch (...) {
        t->freeMetadata(m);
        throw;
    }
    t->freeMetadata(m);
}

namespace {

// A bind's own RCP whose resource went while it was being made (deleted as
// its making ended) is given back: the bind answers as for a handle without
// a row.
RMRcp* UnlessDropped(RMRcp* rcp) {
    if (rcp == nullptr || !rcp->isDeleted()) return rcp;
    rcp->unreserve();
    return nullptr;
}

}  // namespace

void RMRccp::bindRCP(RMBindRCPResponse* resp, rm_bind_RCP_data_t* data, unsigned int count) {
    RMClassDef* def = getClassDef();
    RcpRow row(def);
    for (unsigned i = 0; i < count; ++i) {
        cu_error_t* err = nullptr;
        RMRcp* rcp = nullptr;
        qv_resource_handle_t* h = data[i].p_resource_handle;
        try {
            // One another thread is making is bound once made, not made twice
            // (a second manager object for one resource would start its device
            // or recover its domain twice).  A bind holds no lock a
            // constructor takes, so it may wait here.
            rcp = reserveRcpOnceMade(h);
            if (rcp == nullptr) {
                {
                    RMRcpMaking making(true);
                    rcp = createRCP(h, &err);
                    if (rcp != nullptr) rcp->reserve();
                }
                rcp = UnlessDropped(rcp);
            }
            if (rcp == nullptr && err == nullptr && def != nullptr &&
                getResourceTable() != nullptr) {
                bool stored = true;
                try {
                    row.byKey(getResourceTable(), h);
                } catch (std::exception&) {
                    stored = false;  // no row: an unknown handle
                }
                if (stored) {
                    {
                        RMRcpMaking making(true);
                        rcp = createRCP(h, row.values.data(), row.n());
                        if (rcp != nullptr) rcp->reserve();
                    }
                    rcp = UnlessDropped(rcp);
                }
                row.release();
            }
            if (rcp == nullptr && err == nullptr) err = RMMakeError(0x10008);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (std::exception& e) {
            RMRelease(err);
            err = RMMapExceptionToError(e);
            rcp = nullptr;
        }
        if (err != nullptr) {
            resp->bindRCPErrorResponse(data[i].rm_lib_token, err);
            cu_rel_error_1(err);
        } else {
            resp->bindRCPResponse(data[i].rm_lib_token, rcp);
            rcp->setLibraryToken(data[i].rm_lib_token);
        }
    }
    resp->responseComplete();
}

void RMRccp::enumerateResources(RMEnumResourcesResponse* resp) {
    RMVerUpdRdLock rd(getVerUpd());
    RMVerUpdRdLockForVU rdVU(getVerUpd());
    RMBaseTable* t = getResourceTable();
    if (t != nullptr) {
        RMTableMetadata* m = nullptr;
        try {
            m = t->getMetadata(0);
            const int rows = m ? m->number_of_rows : 0;
            for (int i = 0; i < rows; ++i) {
                qv_value_t v{};
                t->getFieldByIndex(static_cast<unsigned>(i), const_cast<char*>("ResourceHandle"),
                                   &v);
                resp->enumResourcesResponse(v.ptr_rsrc_handle);
                free(v.ptr_rsrc_handle);
            }
            t->freeMetadata(m);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (std::exception& e) {
            if (m != nullptr) t->freeMetadata(m);
            cu_error_t* err = RMMapExceptionToError(e);
            resp->responseCompleteError(err);
            RMRelease(err);
            return;
        }
    }
    resp->responseComplete();
}

void RMRccp::enumerateSelectResources(RMEnumResourcesResponse* resp, char* selectString) {
    RMVerUpdRdLock rd(getVerUpd());
    RMVerUpdRdLockForVU rdVU(getVerUpd());
    RMBaseTable* t = getResourceTable();
    if (t != nullptr && selectString != nullptr && RMSelectionHasDirective(selectString)) {
        // The same answer as the stubs give a client's directive.
        cu_error_t* err = RMMakeError(0x1000F);
        resp->responseCompleteError(err);
        RMRelease(err);
        return;
    }
    if (t != nullptr) {
        try {
            RMSelection sel;
            char* col[] = {const_cast<char*>("ResourceHandle")};
            // A client's text: used as it stands, refused when it holds a
            // directive the registry would expand.
            sel.table = t->selectText(col, 1, selectString ? selectString : "");
            const unsigned rows = sel.rows();
            for (unsigned i = 0; i < rows; ++i) {
                qv_value_t v{};
                sel.table->getFieldByIndex(i, col[0], &v);
                resp->enumResourcesResponse(v.ptr_rsrc_handle);
                free(v.ptr_rsrc_handle);
            }
            sel.close();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (std::exception& e) {
            cu_error_t* err = RMMapExceptionToError(e);
            resp->responseCompleteError(err);
            RMRelease(err);
            return;
        }
    }
    resp->responseComplete();
}

void RMRccp::validateResourceHandles(RMValidateResourceHandlesResponse* resp,
                                     qv_resource_handle_t* handles, unsigned int count) {
    RMVerUpdRdLock rd(getVerUpd());
    RMVerUpdRdLockForVU rdVU(getVerUpd());
    RMBaseTable* t = getResourceTable();
    for (unsigned i = 0; i < count; ++i) {
        bool valid = false;
        if (t != nullptr) {
            try {
                qv_value_t key, v{};
                key.ptr_rsrc_handle = &handles[i];
                t->getFieldByKey(key, QV_RSRC_HANDLE_PTR, const_cast<char*>("ResourceHandle"), &v);
                free(v.ptr_rsrc_handle);
                valid = true;
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (std::exception&) {
            }
        } else {
            valid = findRcpByHandle(&handles[i]) != nullptr;
        }
        cu_error_t* err = valid ? nullptr : RMMakeError(0x10008);
        resp->validateResourceHandlesResponse(&handles[i], err);
        RMRelease(err);
    }
    resp->responseComplete();
}

}  // namespace telk_rmf
