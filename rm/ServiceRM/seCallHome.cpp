// The call-home decision, the request text and its file, the hand-over to
// the agent's request program.
#include "seCallHome.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "GktRccp.h"
#include "ServiceEventRccp.h"
#include "ServiceEventRcp.h"
#include "ServiceRM.h"
#include "seEEDFiles.h"
#include "seModel.h"
#include "srmcommon/srm_spawn.h"
#include "srmcommon/srm_trace.h"

namespace {

// ---- reading the event's values -----------------------------------------------------------

const qv_structured_data_element_t* field(const qv_structured_data_t* sd, int f,
                                          qv_data_type_t type) {
    if (sd == nullptr || f < 0 || sd->element_count <= unsigned(f)) return nullptr;
    return sd->elements[f].data_type == type ? &sd->elements[f] : nullptr;
}

// Null for absent (not present, another type, or a null text).
const char* textOf(const qv_structured_data_t* sd, int f) {
    const auto* e = field(sd, f, QV_CHAR_PTR);
    return e != nullptr ? e->value.ptr_char : nullptr;
}

bool present(const qv_structured_data_t* sd, int f) {
    return sd != nullptr && f >= 0 && sd->element_count > unsigned(f);
}

bool nonEmpty(const char* s) { return s != nullptr && *s != '\0'; }

const qv_array_t* listOf(const qv_structured_data_t* sd, int f) {
    const auto* e = field(sd, f, QV_CHAR_PTR_ARRAY);
    return e != nullptr ? e->value.ptr_array : nullptr;
}

unsigned countOf(const qv_array_t* a) { return a != nullptr ? a->element_count : 0; }

const char* elementOf(const qv_array_t* a, unsigned i) {
    return i < countOf(a) ? a->elements[i].ptr_char : nullptr;
}

bool anyNonEmpty(const qv_array_t* a) {
    for (unsigned i = 0; i < countOf(a); ++i)
        if (nonEmpty(a->elements[i].ptr_char)) return true;
    return false;
}

const qv_structured_data_t* entryOf(const qv_array_t* a, unsigned i) {
    return i < countOf(a) ? a->elements[i].ptr_sd : nullptr;
}

// ---- the request's entries ----------------------------------------------------------------

// A value can never form an entry of its own: no line break, no "<" that
// opens "<==>" or "<=;=>".
std::string clean(const char* value) {
    std::string out = value != nullptr ? value : "";
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\n' || out[i] == '\r') {
            out[i] = ' ';
        } else if (out[i] == '<' &&
                   (out.compare(i, 4, "<==>") == 0 || out.compare(i, 5, "<=;=>") == 0)) {
            out[i] = '(';
        }
    }
    return out;
}

class Request {
  public:
    void text(const char* key, const std::string& value) {
        const std::string entry = std::string(key) + "<==>" + value + "<=;=>";
        __VDebug("CHOME_CMD: %s", entry.c_str());
        out += '\n';
        out += entry;
    }
    void text(const char* key, const char* value) { text(key, clean(value)); }
    void number(const char* key, int value) {
        const std::string entry = std::string(key) + "<==>" + std::to_string(value) + "<=;=>";
        __VDebug("CHOME_CMD_INT: %s", entry.c_str());
        out += '\n';
        out += entry;
    }
    void head(const char* key, bool lineFeed) {
        std::string h = "\n" + std::string(key) + "<==>" + (lineFeed ? "\n" : "");
        __VDebug("CHOME_TAG: %s", h.c_str() + 1);
        out += h;
    }
    void item(const char* value, const char* terminator) {
        const std::string i = " " + clean(value) + terminator;
        __VDebug("CHOME_ADD: %s", i.c_str());
        out += i;
    }
    void end() { out += " <=;=>"; }
    // Rows 33, 34, 41 to 48: one element as a text entry, more as a list.
    void textList(const char* key, const qv_array_t* list) {
        if (!anyNonEmpty(list)) return;
        if (countOf(list) == 1) {
            text(key, elementOf(list, 0));
            return;
        }
        head(key, true);
        for (unsigned i = 0; i < countOf(list); ++i) item(elementOf(list, i), ";\n");
        end();
    }
    std::string out;
};

const rm_attribute_value_t& at(const rm_attribute_value_t* values, int id) { return values[id]; }
const char* textValue(const rm_attribute_value_t* values, int id) {
    return at(values, id).rm_data_type == QV_CHAR_PTR ? at(values, id).rm_value.ptr_char : nullptr;
}

