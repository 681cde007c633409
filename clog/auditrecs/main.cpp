// auditrecs and auditpurge: one program under two names that lists
// (GetRecords) or deletes (DeleteRecords) records of the audit logs, chosen
// by subsystem, node and a selection string with time notations.
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "auditrecs_texts.h"
#include "display.h"
#include "messages.h"
#include "nodeutil/cu_error.h"
#include "nodeutil/cu_ext.h"
#include "resclient/mc_api.h"
#include "timespec.h"

namespace {

using namespace auditrecs;

constexpr char kClass[] = "Zyb.AuditLog";
// The hub's answer to a selection that matches nothing (2610-407).
constexpr uint32_t kNoResources = 0x40008;

struct Run {
    bool purge = false;
    bool all = false, longForm = false, headings = true, verbose = false;
    bool selectionGiven = false;
    std::string nodeText, subsystem, selection;
    std::vector<std::string> nodes;
    std::vector<int> columns;
    bool columnsGiven = false;
    int status = 0;
    Display* display = nullptr;
};

std::string threadError() {
    cu_error_t* e = nullptr;
    char* t = nullptr;
    std::string s;
    if (cu_get_error_1(&e) == 0 && e != nullptr && cu_get_errmsg_1(e, &t) == 0 && t != nullptr)
        s = t;
    if (t != nullptr) cu_rel_errmsg_1(t);
    if (e != nullptr) cu_rel_error_1(e);
    return s;
}

void callFailed(Run& run, const char* call) {
    say(stderr, kMsgVizCall, gProgram.c_str(), call, threadError().c_str());
    run.status = 1;
}

void answerError(Run& run, const mc_errnum_t& e) {
    say(stderr, kMsgVizAnswer, gProgram.c_str(), e.mc_error_msg ? e.mc_error_msg : "");
    run.status = 1;
}

mc_session_opts_t getScope() {
    const char* s = std::getenv("QV_MANAGEMENT_SCOPE");
    const std::string v = s != nullptr ? s : "";
    if (v == "2" || v == "PeerDomain") return MC_SESSION_OPTS_SR_SCOPE;
    if (v == "3" || v == "MgmtDomain") return MC_SESSION_OPTS_DM_SCOPE;
    return MC_SESSION_OPTS_DM_SR_LOCAL_SCOPE;
}

int startSession(mc_session_opts_t scope, mc_sess_hndl_t* s) {
    qv_contact_t contact{};
    contact.type = QV_CONTACT_ENV_VAR;
    return mc_start_session_2(&contact, 1, scope, s);
}

std::string quoted(const std::string& name) {
    char* q = cu_quote_expr_string_1(name.c_str());
    std::string s = q != nullptr ? q : "\"\"";
    std::free(q);
    return s;
}

// The structured input of the action.
struct Input {
    qv_structured_data_t* sd = nullptr;
    explicit Input(const Run& run) {
        const uint32_t n = run.purge ? 1 : 2;
        sd = static_cast<qv_structured_data_t*>(
            std::calloc(1, sizeof(qv_structured_data_t) + sizeof(qv_structured_data_element_t)));
        if (sd == nullptr) return;
        sd->element_count = n;
        sd->elements[0].data_type = QV_CHAR_PTR;
        sd->elements[0].value.ptr_char = const_cast<char*>(run.selection.c_str());
        if (!run.purge) {
            sd->elements[1].data_type = QV_UINT32;
            sd->elements[1].value.val_uint32 = run.longForm ? 1 : 0;
        }
    }
    ~Input() { std::free(sd); }
};

struct Answer {
    Run* run;
    std::string node;
};

void handleData(Run& run, const std::string& node, qv_sd_ptr_t* data, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        if (run.purge) {
            if (!run.verbose) continue;
            const qv_structured_data_t* sd = data[i];
            const int deleted =
                sd != nullptr && sd->element_count > 0 && sd->elements[0].data_type == QV_UINT32
                    ? int(sd->elements[0].value.val_uint32)
                    : 0;
            if (run.all || !run.nodes.empty()) std::printf("%s: ", node.c_str());
            say(stdout, kMsgDeleted, gProgram.c_str(), deleted);
        } else {
            run.display->record(data[i], node);
        }
    }
}

