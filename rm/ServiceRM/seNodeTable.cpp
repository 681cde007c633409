// Zyb.ServiceEvent's class data: the class values cache, the node table of
// change counters, the collection switches with class actions 0 to 2,
// pruning and the system attention LED.
#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <string>
#include <vector>

#include "ServiceEventRccp.h"
#include "ServiceEventRcp.h"
#include "ServiceRM.h"
#include "rmf/RMErrors.h"
#include "seUtils.h"
#include "seValues.h"
#include "srmcommon/srm_spawn.h"
#include "srmcommon/srm_trace.h"
#include "srmcommon/srm_values.h"

using namespace telk_rmf;

namespace {

const char kLshwres[] = "/opt/vyt/bin/lshwres";
const char kChhwres[] = "/opt/vyt/bin/chhwres";
const char kVytClass[] = "VYT_CC";
const char kOne[] = "1";

// An absent text is the empty one: the registry stores no null text, so an
// entry made for an absent machine type holds "".
bool sameText(const char* a, const char* b) { return strcmp(a ? a : "", b ? b : "") == 0; }

// A structured-data value with n elements (zeroed), freed with free().
qv_structured_data_t* newSd(unsigned n) {
    auto* sd = static_cast<qv_structured_data_t*>(calloc(
        1, sizeof(qv_structured_data_t) + (n ? n - 1 : 0) * sizeof(qv_structured_data_element_t)));
    if (sd == nullptr) throw telk_base::CNoMemory();
    sd->element_count = n;
    return sd;
}

// The action's answer of one unsigned number.
void answerValue(RMActionResponse* resp, int id, uint32_t value) {
    qv_structured_data_t* out = newSd(1);
    out->elements[0].data_type = QV_UINT32;
    out->elements[0].value.val_uint32 = value;
    resp->actionResponse(id, out);
    free(out);
}

void answerActionError(RMActionResponse* resp, int id, cu_error_t* error) {
    __VTrace("class action %d refused: error 0x%x", id, error ? unsigned(error->cu_error_id) : 0u);
    resp->actionErrorResponse(id, error);
    seRelease(error);
}

// Whether the input begins with elements of these types; else the action
// is answered with error 1 (message `countMsg`: too few) or 2 (`typeMsg`).
bool inputIs(RMActionResponse* resp, int id, const qv_structured_data_t* input,
             std::initializer_list<qv_data_type_t> types, int countMsg, int typeMsg,
             const char* action) {
    cu_error_t* error = nullptr;
    if (input == nullptr || input->element_count < types.size()) {
        error = pkg_error(1, countMsg, action, nullptr);
    } else {
        const qv_structured_data_element_t* e = input->elements;
        for (qv_data_type_t t : types)
            if ((e++)->data_type != t) {
                error = pkg_error(2, typeMsg, action, nullptr);
                break;
            }
    }
    if (error == nullptr) return true;
    answerActionError(resp, id, error);
    return false;
}

char* inputText(const qv_structured_data_t* input, int i) {
    return input->elements[i].value.ptr_char;
}

// Errors of exec (the program is not there or cannot run) against errors
// of making the child.
bool execFailure(int error) {
    return error == ENOENT || error == EACCES || error == ENOEXEC || error == ENOTDIR ||
           error == ELOOP || error == ENAMETOOLONG || error == EPERM || error == ETXTBSY;
}

}  // namespace

// ---- the class values cache --------------------------------------------------------------

void ServiceEventRccp::releaseClassValues() {
    if (!classValuesLoaded) return;
    for (int i = 0; i < SC_COUNT; ++i)
        seFreeValue(classValues[i].rm_data_type, classValues[i].rm_value);
    classValuesLoaded = false;
}

void ServiceEventRccp::traceClassValues() {
    if (GktDEBUG == 0) return;
    for (int i = 0; i < SC_COUNT; ++i) {
        const rm_attribute_value_t& v = classValues[i];
        if (v.rm_data_type == QV_UINT32) {
            __VDebug("classValues(%s)[%d]=%d", classValueNames[i], i, v.rm_value.val_uint32);
        } else if (v.rm_data_type == QV_SD_PTR_ARRAY && v.rm_value.ptr_array != nullptr) {
            __VDebug("classValues(%s)[%d]:", classValueNames[i], i);
            const qv_array_t* a = v.rm_value.ptr_array;
            for (unsigned k = 0; k < a->element_count; ++k) {
                __VDebug("  sd[%d]:", k);
                const qv_structured_data_t* sd = a->elements[k].ptr_sd;
                for (unsigned f = 0; sd && f < sd->element_count; ++f) {
                    if (sd->elements[f].data_type == QV_CHAR_PTR)
                        __VDebug("    string=%s", sd->elements[f].value.ptr_char
                                                      ? sd->elements[f].value.ptr_char
                                                      : "");
                    else
                        __VDebug("    count=%d", sd->elements[f].value.val_uint32);
                }
            }
        }
    }
}

