// The library's messages, the common error table and the one routine through
// which every error of the library is reported.
#include <pthread.h>

#include <cstdarg>
#include <cstring>

#include "nodeutil/cu_error.h"
#include "nodeutil/cu_ext.h"
#include "rmi_internal.h"

namespace {

// Default texts indexed by message number (catalogue "qv_rm.cat", set 1).
const char* const cu_mesgtbl_qv_rm_set[53] = {
    "Reserved: DO NOT USE!",
    "2610-800 The requested service is not available.\n",
    "2610-801 An attempt to allocate memory was unsuccessful.\n",
    "2610-802 The RCP the request was directed to does not control the specified resource.\n",
    "2610-803 Abort the requested join operation.\n",
    "2610-804 The limit on the number of resources allowed would be exceeded.\n",
    "2610-805 The value of the specified attribute is read-only, and cannot be set.\n",
    "2610-806 The specified attribute identifier is not a valid value.\n",
    "2610-807 The resource class identifier was not a valid value.\n",
    "2610-808 The specified resource class or resource handle was not valid.\n",
    "2610-809 The resource class name specified is not a valid class name.\n",
    "2610-810 The specified resource handle does not correspond to an existing resource.\n",
    "2610-811 The location of the controlling RCP for the specified resource is not known.\n",
    "2610-812 The resource class does not support creation of new resources.\n",
    "2610-813 The resource class does not support the undefine operation.\n",
    "2610-814 The requested action is not supported.\n",
    "2610-815 The data provided is not correct for the requested operation.\n",
    "2610-816 Control operations are not supported for the specified resource.\n",
    "2610-817 A constraint identifier was not valid.\n",
    "2610-818 The resource targeted for the operation has been undefined.\n",
    "2610-819 The command was not processed because a prior command in the\ngroup was "
    "unsuccessful.\n",
    "2610-820 The data type of a value was not valid or not the expected type.\n",
    "2610-900 The Resource Manager Library has already been initialized \nby the calling "
    "process.\n",
    "2610-901 The Resource Manager Library has not been initialized by the \ncalling process.\n",
    "2610-902 The calling process does not have the required authority to use the \nResource "
    "Manager Library.\n",
    "2610-903 Another process has initialized the Resource Manager Library for \nresource "
    "manager, %1$s.\n",
    "2610-904 The Resource Manager Library has been quiesced.\n",
    "2610-905 The Resource Manager Library has not completed quiesce.\n",
    "2610-906 The Resource Manager Library encountered an internal error at line %1$d \nin file "
    "%2$s, version %3$s.\n",
    "2610-907 The version of the Configuration Database in use by the Resource Manager "
    "\nLibrary does not match the version in use by the VIZ subsystem.\n",
    "2610-908 The resource class name requested is too long for the buffer provided.\n",
    "2610-909 An error was detected while attempting to load the local \nConfiguration "
    "Database.\n",
    "2610-910 A parameter passed to a Resource Manager Library routine was \nnot a valid value.\n",
    "2610-911 The library token passed to the Resource Manager Library routine was \nnot a "
    "valid token.\n",
    "2610-912 The resource manager name, %1$s, was not found in the local \nConfiguration "
    "Database.\n",
    "2610-913 The response object passed to the Resource Manager Library routine was not \na "
    "valid object.\n",
    "2610-914 A file descriptor has already been provided by a previous call to \nthe "
    "GetDescriptor() routine.\n",
    // The original text's "%$1d" is no conversion at all; the positional
    // form is what the insert needs.
    "2610-915 The file descriptor parameter, %1$d, was not a valid value.\n",
    "2610-916 The Resource Manager Library does not currently have an active connection to "
    "\nthe VIZ sub-system.\n",
    "2610-917 The system call, %1$s, returned the error: (%2$d) %3$s\n",
    "2610-918 The object or attribute specified to a response method was not requested \nin the "
    "originating method call.\n",
    "2610-919 The response object contains more data than was requested.\n",
    "2610-920 The response method(s) were not called before attempting to complete \nor send "
    "the response.\n",
    "2610-921 The response method called is not valid for the type of response \nobject "
    "provided.\n",
    "2610-922 The object handle passed to a method did not match the value \npreviously given "
    "to the Resource Manager Library.\n",
    "2610-923 The routine is not valid for dynamic attributes which are not \nbeing monitored.\n",
    "2610-924 The routine is not valid for persistent attributes which are not \nenabled for "
    "notification.\n",
    "2610-925 Only one of a matched pair of methods was overridden.\n",
    "2610-926 A pointer in the specified attribute value was not valid.\n",
    "2610-927 The structured data value includes a subtype which is not allowed.\n",
    "2610-928 The response was not complete.\n",
    "2610-929 The specified locale category, %1$d, is not a valid value.\n",
    "2610-999 The Resource Manager Library encountered an unknown internal error.\n",
};

// Returned for numbers outside the table. Unlike the table's texts it has no message number in
// front and no newline at the end.
const char kBadMessageId[] = "Bad message id for message set qv_rm_set";

// Entries 0 to 62 answer ids 0x10000 to 0x1003e, and entry 63 answers every other id. Callers of
// rm_get_common_error receive pointers into this array, so entries must not change once it has
// been filled.
rm_common_error_t rmi_comm_err_tbl[64];
}  // namespace

