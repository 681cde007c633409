#include "display.h"

#include <wchar.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "auditrecs_texts.h"
#include "messages.h"
#include "nodeutil/cu_error.h"
#include "nodeutil/cu_ext.h"

namespace auditrecs {

const char* const kFieldNames[kColumns] = {"Time",       "Subsystem", "SequenceNumber", "Category",
                                           "TemplateId", "Message",   "NodeName"};

namespace {

constexpr int kHeadings[kColumns] = {kMsgHeadTime,     kMsgHeadSubsystem, kMsgHeadSequence,
                                     kMsgHeadCategory, kMsgHeadId,        kMsgHeadDescription,
                                     kMsgHeadNode};
constexpr size_t kMessageLast = 4096;
constexpr size_t kMessageWidth = 80;

// A record's time in whole seconds and the microseconds past them: a time
// before the epoch is the second before it and a positive fraction, as
// the clock reads, not the second after it and a negative one.
int64_t secondsOf(int64_t micros) { return micros / 1000000 - (micros % 1000000 < 0 ? 1 : 0); }
unsigned microsOf(int64_t micros) { return unsigned((micros % 1000000 + 1000000) % 1000000); }

std::string timeText(int64_t seconds) {
    const std::time_t t = std::time_t(seconds);
    std::tm tm{};
    char buf[128];
    if (localtime_r(&t, &tm) == nullptr || std::strftime(buf, sizeof buf, "%x %X", &tm) == 0)
        return "";
    return buf;
}

// The first characters of `s` that fit `width` display columns.
std::string cut(const std::string& s, size_t width) {
    std::mbstate_t st{};
    size_t used = 0, at = 0;
    while (at < s.size()) {
        wchar_t wc;
        const size_t n = std::mbrtowc(&wc, s.data() + at, s.size() - at, &st);
        if (n == size_t(-1) || n == size_t(-2)) return s.substr(0, std::min(s.size(), width));
        const int w = n == 0 ? 0 : std::max(0, wcwidth(wc));
        if (used + size_t(w) > width) break;
        used += size_t(w);
        at += n == 0 ? 1 : n;
    }
    return s.substr(0, at);
}

std::string padRight(const std::string& s, size_t width) {
    const size_t w = displayWidth(s);
    return w >= width ? s : s + std::string(width - w, ' ');
}
std::string padLeft(const std::string& s, size_t width) {
    const size_t w = displayWidth(s);
    return w >= width ? s : std::string(width - w, ' ') + s;
}

std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        const size_t nl = s.find('\n', from);
        out.push_back(s.substr(from, nl == std::string::npos ? std::string::npos : nl - from));
        if (nl == std::string::npos) break;
        from = nl + 1;
    }
    // A message that ends with a new line has no further line after it.
    if (out.size() > 1 && out.back().empty()) out.pop_back();
    return out;
}

std::string sequenceText(const qv_structured_data_t* sd) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%016llx",
                  static_cast<unsigned long long>(sd->elements[2].value.val_int64));
    return buf;
}

bool shape(const qv_structured_data_t* sd) {
    if (sd == nullptr || sd->element_count < 6) return false;
    const qv_data_type_t want[6] = {QV_INT64,  QV_CHAR_PTR, QV_INT64,
                                    QV_UINT32, QV_UINT32,   QV_CHAR_PTR};
    for (int i = 0; i < 6; ++i)
        if (sd->elements[i].data_type != want[i]) return false;
    return sd->elements[5].value.ptr_char != nullptr;
}