void ServiceEventRccp::getClassData() {
    releaseClassValues();
    for (int i = 0; i < SC_COUNT; ++i) {
        classValues[i].rm_attribute_id = i;
        classValues[i].rm_data_type = seClassAttrs[i].dataType;
        classValues[i].rm_value = qv_value_t{};
        classValuePtrs[i] = &classValues[i].rm_value;
        classValueNames[i] = const_cast<char*>(seClassAttrs[i].pName);
        classValueTypes[i] = seClassAttrs[i].dataType;
    }
    classTable->getFieldsByIndex(0, classValueNames, classValuePtrs, SC_COUNT);
    classValuesLoaded = true;
    traceClassValues();
}

void ServiceEventRccp::putClassData() {
    if (!classValuesLoaded) return;
    traceClassValues();
    try {
        classTable->setFieldsByIndex(0, classValueNames + 1, classValuePtrs + 1,
                                     classValueTypes + 1, SC_COUNT - 1);
    } catch (...) {
        releaseClassValues();
        throw;
    }
    releaseClassValues();
}

// ---- the node table ----------------------------------------------------------------------

qv_structured_data_t* ServiceEventRccp::getNodeTableEntry(char* errorClass, char* mt, char* ms,
                                                          char* partId, char* partName) {
    const qv_array_t* table = classValues[SC_NodeTable].rm_value.ptr_array;
    if (table == nullptr || table->element_count == 0) {
        if (!onConsole()) return nullptr;
        qv_structured_data_t* e = nullptr;
        try {
            e = addNodeTableEntry(const_cast<char*>(kVytClass), const_cast<char*>(kOne),
                                  const_cast<char*>(kOne), const_cast<char*>(kOne),
                                  const_cast<char*>(kOne), 0);
        } catch (std::exception&) {
            e = nullptr;
        }
        __VTrace("Out getNodeTableEntry -init VYT.");
        return e;
    }
    const bool os = errorClass != nullptr && strcmp(errorClass, "OS") == 0;
    for (unsigned i = 0; i < table->element_count; ++i) {
        qv_structured_data_t* e = table->elements[i].ptr_sd;
        if (sameText(seTextField(e, NT_ErrorClass), errorClass) &&
            sameText(seTextField(e, NT_MT), mt) && sameText(seTextField(e, NT_MS), ms) &&
            (!os || sameText(seTextField(e, NT_PartitionId), partId)))
            return e;
    }
    (void)partName;  // stored, never compared
    return nullptr;
}

qv_structured_data_t* ServiceEventRccp::addNodeTableEntry(char* errorClass, char* mt, char* ms,
                                                          char* partId, char* partName,
                                                          unsigned int counter) {
    const bool os = errorClass != nullptr && strcmp(errorClass, "OS") == 0;
    qv_value_t& cached = classValues[SC_NodeTable].rm_value;
    const unsigned old = cached.ptr_array ? cached.ptr_array->element_count : 0;
    // The new table is built over the old entries and the new one, then
    // copied into one block that the cache keeps.
    qv_structured_data_t* entry = newSd(NT_COUNT);
    const char* texts[] = {errorClass, mt, ms, os ? partId : "n/a", partName};
    for (int f = 0; f < NT_HighestChangeCounter; ++f) {
        entry->elements[f].data_type = QV_CHAR_PTR;
        entry->elements[f].value.ptr_char = const_cast<char*>(texts[f] ? texts[f] : "");
    }
    entry->elements[NT_HighestChangeCounter].data_type = QV_UINT32;
    entry->elements[NT_HighestChangeCounter].value.val_uint32 = counter;
    auto* table =
        static_cast<qv_array_t*>(calloc(1, sizeof(qv_array_t) + old * sizeof(qv_value_t)));
    if (table == nullptr) {
        free(entry);
        throw telk_base::CNoMemory();
    }
    table->element_count = old + 1;
    for (unsigned i = 0; i < old; ++i) table->elements[i] = cached.ptr_array->elements[i];
    table->elements[old].ptr_sd = entry;
    qv_value_t built{};
    built.ptr_array = table;
    qv_value_t copy{};
    try {
        copy = seCopyValue(QV_SD_PTR_ARRAY, built);
    } catch (...) {
        free(table);
        free(entry);
        throw;
    }
    free(table);
    free(entry);
    seFreeValue(QV_SD_PTR_ARRAY, cached);
    cached = copy;
    return cached.ptr_array->elements[old].ptr_sd;
}