void onLogAnswer(mc_sess_hndl_t, mc_action_rsp_t* r, void* arg) {
    auto* a = static_cast<Answer*>(arg);
    if (r->mc_error.mc_errnum != 0)
        answerError(*a->run, r->mc_error);
    else
        handleData(*a->run, a->node, r->mc_data, r->mc_count);
    mc_free_response_1(r);
}

void onClassAnswer(mc_sess_hndl_t, mc_class_action_rsp_2_t* r, void* arg) {
    auto* run = static_cast<Run*>(arg);
    if (r->mc_error.mc_errnum != 0)
        answerError(*run, r->mc_error);
    else
        handleData(*run, r->mc_node_name ? r->mc_node_name : " ", r->mc_data, r->mc_count);
    mc_free_response_1(r);
}

// The selection of a subsystem's logs: every node's, or those of the nodes
// named.
std::string p_enum_template_ss_only(const std::string& subsystem) {
    return "Name == " + quoted(subsystem);
}
std::string p_enum_template_ss_nodenames(const std::string& subsystem,
                                         const std::vector<std::string>& nodes) {
    std::string sel = "Name==" + quoted(subsystem) + "&&NodeNameList|<{";
    for (size_t i = 0; i < nodes.size(); ++i) sel += (i ? "," : "") + quoted(nodes[i]);
    return sel + "}";
}

// The logs of the subsystem, each asked for its records.
void bySubsystem(Run& run, mc_sess_hndl_t s, const Input& in) {
    const std::string sel = run.nodes.empty()
                                ? p_enum_template_ss_only(run.subsystem)
                                : p_enum_template_ss_nodenames(run.subsystem, run.nodes);
    const char* attrs[1] = {"NodeNameList"};
    mc_query_rsp_t* r = nullptr;
    qv_uint32_t n = 0;
    if (mc_query_p_select_bp_1(s, &r, &n, kClass, sel.c_str(), const_cast<char**>(attrs), 1) != 0) {
        callFailed(run, "mc_query_p_select_bp");
        return;
    }
    std::vector<Answer> answers;
    std::vector<qv_resource_handle_t> handles;
    bool reported = false;
    for (uint32_t i = 0; i < n; ++i) {
        if (r[i].mc_error.mc_errnum == kNoResources) continue;
        if (r[i].mc_error.mc_errnum != 0) {
            answerError(run, r[i].mc_error);
            reported = true;
            continue;
        }
        std::string node = " ";
        if (r[i].mc_attr_count == 1 && r[i].mc_attrs[0].mc_at_dtype == QV_CHAR_PTR_ARRAY &&
            r[i].mc_attrs[0].mc_at_value.ptr_array != nullptr &&
            r[i].mc_attrs[0].mc_at_value.ptr_array->element_count > 0 &&
            r[i].mc_attrs[0].mc_at_value.ptr_array->elements[0].ptr_char != nullptr)
            node = r[i].mc_attrs[0].mc_at_value.ptr_array->elements[0].ptr_char;
        answers.push_back({&run, node});
        handles.push_back(r[i].mc_rsrc_hndl);
    }
    if (r != nullptr) mc_free_response_1(r);
    if (answers.empty()) {
        if (!reported) say(stderr, kMsgNoSubsystem, gProgram.c_str(), run.subsystem.c_str());
        return;
    }
    mc_cmdgrp_hndl_t group{};
    if (mc_start_cmd_grp_1(s, MC_CMD_GRP_OPTS_NONE, &group) != 0) {
        callFailed(run, "mc_start_cmd_grp");
        return;
    }
    const char* action = run.purge ? "DeleteRecords" : "GetRecords";
    for (size_t i = 0; i < answers.size(); ++i)
        if (mc_invoke_action_ac_1(group, onLogAnswer, &answers[i], handles[i], action, in.sd) != 0)
            callFailed(run, "mc_invoke_action_ac");
    if (mc_send_cmd_grp_wait_1(group) != 0) callFailed(run, "mc_send_cmd_grp_wait");
}