// MessageFormat with the record's fields as its inserts (the common
// utilities' formatter prints a conversion that does not fit its insert as
// it stands); a field of a type the formatter does not take is an empty text.
std::string message(const qv_structured_data_t* sd) {
    const uint32_t n = sd->element_count - 6;
    std::vector<qv_structured_data_element_t> room(n + 1);
    auto* inserts = reinterpret_cast<qv_structured_data_t*>(room.data());
    inserts->element_count = n;
    static char empty[] = "";
    for (uint32_t i = 0; i < n; ++i) {
        qv_structured_data_element_t e = sd->elements[6 + i];
        switch (e.data_type) {
            case QV_INT32:
            case QV_UINT32:
            case QV_INT64:
            case QV_UINT64:
            case QV_FLOAT32:
            case QV_FLOAT64:
            case QV_CHAR_PTR:
                break;
            default:
                e.data_type = QV_CHAR_PTR;
                e.value.ptr_char = empty;
        }
        inserts->elements[i] = e;
    }
    char* out = nullptr;
    std::string s;
    if (cu_fmt_msg_1(sd->elements[5].value.ptr_char, inserts, n, &out) == 0 && out != nullptr)
        s = out;
    if (out != nullptr) cu_rel_errmsg_1(out);
    return s;
}

}  // namespace

size_t displayWidth(const std::string& s) {
    const size_t n = std::mbstowcs(nullptr, s.c_str(), 0);
    if (n == size_t(-1)) return s.size();
    std::wstring w(n, L'\0');
    std::mbstowcs(w.data(), s.c_str(), n + 1);
    const int width = wcswidth(w.c_str(), n);
    return width < 0 ? n : size_t(width);
}

Display::Display(std::vector<int> columns, bool longForm, bool headings,
                 const std::vector<std::string>& nodes)
    : cols_(std::move(columns)),
      long_(longForm),
      headings_(headings),
      pending_(headings),
      nodesGiven_(!nodes.empty()),
      nodes_(nodes) {}

bool Display::prepare() {
    info_ = text(kMsgInfo);
    error_ = text(kMsgError);
    size_t at = 0;
    for (size_t i = 0; i < cols_.size(); ++i) {
        const int c = cols_[i];
        std::string h = text(kHeadings[c]);
        size_t hw = 0;
        if (headings_ || long_) {
            const size_t n = std::mbstowcs(nullptr, h.c_str(), 0);
            if (n == size_t(-1) && errno == ENOMEM) {
                say(stderr, kMsgNoMemory, gProgram.c_str());
                status = 2;
                return false;
            }
            hw = displayWidth(h);
        }
        maxHeading_ = std::max(maxHeading_, hw);
        size_t w = hw;
        switch (c) {
            case kTime:
                w = std::max(hw, displayWidth(timeText(std::time(nullptr))));
                break;
            case kSubsystem:
                w = std::max<size_t>(hw, 8);
                break;
            case kSequence:
                w = std::max<size_t>(hw, 18);
                break;
            case kCategory:
                w = std::max({hw, displayWidth(info_), displayWidth(error_)});
                break;
            case kTemplateId:
                w = std::max<size_t>(hw, 3);
                break;
            case kMessage:
                w = i + 1 == cols_.size() ? kMessageLast : kMessageWidth;
                break;
            case kNodeName:
                if (!nodesGiven_) {
                    w = 13;
                } else {
                    w = std::max<size_t>(hw, 2);
                    for (const std::string& n : nodes_) w = std::max(w, displayWidth(n) + 1);
                }
                break;
        }
        head_.push_back(h);
        headWidth_.push_back(hw);
        start_.push_back(at);
        width_.push_back(w);
        at += w + 1;
    }
    return true;
}

void Display::headingLine() {
    pending_ = false;
    std::string line;
    for (size_t i = 0; i < cols_.size(); ++i) {
        line += head_[i];
        if (i + 1 < cols_.size()) line += std::string(width_[i] + 1 - headWidth_[i], ' ');
    }
    std::printf("%s\n", line.c_str());
}

void Display::finish() {
    if (pending_ && !long_) headingLine();
}