unsigned int ServiceEventRccp::updateNodeCounters(char* errorClass, char* mt, char* ms,
                                                  char* partId, char* partName,
                                                  unsigned int changeCounter, int changeVyt) {
    char* one = const_cast<char*>(kOne);
    char* vytClass = const_cast<char*>(kVytClass);
    getClassData();
    qv_structured_data_t* vyt = getNodeTableEntry(vytClass, one, one, one, one);
    qv_structured_data_t* source = getNodeTableEntry(errorClass, mt, ms, partId, partName);
    if (source == nullptr) {
        try {
            source = addNodeTableEntry(errorClass, mt, ms, partId, partName, changeCounter);
        } catch (std::exception&) {
            source = nullptr;
        }
        if (source == nullptr) {
            releaseClassValues();
            __VTrace("Out updateNodeCounters -error.");
            return 0;
        }
        // The table was rebuilt: the console entry moved with it.
        vyt = getNodeTableEntry(vytClass, one, one, one, one);
    }
    unsigned int next;
    if (onConsole()) {
        next = vyt ? vyt->elements[NT_HighestChangeCounter].value.val_uint32 : 0;
        if (changeVyt != 0) {
            if (vyt == nullptr) {
                addNodeTableEntry(vytClass, one, one, one, one, changeCounter);
                source = getNodeTableEntry(errorClass, mt, ms, partId, partName);
            } else {
                ++vyt->elements[NT_HighestChangeCounter].value.val_uint32;
            }
        }
        if (source != nullptr) source->elements[NT_HighestChangeCounter].value.val_uint32 = next;
    } else {
        next = source->elements[NT_HighestChangeCounter].value.val_uint32;
        ++source->elements[NT_HighestChangeCounter].value.val_uint32;
    }
    putClassData();
    __VTrace("Out updateNodeCounters, nextChangeCounter = %d", next);
    return next;
}

void ServiceEventRccp::incrementNodeCounter(char* errorClass, char* mt, char* ms, char* partId,
                                            char* partName) {
    __VDebug("incrementNodeCounter ErrorClass=%s MT=%s MS=%s PartitionId=%s PartitionName=%s",
             errorClass ? errorClass : "", mt ? mt : "", ms ? ms : "", partId ? partId : "",
             partName ? partName : "");
}

unsigned int ServiceEventRccp::intGetHighestChangeCounter(char* mt, char* ms, char* errorClass,
                                                          char* partId) {
    getClassData();
    qv_structured_data_t* e;
    if (mt == nullptr && ms == nullptr && errorClass == nullptr && partId == nullptr) {
        char* one = const_cast<char*>(kOne);
        e = getNodeTableEntry(const_cast<char*>(kVytClass), one, one, one, one);
    } else {
        e = getNodeTableEntry(errorClass, mt, ms, partId, nullptr);
    }
    const unsigned int value = e ? e->elements[NT_HighestChangeCounter].value.val_uint32 : 0;
    // Read only: what the lookup may have added is not kept.
    releaseClassValues();
    return value;
}

// ---- collection switches -------------------------------------------------------------------

int ServiceEventRccp::getCollectEEDFlag(char* errorClass) {
    getClassData();
    uint32_t value = classValues[SC_CollectEED].rm_value.val_uint32;
    releaseClassValues();
    for (const SeErrorClassBit& c : seCollectEEDBits)
        if (errorClass != nullptr && strcasecmp(c.name, errorClass) == 0) value &= c.bit;
    return value != 0 ? 1 : 0;
}

void ServiceEventRccp::updateCollectEEDFlag(char* errorClass, unsigned int value) {
    const SeErrorClassBit* named = nullptr;
    for (const SeErrorClassBit& c : seCollectEEDBits)
        if (errorClass != nullptr && strcasecmp(c.name, errorClass) == 0) named = &c;
    if (named == nullptr) return;
    getClassData();
    uint32_t& flags = classValues[SC_CollectEED].rm_value.val_uint32;
    if (value != 0)
        flags |= named->bit;
    else
        flags &= ~named->bit;
    putClassData();
}

