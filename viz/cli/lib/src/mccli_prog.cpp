// The shape every program shares: start, operand forms, phase 2 and the end.
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "mccli/mccli.h"
#include "nodeutil/cu_ext.h"

// Carries a program from its start to its exit code. mccli_program_start sets the state for
// parsing, mccli_parse_operand splits an operand into a descriptor, and mccli_program_phase2 opens
// the session that mccli_desc_class and mccli_desc_handles use to turn the descriptor into a class
// name and handles. Errors reported on the way are kept in the shared exit code, which
// mccli_program_end returns after ending the session.
void mccli_program_start(const char* argv0) {
    mccli_set_quotestrings(-1);
    mccli_set_progname(argv0);
    mccli_set_phase(1);
    std::setlocale(LC_ALL, "");
}

void mccli_usage(int set) { mccli_output_message(set, 1, mccli_usage_text(set), {}); }

int mccli_program_phase2(const mccli_settings& settings, mc_sess_hndl_t* session) {
    // The phase, delimiter and operand are set before the session starts, so a failing start
    // already prints a complete phase 2 line.
    mccli_set_phase(2);
    mccli_set_output_delimiter(settings.out_delim.c_str());
    mccli_set_operand("");
    if (settings.suppress) mccli_suppress_error_messages(MCCLI_SUPPRESS_NO_RSRC);
    return mccli_start_session(session);
}

int mccli_program_end(mc_sess_hndl_t session) {
    // A failing end is not returned here but still raises the exit code read next.
    if (session != nullptr) mccli_end_session(session);
    return mccli_get_exitcode();
}

// An empty result with *any false means no filter; with both parts given, the two tests are joined
// by &&.
std::string mccli_node_selection(const std::string& name, const std::string& node, bool* any) {
    *any = true;
    auto quoted = [](const std::string& t) {
        char* q = cu_quote_expr_string_1(t.c_str());
        std::string s = q != nullptr ? q : "\"\"";
        std::free(q);
        return s;
    };
    if (!name.empty() && !node.empty())
        return "(Name==" + quoted(name) + ")&&(NodeNameList|<{" + quoted(node) + "})";
    if (!name.empty()) return "Name==" + quoted(name);
    if (!node.empty()) return "NodeNameList|<{" + quoted(node) + "}";
    *any = false;
    return "";
}

int mccli_parse_operand(const char* arg, mccli_rd_kind kind, const std::string& sep,
                        int extra_fields, mccli_rsrc_desc* desc) {
    // A fresh desc is expected, as nodes is appended to and has_list is never cleared. With sep
    // "::", a node operand C::R::N::A::1 and no extra fields give operand C::R::N and list A, 1.
    desc->kind = kind;
    const std::string text = arg;
    std::vector<std::string> items = mccli_split(text, sep);
    int fields = kind == MCCLI_RD_SELECT ? 2 : kind == MCCLI_RD_NODE ? 3 : 1;
    if (kind == MCCLI_RD_SELECT && items.size() < 2) return mccli_operand_error(arg);
    // The operand text: the resource fields (and the program's extra fields).
    const size_t own = std::min(items.size(), static_cast<size_t>(fields));
    std::string operand;
    for (size_t i = 0; i < own; ++i) operand += (i ? sep : "") + items[i];
    desc->operand = operand;
    for (int i = 0; i < extra_fields; ++i) {
        const size_t at = fields + i;
        // Missing extra fields become empty strings, so nodes gains exactly extra_fields entries.
        desc->nodes.push_back(at < items.size() ? items[at] : std::string());
    }
    const size_t rest = static_cast<size_t>(fields + extra_fields);
    if (items.size() > rest) {
        desc->has_list = true;
        std::vector<std::string> tail(items.begin() + static_cast<long>(rest), items.end());
        desc->list = tail;
        std::string t;
        for (size_t i = 0; i < tail.size(); ++i) t += (i ? sep : "") + tail[i];
        desc->list_text = t;
    }
    switch (kind) {
        case MCCLI_RD_CLASS:
            desc->class_name = items[0];
            if (desc->class_name.empty()) return mccli_operand_error(arg);
            break;
        case MCCLI_RD_SELECT:
            desc->class_name = items[0];
            if (desc->class_name.empty()) return mccli_operand_error(arg);
            // C:: passes with an empty selection, which counts as none.
            desc->has_selection = !items[1].empty();
            desc->selection = items[1];
            break;
        case MCCLI_RD_HANDLE:
            if (mccli_parse_rh(items[0].c_str(), &desc->handle) != 0) return -1;
            break;
        case MCCLI_RD_NODE:
            desc->class_name = items[0];
            if (desc->class_name.empty()) return mccli_operand_error(arg);
            desc->rsrc_name = items.size() > 1 ? items[1] : "";
            desc->node_name = items.size() > 2 ? items[2] : "";
            desc->selection =
                mccli_node_selection(desc->rsrc_name, desc->node_name, &desc->has_selection);
            break;
    }
    return 0;
}

int mccli_desc_class(mc_sess_hndl_t s, mccli_rsrc_desc* desc) {
    // A handle operand brings no class name, so it is looked up by id; once it is kept in desc, a
    // later call returns at once.
    if (desc->kind != MCCLI_RD_HANDLE || !desc->class_name.empty()) return 0;
    return mccli_get_class_name(s, cu_get_resource_class_id_1(&desc->handle), &desc->class_name);
}

int mccli_desc_handles(mc_sess_hndl_t s, mccli_rsrc_desc* desc,
                       std::vector<qv_resource_handle_t>* handles) {
    if (desc->kind == MCCLI_RD_HANDLE) {
        handles->assign(1, desc->handle);
        return 0;
    }
    // Without a selection a null is passed, not an empty string.
    return mccli_get_rsrc_list(s, desc->class_name.c_str(),
                               desc->has_selection ? desc->selection.c_str() : nullptr, handles);
}