void Display::record(const qv_structured_data_t* sd, const std::string& node) {
    if (!shape(sd)) {
        say(stderr, kMsgBadRecord, gProgram.c_str());
        return;
    }
    if (first_) {
        first_ = false;
        // The node name column grows to the first record's node.
        for (size_t i = 0; i < cols_.size(); ++i) {
            if (cols_[i] != kNodeName || !nodesGiven_) continue;
            const size_t want = displayWidth(node) + 1;
            if (want <= width_[i]) continue;
            const size_t grow = want - width_[i];
            width_[i] = want;
            for (size_t k = i + 1; k < cols_.size(); ++k) start_[k] += grow;
        }
    }
    if (long_)
        longBlock(sd, node);
    else
        tableLine(sd, node);
}

void Display::tableLine(const qv_structured_data_t* sd, const std::string& node) {
    if (pending_) headingLine();
    const std::string msg = message(sd);
    const std::vector<std::string> msgLines = lines(msg);
    size_t msgColumn = 0;
    bool msgLast = false;
    auto msgCell = [&](const std::string& l, size_t i) {
        return msgLast ? l : padRight(cut(l, width_[i]), width_[i]);
    };
    std::string line;
    for (size_t i = 0; i < cols_.size(); ++i) {
        std::string v;
        char buf[64];
        switch (cols_[i]) {
            case kTime:
                v = padRight(timeText(secondsOf(sd->elements[0].value.val_int64)), width_[i]);
                break;
            case kSubsystem:
                v = padLeft(
                    cut(sd->elements[1].value.ptr_char ? sd->elements[1].value.ptr_char : "",
                        width_[i]),
                    width_[i]);
                break;
            case kSequence:
                v = sequenceText(sd);
                break;
            case kCategory:
                v = padRight(sd->elements[3].value.val_uint32 != 0 ? error_ : info_, width_[i]);
                break;
            case kTemplateId:
                std::snprintf(buf, sizeof buf, "%u", unsigned(sd->elements[4].value.val_uint32));
                v = padLeft(buf, width_[i]);
                break;
            case kMessage:
                msgColumn = i;
                msgLast = i + 1 == cols_.size();
                v = msgCell(msgLines[0], i);
                break;
            case kNodeName:
                v = padRight(cut(node, width_[i] - 1), width_[i]);
                break;
        }
        line += v + " ";
    }
    std::printf("%s\n", line.c_str());
    const bool hasMessage = std::find(cols_.begin(), cols_.end(), int(kMessage)) != cols_.end();
    for (size_t k = 1; hasMessage && k < msgLines.size(); ++k) {
        const std::string l = std::string(start_[msgColumn], ' ') + msgCell(msgLines[k], msgColumn);
        std::printf("%s\n", l.c_str());
    }
}

