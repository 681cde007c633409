// Recording incidents to the system log under FFDC error identifiers.
#include <libgen.h>
#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "fc_internal.h"
#include "fc_msgtab.h"
#include "nodeutil/cu_error.h"
#include "qv/coding.h"

namespace {

// Both limits leave out the closing zero byte, so the buffers are declared one larger: 993 bytes
// for the record, 946 for the description.
constexpr int record_max = 992;
constexpr int desc_max = 945;
// Equal to LOG_DAEMON (3 << 3). The same value goes into the identifier and to openlog, so the two
// agree on the facility.
constexpr int facility_daemon = 24;

// openlog/closelog change process-wide settings; records of several threads
// are written one after another.
std::mutex syslog_mutex;

}  // namespace

// Looks the event type up as an index from 0 to 6. A type outside that range still yields a usable
// priority, 7, so the caller can go on logging and report the bad type afterwards.
int fc_determine_bsd_priority(int event_type, int* bsd_pri) {
    // Indexed by event type, giving syslog severities: type 1 becomes 3 (LOG_ERR), type 3 becomes
    // 4 (LOG_WARNING), and types 5 and 6 both become 7 (LOG_DEBUG).
    static const int prio[] = {0, 3, 5, 4, 6, 7, 7};
    if (event_type < 0 || event_type > 6) {
        *bsd_pri = 7;
        return FFDC_INV_PARAM1;
    }
    *bsd_pri = prio[event_type];
    return FFDC_SUCCESS;
}