// Part of the one-time initialisation.
void rmi_build_comm_err_tbl() {
    // All 64 entries are filled, including those without an error of their own, so a lookup never
    // meets an empty entry.
    for (int i = 0; i < 64; ++i) {
        int id, msg;
        if (i <= 20) {
            // Ids and messages run in step, one apart, because message 0 is reserved: i = 6 gives
            // 0x10006 with message 7, and i = 20 gives 0x10014 with message 21.
            id = 0x10000 + i;
            msg = i + 1;
        } else if (i == 21) {
            // 0x10015 has no text of its own and shares message 7 with 0x10006. Message 22, next
            // in the sequence, already belongs to RMI_EALREADYINIT.
            id = 0x10015;
            msg = 7;
        } else {
            // An id that is not a common error is itself an invalid parameter, so entries 22 to 63
            // say so, with message 32.
            id = RMI_EINVALIDPARM;
            msg = 32;
        }
        rmi_comm_err_tbl[i] = {id, RMI_MSG_CAT, RMI_MSG_SET, msg, rmi_msg_default(msg)};
    }
}

const char* rmi_msg_default(int msg_num) {
    // Number 0 is refused as well, which keeps the reserved text at index 0 from being handed out;
    // 52 is the last index of the table.
    if (msg_num < 1 || msg_num > 52) return kBadMessageId;
    return cu_mesgtbl_qv_rm_set[msg_num];
}

// Must agree with the order of the text table and with rmi_build_comm_err_tbl, which repeats the
// mapping for the common errors.
int rmi_msg_num_of(int id) {
    if (id >= 0x10000 && id <= 0x10014) return id - 0x10000 + 1;
    if (id == 0x10015) return 7;
    // Tested ahead of the range below because the formula would give 50, the text for an
    // incomplete response, where the locale text is 51.
    if (id == RMI_EBADLOCALE) return 51;
    // The library's own errors start at message 22: RMI_EALREADYINIT gives 21 + 1 = 22, and
    // RMI_ESYSCALL gives 21 + 18 = 39.
    if (id >= 0x1000001 && id < RMI_EBADLOCALE) return 21 + (id - 0x1000000);
    // Every other id, 0 included, gets the text for an unknown internal error.
    return 52;
}

extern "C" const rm_common_error_t* rm_get_common_error(int error_id) {
    // Has to come before the lookup, since the table is filled by the one-time initialisation.
    rmi_one_time_init();
    rmi_trace_api(30, 1, static_cast<uint32_t>(error_id));
    // Starting from the last entry means the result is never null: an id such as RMI_ENOTINIT,
    // outside the range below, gets the invalid-parameter entry.
    const rm_common_error_t* entry = &rmi_comm_err_tbl[63];
    // The upper bound 0x1003e is index 62, so the range stops just short of the fallback entry.
    if (error_id >= 0x10000 && error_id <= 0x1003e) entry = &rmi_comm_err_tbl[error_id - 0x10000];
    rmi_trace_api(32, 1, reinterpret_cast<uintptr_t>(entry));
    return entry;
}

