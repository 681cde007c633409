// Stand-in event log: one descriptive line per entry in $XLOG_STANDIN_FILE.
#include "xlog/xlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::mutex g_lock;

// Bytes outside 0x20 to 0x7e, and backslash, quote and pipe, become \xNN, so a newline turns into
// \x0A and an entry stays on one line whatever its data holds. The length is explicit because the
// data may contain zero bytes.
std::string quote(const void* p, size_t n) {
    std::string s = "\"";
    const auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = b[i];
        if (c < 0x20 || c > 0x7e || c == '\\' || c == '"' || c == '|') {
            // Four characters such as \x0A plus the terminator.
            char esc[5];
            snprintf(esc, sizeof esc, "\\x%02X", c);
            s += esc;
        } else {
            s += static_cast<char>(c);
        }
    }
    return s + "\"";
}

// strnlen stops at the field width, so a name that fills its field is not read past the end.
std::string name(const char* f, size_t width) { return quote(f, strnlen(f, width)); }

// Walks the chain to its null end, giving [1:"a",2:"b"] for two blocks and [] for a null head.
std::string blocks(const xlog_record_data* b) {
    std::string s = "[";
    for (bool first = true; b != nullptr; b = b->next_block, first = false) {
        if (!first) s += ",";
        s += std::to_string(b->block_id) + ":" + quote(b->data_block_ptr, b->data_size);
    }
    return s + "]";
}

// An unset variable and text that does not start with a number both give 0.
int env_int(const char* var) {
    const char* v = std::getenv(var);
    return v != nullptr ? std::atoi(v) : 0;
}

// Both result codes come from the environment and do not depend on whether the line was written: a
// missing path or a failed open still returns XLOG_STANDIN_RC. log_rc may be null.
int emit(const std::string& line, int* log_rc) {
    if (log_rc != nullptr) *log_rc = env_int("XLOG_STANDIN_LOG_RC");
    const char* path = std::getenv("XLOG_STANDIN_FILE");
    if (path != nullptr && *path != '\0') {
        // Keeps threads of this process from interleaving; O_APPEND places each write at the
        // file's current end, and the line goes out with its newline in one write call.
        std::lock_guard<std::mutex> g(g_lock);
        int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            std::string out = line + "\n";
            ssize_t w = write(fd, out.data(), out.size());
            (void)w;
            close(fd);
        }
    }
    return env_int("XLOG_STANDIN_RC");
}

}  // namespace

extern "C" int xlog_record(xlog_record_interface* r, int* log_rc) {
    char head[160];
    snprintf(head, sizeof head,
             "record options=0x%04X class=0x%02X type=0x%02X user=0x%04X name=", r->options,
             r->eventid.log_class, r->eventid.type, r->eventid.user);
    return emit(head + name(r->event_name, sizeof r->event_name) + " blocks=" + blocks(r->data_ptr),
                log_rc);
}

extern "C" int xlog_microcode_log2(xlog_microcode_block* b, int log_class, int* log_rc) {
    char head[200];
    snprintf(head, sizeof head,
             "microcode class=0x%02X type=0x%02X options=0x%08X name=", log_class, b->type,
             b->options);
    char mid[120];
    snprintf(mid, sizeof mid, " error_id=0x%04X reason=0x%08X data=", b->error_id, b->error_reason);
    std::string data = b->data != nullptr ? quote(b->data, b->data_length) : "null";
    return emit(head + name(b->event_name, sizeof b->event_name) + mid + data + " data_length=" +
                    std::to_string(b->data_length) + " blocks=" + blocks(b->secondary_data_ptr),
                log_rc);
}

extern "C" int xlog_sysevent(xlog_sysevent_struct* e, int* log_rc) {
    std::string vars = "[";
    for (auto* v = e->substitute_vars; v != nullptr; v = v->next_var) {
        // A size above 1 means an entry already follows the opening bracket, so a comma is due.
        if (vars.size() > 1) vars += ",";
        vars += std::to_string(v->var_type) + ":" + std::to_string(v->var_size) + ":" +
                quote(v->var_data, v->var_data ? v->var_size : 0);
    }
    vars += "]";
    std::string res =
        e->resource_ptr != nullptr ? quote(e->resource_ptr, strlen(e->resource_ptr)) : "null";
    return emit("sysevent options=" + std::to_string(e->options) +
                    " event=" + std::to_string(e->event) +
                    " name=" + name(e->event_name, sizeof e->event_name) + " resource=" + res +
                    " vars=" + vars,
                log_rc);
}