// The FRU rows of one field kind (16, 17, 20 to 23): each entry's text with
// an empty terminator when present, then ";".
void fruTextRows(Request& r, const qv_array_t* frus, const char* key, int f) {
    bool any = false;
    for (unsigned i = 0; i < countOf(frus); ++i) any = any || nonEmpty(textOf(entryOf(frus, i), f));
    if (!any) return;
    r.head(key, false);
    for (unsigned i = 0; i < countOf(frus); ++i) {
        const qv_structured_data_t* fru = entryOf(frus, i);
        if (present(fru, f)) r.item(textOf(fru, f), "");
        r.item(";", "");
    }
    r.end();
}

// Rows 18 and 19: every non-empty element, then ";\n" per entry.
void fruListRows(Request& r, const qv_array_t* frus, const char* key, int f) {
    bool any = false;
    for (unsigned i = 0; i < countOf(frus); ++i)
        any = any || countOf(listOf(entryOf(frus, i), f)) > 0;
    if (!any) return;
    r.head(key, true);
    for (unsigned i = 0; i < countOf(frus); ++i) {
        const qv_array_t* l = listOf(entryOf(frus, i), f);
        for (unsigned k = 0; k < countOf(l); ++k)
            if (nonEmpty(elementOf(l, k))) r.item(elementOf(l, k), " ");
        r.item("", ";\n");
    }
    r.end();
}

// An EED path of the event, as listed: its canonical form inside the area,
// else nothing (a reporter could otherwise have the agent send any file).
std::string listedEED(const char* path, const char* eedArea) {
    std::string canonical;
    if (!nonEmpty(path)) return "";
    if (!pathInside(path, eedArea, &canonical)) {
        __VWarning("EED path outside the EED area not listed <%s>", path);
        return "";
    }
    return canonical;
}

}  // namespace