const Display::Template& Display::templateOf(const std::string& subsystem, uint32_t id) {
    auto key = std::make_pair(subsystem, id);
    auto found = templates_.find(key);
    if (found != templates_.end()) return found->second;
    Template& t = templates_[key];
    char* q = cu_quote_expr_string_1(subsystem.c_str());
    if (q == nullptr) return t;
    const std::string sel =
        std::string("Subsystem == ") + q + " && TemplateId == " + std::to_string(id);
    std::free(q);
    const char* names[2] = {"FieldDefinitions", "InsertCount"};
    mc_query_rsp_t* r = nullptr;
    qv_uint32_t n = 0;
    if (mc_query_p_select_bp_1(session_, &r, &n, "Zyb.AuditLogTemplate", sel.c_str(),
                               const_cast<char**>(names), 2) != 0) {
        cu_error_t* e = nullptr;
        char* et = nullptr;
        cu_get_error_1(&e);
        if (e != nullptr) cu_get_errmsg_1(e, &et);
        say(stderr, kMsgVizCall, gProgram.c_str(), "mc_query_p_select_bp", et ? et : "");
        if (et != nullptr) cu_rel_errmsg_1(et);
        if (e != nullptr) cu_rel_error_1(e);
        status = 1;
        return t;
    }
    const qv_array_t* defs = nullptr;
    bool haveCount = false;
    for (uint32_t i = 0; i < n; ++i) {
        if (r[i].mc_error.mc_errnum != 0) {
            say(stderr, kMsgVizAnswer, gProgram.c_str(),
                r[i].mc_error.mc_error_msg ? r[i].mc_error.mc_error_msg : "");
            status = 1;
            continue;
        }
        for (uint32_t k = 0; k < r[i].mc_attr_count; ++k) {
            const mc_attribute_t& a = r[i].mc_attrs[k];
            if (a.mc_at_name == nullptr) continue;
            if (std::strcmp(a.mc_at_name, "FieldDefinitions") == 0 &&
                a.mc_at_dtype == QV_SD_PTR_ARRAY)
                defs = a.mc_at_value.ptr_array;
            if (std::strcmp(a.mc_at_name, "InsertCount") == 0 && a.mc_at_dtype == QV_UINT32) {
                t.inserts = a.mc_at_value.val_uint32;
                haveCount = true;
            }
        }
        if (defs != nullptr && haveCount) break;
    }
    if (defs != nullptr && haveCount) {
        t.ok = true;
        for (uint32_t k = t.inserts; k < defs->element_count; ++k) {
            const qv_structured_data_t* d = defs->elements[k].ptr_sd;
            Detail det{0, "", 0};
            if (d != nullptr && d->element_count > 3 && d->elements[1].data_type == QV_UINT32 &&
                d->elements[3].data_type == QV_CHAR_PTR) {
                det.type = d->elements[1].value.val_uint32;
                det.name = d->elements[3].value.ptr_char ? d->elements[3].value.ptr_char : "";
            }
            det.width = displayWidth(det.name);
            t.widest = std::max(t.widest, det.width);
            t.details.push_back(det);
        }
    }
    if (r != nullptr) mc_free_response_1(r);
    return t;
}

void Display::longBlock(const qv_structured_data_t* sd, const std::string& node) {
    const std::string subsystem =
        sd->elements[1].value.ptr_char ? sd->elements[1].value.ptr_char : "";
    const Template& t = templateOf(subsystem, sd->elements[4].value.val_uint32);
    if (!t.ok) return;
    const size_t label = std::max(maxHeading_, t.widest);
    const std::string indent(label + 1, ' ');
    auto show = [&](const std::string& heading, const std::string& value) {
        const std::vector<std::string> ls = lines(value);
        std::printf("%s= %s\n", padRight(heading, label + 1).c_str(), ls[0].c_str());
        for (size_t k = 1; k < ls.size(); ++k) std::printf("%s%s\n", indent.c_str(), ls[k].c_str());
    };
    for (size_t i = 0; i < cols_.size(); ++i) {
        char buf[64];
        std::string v;
        switch (cols_[i]) {
            case kTime: {
                const int64_t us = sd->elements[0].value.val_int64;
                std::snprintf(buf, sizeof buf, " %.6u", microsOf(us));
                v = timeText(secondsOf(us)) + buf;
                break;
            }
            case kSubsystem:
                v = subsystem;
                break;
            case kSequence:
                v = sequenceText(sd);
                break;
            case kCategory:
                v = sd->elements[3].value.val_uint32 != 0 ? error_ : info_;
                break;
            case kTemplateId:
                v = std::to_string(sd->elements[4].value.val_uint32);
                break;
            case kMessage:
                v = message(sd);
                break;
            case kNodeName:
                v = node;
                break;
        }
        show(head_[i], v);
    }
    for (size_t k = 0; k < t.details.size(); ++k) {
        if (t.details[k].type != QV_CHAR_PTR) continue;
        const size_t at = 6 + t.inserts + k;
        std::string v;
        if (at < sd->element_count && sd->elements[at].data_type == QV_CHAR_PTR &&
            sd->elements[at].value.ptr_char != nullptr)
            v = sd->elements[at].value.ptr_char;
        show(t.details[k].name, v);
    }
    std::printf("\n");
}

}  // namespace auditrecs