void ServiceEventRccp::setEEDCollect(RMActionResponse* resp, int id, qv_structured_data_t* input) {
    if (!inputIs(resp, id, input, {QV_CHAR_PTR, QV_CHAR_PTR, QV_CHAR_PTR, QV_UINT32},
                 SRM_MSG_SetEEDCount, SRM_MSG_SetEEDType, "setEEDCollect"))
        return;
    if (!onConsole()) return;
    try {
        SeLock lock;
        updateCollectEEDFlag(inputText(input, 2), input->elements[3].value.val_uint32);
    } catch (std::exception& e) {
        answerActionError(resp, id, RMMapExceptionToError(e));
    }
}

void ServiceEventRccp::getEEDCollect(RMActionResponse* resp, int id, qv_structured_data_t* input) {
    // The catalogue has no type message of this action: a wrong type is
    // answered with the count's.
    if (!inputIs(resp, id, input, {QV_CHAR_PTR, QV_CHAR_PTR, QV_CHAR_PTR}, SRM_MSG_GetEEDCount,
                 SRM_MSG_GetEEDCount, "getEEDCollect"))
        return;
    try {
        int value;
        {
            SeLock lock;
            value = getCollectEEDFlag(inputText(input, 2));
        }
        answerValue(resp, id, static_cast<uint32_t>(value));
    } catch (std::exception& e) {
        answerActionError(resp, id, RMMapExceptionToError(e));
    }
}

void ServiceEventRccp::getHighestChangeCounter(RMActionResponse* resp, int id,
                                               qv_structured_data_t* input) {
    if (!inputIs(resp, id, input, {QV_CHAR_PTR, QV_CHAR_PTR, QV_CHAR_PTR, QV_CHAR_PTR},
                 SRM_MSG_HighestCount, SRM_MSG_HighestType, "getHighestChangeCounter"))
        return;
    try {
        unsigned int value;
        {
            SeLock lock;
            value = intGetHighestChangeCounter(inputText(input, 0), inputText(input, 1),
                                               inputText(input, 2), inputText(input, 3));
        }
        __VTrace("Out getHighestChangeCounter = %d", value);
        answerValue(resp, id, value);
    } catch (std::exception& e) {
        answerActionError(resp, id, RMMapExceptionToError(e));
    }
}

// ---- the system attention LED ----------------------------------------------------------------

int ServiceEventRccp::setMtmsLed(char* mt, char* ms) {
    if (mt == nullptr || *mt == '\0' || ms == nullptr || *ms == '\0') {
        __VError("MTMS invalid, not setting System Attention LED");
        return 1;
    }
    std::string machine = std::string(mt) + "*" + ms;
    __VDebug("/opt/vyt/bin/lshwres -m %s -r led -y sys -Findex", machine.c_str());
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        __VError("Unable to list LED resources, popen() failed.");
        return 1;
    }
    char* list[] = {
        const_cast<char*>(kLshwres), const_cast<char*>("-m"),      machine.data(),
        const_cast<char*>("-r"),     const_cast<char*>("led"),     const_cast<char*>("-y"),
        const_cast<char*>("sys"),    const_cast<char*>("-Findex"), nullptr};
    const pid_t lister = srm::spawn(kLshwres, list, fds[1]);
    close(fds[1]);
    if (lister < 0) {
        close(fds[0]);
        __VError("Unable to list LED resources, popen() failed.");
        return 1;
    }
    FILE* out = fdopen(fds[0], "r");
    if (out == nullptr) {
        close(fds[0]);
        srm::waitChild(lister);
        __VError("Unable to list LED resources, popen() failed.");
        return 1;
    }
    int result = 0;
    char line[512];
    while (fgets(line, sizeof line, out) != nullptr) {
        const size_t n = strlen(line);
        if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
        if (strstr(line, "index = ") == nullptr) {
            __VError("Unexpected format for %s.", line);
            result = -1;
            break;
        }
        char* index = strlen(line) > 8 ? line + 8 : line + strlen(line);
        char* set[] = {const_cast<char*>(kChhwres),
                       const_cast<char*>("-m"),
                       machine.data(),
                       const_cast<char*>("-o"),
                       const_cast<char*>("s"),
                       const_cast<char*>("-v"),
                       const_cast<char*>("on"),
                       const_cast<char*>("-x"),
                       index,
                       const_cast<char*>("-y"),
                       const_cast<char*>("sys"),
                       const_cast<char*>("-r"),
                       const_cast<char*>("led"),
                       nullptr};
        const pid_t setter = srm::spawn(kChhwres, set, -1);
        int status;
        if (setter < 0) {
            if (!execFailure(errno)) {
                __VError("Error forking");
                result = -1;
                break;
            }
            status = 255;  // the child could not start the command
        } else {
            status = srm::waitChild(setter);
            if (status < 0) {
                __VError("Error wait on child PID, 0x%0x", static_cast<unsigned>(setter));
                result = -1;
                break;
            }
        }
        if (status != 0) {
            __VError("Error setting Sys Attn LED, index = %s", index);
            result = status;
            break;
        }
        __VTrace("Success setting Sys Attn LED, index = %s", index);
    }
    fclose(out);
    srm::waitChild(lister);
    return result;
}