std::string buildCallHomeRequest(const rm_attribute_value_t* values, int type,
                                 const char* checkStopEED, const CecView& cecs,
                                 const char* eedArea) {
    Request r;
    const qv_array_t* nodes = at(values, SE_Nodes).rm_data_type == QV_SD_PTR_ARRAY
                                  ? at(values, SE_Nodes).rm_value.ptr_array
                                  : nullptr;
    const qv_structured_data_t* n0 = entryOf(nodes, 0);
    const char* errorClass = textOf(n0, NF_ErrorClass);
    const bool osClass = errorClass != nullptr && strcmp(errorClass, "OS") == 0;

    const char* devMT = textOf(n0, NF_DevMT);
    const char* devMS = textOf(n0, NF_DevMS);
    r.text("FDMachineType", devMT);
    r.text("FDMachineSerial", devMS);
    const bool known = cecs.known && cecs.known(devMT ? devMT : "", devMS ? devMS : "");
    if (!known) {
        __VWarning("Found Unknown/Invalid MTMS for CallHome");
        r.head("FDAdditionalMachine", true);
        if (cecs.machines)
            for (const std::string& m : cecs.machines()) r.item(m.c_str(), ";\n");
        r.end();
    }
    r.text("EverCallHome", textValue(values, SE_CallHomeCandidate));
    r.text("CalledHome", "No");

    const char* description = nullptr;
    if (errorClass != nullptr && strcmp(errorClass, "CECCSP") == 0) {
        description = elementOf(listOf(n0, NF_CSPErrorText), 0);
    } else {
        description = textOf(n0, NF_ErrorText);
        const char* lang = elementOf(listOf(n0, NF_Reserve01), 0);
        const char* english = elementOf(listOf(n0, NF_Reserve02), 0);
        if (present(n0, NF_Reserve02) && lang != nullptr && strcmp(lang, "en_US") == 0 &&
            nonEmpty(english))
            description = english;
    }
    const std::string whole = clean(description);
    r.text("Description", whole.substr(0, kDescriptionCut));
    if (whole.size() > kDescriptionCut) r.text("Detail-Description", whole);
    r.number("ServiceEventVersion", int(at(values, SE_Variety).rm_value.val_uint32));
    if (nonEmpty(textValue(values, SE_VYTName))) r.text("VYTName", textValue(values, SE_VYTName));
    if (nonEmpty(textValue(values, SE_VYTId))) r.text("VYTId", textValue(values, SE_VYTId));

    const std::string vytEED = listedEED(textValue(values, SE_PtrVytEED), eedArea);
    const std::string local1 = listedEED(textOf(n0, NF_PtrLocalEED1), eedArea);
    r.head("ExtendedErrorData", true);
    if (type == CH_CheckStop && osClass) {
        const std::string scan = listedEED(checkStopEED, eedArea);
        if (scan.empty()) __VError("empty scan file<%s>", checkStopEED ? checkStopEED : "");
        r.item(scan.c_str(), "\n");
        if (!vytEED.empty()) r.item(vytEED.c_str(), ";\n");
        if (!local1.empty()) r.item(local1.c_str(), ";\n");
        r.end();
        r.text("EEDOnly", "Yes");
    } else {
        const std::string local2 = listedEED(textOf(n0, NF_PtrLocalEED2), eedArea);
        for (const std::string* p : {&vytEED, &local1, &local2})
            if (!p->empty()) r.item(p->c_str(), ";\n");
        r.end();
    }

    const qv_array_t* frus = at(values, SE_FRUList).rm_data_type == QV_SD_PTR_ARRAY
                                 ? at(values, SE_FRUList).rm_value.ptr_array
                                 : nullptr;
    if (countOf(frus) > 0) {
        r.head("FRUPartNumber", true);
        for (unsigned i = 0; i < countOf(frus); ++i) {
            const qv_structured_data_t* fru = entryOf(frus, i);
            if (present(fru, FF_PartNum)) r.item(textOf(fru, FF_PartNum), " ");
            const qv_array_t* locs = listOf(fru, FF_LocCodeV3);
            for (unsigned k = 0; k < countOf(locs); ++k)
                if (nonEmpty(elementOf(locs, k))) r.item(elementOf(locs, k), " ");
            r.item("", ";\n");
        }
        r.end();
        bool replaced = false;
        for (unsigned i = 0; i < countOf(frus); ++i)
            replaced = replaced || nonEmpty(textOf(entryOf(frus, i), FF_PartNumReplaced));
        if (replaced) {
            r.head("FRURecentlyReplaced", false);
            for (unsigned i = 0; i < countOf(frus); ++i) {
                const qv_structured_data_t* fru = entryOf(frus, i);
                if (!nonEmpty(textOf(fru, FF_PartNumReplaced))) continue;
                r.item("", "\n");
                r.item(textOf(fru, FF_RecentlyReplaced), " ");
                r.item(textOf(fru, FF_PartNumReplaced), " ");
                if (present(fru, FF_TimeReplaced)) r.item(textOf(fru, FF_TimeReplaced), " ");
            }
            r.end();
        }
        for (unsigned i = 0; i < countOf(frus); ++i)
            if (nonEmpty(textOf(entryOf(frus, i), FF_RefCode)))
                r.text("RefCode", textOf(entryOf(frus, i), FF_RefCode));
        fruTextRows(r, frus, "FRUSerialNumber", FF_FRUSerialNumber);
        fruTextRows(r, frus, "FRUCCIN", FF_CCIN);
        fruListRows(r, frus, "FRUEnclosureMachineTypeModel", FF_EnclosureMT);
        fruListRows(r, frus, "FRUEnclosureMachineSerialNumber", FF_EnclosureMS);
        fruTextRows(r, frus, "FRULogicControllingCECMachineTypeModel", FF_LogicControllingMT);
        fruTextRows(r, frus, "FRULogicControllingCECMachineSerialNumber", FF_LogicControllingMS);
        fruTextRows(r, frus, "FRUPowerControllingCECMachineTypeModel", FF_PowerControllingMT);
        fruTextRows(r, frus, "FRUPowerControllingCECMachineSerialNumber", FF_PowerControllingMS);
    }
    if (nonEmpty(textValue(values, SE_ErrLogLabel)))
        r.text("ErrorLabel", textValue(values, SE_ErrLogLabel));
    if (n0 == nullptr) return r.out;

    struct {
        const char* key;
        int f;
    } const first[] = {{"ErrorClass", NF_ErrorClass},
                       {"ErrorCode", NF_ErrorCode},
                       {nullptr, NF_ErrLogSeqNum},
                       {"ResourceName", NF_ErrLogResource},
                       {"PhysicalLocation", NF_ReportingLocCode},
                       {"OriginalTimeStamp", NF_OrigTimestamp}};
    const qv_array_t* cluster = listOf(n0, NF_Reserve04);
    if (nonEmpty(elementOf(cluster, 0))) r.text("ClusterMachineTypeModel", elementOf(cluster, 0));
    if (nonEmpty(elementOf(cluster, 1)))
        r.text("ClusterMachineSerialNumber", elementOf(cluster, 1));
    for (const auto& row : first) {
        if (row.key == nullptr) {
            const auto* seq = field(n0, NF_ErrLogSeqNum, QV_UINT32);
            r.number("ErrorSequence", seq != nullptr ? int(seq->value.val_uint32) : 0);
        } else if (nonEmpty(textOf(n0, row.f))) {
            r.text(row.key, textOf(n0, row.f));
        }
    }
    r.textList("CECMachineType", listOf(n0, NF_CecMT));
    r.textList("CECMachineSerialNumber", listOf(n0, NF_CecMS));
    if (nonEmpty(textOf(n0, NF_OSType))) r.text("OSType", textOf(n0, NF_OSType));
    struct {
        const char* key;
        int f;
    } const perNode[] = {{"PartitionID", NF_PartitionId},
                         {"PartitionName", NF_PartitionName},
                         {"HostName", NF_HostName},
                         {"OstrelID", NF_VNMNetworkID},
                         {"CreatedTimeStamp", NF_CreatedTimestamp}};
    for (unsigned i = 0; i < countOf(nodes); ++i)
        for (const auto& row : perNode)
            if (nonEmpty(textOf(entryOf(nodes, i), row.f)))
                r.text(row.key, textOf(entryOf(nodes, i), row.f));
    struct {
        const char* key;
        int f;
    } const csp[] = {{"CSPTimeStamp", NF_CSPTimestamp}, {"CSPErrorCode", NF_CSPErrorCode},
                     {"CSPErrText", NF_CSPErrorText},   {"CSPLocCode", NF_CSPLocCode},
                     {"CSPIntFRUId", NF_CSPIntFRUId},   {"CSPPriority", NF_CSPPriority},
                     {"CSPLog", NF_CSPLogDetails},      {"CSPOPPanelCodes", NF_CSPOpPanel}};
    for (const auto& row : csp) r.textList(row.key, listOf(n0, row.f));
    if (errorClass != nullptr && strcmp(errorClass, "PYM") == 0)
        r.text("ComponentID", textValue(values, SE_ComponentID));
    if (errorClass != nullptr && strcmp(errorClass, "ROZU") == 0)
        r.text("SpecialHandling", textValue(values, SE_SpecialHandling));
    return r.out;
}