// Logs the incident even when arguments are missing or wrong: faults are only noted as flags,
// defaults fill the gaps, and one code is chosen after the record is written. The order matters,
// since the record names both the identifier and the dump copy, which must exist first.
extern "C" int fc_log_error_1(fc_eid_t* fid, const char* assoc_fid, const char* resource,
                              const char* in_lpp, const char* in_src_file, const char* in_sid_lvl,
                              int in_line_pos, const void* reserved, int in_event,
                              uint32_t template_id, const void* detail_data, int detail_len,
                              const char* detail_file, const char* bsdmsg, ...) {
    static const char* me = "fc_log_error_1";
    (void)reserved;
    fc_dbg dbg;
    fc_debug_setup(dbg);
    // Passing a null pointer to %s is undefined, so left-out strings are replaced before the note
    // is formatted.
    auto s = [](const char* v) { return v ? v : "(none)"; };
    fc_note(dbg, me,
            "assoc %s, resource %s, product %s, file %s, version %s, line %d, event %d, "
            "template %x, detail length %d, detail file %s, message %s",
            s(assoc_fid), s(resource), s(in_lpp), s(in_src_file), s(in_sid_lvl), in_line_pos,
            in_event, template_id, detail_len, s(detail_file), s(bsdmsg));

    bool no_resource = fc_empty(resource);
    bool no_file_info =
        fc_empty(in_src_file) || fc_empty(in_sid_lvl) || fc_empty(in_lpp) || in_line_pos <= 0;
    bool no_msg = fc_empty(bsdmsg);
    bool no_detail = detail_data == nullptr && fc_empty(detail_file);
    bool both = detail_data != nullptr && !fc_empty(detail_file);
    bool zero_len = detail_data != nullptr && detail_len == 0 && fc_empty(detail_file);
    bool no_fid = fid == nullptr;

    int priority = 7;
    bool bad_event = fc_determine_bsd_priority(in_event, &priority) != FFDC_SUCCESS;

    // 42 characters and a zero byte. It is generated locally because the record needs it even when
    // the caller gave no fid.
    char eid[43] = {};
    bool no_eid =
        fc_generate_eid_2(dbg, nullptr, 0, facility_daemon, priority, nullptr, eid) != FFDC_SUCCESS;
    if (no_eid) eid[0] = '\0';

    char copy[FC_FILE_MAX] = {};
    bool not_copied = false;
    if (!fc_empty(detail_file)) {
        if (fc_make_dump_file_copy(dbg, detail_file, copy) != FFDC_SUCCESS) not_copied = true;
    }

    char record[record_max + 1];
    int n =
        snprintf(record, sizeof record,
                 "(Recorded using libfaultcap.a cv %d):::Error ID: %s:::Reference ID: %s:::"
                 "Template ID: %x:::Details File: %s:::Location: ",
                 2, eid, fc_empty(assoc_fid) ? " " : assoc_fid, template_id, copy[0] ? copy : " ");
    // snprintf returns the length it wanted, not what it stored. A wanted length of 1200 is
    // brought back to 992, the index of the zero byte, so that record + n stays inside the buffer
    // and the remaining size is at least 1.
    if (n < 0) n = 0;
    if (n > record_max) n = record_max;
    // basename may change its argument and return a pointer into it, so it works on a copy, and
    // the result becomes a string of its own before that copy goes away.
    std::string src = fc_empty(in_src_file) ? std::string("unknown_file") : [&] {
        std::string c(in_src_file);
        return std::string(basename(c.data()));
    }();
    char location[256];
    snprintf(location, sizeof location, "%-s,%-s,%-s,%-d",
             fc_empty(in_lpp) ? "pps_product" : in_lpp, src.c_str(),
             fc_empty(in_sid_lvl) ? "no_version_num" : in_sid_lvl,
             in_line_pos > 0 ? in_line_pos : 0);
    char field[47];
    // The location field is 46 characters wide in either case. A text of 50 characters keeps its
    // first 45 and ends in ">" to show the cut; one of 20 is padded with 26 blanks.
    if (strlen(location) > 46) {
        snprintf(field, sizeof field, "%.45s>", location);
        fc_note(dbg, me, "location %s cut to 46 characters: information lost", location);
    } else {
        snprintf(field, sizeof field, "%-46s", location);
    }
    n += snprintf(record + n, sizeof record - static_cast<size_t>(n), "%s:::", field);
    if (n > record_max) n = record_max;
    // The message comes last and takes what room is left, so a long one is cut without costing the
    // fields before it.
    if (!no_msg && n < record_max) {
        char desc[desc_max + 1];
        va_list ap;
        va_start(ap, bsdmsg);
        vsnprintf(desc, sizeof desc, bsdmsg, ap);
        va_end(ap);
        snprintf(record + n, sizeof record - static_cast<size_t>(n), "%s", desc);
    }

    {
        // Held from openlog to closelog, so that another thread's record cannot go out under this
        // resource name.
        std::lock_guard<std::mutex> lock(syslog_mutex);
        openlog(resource, LOG_PID | LOG_NDELAY, facility_daemon);
        syslog(priority, "%s", record);  // the record is data, never a format
        closelog();
    }
    // The caller's fid is left untouched when no identifier could be made. Otherwise it is filled
    // even if an error code is returned below.
    if (fid != nullptr && eid[0] != '\0') memcpy(*fid, eid, 43);

    // Several flags may be set but one code is returned: the last matching line wins. An empty
    // resource with event type 9 first selects FC_NO_RESOURCE, then FC_BAD_EVENT replaces it.
    int code = 0, msg = 0;
    if (no_resource) code = FC_NO_RESOURCE, msg = 2;
    if (no_file_info) code = FC_NO_FILE_INFO, msg = 3;
    if (no_msg) code = FC_NO_SYSLOG_MSG, msg = 5;
    if (bad_event) code = FC_BAD_EVENT, msg = 12;
    if (no_detail) code = FC_NO_DETAIL, msg = 6;
    if (zero_len) code = FC_DETAIL_LEN, msg = 7;
    if (no_fid) code = FC_EID_INV, msg = 9;
    if (no_eid) code = FC_NO_EID, msg = 10;
    if (both) code = FC_DETAIL_BOTH, msg = 8;
    if (not_copied) code = FC_DUMP_NOT_COPIED, msg = 4;
    fc_note(dbg, me, "logged %s at priority %d; returning %s(%d) to caller", eid, priority,
            fc_public_code_name(code), code);
    if (code == 0) return cu_set_no_error_1();
    // This message takes two more inserts, the file that was not copied and the dump directory.
    if (code == FC_DUMP_NOT_COPIED)
        return fc_set_lib_error(code, msg, "fc_log_error", detail_file, FC_DUMP_DIR);
    return fc_set_lib_error(code, msg, "fc_log_error");
}