// ---- pruning --------------------------------------------------------------------------------

void ServiceEventRccp::pruneResources() {
    SeLock lock;
    time_t threshold = 0;
    __GetPruneTime(&threshold);
    std::vector<qv_resource_handle_t> removed;
    try {
        // The candidates' handles and node entries read in the selection's
        // result, never a read by key per row (every creation prunes), the
        // deletions after it.
        std::vector<qv_resource_handle_t> expired;
        char* columns[] = {const_cast<char*>("ResourceHandle"), const_cast<char*>("Nodes")};
        const char* selection = "ChangeCounter > 0";
        auto pickExpired = [&](const char* text) {
            RMBaseTable* picked = resourceTable->selectText(columns, 2, text);
            try {
                RMTableMetadata* m = picked->getMetadata(0);
                const int rows = m ? m->number_of_rows : 0;
                picked->freeMetadata(m);
                for (int i = 0; i < rows; ++i) {
                    qv_value_t handle{}, nodes{};
                    qv_value_t* places[] = {&handle, &nodes};
                    picked->getFieldsByIndex(static_cast<unsigned>(i), columns, places, 2);
                    const char* stamp = srm::origTimestamp(nodes);
                    time_t when = 0;
                    const bool parsed = srm::parseEventTime(stamp, &when);
                    if (!parsed)
                        __VTrace("strptime failed to convert timestamp=%s", stamp ? stamp : "");
                    if (parsed && when < threshold && handle.ptr_rsrc_handle != nullptr)
                        expired.push_back(*handle.ptr_rsrc_handle);
                    seFreeValue(QV_SD_PTR_ARRAY, nodes);
                    seFreeValue(QV_RSRC_HANDLE_PTR, handle);
                }
            } catch (...) {
                picked->getTree()->closeTable(picked);
                throw;
            }
            picked->getTree()->closeTable(picked);
        };
        // Only a row whose first report time is old or unreadable can be
        // pruned or traced: the selection runs on those the index names, in
        // the table's order a batch at a time.
        std::vector<qv_resource_handle_t> candidates;
        matchIndex.keepInStep(resourceTable);
        if (!matchIndex.pruneCandidates(threshold, &candidates)) {
            pickExpired(selection);
        } else {
            for (size_t at = 0; at < candidates.size(); at += SeMatchIndex::kBatch) {
                const std::vector<qv_resource_handle_t> batch(
                    candidates.begin() + long(at),
                    candidates.begin() +
                        long(std::min(candidates.size(), at + SeMatchIndex::kBatch)));
                pickExpired(SeMatchIndex::restricted(selection, batch).c_str());
            }
        }
        for (qv_resource_handle_t& h : expired) {
            auto* rcp = static_cast<ServiceEventRcp*>(findRcpByHandle(&h));
            if (rcp == nullptr) continue;
            __VTrace("Prune this resource");
            PrintRHandle(&h);
            rcp->removeEEData();
            resourceTable->deleteRows("ResourceHandle == $RH", &h);
            rowDeleted(h);
            rcp->deleteRcp();
            removed.push_back(h);
        }
    } catch (std::exception& e) {
        cu_error_t* error = RMMapExceptionToError(e);
        __VTrace("pruneResources stopped: error 0x%x", error ? unsigned(error->cu_error_id) : 0u);
        seRelease(error);
    }
    // Clients and the hub drop the handles of pruned events as of undefined
    // ones.
    reportRemoved(removed);
}