void byClass(Run& run, mc_sess_hndl_t s, const Input& in) {
    std::vector<char*> nodes;
    for (std::string& n : run.nodes) nodes.push_back(n.data());
    const char* action = run.purge ? "DeleteRecords" : "GetRecords";
    if (mc_invoke_class_action_bc_2(s, onClassAnswer, &run, kClass, action,
                                    nodes.empty() ? nullptr : nodes.data(),
                                    qv_uint32_t(nodes.size()), in.sd) != 0)
        callFailed(run, run.purge ? "mc_invoke_class_action_bc" : "mc_invoke_class_action");
}

int usage(const Run& run, int status) {
    say(stdout, run.purge ? kMsgUsagePurge : kMsgUsageList);
    return status;
}

int program(Run& run, int argc, char** argv) {
    const char* options = run.purge ? "ahn:s:S:V" : "ahn:s:S:xl";
    bool help = false;
    opterr = 1;
    int opt;
    while ((opt = getopt(argc, argv, options)) != -1) {
        switch (opt) {
            case 'a':
                run.all = true;
                break;
            case 'h':
                help = true;
                break;
            case 'n':
                run.nodeText = optarg;
                break;
            case 'S':
                run.subsystem = optarg;
                break;
            case 'x':
                run.headings = false;
                break;
            case 'l':
                run.longForm = true;
                break;
            case 'V':
                run.verbose = true;
                break;
            case 's': {
                run.selectionGiven = true;
                const Processed p = proc_select_string(optarg);
                switch (p.result) {
                    case Notation::kOk:
                        run.selection = p.text;
                        break;
                    case Notation::kOddDigits:
                        say(stderr, kMsgBadNotation, gProgram.c_str());
                        run.status = 5;
                        break;
                    case Notation::kOutOfRange:
                        say(stderr, kMsgBadTime, gProgram.c_str());
                        run.status = 5;
                        break;
                    case Notation::kClock: {
                        char head[128];
                        std::snprintf(head, sizeof head, text(kMsgSystemCall), gProgram.c_str(),
                                      "gettimeofday");
                        std::fprintf(stderr, "%s%s\n", head, std::strerror(p.error));
                        run.status = 2;
                        break;
                    }
                    case Notation::kEmpty:
                        run.status = 5;
                        break;
                }
                break;
            }
            default:
                run.status = 3;
                break;
        }
    }
    if (help) return usage(run, 0);
    if (run.all && !run.nodeText.empty()) {
        say(stderr, kMsgAllWithNodes, gProgram.c_str());
        run.status = 5;
    }
    if (run.purge && !run.selectionGiven) run.status = 5;
    if (!run.purge) {
        const int operands = argc - optind;
        if (!(operands == 1 && std::strcmp(argv[optind], "*") == 0)) {
            for (int i = optind; i < argc; ++i) {
                const char* const* f =
                    std::find_if(std::begin(kFieldNames), std::end(kFieldNames),
                                 [&](const char* n) { return std::strcmp(n, argv[i]) == 0; });
                if (f == std::end(kFieldNames)) {
                    say(stderr, kMsgBadOperand, gProgram.c_str(), argv[i]);
                    run.status = 5;
                } else {
                    run.columns.push_back(int(f - std::begin(kFieldNames)));
                    run.columnsGiven = true;
                }
            }
        }
        if (!run.columnsGiven) {
            const bool star = operands == 1;
            const bool domain = run.all || !run.nodeText.empty();
            if (domain)
                run.columns =
                    star ? std::vector<int>{kNodeName,   kTime,     kSubsystem, kCategory,
                                            kTemplateId, kSequence, kMessage}
                         : std::vector<int>{kNodeName, kTime, kSubsystem, kCategory, kMessage};
            else
                run.columns = star ? std::vector<int>{kTime,       kSubsystem, kCategory,
                                                      kTemplateId, kSequence,  kMessage}
                                   : std::vector<int>{kTime, kSubsystem, kCategory, kMessage};
        }
    }
    if (run.status != 0) return usage(run, run.status);

    for (size_t from = 0; from <= run.nodeText.size();) {
        const size_t comma = run.nodeText.find(',', from);
        const std::string n = run.nodeText.substr(
            from, comma == std::string::npos ? std::string::npos : comma - from);
        if (!n.empty()) run.nodes.push_back(n);
        if (comma == std::string::npos) break;
        from = comma + 1;
    }

    Display display(run.columns, run.longForm, run.headings, run.nodes);
    run.display = &display;
    if (!run.purge && !display.prepare()) return display.status;

    mc_sess_hndl_t session = nullptr;
    // A lone -n name that is a subsystem of the local node is taken as one.
    if (run.nodes.size() == 1 && run.nodeText.find(',') == std::string::npos && !run.all &&
        run.subsystem.empty()) {
        if (startSession(MC_SESSION_OPTS_LOCAL_SCOPE, &session) != 0) {
            callFailed(run, "mc_start_session");
            return run.status;
        }
        mc_enumerate_rsp_t* r = nullptr;
        qv_uint32_t n = 0;
        const std::string sel = "Name == " + quoted(run.nodes[0]);
        bool found = false;
        if (mc_enumerate_resources_bp_1(session, &r, &n, kClass, sel.c_str()) != 0) {
            callFailed(run, "mc_enumerate_resources_bp");
        } else {
            for (uint32_t i = 0; i < n; ++i) {
                if (r[i].mc_error.mc_errnum == kNoResources) continue;
                if (r[i].mc_error.mc_errnum != 0)
                    answerError(run, r[i].mc_error);
                else if (r[i].mc_rsrc_handle_count > 0)
                    found = true;
            }
        }
        if (r != nullptr) mc_free_response_1(r);
        if (run.status != 0) {
            mc_end_session_1(session);
            return run.status;
        }
        if (found) {
            run.subsystem = run.nodes[0];
            run.nodes.clear();
        } else {
            mc_end_session_1(session);
            session = nullptr;
        }
    }
    const bool domain = run.all || !run.nodes.empty();
    if (session == nullptr &&
        startSession(domain ? getScope() : MC_SESSION_OPTS_LOCAL_SCOPE, &session) != 0) {
        callFailed(run, "mc_start_session");
        return run.status;
    }
    display.setSession(session);
    const Input in(run);
    if (in.sd == nullptr) {
        say(stderr, kMsgNoMemory, gProgram.c_str());
        mc_end_session_1(session);
        return 2;
    }
    if (!run.subsystem.empty())
        bySubsystem(run, session, in);
    else
        byClass(run, session, in);
    if (!run.purge) {
        display.finish();
        if (display.status != 0 && run.status == 0) run.status = display.status;
    }
    mc_end_session_1(session);
    return run.status;
}

}  // namespace

int main(int argc, char** argv) {
    setlocale(LC_ALL, "");
    openCatalogue();
    const char* slash = std::strrchr(argv[0], '/');
    gProgram = slash != nullptr ? slash + 1 : argv[0];
    int status = 0;
    if (gProgram == "auditrecs" || gProgram == "auditpurge") {
        Run run;
        run.purge = gProgram == "auditpurge";
        status = program(run, argc, argv);
    }
    closeCatalogue();
    std::fflush(stdout);
    return status;
}
