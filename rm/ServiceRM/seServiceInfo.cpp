// The GetServiceInfo and SetServiceInfo actions of Zyb.ServiceEvent: the
// locale list, the event-support query, setting the locale or the debug
// flag.  Their failures are answered inside the four elements, so a client
// reads Rc, not only the command's outcome.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ServiceEventRccp.h"
#include "ServiceRM.h"
#include "seModel.h"
#include "seValues.h"
#include "srmcommon/srm_trace.h"
#include "telk_base/CException.h"

using telk_rmf::RMActionResponse;

namespace {

inline constexpr char kUnknownErrorText[] = "Unknown error in the class action.";
inline constexpr char kNotSupportedText[] =
    "The class action is not supported on the system. Please upgrade with appropriate software "
    "level.";
inline constexpr size_t kLocaleNameMax = 11;

enum InfoCode : int32_t {
    IC_Ok = 0,
    IC_Invalid = 22,
    IC_Unknown = 24,
    IC_NoMemory = 25,
    IC_NotSupported = 29
};

struct Out {
    qv_structured_data_t* sd;
    explicit Out(unsigned n) {
        sd = static_cast<qv_structured_data_t*>(
            calloc(1, sizeof(qv_structured_data_t) + (n ? n - 1 : 0) * sizeof(*sd->elements)));
        if (sd == nullptr) throw telk_base::CNoMemory();
        sd->element_count = n;
    }
    ~Out() { free(sd); }
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;
    void number(unsigned i, int32_t v) {
        sd->elements[i].data_type = QV_INT32;
        sd->elements[i].value.val_int32 = v;
    }
    void text(unsigned i, const char* v) {
        sd->elements[i].data_type = QV_CHAR_PTR;
        sd->elements[i].value.ptr_char = const_cast<char*>(v);
    }
};

// Rc and its text in the four elements (the two middle ones without a
// type), then the packaged error when there is one.
void failure(RMActionResponse* resp, int id, int32_t code, cu_error_t* error) {
    Out out(4);
    out.number(0, code);
    out.sd->elements[1].data_type = QV_NONE;
    out.sd->elements[2].data_type = QV_NONE;
    out.text(3, code == IC_NotSupported ? kNotSupportedText : kUnknownErrorText);
    resp->actionResponse(id, out.sd);
    if (error != nullptr) {
        resp->actionErrorResponse(id, error);
        seRelease(error);
    }
}

bool threeInputs(const qv_structured_data_t* in) {
    return in->elements[0].data_type == QV_INT32 && in->elements[1].data_type == QV_CHAR_PTR &&
           in->elements[2].data_type == QV_CHAR_PTR;
}

}  // namespace

void ServiceEventRccp::getServiceInfo(RMActionResponse* resp, int id, qv_structured_data_t* in) {
    __VTrace("In getServiceInfo.");
    if (in == nullptr || in->element_count <= 2) {
        failure(resp, id, IC_Unknown, pkg_error(1, SRM_MSG_SetEEDCount, "GetServiceInfo", nullptr));
    } else if (!threeInputs(in)) {
        failure(resp, id, IC_Unknown, pkg_error(2, SRM_MSG_GetEEDCount, "GetServiceInfo", nullptr));
    } else {
        const int32_t getId = in->elements[0].value.val_int32;
        switch (getId) {
            case 1:
                caGetNlsList(resp, id, in);
                break;
            case 2:
            case 3:
            case 4:
            case 8:
                caGetTesmerFile(resp, id, in);
                break;
            case 5:
                caGetPMFile(resp, id, in);
                break;
            case 6:
                caGetSESupport(resp, id, in);
                break;
            case 7:
                caGetMicDownload(resp, id, in);
                break;
            case 9:
                caGetTesmerAnyFile(resp, id, in);
                break;
            default:
                __VError("Unrecognized set ID=%d", getId);
                failure(resp, id, IC_NotSupported, nullptr);
                break;
        }
    }
    __VTrace("Out getServiceInfo");
}

void ServiceEventRccp::caGetNlsList(RMActionResponse* resp, int id, qv_structured_data_t*) {
    std::string list;
    {
        std::lock_guard<std::mutex> hold(localeMutex);
        __VDebug("maxLcUsed=%u", maxLcUsed);
        for (unsigned i = 0; i < maxLcUsed && i < lcList.size(); ++i) {
            __VDebug("lcList[%u]=<%s>", i, lcList[i].name);
            list += (i ? "," : "") + std::string(lcList[i].name);
        }
    }
    __VDebug("lclist=<%s>", list.c_str());
    Out out(3);
    out.number(0, IC_Ok);
    out.number(1, 0);
    out.text(2, list.c_str());
    resp->actionResponse(id, out.sd);
}

void ServiceEventRccp::caGetSESupport(RMActionResponse* resp, int id, qv_structured_data_t*) {
    Out out(4);
    out.number(0, IC_NotSupported);
    out.number(1, 0);
    out.text(2, kNotSupportedText);
    out.text(3, "");
    resp->actionResponse(id, out.sd);
}

void ServiceEventRccp::setServiceInfo(RMActionResponse* resp, int id, qv_structured_data_t* in) {
    __VTrace("In SetServiceInfo");
    if (in == nullptr || in->element_count <= 2) {
        cu_error_t* e = pkg_error(1, SRM_MSG_SetEEDCount, "SetServiceInfo", nullptr);
        resp->actionErrorResponse(id, e);
        seRelease(e);
        return;
    }
    if (!threeInputs(in)) {
        __VError("Wrong input type!");
        cu_error_t* e = pkg_error(2, SRM_MSG_SetEEDType, "SetServiceInfo", nullptr);
        resp->actionErrorResponse(id, e);
        seRelease(e);
        return;
    }
    const int32_t setId = in->elements[0].value.val_int32;
    const char* args1 = in->elements[1].value.ptr_char;
    int32_t refused = 0;
    if (setId == 1) {
        // A name longer than a locale entry holds is refused, not cut.
        if (args1 != nullptr && strlen(args1) > kLocaleNameMax)
            refused = IC_Invalid;
        else if (args1 != nullptr && *args1 != '\0')
            addLocale(args1);
    } else if (setId == 4) {
        GktDEBUG = args1 != nullptr && args1[0] == '1' ? 1 : 0;
        __VDebug("Setting GktDEBUG=%d, new_value=<%s>", GktDEBUG, args1 ? args1 : "");
    } else {
        __VError("Unrecognized set ID=%d", setId);
        refused = IC_Invalid;
    }
    if (refused != 0) {
        Out out(1);
        out.number(0, refused);
        resp->actionResponse(id, out.sd);
    } else {
        Out out(3);
        out.number(0, IC_Ok);
        out.number(1, 0);
        out.text(2, " ");
        resp->actionResponse(id, out.sd);
    }
    __VTrace("Out setServiceInfo.");
}
