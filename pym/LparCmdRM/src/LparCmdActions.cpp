// The class actions of Zyb.LparCmd: the partition listing (QueryPartition),
// a dynamic-partitioning command on one partition (DLParCommand) and the
// remote commands (RemoteCommand: shutdown, capability re-send, debug lines).
// Every failure is answered inside the action's structured data.
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include "LparCmd.h"
#include "LparCmdTexts.h"
#include "Sd.h"
#include "srmcommon/srm_trace.h"

namespace lparcmd {

namespace {

enum {
    qRc = 0,
    qHostname,
    qIPAddr,
    qLParID,
    qActive,
    qOSType,
    qOSLevel,
    qDLParCaps,
    qDLParInfo,
    qSysCmdCaps1,
    qSysCmdCaps2,
    qCount
};
enum { dRc = 0, dCmdRc, dStdout, dStderr, dVal1, dVal2, dCount };
enum { rRc = 0, rCmdRc, rRetMsg, rCount };
// Input elements.
enum { iMTM = 0, iMS, iLParID, iCmd, iDebugLevel, iCmdArgs };

// The texts take one int-sized number (%d or %x).
std::string Format(const char* format, int value) {
    char text[kTextArea];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// One partition's listing answer from its record (the caller holds the lock).
void Fill(Sd& out, const NodeSession& s) {
    const std::string name = fieldText(s.nodeName, kNameSize);
    out.setUint32(qRc, kRcOk);
    out.setString(qHostname, name);
    out.setString(qIPAddr, ConvertHostNameToIP(name.c_str()));
    out.setString(qLParID, fieldText(s.lparId, kFieldSize));
    out.setInt32(qActive, s.state == kStateActive ? 1 : 0);
    out.setString(qOSType, fieldText(s.osName, kFieldSize));
    out.setString(qOSLevel, fieldText(s.kernelVersion, kFieldSize));
    out.setUint32(qDLParCaps, s.dlparCaps);
    out.setInt32Array(qDLParInfo, s.drmInfo);
    out.setUint32(qSysCmdCaps1, s.remCmdCaps1);
    out.setUint32(qSysCmdCaps2, s.remCmdCaps2);
}

// A partition's Zyb.DRM "DCommand" over the management-domain session.
int InvokeDCommand(mc_sess_hndl_t h, const std::string& node, const std::string& command,
                   int32_t level, mc_class_action_rsp_2_t** rsp, qv_uint32_t* count) {
    Sd request(3);
    request.setString(0, command);
    request.setInt32(1, level);
    request.setString(2, "");
    if (h == nullptr) {
        __VError("getSessHandle pCmd=NULL");
        return -1;
    }
    qv_char_t* nodes[] = {const_cast<char*>(node.c_str())};
    return mc_invoke_class_action_bp_2(h, rsp, count, "Zyb.DRM", "DCommand", nodes, 1,
                                       request.get());
}

}  // namespace

void LparCmdRccp::invokeClassAction(telk_rmf::RMActionResponse* resp, int actionId,
                                    qv_structured_data_t* data) {
    try {
        switch (actionId) {
            case 0:
                caQueryPartition(data, resp, 0);
                break;
            case 1:
                // Its partition's runner completes it.
                if (caDlparCommand(data, resp, 1)) return;
                break;
            case 2:
                caRemoteCommand(data, resp, 2);
                break;
            default: {
                cu_error_t* e =
                    pkg_common_error(0x1000E, "LparCmdRccp::invokeClassAction", nullptr);
                resp->actionErrorResponse(actionId, e);
                cu_rel_error_1(e);
            }
        }
    } catch (std::bad_alloc&) {
        cu_error_t* e = pkg_common_error(0x10006, "LparCmdRccp::invokeClassAction", nullptr);
        resp->actionErrorResponse(actionId, e);
        cu_rel_error_1(e);
    }
    resp->responseComplete();
}

void LparCmdRccp::caQueryPartition(qv_structured_data_t* input, telk_rmf::RMActionResponse* resp,
                                   int id) {
    Sd out(qCount);
    out.setUint32(qRc, kRcUnknown);
    for (int i : {qHostname, qIPAddr, qLParID, qOSType, qOSLevel}) out.setString(i, "");
    for (int i : {qDLParCaps, qSysCmdCaps1, qSysCmdCaps2}) out.setUint32(i, 0);
    out.setInt32(qActive, 0);
    static const uint8_t kEmpty[16] = {};
    out.setInt32Array(qDLParInfo, kEmpty);
    if (input == nullptr || input->element_count < 3) {
        __VError("\tInvalid input.");
        out.setUint32(qRc, kRcInvalid);
        out.setString(qIPAddr, kTxtInvalid);
        resp->actionResponse(id, out.get());
        return;
    }
    const char* mtm = sdString(input, iMTM);
    const char* ms = sdString(input, iMS);
    const char* lpar = sdString(input, iLParID);
    if (*lpar != '\0') {
        std::unique_lock<std::mutex> hold(tableMutex());
        NodeSession* s = getRemSession(mtm, ms, lpar);
        if (s == nullptr || s == getLocSession()) {
            hold.unlock();
            out.setUint32(qRc, kRcInvalid);
            out.setString(qIPAddr, kTxtInvalid);
            resp->actionResponse(id, out.get());
            return;
        }
        const NodeSession copy = *s;
        hold.unlock();
        Fill(out, copy);
        resp->actionResponse(id, out.get());
        return;
    }
    const bool all = *mtm == '\0' && *ms == '\0';
    // Copies taken under the lock; the names are resolved outside it.
    std::vector<NodeSession> records;
    {
        std::lock_guard<std::mutex> hold(tableMutex());
        for (unsigned i = 0; i < sessionCount(); ++i) {
            NodeSession& s = slot(i);
            if (s.inUse() && (all || s.isMTMS(mtm, ms))) records.push_back(s);
        }
    }
    for (const NodeSession& r : records) {
        Sd a(qCount);
        Fill(a, r);
        resp->actionResponse(id, a.get());
    }
    Sd end(1);
    end.setInt32(0, kRcEnd);
    resp->actionResponse(id, end.get());
}

namespace {

// The six elements of a DLParCommand answer before anything is known.
void DlparDefaults(Sd& out) {
    out.setInt32(dRc, kRcOk);
    out.setInt32(dCmdRc, 0);
    out.setString(dStdout, "");
    out.setString(dStderr, "");
    out.setInt32(dVal1, 0);
    out.setInt32(dVal2, 0);
}

const char* RefusalText(int rc) { return rc == kRcInvalid ? kTxtInvalid : kTxtInactive; }

}  // namespace

bool LparCmdRccp::caDlparCommand(qv_structured_data_t* input, telk_rmf::RMActionResponse* resp,
                                 int id) {
    Sd out(dCount);
    DlparDefaults(out);
    auto answer = [&](int rc, const char* text) {
        out.setInt32(dRc, rc);
        if (text != nullptr) out.setString(dStdout, text);
        resp->actionResponse(id, out.get());
        return false;
    };
    if (input == nullptr || input->element_count <= 4) {
        __VError("\tInvalid input.");
        return answer(kRcInvalid, kTxtInvalid);
    }
    const char* mtm = sdString(input, iMTM);
    const char* ms = sdString(input, iMS);
    const char* lpar = sdString(input, iLParID);
    const char* cmd = sdString(input, iCmd);
    const int32_t level = int32_t(sdInt(input, iDebugLevel));
    __VTrace("MTMS=%s, %s LparID=%s", mtm, ms, lpar);
    __VTrace("Cmd=%s, CmdArgs=%s, DbgLevel=%d", cmd,
             hasElement(input, iCmdArgs) ? sdString(input, iCmdArgs) : "", level);
    if (*cmd == '\0') return answer(kRcInvalid, kTxtInvalid);
    if (__IllegalString(cmd)) return answer(kRcIllegal, kTxtIllegal);
    if (level == 99) {
        out.setString(dStdout, kTxtTestStdout);
        out.setString(dStderr, kTxtTestStderr);
        return answer(kRcOk, nullptr);
    }
    DlparRun run{nullptr, "", cmd, level, resp, id};
    int refused = 0;
    {
        std::lock_guard<std::mutex> hold(tableMutex());
        NodeSession* s = getRemSession(mtm, ms, lpar);
        if (s == getLocSession()) s = nullptr;
        if (s == nullptr) {
            __VError("Unknown partition!");
            refused = kRcInvalid;
        } else if (s->state != kStateActive || itsStopping.load()) {
            // A runner started once the stop waited for them would outlive
            // this object.
            __VWarning("Inactive partition!");
            refused = kRcInactive;
        } else {
            run.record = s;
            run.node = fieldText(s->nodeName, kNameSize);
            // One command at a time per partition: the mark is tested and
            // set in one step under the table's lock; a command that finds
            // it set waits in the partition's queue, holding no thread.
            if ((s->statMasks & kBusyMark) != 0) {
                __VTrace("WAITING for other DLPAR op to finish!");
                itsDlparQueue[s].push_back(run);
                return true;
            }
            s->statMasks |= kBusyMark;
            ++itsRunners;
        }
    }
    if (refused != 0) return answer(refused, RefusalText(refused));
    try {
        std::thread([this, run] { runDlpar(run); }).detach();
    } catch (std::exception&) {
        // No thread to be had, or no memory for one (the command's copy for
        // it among them): the command runs here, as it always did, moved so
        // that nothing more is allocated before the runner owns the busy
        // mark, which an escaping failure would have left set for good.
        runDlpar(std::move(run));
    }
    return true;
}

void LparCmdRccp::runDlpar(DlparRun run) {
    for (int refused = 0;;) {
        answerDlpar(run, refused);
        std::lock_guard<std::mutex> hold(tableMutex());
        auto q = itsDlparQueue.find(run.record);
        if (q == itsDlparQueue.end() || q->second.empty()) {
            if (q != itsDlparQueue.end()) itsDlparQueue.erase(q);
            run.record->statMasks &= ~kBusyMark;
            __VTrace("StatMasks=0x%x", run.record->statMasks);
            // Told under the mutex: the stop that waits for it cannot
            // return (and this object go) before.
            --itsRunners;
            itsThreadsCv.notify_all();
            return;
        }
        run = std::move(q->second.front());
        q->second.pop_front();
        // While it waited, the partition may have gone off or left the
        // managed nodes (its record inactive, or renamed): the command is
        // then refused as it would have been at once, never sent to a
        // partition that is no longer active or managed.
        const NodeSession& s = *run.record;
        if (!s.inUse() || fieldText(s.nodeName, kNameSize) != run.node)
            refused = kRcInvalid;
        else if (s.state != kStateActive || itsStopping.load())
            refused = kRcInactive;
        else
            refused = 0;
    }
}

void LparCmdRccp::answerDlpar(const DlparRun& run, int refused) {
    try {
        Sd out(dCount);
        DlparDefaults(out);
        if (refused != 0) {
            out.setInt32(dRc, refused);
            out.setString(dStdout, RefusalText(refused));
            run.resp->actionResponse(run.id, out.get());
            run.resp->responseComplete();
            return;
        }
        mc_sess_hndl_t h;
        {
            std::lock_guard<std::mutex> hold(tableMutex());
            h = getDRMCSession()->sessHndl;
        }
        mc_class_action_rsp_2_t* rsp = nullptr;
        qv_uint32_t count = 0;
        const int rc = InvokeDCommand(h, run.node, run.cmd, run.level, &rsp, &count);
        std::unique_ptr<mc_class_action_rsp_2_t, void (*)(mc_class_action_rsp_2_t*)> held(
            rsp, [](mc_class_action_rsp_2_t* r) {
                if (r != nullptr) mc_free_response_1(r);
            });
        out.setInt32(dRc, rc);
        if (rc == 10 || rc == 11) {
            out.setInt32(dCmdRc, kRcCommandFailed);
            out.setString(dStdout, Format(kTxtVexmod, rc));
        } else if (rc != 0) {
            __VError("mc_invoke_action fails rc=%d", rc);
            out.setString(dStdout, Format(kTxtCallFailed, rc));
        } else if (rsp == nullptr || count == 0 || rsp->mc_count == 0 || rsp->mc_data == nullptr ||
                   rsp->mc_data[0] == nullptr) {
            if (rsp != nullptr && count > 0 && rsp->mc_error.mc_errnum != 0) {
                const unsigned e = rsp->mc_error.mc_errnum;
                out.setInt32(dCmdRc, e == 0x40007 ? kRcCommandFailed : kRcVizError);
                out.setString(dStdout, Format(e == 0x40007 ? kTxtVexmod : kTxtVizError, int(e)));
            } else {
                __VError("Invalid rem_rsp_array");
                out.setInt32(dCmdRc, kRcUnknown);
                out.setString(dStdout, kTxtUnknown);
                out.setString(dStderr, Format(kTxtUnknownRsp, 0));
            }
        } else if (rsp->mc_error.mc_errnum != 0) {
            const unsigned e = rsp->mc_error.mc_errnum;
            out.setInt32(dCmdRc, e == 0x40007 ? kRcCommandFailed : kRcVizError);
            out.setString(dStdout, Format(e == 0x40007 ? kTxtVexmod : kTxtVizError, int(e)));
        } else {
            const qv_structured_data_t* d = rsp->mc_data[0];
            out.setInt32(dRc, kRcOk);
            out.setInt32(dCmdRc, int32_t(sdInt(d, 0)));
            out.setString(dStdout, sdString(d, 1));
            out.setString(dStderr, sdString(d, 2));
            out.setInt32(dVal1, int32_t(sdInt(d, 3)));
            out.setInt32(dVal2, 0);
            __VTrace("rc=%d passes=%d stderr=%s stdout=%.499s", int(sdInt(d, 0)), int(sdInt(d, 3)),
                     sdString(d, 2), sdString(d, 1));
        }
        run.resp->actionResponse(run.id, out.get());
    } catch (std::bad_alloc&) {
        // As the dispatch threads answer an action that ran out of memory.
        cu_error_t* e = pkg_common_error(0x10006, "LparCmdRccp::caDlparCommand", nullptr);
        run.resp->actionErrorResponse(run.id, e);
        cu_rel_error_1(e);
    }
    run.resp->responseComplete();
}

void LparCmdRccp::caRemoteCommand(qv_structured_data_t* input, telk_rmf::RMActionResponse* resp,
                                  int id) {
    Sd out(rCount);
    out.setInt32(rRc, kRcUnknown);
    out.setInt32(rCmdRc, 0);
    out.setString(rRetMsg, "");
    auto send = [&]() { resp->actionResponse(id, out.get()); };
    auto answer = [&](int rc, const char* text) {
        out.setInt32(rRc, rc);
        if (text != nullptr) out.setString(rRetMsg, text);
        send();
    };
    if (input == nullptr || input->element_count <= 4) {
        __VError("\tInvalid input.");
        return answer(kRcInvalid, kTxtInvalid);
    }
    const char* mtm = sdString(input, 0);
    const char* ms = sdString(input, 1);
    const char* lpar = sdString(input, 2);
    const int cmdId = int(sdInt(input, 3));
    const char* args = sdString(input, 4);
    __VDebug("MTMS=<%s,%s> LparID=%s", mtm, ms, lpar);
    __VDebug("CmdID=%d, Args=%s", cmdId, args);
    NodeSession* s = nullptr;
    std::string node;
    uint32_t caps = 0;
    mc_sess_hndl_t h = nullptr;
    if (cmdId != 2) {
        std::lock_guard<std::mutex> hold(tableMutex());
        s = getRemSession(mtm, ms, lpar);
        if (s == nullptr) {
            __VError("Unknown partition!");
        } else if (s->state != kStateActive) {
            __VWarning("Inactive partition!");
            node = "-";
        } else {
            node = fieldText(s->nodeName, kNameSize);
            caps = s->remCmdCaps1;
        }
        h = getDRMCSession()->sessHndl;
    }
    if (cmdId != 2 && s == nullptr) return answer(kRcInvalid, kTxtInvalid);
    if (cmdId != 2 && node == "-") return answer(kRcInactive, kTxtInactive);
    switch (cmdId) {
        case 2: {
            const bool any = (*mtm == '\0' && *ms == '\0') || std::strcmp(mtm, "n/a") == 0 ||
                             std::strcmp(ms, "n/a") == 0;
            std::vector<std::string> names;
            {
                std::lock_guard<std::mutex> hold(tableMutex());
                for (unsigned i = 0; i < sessionCount(); ++i) {
                    NodeSession& r = slot(i);
                    if (!r.inUse()) continue;
                    if (any || r.isMTMS(mtm, ms))
                        names.push_back(fieldText(r.nodeName, kNameSize));
                    else
                        __VWarning("Invalid MTMS in dlparreset (%s, %s)!", mtm, ms);
                }
            }
            for (const std::string& n : names) NotifyCimom(n);
            return answer(kRcOk, nullptr);
        }
        case 3:
            if (hasElement(input, 4) && args[0] == '0') {
                cmdDEBUG = 0;
                return answer(kRcOk, kTxtDebugOff);
            }
            cmdDEBUG = 1;
            return answer(kRcOk, kTxtDebugOn);
        case 1: {
            if (*args == '\0') {
                __VWarning("No command found!");
                return answer(kRcInvalid, kTxtInvalid);
            }
            if (__IllegalString(args)) {
                __VWarning("Illegal options found!");
                return answer(kRcIllegal, kTxtIllegal);
            }
            std::string command(kShutdownArea, '\0');
            command.assign("shutdown ");
            command.append(args);
            if (command.size() + 1 > kShutdownArea) return answer(kRcInvalid, kTxtInvalid);
            if ((caps & 1) == 0) {
                __VWarning("No shutdown supported Cap1=%x!", caps);
                return answer(kRcUnsupported, kTxtUnsupported);
            }
            mc_class_action_rsp_2_t* rsp = nullptr;
            qv_uint32_t count = 0;
            const int rc = InvokeDCommand(h, node, command, 0, &rsp, &count);
            if (rc == 11) {
                __VWarning("mc_invoke_class_action fails due to shutdown!");
                out.setInt32(rRc, kRcOk);
            } else if (rc != 0) {
                __VWarning("mc_invoke_class_action fails rc=%d", rc);
                out.setInt32(rRc, kRcCallFailed);
                out.setInt32(rCmdRc, rc);
                out.setString(rRetMsg, Format(kTxtCallFailed, rc));
            } else if (rsp == nullptr || count == 0) {
                __VWarning("Empty rsp_array.");
                out.setInt32(rCmdRc, kRcCommandFailed);
                out.setString(rRetMsg, Format(kTxtVexmod, 0));
            } else if (rsp->mc_count == 0 || rsp->mc_data == nullptr ||
                       rsp->mc_data[0] == nullptr) {
                __VWarning("Invalid pdata.");
                out.setInt32(rRc, kRcOk);
            } else {
                out.setInt32(rRc, kRcOk);
                out.setInt32(rCmdRc, int32_t(sdInt(rsp->mc_data[0], 0)));
                out.setString(rRetMsg, sdString(rsp->mc_data[0], 1));
            }
            if (rsp != nullptr) mc_free_response_1(rsp);
            return send();
        }
        default:
            return answer(kRcInvalid, nullptr);
    }
}

}  // namespace lparcmd