std::string writeCallHomeFile(const std::string& text, const char* dir) {
    std::string path;
    int fd = -1;
    // Taken names are skipped; the bound only stops a directory that
    // refuses every name (EEXIST forever) from holding the thread.
    for (int tries = 0; tries < 100000 && fd < 0; ++tries) {
        path = std::string(dir) + "/TWL_" + std::to_string(random());
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        __VError("Can't open file %s", path.c_str());
        return "";
    }
    __VDebug("file_name=<%s> fd=%d", path.c_str(), fd);
    // The mode is the file's whatever the umask.
    bool ok = fchmod(fd, 0644) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += size_t(n);
    }
    if (ok && fsync(fd) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    if (!ok) {
        __VError("Can't write file %s, errno %d", path.c_str(), errno);
        unlink(path.c_str());
        return "";
    }
    return path;
}

// ---- the event's side -------------------------------------------------------------------------

namespace {

GktRccp* gktOf(ServiceEventRcp* rcp) {
    return static_cast<GktRccp*>(rcp->getRccp()->getRmcp()->findRccpByName(kGktClass));
}

CecView cecViewOf(GktRccp* gkt) {
    CecView view;
    if (gkt == nullptr) return view;
    view.known = [gkt](const char* mt, const char* ms) { return gkt->findCEC(mt, ms) != nullptr; };
    view.machines = [gkt] {
        std::vector<std::string> out;
        const unsigned size = gkt->getCECArrSize();
        __VDebug("getCECArrSize=%u", size);
        for (unsigned i = 0; i < size; ++i)
            if (const CECState* c = gkt->findCEC(i))
                out.push_back(std::string(c->mtm) + "_" + c->ms);
        return out;
    };
    return view;
}

// A machine missing from the table (or no table at all) counts as on.
bool switchOn(GktRccp* gkt, const char* mt, const char* ms, bool notification) {
    if (gkt == nullptr) return true;
    int flag = 1;
    const char* m = mt ? mt : "";
    const char* s = ms ? ms : "";
    const int missing = notification ? gkt->intGetSurveillanceNotification(m, s, flag)
                                     : gkt->intGetCallHome(m, s, flag);
    return missing != 0 || flag != 0;
}

}  // namespace