// With RMI_KIND_ID both values are left as they are, since they already hold an error id and its
// message number.
void rmi_get_api_error_info(int kind, int* id, int* msg) {
    // Saved first because *id is both the status coming in and the error id going out.
    int status = *id;
    if (kind == RMI_KIND_POOL) {
        // Only status 1 means lack of memory; any other pool status becomes an internal error.
        if (status == 1) {
            *id = RM_ENOMEM, *msg = 2;
        } else {
            *id = RMI_EINTERNAL, *msg = 28;
        }
    } else if (kind == RMI_KIND_CONV) {
        switch (status) {
            // Success sets only the id. The message number stays as passed, and the reporting
            // routine does not use it when the id is 0.
            case 0:
                *id = 0;
                break;
            case 1:
                *id = RM_EINVALIDDATATYPE, *msg = 21;
                break;
            case 2:
                *id = RMI_EBADPOINTER, *msg = 48;
                break;
            case 4:
                *id = RMI_EBADSUBTYPE, *msg = 49;
                break;
            case 6:
                *id = RM_ENOMEM, *msg = 2;
                break;
            case 10:
                *id = RMI_EBADLOCALE, *msg = 51;
                break;
            // A conversion status not listed here is treated as the library's own failure, not as
            // bad data from the caller.
            default:
                *id = RMI_EINTERNAL, *msg = 28;
                break;
        }
    }
}