// Builds the text line by line: label, description, then a heading and a value for each detail
// item. Running out of room ends the text early but still returns FFDC_SUCCESS.
extern "C" int fc_mk_syslog_msg_1(const fc_err_tbl_t* etblp, const void* detail_data,
                                  int detail_data_len, char* msgbuf, int msgbufsize,
                                  fc_catd_t catd) {
    if (etblp == nullptr || msgbuf == nullptr || msgbufsize <= 0) return FFDC_INV_PARAM1;
    int space = msgbufsize > 946 ? 946 : msgbufsize;
    int used = 0;
    msgbuf[0] = '\0';
    // Adds a whole line or nothing. With 10 bytes of space, a 9-character text fits: its newline
    // lands at index 9 and no zero byte is written here; the last store of the function turns that
    // newline into the terminator.
    auto put = [&](const char* text) {
        int len = static_cast<int>(strlen(text));
        if (used + len + 1 > space) return false;
        memcpy(msgbuf + used, text, static_cast<size_t>(len));
        msgbuf[used + len] = '\n';
        used += len + 1;
        if (used < space) msgbuf[used] = '\0';
        return true;
    };
    auto cat_text = [&](int set, int num, const char* def) {
        const char* t = fc_catalog_text(catd, set, num, def);
        return t ? t : "";
    };
    bool ok = put(etblp->error_label ? etblp->error_label : "");
    if (ok)
        ok = put(cat_text(etblp->desc_set_number, etblp->desc_msg_number, etblp->desc_default_msg));
    const unsigned char* data = static_cast<const unsigned char*>(detail_data);
    // A negative length counts as zero, which makes end equal data and skips the loop.
    const unsigned char* end = data ? data + (detail_data_len > 0 ? detail_data_len : 0) : data;
    for (int k = 0; ok && data != nullptr && k < etblp->number_detail && data < end; ++k) {
        const fc_err_detail_t& item = etblp->error_detail[k];
        if (!put(cat_text(item.set_number, item.msg_number, item.default_msg))) break;
        char value[1024];
        if (item.detail_type == FC_ERROR_DETAIL_ALPHA) {
            size_t room = static_cast<size_t>(end - data);
            // The text need not end in a zero byte: the search stops at the end of the detail
            // data, and the precision keeps snprintf within the same bounds.
            size_t len = strnlen(reinterpret_cast<const char*>(data), room);
            snprintf(value, sizeof value, "%.*s", static_cast<int>(len),
                     reinterpret_cast<const char*>(data));
        } else {
            // Starts as zeros so that a short tail can be decoded: with 2 bytes left, only those
            // are copied and w[2] and w[3] stay 0.
            unsigned char w[4] = {};
            size_t room = static_cast<size_t>(end - data);
            memcpy(w, data, room < 4 ? room : 4);
            uint32_t v = qv::get_le32(w);
            if (item.detail_type == FC_ERROR_DETAIL_DEC)
                snprintf(value, sizeof value, "%d", static_cast<int>(v));
            else
                snprintf(value, sizeof value, "%08x", v);
        }
        if (!put(value)) break;
        // Advances by the item's declared length, not by what was printed, so a text that ended
        // early does not shift the next item. A length of zero or less ends the walk.
        data += item.length > 0 ? item.length : 0;
        if (item.length <= 0) break;
    }
    msgbuf[space - 1] = '\0';
    return FFDC_SUCCESS;
}

// Accepts exactly 42 characters, the length fc_log_error_1 hands out before the zero byte. Only
// the value 1 selects stderr; any other goes to stdout.
extern "C" int fc_display_fid_main_1(const char* fid, int writeto_stderr) {
    if (fid == nullptr || *fid == '\0' || strlen(fid) != 42)
        return fc_set_lib_error(FC_EID_INV, 13, "fc_display_fid");
    void* catd = fc_open_catalog();
    fc_print_msg(writeto_stderr == 1 ? stderr : stdout, catd, FC_SET_LIB, 19, fid);
    fflush(writeto_stderr == 1 ? stderr : stdout);
    fc_close_catalog(catd);
    return cu_set_no_error_1();
}

extern "C" int fc_display_fid_1(const char* fid) { return fc_display_fid_main_1(fid, 1); }