int ServiceEventRcp::doCallHome(rm_attribute_value_t* values, int type) {
    __VTrace("In doCallHome.2 chome_type=%d", type);
    GktRccp* gkt = gktOf(this);
    if (gkt == nullptr) __VError("Can't get to pGkt Class!");
    const std::string text =
        buildCallHomeRequest(values, type, getCheckStopEED(), cecViewOf(gkt), kEEDArea);
    const std::string path = writeCallHomeFile(text);
    if (path.empty()) return 0;
    char* argv[] = {const_cast<char*>(kCallHomeProgram), const_cast<char*>("-f"),
                    const_cast<char*>(path.c_str()), nullptr};
    // A program that is not there cannot be started; the file stays for an
    // agent that comes later.
    if (access(kCallHomeProgram, X_OK) != 0 || srm::spawnDetached(kCallHomeProgram, argv) != 0) {
        __VError("\t calltwl failed rc=%d", 1);
        return 0;
    }
    return 1;
}

int ServiceEventRcp::doCallHome(int nodesIndex) {
    int result = 1;
    GktRccp* gkt = gktOf(this);
    __VTrace("In doCallHome.1 nodesIndex=%d", nodesIndex);
    const qv_value_t nodes = myValues[SE_Nodes].rm_value;
    const qv_array_t* list =
        myValues[SE_Nodes].rm_data_type == QV_SD_PTR_ARRAY ? nodes.ptr_array : nullptr;
    const qv_structured_data_t* n0 = entryOf(list, 0);
    const char* mt = elementOf(listOf(n0, NF_CecMT), 0);
    const char* ms = elementOf(listOf(n0, NF_CecMS), 0);
    const char* errorClass = textOf(entryOf(list, unsigned(nodesIndex)), NF_ErrorClass);
    __VDebug("ErrorClass = %s", errorClass ? errorClass : "");

    if (errorClass != nullptr && strcasecmp(errorClass, "SURVALNC") == 0) {
        __VDebug("Processing LAN Surveillance Class Error");
        if (switchOn(gkt, mt, ms, true)) {
            __VDebug("Surveillance Notification is enabled");
            if (doCallHome(myValues, CH_Normal) == 0) {
                __VError("doCallHome.2 for Surveillance Notification failed");
                result = 0;
            } else {
                __VDebug("Surveillance Notification was successful");
            }
        }
        __VTrace("Out doCallHome.1");
        return result;
    }
    if (!getCallHomeCandidate()) {
        __VDebug("Skip Not Candidate");
        __VTrace("Out doCallHome.1");
        return 0;
    }
    const char* label = myValues[SE_ErrLogLabel].rm_value.ptr_char;
    const bool checkstop = label != nullptr && strcmp(label, "SCAN_ERROR_CHRP") == 0;
    const unsigned state = getCalledHome();
    const char* scanEED = checkstop ? getCheckStopEED() : nullptr;
    if (scanEED != nullptr && *scanEED == '\0') scanEED = nullptr;
    __VDebug("scanEED=%s, ckstopSE=%d", scanEED ? scanEED : "", checkstop);

    if (state == 2 || (!checkstop && state == 1)) {
        __VDebug("Skip.1 CallHomeStatus=%u", state);
        result = 0;
    } else if (checkstop && scanEED == nullptr && state == 1) {
        __VDebug("Skip.2 CallHomeStatus=%u", state);
        result = 0;
    } else if (!switchOn(gkt, mt, ms, false)) {
        __VDebug("Skip CallHome callHomeOn=%d", 0);
        result = 0;
    } else if (checkstop && scanEED != nullptr && state == 1) {
        __VDebug("Callhome checkstop file scanEED=<%s>", scanEED);
        if (doCallHome(myValues, CH_CheckStop) == 0) {
            __VError("doCallHome.1 failed");
            result = 0;
        } else {
            updateCalledHome(2);
        }
    } else {
        __VDebug("Callhome normal");
        if (doCallHome(myValues, CH_Normal) == 0) {
            __VError("doCallHome.2 failed");
            result = 0;
        } else {
            updateCalledHome(checkstop && scanEED != nullptr ? 2 : 1);
        }
    }
    __VTrace("Out doCallHome.1");
    return result;
}