namespace {

const char* base_name(const char* path) {
    // The result points into the path passed in, so it lives as long as that string; a path
    // without a slash is returned whole.
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace

void rmi_trace_fault(uint32_t record, const char* file, int line, uint32_t value) {
    // Checked first, so that nothing is computed when error tracing is off.
    if (rmi_trace_detail_levels[RMI_TR_ERRORS] == 0) return;
    const char* base = base_name(file);
    // Copied to a fixed 32-bit type because the record states a length of 4 for it.
    const int32_t line32 = line;
    // Four items follow, each as an address and a length; the string lengths include the
    // terminating zero.
    tr_record_data_1(RMI_TRACE_COMPONENT, record, 4, base, int(std::strlen(base) + 1),
                     rmi_version_text, int(std::strlen(rmi_version_text) + 1), &line32, 4, &value,
                     4);
}

namespace {

// The cu_ routine's result as the caller's result.
int result_of(int rc, int id) {
    // Any result but -1 is passed on unchanged.
    if (rc != -1) return rc;
    // When the cu_ routine itself failed, the caller still gets a usable id: 0 and RM_ENOMEM are
    // kept, while any other error becomes RMI_EINTERNAL because its report could not be made.
    return (id == 0 || id == RM_ENOMEM) ? id : RMI_EINTERNAL;
}

int package(cu_error_t** out, int id, int msg, const char* file, const char* version, int line,
            va_list inserts) {
    *out = nullptr;
    // Message 28 takes the line, file and version as its inserts. The caller's inserts may belong
    // to another message, so they are not used here.
    if (id == RMI_EINTERNAL)
        return cu_pkg_error_1(out, id, "", RMI_MSG_CAT, RMI_MSG_SET, 28, rmi_msg_default(28), line,
                              base_name(file), version);
    // The inserts must match the conversions in the text: message 39 takes a string, an int and a
    // string, which is what RMI_SYSCALL passes.
    return cu_vpkg_error_1(out, id, "", RMI_MSG_CAT, RMI_MSG_SET, msg, rmi_msg_default(msg),
                           inserts);
}

}  // namespace

int rmi_set_error_condition(int kind, rmi_error_disposition* disp, int options, const char* file,
                            const char* version, int line, const char* /*ffdc_id*/, int error_id,
                            int msg_num, ...) {
    const int given = error_id;
    // Without a disposition there is nowhere to report to, so the value comes back unmapped and
    // untraced.
    if (disp == nullptr) return given;
    int id = error_id, msg = msg_num;
    rmi_get_api_error_info(kind, &id, &msg);
    // When the library called itself (caller is 0), a mistake in that call is not the resource
    // manager's. With this option RMI_EINVALIDPARM, for instance, turns into RMI_EINTERNAL with
    // message 28; success stays success.
    if ((options & RMI_OPT_INTERNAL_IN_LIBRARY) && disp->caller == 0 && id != 0 &&
        id != RMI_EINTERNAL) {
        id = RMI_EINTERNAL, msg = 28;
    }
    // Matters only for RMI_ASYNC; the other modes ignore the level.
    rm_async_error_level_t level =
        (options & RMI_OPT_WARNING) ? RM_ASYNC_ERROR_WARNING : RM_ASYNC_ERROR_SEVERE;
    va_list inserts;
    // Each case below leaves by break and not by return, so that va_end is reached on every path.
    va_start(inserts, msg_num);
    // Stays the result for RMI_RETURN_ONLY and for an unknown mode: a pool status of 1 then comes
    // back as 1, not as RM_ENOMEM.
    int rc = given;
    switch (disp->mode) {
        case RMI_RETURN_ONLY:
            break;
        case RMI_SET_THREAD: {
            int r;
            if (id == 0) {
                // Reporting id 0 clears the thread's error, so a conversion status can be passed
                // here whether it failed or not.
                r = cu_set_no_error_1();
            } else if (id == RMI_EINTERNAL) {
                r = cu_set_error_1(id, "", RMI_MSG_CAT, RMI_MSG_SET, 28, rmi_msg_default(28), line,
                                   base_name(file), version);
            } else {
                r = cu_vset_error_1(id, "", RMI_MSG_CAT, RMI_MSG_SET, msg, rmi_msg_default(msg),
                                    inserts);
            }
            rc = result_of(r, id);
            if (id != 0 && rmi_trace_detail_levels[RMI_TR_ERRORS] != 0)
                tr_record_error_1(RMI_TRACE_COMPONENT, 1, version, static_cast<uint32_t>(line),
                                  base_name(file), nullptr);
            break;
        }
        case RMI_PACKAGE:
        case RMI_ASYNC: {
            // A disposition holds at most one error object: an earlier one is released before the
            // new one is made, so the last error wins. The field must therefore be null or point
            // to an object the disposition owns.
            if (disp->packaged != nullptr) cu_rel_error_1(disp->packaged);
            disp->packaged = nullptr;
            cu_error_t* err = nullptr;
            int r = id;
            // Success and lack of memory are reported by id alone; err stays null, and building an
            // object is not attempted when memory has run out.
            if (id != 0 && id != RM_ENOMEM)
                r = package(&err, id, msg, file, version, line, inserts);
            // A result of 15 without an object counts as a failed call; result_of then turns the
            // -1 into RMI_EINTERNAL.
            if (r == 15 && err == nullptr) r = -1;
            rc = result_of(r, id);
            if (disp->mode == RMI_PACKAGE) {
                // The object now belongs to the disposition and is released by the next error
                // reported through it, unless it is taken out before.
                disp->packaged = err;
            } else {
                // Traced before the delivery, because the object is handed over with it and must
                // not be used here afterwards.
                if (err != nullptr && rmi_trace_detail_levels[RMI_TR_ERRORS] != 0)
                    tr_record_error_1(RMI_TRACE_COMPONENT, 1, version, static_cast<uint32_t>(line),
                                      base_name(file), &err);
                // Also reached with a null object, for example for RM_ENOMEM, so the receiver has
                // to go by the id.
                rmi_deliver_async_error(level, id, err);
            }
            break;
        }
        default:
            // An unknown mode is recorded with its value, and the caller still gets the error it
            // passed in.
            rmi_trace_fault(RMI_TR_REC_INCONSISTENT, file, line, uint32_t(disp->mode));
            break;
    }
    va_end(inserts);
    return rc;
}
