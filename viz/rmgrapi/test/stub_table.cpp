/*
 * Acts as a resource manager whose classes, resources and answers come from a text table. load
 * reads the table, opens the calls file, lays these callbacks over the library's default method
 * tables and starts a thread per feed; install puts the three top-level callbacks into the
 * caller's struct. Binding hands out Class and Bound pointers as object handles, so later
 * callbacks recover their state by a cast, log through call and answer from the table. In the
 * other direction, send_triggered and the feed threads send notifications with the tokens kept at
 * bind time. load has to succeed before a callback runs, because the calls file and method tables
 * are unset until then.
 */
#include "stub_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "nodeutil/cu_ext.h"

namespace rmstub {
namespace {

// One typed value of the table or of a request. A string lives in `text`, and v.ptr_char is not to
// be relied on: parse_value does not set it and value_of leaves the request's pointer there. Code
// that sends a string therefore points ptr_char at text.c_str() just before the response.
struct Value {
    qv_data_type_t type = QV_NONE;
    qv_value_t v{};
    std::string text;
    // A uint64 array's qv_array_t (count word, then the elements) or a
    // binary's qv_binary_t (length word, then the bytes), shared by the
    // copies so that v.ptr_array and v.ptr_binary stay valid.
    std::shared_ptr<std::vector<uint64_t>> array;
};

// A binary value over `n` bytes at `data`, held by the value itself.
void set_binary(Value* out, const void* data, size_t n) {
    out->type = QV_BINARY_PTR;
    // Whole 64-bit words keep the block aligned and leave room for the length word and the bytes.
    // With n = 5 this is (4 + 5 + 7) / 8 + 1 = 3 words, or 24 bytes, filled with zeros.
    out->array = std::make_shared<std::vector<uint64_t>>((sizeof(uint32_t) + n + 7) / 8 + 1, 0);
    auto* b = reinterpret_cast<qv_binary_t*>(out->array->data());
    b->length = uint32_t(n);
    // An empty value may come with a null `data`, as value_of passes for a null binary, so the
    // copy is skipped when there is nothing to copy.
    if (n > 0) std::memcpy(b->data, data, n);
    out->v.ptr_binary = b;
}

// The value of one hexadecimal digit of either case, or -1 for another character, which
// parse_value takes as a reason to refuse the text.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

struct Resource {
    // The number that stands for the resource in handles, table lines and the calls file;
    // handle_of and word_of convert between it and a handle.
    uint32_t word = 0;
    bool gone = false;  // undefined: no longer enumerated
    // Persistent values by attribute id, read by GetAttrs, changed by SetAttrs and matched by
    // selections. StartMonitor falls back to them when `dvalues` has no entry for the id.
    std::map<int32_t, Value> values;
    // Dynamic attributes whose id a persistent one also has ("dN=" in the
    // table); the others take the shared value of their id.
    std::map<int32_t, Value> dvalues;
};

// What the table says of one resource class, plus the state the hub gives it. Its address is the
// object handle of the class callbacks, so a Class must not move once it is bound.
struct Class {
    uint16_t id = 0;
    // Null until BindRCCP stores it; send_triggered takes null to mean that the class is not bound
    // yet and keeps its triggers waiting.
    rm_lib_token_t token = nullptr;
    std::deque<Resource> resources;        // a define appends; bound ones stay put
    std::map<int32_t, Value> values;       // its own dynamic attributes
    std::map<std::string, int32_t> names;  // attribute names of selections
    std::set<uint64_t> match_sets;         // started by the hub, not stopped
    std::set<uint32_t> keep;               // handle words an undefine refuses
    // Methods that answer redirected, with the node id they name.
    std::map<std::string, uint64_t> redirects;
    // Class actions that answer the table's values, not an echo, by id.
    std::map<int32_t, std::vector<Value>> answers;
    std::map<int32_t, uint32_t> repeats;  // answers given that often, in one packet
    bool fixed = false;                   // handles name this node (its id in id1:id2)
};

// A bound resource: what its handle points at.
struct Bound {
    Class* cls = nullptr;
    Resource* res = nullptr;
    // Given by the library at bind time; the unbind answer and the notifications about this
    // resource have to carry it back.
    rm_lib_token_t token = nullptr;
};

// A notification a trigger file sends.
struct Trigger {
    // The kind decides which of the fields marked below are filled; an undefine needs no more than
    // the class, the word and the file.
    enum Kind { kUndefine, kMove, kMatch, kValue } kind = kUndefine;
    uint16_t cls = 0;
    // For kValue, 0 stands for the class itself: the notification is then about a class attribute
    // and needs no bound resource.
    uint32_t word = 0;
    uint64_t node = 0;    // kMove
    uint32_t change = 0;  // kMatch
    int32_t attr = 0;     // kValue
    Value value;          // kValue
    // The trigger waits until this path exists; the contents are not read.
    std::string file;
    // Set after one attempt whatever the notification returned, so that a trigger goes out once.
    bool sent = false;
};

// A FIFO whose lines "WORD VALUE" notify the int32 dynamic attribute
// `attr` of the bound resource WORD of class `cls` modified, as they come.
struct Feed {
    uint16_t cls = 0;
    int32_t attr = 0;
    std::string path;
};

// Filled by load. A std::map keeps its elements in place, which the Class pointers handed out as
// handles depend on.
std::map<uint16_t, Class> classes;
std::vector<Trigger> triggers;
std::vector<Feed> feeds;
// Declared ahead because load starts the feed threads, while the definition follows further down.
void run_feed(Feed f);
// Milliseconds by method name, spelled as the callbacks pass it to call: `sleep Online 200` delays
// the answer to Online by 200 ms.
std::map<std::string, int> sleeps;
std::map<std::string, int> computes;  // microseconds of processor time
// Method names left out of the calls file; their sleep and processor time still apply.
std::set<std::string> unlogged;
uint64_t this_node = 0;  // the node id the handles of fixed classes carry
std::mutex mu;           // tokens, bound resources, the calls file
// Element addresses are the object handles of the resource callbacks. Appending to a deque leaves
// existing elements where they are, which a vector would not, and entries are not taken out. A
// resource bound twice has two entries, and the searches, which run to the end, settle on the
// newer one.
std::deque<Bound> bound;
FILE* calls_file = nullptr;
// Its address goes out with each class binding, and the library's own Notify functions are called
// through it as well. It therefore has to keep the defaults load puts in and to outlive the
// bindings.
rm_RCCP_methods_t rccp_methods;
rm_RCP_methods_t rcp_methods;

// A resource's handle: its class in the first word; a fixed class's also
// names this node, as a manager's fixed resources do, and keeps the word in
// id4.
qv_resource_handle_t handle_of(const Class& c, uint32_t word) {
    qv_resource_handle_t h{};
    if (c.fixed) {
        // The node id is split into its high and low halves for id1 and id2: 0x1122334455667788
        // gives 0x11223344 and 0x55667788. this_node must be set by then, which load does when it
        // reads the `fixed` line.
        cu_gen_resource_handle_ext_1(&h, uint32_t(this_node >> 32), uint32_t(this_node), 0, word, 0,
                                     c.id, 1);
        return h;
    }
    h.header_halves[0] = c.id;
    h.id.id1 = word;
    return h;
}

// The inverse of handle_of for the word. The two must agree on which field holds it, or binds and
// undefines would look for the wrong resource.
uint32_t word_of(const Class& c, const qv_resource_handle_t& h) {
    return c.fixed ? h.id.id4 : h.id.id1;
}

// Spends `us` microseconds of this thread's processor time on arithmetic: a
// method with work of its own, whatever else the machine runs meanwhile.
void compute(int us) {
    timespec t0, t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    // The deadline in nanoseconds on the thread's own processor clock, so time spent waiting for a
    // processor does not count: us = 50 adds 50000.
    const int64_t until = int64_t(t0.tv_sec) * 1000000000 + t0.tv_nsec + int64_t(us) * 1000;
    uint64_t x = uint64_t(until);
    // The clock is read once per 256 rounds, so that most of the time goes into the arithmetic. At
    // least one batch runs, even for 0 microseconds, and the last one may overshoot the deadline a
    // little.
    do {
        for (int i = 0; i < 256; ++i) x = x * 6364136223846793005u + 1442695040888963407u;
        asm volatile("" : : "r"(x));  // the arithmetic is not left out
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    } while (int64_t(t.tv_sec) * 1000000000 + t.tv_nsec < until);
}

// Logs a call, then holds it up as the table asks. The callbacks run this before they answer, so
// the delay shows up as the time the method takes. It must not be entered with `mu` held: it locks
// `mu` itself, and a std::mutex cannot be locked twice by one thread.
void call(const std::string& method, const std::string& args = "") {
    timeval tv;
    // Taken before the lock, so the time is that of the call and not of its turn at the file;
    // lines of several threads may thus stand slightly out of time order.
    gettimeofday(&tv, nullptr);
    if (unlogged.count(method) == 0) {
        // Held for the write alone and released before the sleep below, so that a slow method does
        // not hold up the others.
        std::lock_guard<std::mutex> g(mu);
        std::fprintf(calls_file, "%ld.%06ld tid=%ld %s%s%s\n", long(tv.tv_sec), long(tv.tv_usec),
                     long(syscall(SYS_gettid)), method.c_str(), args.empty() ? "" : " ",
                     args.c_str());
        // Flushed line by line, so that a test reading the file while the program runs sees the
        // call at once.
        std::fflush(calls_file);
    }
    auto s = sleeps.find(method);
    // The sleep comes first and the processor time after it; a method named by both kinds of table
    // line gets both.
    if (s != sleeps.end()) std::this_thread::sleep_for(std::chrono::milliseconds(s->second));
    auto c = computes.find(method);
    if (c != computes.end()) compute(c->second);
}

// Reads "TYPE:VALUE" and returns false for an unknown type or a malformed value, in which case
// `out` may be partly filled and must be dropped. The first colon splits the text, so a string may
// hold more of them: "string:a:b" has the text "a:b".
bool parse_value(const std::string& s, Value* out) {
    const size_t colon = s.find(':');
    if (colon == std::string::npos) return false;
    const std::string type = s.substr(0, colon), v = s.substr(colon + 1);
    char* end = nullptr;
    // "absent:" makes an attribute that is known but has no value, which GetAttrs refuses with
    // another error than an unknown id. Text after the colon makes it a bad value.
    if (type == "absent" && v.empty()) {
        out->type = QV_NONE;
        return true;
    }
    if (type == "string") {
        out->type = QV_CHAR_PTR;
        out->text = v;
        return true;
    }
    if (type == "binary") {
        // Hexadecimal, two digits a byte; an empty text is an empty value.
        if (v.size() % 2 != 0) return false;
        std::vector<unsigned char> bytes;
        for (size_t at = 0; at < v.size(); at += 2) {
            const int hi = hex_digit(v[at]), lo = hex_digit(v[at + 1]);
            if (hi < 0 || lo < 0) return false;
            // The first digit is the high half: "1f" gives 1 * 16 + 15 = 31.
            bytes.push_back(static_cast<unsigned char>(hi * 16 + lo));
        }
        set_binary(out, bytes.data(), bytes.size());
        return true;
    }
    if (type == "uint64_array") {
        // Comma-separated elements; an empty text is an empty array.
        out->type = QV_UINT64_ARRAY;
        // Starts with one word, kept for the count, which is filled in once the elements are
        // known.
        out->array = std::make_shared<std::vector<uint64_t>>(1, 0);
        for (size_t at = 0; at < v.size();) {
            // For the last element find returns npos, which min turns into the text's length; `at`
            // then passes the end and the loop stops. "5,7" gives elements at 0 and 2, then at = 4
            // and a count of 2. One trailing comma adds no element, while an empty element before
            // a comma is refused.
            const size_t comma = std::min(v.find(',', at), v.size());
            const std::string e = v.substr(at, comma - at);
            out->array->push_back(std::strtoull(e.c_str(), &end, 0));
            if (e.empty() || *end != '\0') return false;
            at = comma + 1;
        }
        (*out->array)[0] = out->array->size() - 1;
        // Taken after the last push_back, since growing the vector may move its storage.
        out->v.ptr_array = reinterpret_cast<qv_array_t*>(out->array->data());
        return true;
    }
    if (type == "float64") {
        out->type = QV_FLOAT64;
        out->v.val_float64 = std::strtod(v.c_str(), &end);
    } else if (type == "int32") {
        out->type = QV_INT32;
        // Base 0 here and in the other integer types takes decimal, 0x hexadecimal and, with a
        // leading 0, octal: "int32:010" is 8.
        out->v.val_int32 = int32_t(std::strtol(v.c_str(), &end, 0));
    } else if (type == "uint32") {
        out->type = QV_UINT32;
        out->v.val_uint32 = uint32_t(std::strtoul(v.c_str(), &end, 0));
    } else if (type == "int64") {
        out->type = QV_INT64;
        out->v.val_int64 = std::strtoll(v.c_str(), &end, 0);
    } else if (type == "uint64") {
        out->type = QV_UINT64;
        out->v.val_uint64 = std::strtoull(v.c_str(), &end, 0);
    } else {
        return false;
    }
    // Refuses a number with no digits, where `end` stays at the start, and one with text after it,
    // such as "int32:5x".
    return end != v.c_str() && *end == '\0';
}

// Binds the classes the hub asks for. One the table lacks gets an error of its own and the others
// are still bound; ResponseComplete follows once the list is through.
void BindRCCP(rm_object_handle_t, rm_bind_RCCP_response_t* r, rm_bind_RCCP_data_t* d, uint32_t n) {
    std::string args;
    for (uint32_t i = 0; i < n; ++i) args += (i ? " " : "") + std::to_string(d[i].rm_class_id);
    call("BindRCCP", args);
    for (uint32_t i = 0; i < n; ++i) {
        auto c = classes.find(d[i].rm_class_id);
        if (c == classes.end()) {
            cu_error_t e{};
            e.cu_error_id = 0x10000;
            r->BindRCCPErrorResponse(r, d[i].rm_lib_token, &e);
            continue;
        }
        {
            // Stored before the answer goes out, so that an unbind or a notification that follows
            // the answer finds the token.
            std::lock_guard<std::mutex> g(mu);
            c->second.token = d[i].rm_lib_token;
        }
        // The Class pointer passed here comes back as the first argument of the class callbacks,
        // which cast it without a check.
        r->BindRCCPResponse(r, d[i].rm_lib_token, &c->second, &rccp_methods, &rcp_methods);
    }
    r->ResponseComplete(r);
}

void UnbindRCCP(rm_object_handle_t, rm_unbind_RCCP_response_t* r, rm_object_handle_t* h,
                uint32_t n) {
    std::string args;
    for (uint32_t i = 0; i < n; ++i)
        args += (i ? " " : "") + std::to_string(static_cast<Class*>(h[i])->id);
    call("UnbindRCCP", args);
    for (uint32_t i = 0; i < n; ++i) {
        rm_lib_token_t t;
        {
            // The token is copied under the lock and used after it, so that the library is not
            // called with `mu` held.
            std::lock_guard<std::mutex> g(mu);
            t = static_cast<Class*>(h[i])->token;
        }
        r->UnbindRCCPResponse(r, t, nullptr);
    }
    r->ResponseComplete(r);
}

void RmConnectionChanged(rm_object_handle_t, rm_conn_changed_t st) {
    call("ConnectionChanged", "rm " + std::to_string(int(st)));
}

void ClassConnectionChanged(rm_object_handle_t h, rm_conn_changed_t st) {
    // Starts with the class id, where the manager's own connection line starts with "rm", so the
    // calls file tells the two apart.
    call("ConnectionChanged",
         std::to_string(static_cast<Class*>(h)->id) + " " + std::to_string(int(st)));
}

void BindRCP(rm_object_handle_t h, rm_bind_RCP_response_t* r, rm_bind_RCP_data_t* d, uint32_t n) {
    Class* c = static_cast<Class*>(h);
    std::string args;
    for (uint32_t i = 0; i < n; ++i)
        args += (i ? " " : "") + std::to_string(word_of(*c, *d[i].p_resource_handle));
    call("BindRCP", args);
    for (uint32_t i = 0; i < n; ++i) {
        Resource* res = nullptr;
        // Runs over the whole list, so if the table gives a word twice, the later resource is
        // bound.
        for (Resource& x : c->resources)
            if (x.word == word_of(*c, *d[i].p_resource_handle)) res = &x;
        // A word the class does not have is refused on its own, and the rest of the list is still
        // bound.
        if (res == nullptr) {
            cu_error_t e{};
            e.cu_error_id = 0x10003;
            r->BindRCPErrorResponse(r, d[i].rm_lib_token, &e);
            continue;
        }
        Bound* b;
        {
            std::lock_guard<std::mutex> g(mu);
            bound.push_back({c, res, d[i].rm_lib_token});
            // The pointer stays good after the lock is released, because later binds append to a
            // deque. It becomes the object handle of the resource callbacks.
            b = &bound.back();
        }
        r->BindRCPResponse(r, d[i].rm_lib_token, b);
    }
    r->ResponseComplete(r);
}

void UnbindRCP(rm_object_handle_t, rm_unbind_RCP_response_t* r, rm_object_handle_t* h, uint32_t n) {
    std::string args;
    for (uint32_t i = 0; i < n; ++i)
        args += (i ? " " : "") + std::to_string(static_cast<Bound*>(h[i])->res->word);
    call("UnbindRCP", args);
    for (uint32_t i = 0; i < n; ++i) {
        rm_lib_token_t t;
        {
            std::lock_guard<std::mutex> g(mu);
            t = static_cast<Bound*>(h[i])->token;
        }
        r->UnbindRCPResponse(r, t, nullptr);
    }
    r->ResponseComplete(r);
}

// Selections name the class's attributes by their `name` lines; the type is
// that of the first resource's value.
int resolve(void* context, char* name, unsigned int, unsigned int parent, cu_validate_data* out) {
    // Called by the expression compiler for a name in a selection; `context` is the Class that
    // enumerate passed. Returning 0 means found and 2 not found.
    const auto* c = static_cast<const Class*>(context);
    auto n = c->names.find(name);
    // Resolves top-level names, those with the parent 0xFFFFFFFF; a name below another one is
    // treated like an unknown one.
    if (parent != 0xFFFFFFFFu || n == c->names.end()) return 2;
    for (const Resource& x : c->resources)
        if (auto v = x.values.find(n->second); v != x.values.end()) {
            out->type = v->second.type;
            // The id doubles as the index into the row that enumerate builds for each resource, so
            // both must keep using the attribute id.
            out->id = uint32_t(n->second);
            return 0;
        }
    return 2;
}

// Answers the class's resources that are not gone, narrowed by `selection` if there is one.
// Callers log first and turn an empty selection into null, since a non-null text goes to the
// compiler.
void enumerate(Class* c, rm_enum_resources_response_t* r, const char* selection) {
    cu_expr_t* expr = nullptr;
    if (selection != nullptr &&
        cu_comp_expr_1(selection, CU_EXPR_CLIENT, resolve, c, &expr, nullptr) != 0) {
        cu_error_t e{};
        e.cu_error_id = 0x10004;
        // Ends the response as well as refusing it, so no ResponseComplete follows on this path.
        r->ResponseCompleteError(r, &e);
        return;
    }
    for (const Resource& x : c->resources) {
        if (x.gone) continue;
        int hit = 1;
        if (expr != nullptr) {
            std::vector<qv_value_t> row;
            // By reference, because the row borrows each string's characters from the Value until
            // the expression has run.
            for (auto& [id, v] : x.values) {
                if (id < 0) continue;
                // The row is indexed by attribute id, with zeroed gaps: a resource with the ids 1
                // and 4 gets five entries, of which 0, 2 and 3 are empty. Negative ids have no
                // place in it and are passed over above.
                if (row.size() <= size_t(id)) row.resize(size_t(id) + 1);
                row[size_t(id)] = v.v;
                if (v.type == QV_CHAR_PTR)
                    row[size_t(id)].ptr_char = const_cast<char*>(v.text.c_str());
            }
            // A resource for which the evaluation fails is left out, and the enumeration goes on
            // with the next.
            if (cu_exec_expr_1(expr, CU_EXEC_CLIENT, row.data(), unsigned(row.size()), &hit,
                               nullptr, nullptr) != 0)
                hit = 0;
        }
        if (!hit) continue;
        // A handle names its class in its first word, as the hub checks.
        qv_resource_handle_t h = handle_of(*c, x.word);
        r->EnumerateResourcesResponse(r, &h);
    }
    if (expr != nullptr) cu_free_expr_1(expr, nullptr);
    r->ResponseComplete(r);
}

// A class method the table redirects answers that its target lives on
// another node, and does nothing else.
template <class R>
bool redirected(const Class* c, const char* method, R* r) {
    // The name must match the `redirect` line's letter for letter. The caller has to return on
    // true, since the redirect is then the whole answer; a class without such a line gets false
    // and answers normally.
    auto it = c->redirects.find(method);
    if (it == c->redirects.end()) return false;
    r->RedirectResponse(r, it->second);
    return true;
}

void Enumerate(rm_object_handle_t h, rm_enum_resources_response_t* r) {
    // Logged before the redirect check, so that a redirected call still shows in the calls file.
    call("EnumerateResources");
    if (redirected(static_cast<Class*>(h), "EnumerateResources", r)) return;
    enumerate(static_cast<Class*>(h), r, nullptr);
}

void EnumerateSelect(rm_object_handle_t h, rm_enum_resources_response_t* r, char* sel) {
    call("EnumerateSelectResources", sel != nullptr ? sel : "");
    if (redirected(static_cast<Class*>(h), "EnumerateSelectResources", r)) return;
    // A null and an empty selection both mean no selection, so the class is enumerated as a whole.
    enumerate(static_cast<Class*>(h), r, sel != nullptr && *sel ? sel : nullptr);
}

void GetAttrs(rm_object_handle_t h, rm_attribute_value_response_t* r, viz_attribute_id_t* ids,
              uint32_t n) {
    const Bound* b = static_cast<Bound*>(h);
    std::string args = std::to_string(b->res->word);
    for (uint32_t i = 0; i < n; ++i) args += " " + std::to_string(ids[i]);
    call("GetAttributeValues", args);
    for (uint32_t i = 0; i < n; ++i) {
        // Looks in the persistent values alone; a "dN=" entry is not seen here.
        auto v = b->res->values.find(ids[i]);
        if (v == b->res->values.end() || v->second.type == QV_NONE) {
            cu_error_t e{};
            // Tells two failures apart: 0x10006 for an id the resource does not have, 0x10015 for
            // one the table gives as "absent:".
            e.cu_error_id = v == b->res->values.end() ? 0x10006 : 0x10015;
            r->AttributeValueErrorResponse(r, ids[i], &e);
            continue;
        }
        rm_attribute_value_t a{};
        a.rm_attribute_id = ids[i];
        a.rm_data_type = v->second.type;
        a.rm_value = v->second.v;
        // The union of a string Value does not point at its text, so the pointer is set here; the
        // text belongs to the table's Value.
        if (a.rm_data_type == QV_CHAR_PTR)
            a.rm_value.ptr_char = const_cast<char*>(v->second.text.c_str());
        r->AttributeValueResponse(r, &a);
    }
    r->ResponseComplete(r);
}

// Monitoring answers with the table's value as the first one; an attribute
// the table gives no dynamic value (none, or a text: a persistent one of
// the same id) is refused as not supported here, as the class's own are.
void StartMonitor(rm_object_handle_t h, rm_attribute_value_response_t* r, rm_monitoring_data_t* d,
                  uint32_t n) {
    const Bound* b = static_cast<Bound*>(h);
    std::string args = std::to_string(b->res->word);
    for (uint32_t i = 0; i < n; ++i) args += " " + std::to_string(d[i].rm_attribute_id);
    call("StartMonitoringResourceAttrs", args);
    for (uint32_t i = 0; i < n; ++i) {
        const Value* v = nullptr;
        // The dynamic map comes first and the first hit is kept: with "5=int32:1 d5=int32:2",
        // monitoring attribute 5 answers 2 while GetAttrs answers 1.
        for (const auto* m : {&b->res->dvalues, &b->res->values})
            if (auto at = m->find(d[i].rm_attribute_id); v == nullptr && at != m->end())
                v = &at->second;
        // An "absent:" entry is not refused here, unlike in GetAttrs: it is answered as a value of
        // the type QV_NONE.
        if (v == nullptr || v->type == QV_CHAR_PTR) {
            cu_error_t e{};
            e.cu_error_id = 0x10015;
            r->AttributeValueErrorResponse(r, d[i].rm_attribute_id, &e);
            continue;
        }
        rm_attribute_value_t a{};
        a.rm_attribute_id = d[i].rm_attribute_id;
        a.rm_data_type = v->type;
        a.rm_value = v->v;
        r->AttributeValueResponse(r, &a);
    }
    r->ResponseComplete(r);
}

void StopMonitor(rm_object_handle_t h, rm_attribute_id_response_t* r, viz_attribute_id_t* ids,
                 uint32_t n) {
    std::string args = std::to_string(static_cast<Bound*>(h)->res->word);
    for (uint32_t i = 0; i < n; ++i) args += " " + std::to_string(ids[i]);
    call("StopMonitoringResourceAttrs", args);
    // Answers success for each id without looking it up. No record is kept of what is monitored,
    // so feeds and value triggers send whether or not monitoring was started.
    for (uint32_t i = 0; i < n; ++i) r->AttributeIdResponse(r, ids[i], nullptr);
    r->ResponseComplete(r);
}

// Match sets the hub starts: the initial set answered as an enumerate of
// the selection; the set's id kept for the match lines until it is stopped.
void StartMatchSet(rm_object_handle_t h, rm_enum_resources_response_t* r, char* sel, uint64_t id,
                   rm_match_set_monitor_opts_t opts) {
    auto* c = static_cast<Class*>(h);
    char text[40];
    // The longest text is a blank, "0x" and 16 digits, another blank, 11 characters of a negative
    // int and the final zero: 32 bytes of the 40.
    std::snprintf(text, sizeof text, " 0x%llx %d", static_cast<unsigned long long>(id), int(opts));
    call("StartMonitoringMatchSet", std::string(sel != nullptr ? sel : "") + text);
    {
        std::lock_guard<std::mutex> g(mu);
        // Locked because send_triggered reads the set from outside the callbacks. An id started
        // twice is held once.
        c->match_sets.insert(id);
    }
    enumerate(c, r, sel != nullptr && *sel ? sel : nullptr);
}

void StopMatchSet(rm_object_handle_t h, rm_simple_response_t* r, uint64_t id) {
    auto* c = static_cast<Class*>(h);
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(id));
    call("StopMonitoringMatchSet", text);
    {
        std::lock_guard<std::mutex> g(mu);
        // Erasing an id that was not started changes nothing, and the stop is answered as a
        // success all the same.
        c->match_sets.erase(id);
    }
    r->SimpleResponse(r, nullptr);
}

// The class's own attributes: the table's value as the first one, an
// attribute without one refused as not supported.
void StartMonitorClass(rm_object_handle_t h, rm_attribute_value_response_t* r,
                       rm_monitoring_data_t* d, uint32_t n) {
    const Class* c = static_cast<Class*>(h);
    std::string args = std::to_string(c->id);
    for (uint32_t i = 0; i < n; ++i) args += " " + std::to_string(d[i].rm_attribute_id);
    call("StartMonitoringClassAttrs", args);
    for (uint32_t i = 0; i < n; ++i) {
        // These values come from the table's `cvalue` lines; the class has one map, with no
        // separate persistent value to prefer or avoid.
        auto v = c->values.find(d[i].rm_attribute_id);
        if (v == c->values.end() || v->second.type == QV_CHAR_PTR) {
            cu_error_t e{};
            e.cu_error_id = 0x10015;
            r->AttributeValueErrorResponse(r, d[i].rm_attribute_id, &e);
            continue;
        }
        rm_attribute_value_t a{};
        a.rm_attribute_id = d[i].rm_attribute_id;
        a.rm_data_type = v->second.type;
        a.rm_value = v->second.v;
        r->AttributeValueResponse(r, &a);
    }
    r->ResponseComplete(r);
}

void StopMonitorClass(rm_object_handle_t h, rm_attribute_id_response_t* r, viz_attribute_id_t* ids,
                      uint32_t n) {
    std::string args = std::to_string(static_cast<Class*>(h)->id);
    for (uint32_t i = 0; i < n; ++i) args += " " + std::to_string(ids[i]);
    call("StopMonitoringClassAttrs", args);
    for (uint32_t i = 0; i < n; ++i) r->AttributeIdResponse(r, ids[i], nullptr);
    r->ResponseComplete(r);
}

// The text of a value as the calls file shows it ("TYPE:VALUE").
std::string value_text(const rm_attribute_value_t& a) {
    switch (a.rm_data_type) {
        case QV_CHAR_PTR:
            return std::string("string:") + (a.rm_value.ptr_char ? a.rm_value.ptr_char : "");
        case QV_INT32:
            return "int32:" + std::to_string(a.rm_value.val_int32);
        case QV_UINT32:
            return "uint32:" + std::to_string(a.rm_value.val_uint32);
        case QV_INT64:
            return "int64:" + std::to_string(a.rm_value.val_int64);
        case QV_UINT64:
            return "uint64:" + std::to_string(a.rm_value.val_uint64);
        case QV_FLOAT64:
            // std::to_string writes six decimals, so 0.5 is logged as "float64:0.500000".
            return "float64:" + std::to_string(a.rm_value.val_float64);
        case QV_BINARY_PTR: {
            static const char digits[] = "0123456789abcdef";
            std::string t = "binary:";
            const qv_binary_t* b = a.rm_value.ptr_binary;
            for (uint32_t i = 0; b != nullptr && i < b->length; ++i) {
                // High half first, so the byte 0x3f becomes "3f", the same form parse_value reads.
                t += digits[b->data[i] >> 4];
                t += digits[b->data[i] & 15];
            }
            return t;
        }
        default:
            // Types without a text form, arrays among them, are logged by their number.
            return "type" + std::to_string(int(a.rm_data_type));
    }
}

// Turns a request's value into one the table can keep after the request is gone: string and binary
// contents are copied. A null string becomes an empty text and a null binary an empty value.
Value value_of(const rm_attribute_value_t& a) {
    Value v;
    v.type = a.rm_data_type;
    v.v = a.rm_value;
    if (v.type == QV_CHAR_PTR) v.text = a.rm_value.ptr_char ? a.rm_value.ptr_char : "";
    // The request's bytes go with its message: the value keeps a copy.
    if (v.type == QV_BINARY_PTR) {
        const qv_binary_t* b = a.rm_value.ptr_binary;
        set_binary(&v, b != nullptr ? b->data : nullptr, b != nullptr ? b->length : 0);
    }
    return v;
}

// A refusal with the common error's catalogue message, as a manager's
// client sees it.
cu_error_t refusal(int id) {
    cu_error_t e{};
    e.cu_error_id = id;
    // An id without a catalogue entry still makes a usable error, with the id set and the message
    // fields zero.
    if (const rm_common_error_t* c = rm_get_common_error(id); c != nullptr) {
        e.cu_msg_cat = const_cast<char*>(c->rm_msg_cat);
        e.cu_msg_set = c->rm_msg_set;
        e.cu_msg_num = c->rm_msg_num;
        e.cu_msg_default = const_cast<char*>(c->rm_msg_default);
    }
    return e;
}

// A command's options: their element count and each element's value
// ("2 int32:5 string:hi"), "-" for none.
std::string sd_text(const qv_structured_data_t* sd) {
    // "-" stands for no options at all; options that are present but empty read "0".
    if (sd == nullptr) return "-";
    std::string text = std::to_string(sd->element_count);
    for (uint32_t i = 0; i < sd->element_count; ++i) {
        // Wrapped as an attribute value so that value_text serves both; the attribute id plays no
        // part in the text.
        rm_attribute_value_t a{};
        a.rm_data_type = sd->elements[i].data_type;
        a.rm_value = sd->elements[i].value;
        text += " " + value_text(a);
    }
    return text;
}

// A set changes the values the table holds, so that a later query shows
// them; an attribute the resource has no value of (or of another type) is
// refused as not supported, the others still changed.
void SetAttrs(rm_object_handle_t h, rm_attribute_id_response_t* r, rm_attribute_value_t* v,
              uint32_t n) {
    Bound* b = static_cast<Bound*>(h);
    std::string args = std::to_string(b->res->word);
    for (uint32_t i = 0; i < n; ++i)
        args += " " + std::to_string(v[i].rm_attribute_id) + "=" + value_text(v[i]);
    call("SetAttributeValues", args);
    for (uint32_t i = 0; i < n; ++i) {
        auto have = b->res->values.find(v[i].rm_attribute_id);
        // The type must be the same as the held one, so a set cannot change an attribute's type,
        // nor add an attribute the resource does not have.
        if (have == b->res->values.end() || have->second.type != v[i].rm_data_type) {
            cu_error_t e = refusal(0x10006);
            r->AttributeIdResponse(r, v[i].rm_attribute_id, &e);
            continue;
        }
        // Replaces the whole Value, so that GetAttrs and selections see the new one; a "dN=" entry
        // of the same id is left as it was.
        have->second = value_of(v[i]);
        r->AttributeIdResponse(r, v[i].rm_attribute_id, nullptr);
    }
    r->ResponseComplete(r);
}

void Online(rm_object_handle_t h, rm_simple_response_t* r, uint64_t* nodes, uint32_t n,
            qv_structured_data_t* options) {
    // Logged as, for example, "3 nodes 1 2 sd -" for word 3, two nodes and no options. The answer
    // is a success, and the table's values do not change.
    std::string args = std::to_string(static_cast<Bound*>(h)->res->word) + " nodes";
    for (uint32_t i = 0; i < n; ++i) args += " " + std::to_string(nodes[i]);
    call("Online", args + " sd " + sd_text(options));
    r->SimpleResponse(r, nullptr);
}

void Offline(rm_object_handle_t h, rm_simple_response_t* r, rm_offline_opts_t option,
             qv_structured_data_t* options) {
    call("Offline", std::to_string(static_cast<Bound*>(h)->res->word) + " opt " +
                        std::to_string(int(option)) + " sd " + sd_text(options));
    r->SimpleResponse(r, nullptr);
}

void Reset(rm_object_handle_t h, rm_simple_response_t* r, qv_structured_data_t* options) {
    call("Reset", std::to_string(static_cast<Bound*>(h)->res->word) + " sd " + sd_text(options));
    r->SimpleResponse(r, nullptr);
}

// A define appends a resource of the next free handle word with the values
// given; `nodefine CLASS` lines refuse every define of the class.
void Define(rm_object_handle_t h, rm_define_resource_response_t* r, qv_structured_data_t* options,
            rm_attribute_value_t* v, uint32_t n) {
    Class* c = static_cast<Class*>(h);
    std::string args = std::to_string(c->id) + " sd " + sd_text(options);
    for (uint32_t i = 0; i < n; ++i)
        args += " " + std::to_string(v[i].rm_attribute_id) + "=" + value_text(v[i]);
    call("DefineResource", args);
    Resource res;
    res.word = 1;
    // One above the highest word in use: words 2 and 7 give 8, and a class without resources gives
    // 1. Undefined resources stay in the list and count too, so their words are not given out
    // again.
    for (const Resource& x : c->resources) res.word = std::max(res.word, x.word + 1);
    // An id given twice keeps its last value.
    for (uint32_t i = 0; i < n; ++i) res.values[v[i].rm_attribute_id] = value_of(v[i]);
    // Built before the resource is moved into the list below, as it needs the word.
    qv_resource_handle_t rh = handle_of(*c, res.word);
    {
        std::lock_guard<std::mutex> g(mu);
        c->resources.push_back(std::move(res));
    }
    r->DefineResourceResponse(r, &rh, nullptr);
}

// An undefine answers each handle; a word named by a `noundefine` line is
// refused, the others are undefined (left out of later enumerations).
void Undefine(rm_object_handle_t h, rm_undefine_resources_response_t* r,
              qv_structured_data_t* options, qv_resource_handle_t* handles, uint32_t n) {
    Class* c = static_cast<Class*>(h);
    std::string args = std::to_string(c->id) + " sd " + sd_text(options);
    for (uint32_t i = 0; i < n; ++i) args += " " + std::to_string(word_of(*c, handles[i]));
    call("UndefineResources", args);
    for (uint32_t i = 0; i < n; ++i) {
        // Checked before the list is touched, so a kept resource stays enumerated.
        if (c->keep.count(word_of(*c, handles[i])) != 0) {
            cu_error_t e = refusal(0x10008);
            r->UndefineResourcesResponse(r, &handles[i], &e);
            continue;
        }
        for (Resource& x : c->resources)
            if (x.word == word_of(*c, handles[i])) x.gone = true;
        r->UndefineResourcesResponse(r, &handles[i], nullptr);
    }
    r->ResponseComplete(r);
}

// An action answers with its input, as an echo; an input whose first
// element is a negative int32 is refused as not valid (0x10006), so that a
// test sees an action's error response; one whose first element is the
// int32 0 is echoed and refused as well (an action that ran in part).
void echo_action(rm_action_response_t* r, viz_action_id_t id, qv_structured_data_t* input) {
    const bool first_int =
        input != nullptr && input->element_count > 0 && input->elements[0].data_type == QV_INT32;
    // An input that is null, empty or starts with another type counts as 1 and gets the plain
    // echo. The two tests below overlap at 0 alone, where both responses are sent.
    const int32_t first = first_int ? input->elements[0].value.val_int32 : 1;
    if (first >= 0) r->ActionResponse(r, id, input);
    if (first <= 0) {
        cu_error_t e = refusal(0x10006);
        r->ActionErrorResponse(r, id, &e);
    }
    r->ResponseComplete(r);
}

void Invoke(rm_object_handle_t h, rm_action_response_t* r, viz_action_id_t id,
            qv_structured_data_t* input) {
    call("InvokeAction", std::to_string(static_cast<Bound*>(h)->res->word) + " " +
                             std::to_string(id) + " sd " + sd_text(input));
    echo_action(r, id, input);
}

void InvokeClass(rm_object_handle_t h, rm_action_response_t* r, viz_action_id_t id,
                 qv_structured_data_t* input) {
    const Class* c = static_cast<Class*>(h);
    call("InvokeClassAction",
         std::to_string(c->id) + " " + std::to_string(id) + " sd " + sd_text(input));
    if (redirected(c, "InvokeClassAction", r)) return;
    auto given = c->answers.find(int32_t(id));
    // The echo is for actions without an `answer` line. A line that lists no values still counts
    // as an answer and sends zero elements.
    if (given == c->answers.end()) return echo_action(r, id, input);
    const std::vector<Value>& values = given->second;
    // The structure ends in its elements, so the block is sized by hand: the part before them plus
    // one slot per value, with a slot kept even when there are none.
    std::vector<unsigned char> block(offsetof(qv_structured_data_t, elements) +
                                     std::max<size_t>(1, values.size()) *
                                         sizeof(qv_structured_data_element_t));
    auto* sd = reinterpret_cast<qv_structured_data_t*>(block.data());
    sd->element_count = uint32_t(values.size());
    const auto times = c->repeats.find(int32_t(id));
    // A repeat of 0 sends no answer at all, just the completion.
    const uint32_t n = times == c->repeats.end() ? 1 : times->second;
    // The same block is filled again in each round from the table's values, so the int32 increment
    // below does not add up: "int32:10" repeated 3 times answers 10, 11 and 12, which lets a
    // reader tell the rounds apart.
    for (uint32_t k = 0; k < n; ++k) {
        for (size_t i = 0; i < values.size(); ++i) {
            sd->elements[i].data_type = values[i].type;
            sd->elements[i].value = values[i].v;
            if (values[i].type == QV_CHAR_PTR)
                sd->elements[i].value.ptr_char = const_cast<char*>(values[i].text.c_str());
            if (values[i].type == QV_INT32) sd->elements[i].value.val_int32 += int32_t(k);
        }
        r->ActionResponse(r, id, sd);
    }
    r->ResponseComplete(r);
}

void Refresh(rm_object_handle_t h, rm_simple_response_t* r) {
    call("RefreshConfig", std::to_string(static_cast<Class*>(h)->id));
    if (redirected(static_cast<Class*>(h), "RefreshConfig", r)) return;
    r->SimpleResponse(r, nullptr);
}

}  // namespace

std::string open_descriptors() {
    std::string fds;
    // F_GETFD fails on a number that is not open, so this lists the open descriptors below 1024
    // without opening one itself, for example "0 1 2".
    for (int fd = 0; fd < 1024; ++fd)
        if (fcntl(fd, F_GETFD) != -1) fds += (fds.empty() ? "" : " ") + std::to_string(fd);
    return fds;
}

bool load(const std::string& table, const std::string& calls, const std::string& fds,
          std::string* why) {
    std::ifstream in(table);
    // The comma operator stores the message and then returns false; the other failures below use
    // the same form.
    if (!in) return *why = "cannot read " + table, false;
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        // A # cuts the line wherever it stands, so a value cannot contain one; nor can it contain
        // a blank, as the words are split on white space.
        if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream ws(line);
        std::vector<std::string> w;
        for (std::string x; ws >> x;) w.push_back(x);
        if (w.empty()) continue;
        const std::string at = table + ":" + std::to_string(n) + ": ";
        if (w[0] == "class" && w.size() == 2) {
            const uint16_t id = uint16_t(std::atoi(w[1].c_str()));
            // Creates the class at its first mention, and a repeated line keeps what is there. The
            // other lines look the class up and fail if it is missing, so a class line has to come
            // before those that use it.
            classes[id].id = id;
        } else if (w[0] == "resource" && w.size() >= 3) {
            auto c = classes.find(uint16_t(std::atoi(w[1].c_str())));
            if (c == classes.end()) return *why = at + "resource of an unknown class", false;
            Resource res;
            res.word = uint32_t(std::strtoul(w[2].c_str(), nullptr, 0));
            for (size_t i = 3; i < w.size(); ++i) {
                const size_t eq = w[i].find('=');
                Value v;
                if (eq == std::string::npos || !parse_value(w[i].substr(eq + 1), &v))
                    return *why = at + "bad value " + w[i], false;
                // Doubles as the number of characters to skip: "d5=int32:1" passes "5=" to atoi,
                // which stops at the equals sign and gives 5.
                const bool dynamic = w[i][0] == 'd';
                (dynamic ? res.dvalues : res.values)[std::atoi(w[i].substr(dynamic, eq).c_str())] =
                    v;
            }
            c->second.resources.push_back(std::move(res));
        } else if (w[0] == "name" && w.size() == 4) {
            auto c = classes.find(uint16_t(std::atoi(w[1].c_str())));
            if (c == classes.end()) return *why = at + "name of an unknown class", false;
            c->second.names[w[3]] = std::atoi(w[2].c_str());
        } else if (w[0] == "cvalue" && w.size() >= 3) {
            auto c = classes.find(uint16_t(std::atoi(w[1].c_str())));
            if (c == classes.end()) return *why = at + "cvalue of an unknown class", false;
            for (size_t i = 2; i < w.size(); ++i) {
                const size_t eq = w[i].find('=');
                Value v;
                if (eq == std::string::npos || !parse_value(w[i].substr(eq + 1), &v))
                    return *why = at + "bad value " + w[i], false;
                c->second.values[std::atoi(w[i].substr(0, eq).c_str())] = v;
            }
        } else if (w[0] == "fixed" && w.size() == 2) {
            auto c = classes.find(uint16_t(std::atoi(w[1].c_str())));
            if (c == classes.end()) return *why = at + "fixed of an unknown class", false;
            if (cu_get_node_id_1(&this_node) != 0) return *why = at + "no node id", false;
            c->second.fixed = true;
        } else if (w[0] == "noundefine" && w.size() == 3) {
            auto c = classes.find(uint16_t(std::atoi(w[1].c_str())));
            if (c == classes.end()) return *why = at + "noundefine of an unknown class", false;
            c->second.keep.insert(uint32_t(std::strtoul(w[2].c_str(), nullptr, 0)));
        } else if (w[0] == "answer" && w.size() >= 3) {
            auto c = classes.find(uint16_t(std::atoi(w[1].c_str())));
            if (c == classes.end()) return *why = at + "answer of an unknown class", false;
            std::vector<Value> values;
            for (size_t i = 3; i < w.size(); ++i) {
                Value v;
                // An answer has no place for a missing value, so "absent:" is refused here
                // although resource lines take it.
                if (!parse_value(w[i], &v) || v.type == QV_NONE)
                    return *why = at + "bad value " + w[i], false;
                values.push_back(v);
            }
            c->second.answers[std::atoi(w[2].c_str())] = std::move(values);
        } else if (w[0] == "repeat" && w.size() == 4) {
            auto c = classes.find(uint16_t(std::atoi(w[1].c_str())));
            if (c == classes.end()) return *why = at + "repeat of an unknown class", false;
            // Takes effect just for an action that also has an `answer` line; InvokeClass does not
            // look at it when it echoes.
            c->second.repeats[std::atoi(w[2].c_str())] =
                uint32_t(std::strtoul(w[3].c_str(), nullptr, 0));
        } else if (w[0] == "redirect" && w.size() == 4) {
            auto c = classes.find(uint16_t(std::atoi(w[1].c_str())));
            if (c == classes.end()) return *why = at + "redirect of an unknown class", false;
            // The method name is not checked here. EnumerateResources, EnumerateSelectResources,
            // InvokeClassAction and RefreshConfig are the ones that look for a redirect.
            c->second.redirects[w[2]] = std::strtoull(w[3].c_str(), nullptr, 0);
        } else if (w[0] == "sleep" && w.size() == 3) {
            sleeps[w[1]] = std::atoi(w[2].c_str());
        } else if (w[0] == "compute" && w.size() == 3) {
            computes[w[1]] = std::atoi(w[2].c_str());
        } else if (w[0] == "unlogged" && w.size() == 2) {
            unlogged.insert(w[1]);
        } else if (w[0] == "feed" && w.size() == 4) {
            Feed f;
            f.cls = uint16_t(std::atoi(w[1].c_str()));
            f.attr = std::atoi(w[2].c_str());
            f.path = w[3];
            if (classes.count(f.cls) == 0) return *why = at + "feed of an unknown class", false;
            // A FIFO that is already there is used as it is, so a test may make it beforehand or
            // run again in the same place.
            if (mkfifo(f.path.c_str(), 0600) != 0 && errno != EEXIST)
                return *why = at + "cannot make the FIFO " + f.path, false;
            feeds.push_back(f);
        } else if ((w[0] == "undefine" && w.size() == 4) || (w[0] == "move" && w.size() == 5) ||
                   (w[0] == "match" && w.size() == 5) || (w[0] == "value" && w.size() == 5)) {
            Trigger t;
            t.kind = w[0] == "undefine" ? Trigger::kUndefine
                     : w[0] == "move"   ? Trigger::kMove
                     : w[0] == "match"  ? Trigger::kMatch
                                        : Trigger::kValue;
            t.cls = uint16_t(std::atoi(w[1].c_str()));
            t.word = uint32_t(std::strtoul(w[2].c_str(), nullptr, 0));
            if (t.kind == Trigger::kMove) t.node = std::strtoull(w[3].c_str(), nullptr, 0);
            if (t.kind == Trigger::kMatch) t.change = uint32_t(std::atoi(w[3].c_str()));
            if (t.kind == Trigger::kValue) {
                const size_t eq = w[3].find('=');
                if (eq == std::string::npos || !parse_value(w[3].substr(eq + 1), &t.value))
                    return *why = at + "bad value " + w[3], false;
                // atoi stops at the equals sign, so "7=int32:1" gives the attribute 7.
                t.attr = std::atoi(w[3].c_str());
            }
            t.file = w.back();
            // send_triggered indexes `classes` by this id, which would create an empty class if it
            // were unknown.
            if (classes.count(t.cls) == 0) return *why = at + w[0] + " of an unknown class", false;
            triggers.push_back(t);
        } else {
            return *why = at + "unexpected " + w[0], false;
        }
    }
    // Appends, so the lines of an earlier run with the same file are kept.
    calls_file = std::fopen(calls.c_str(), "a");
    if (calls_file == nullptr) return *why = "cannot write " + calls, false;
    // The first use of call, which writes to the file opened just above.
    call("fds", fds);
    // The defaults go in first and the callbacks over them; the other way round they would wipe
    // the callbacks out. They also supply the Notify functions that the feeds and triggers call.
    rm_get_default_RCCP_methods(RM_OBJECT_BASIC, &rccp_methods);
    rm_get_default_RCP_methods(RM_OBJECT_BASIC, &rcp_methods);
    rccp_methods.BindRCP = BindRCP;
    rccp_methods.UnbindRCP = UnbindRCP;
    rccp_methods.EnumerateResources = Enumerate;
    rccp_methods.EnumerateSelectResources = EnumerateSelect;
    rccp_methods.ConnectionChanged = ClassConnectionChanged;
    rccp_methods.StartMonitoringMatchSet = StartMatchSet;
    rccp_methods.StopMonitoringMatchSet = StopMatchSet;
    rccp_methods.StartMonitoringClassAttrs = StartMonitorClass;
    rccp_methods.StopMonitoringClassAttrs = StopMonitorClass;
    rccp_methods.DefineResource = Define;
    rccp_methods.UndefineResources = Undefine;
    rccp_methods.RefreshConfig = Refresh;
    rccp_methods.InvokeClassAction = InvokeClass;
    rcp_methods.GetAttributeValues = GetAttrs;
    rcp_methods.SetAttributeValues = SetAttrs;
    rcp_methods.Online = Online;
    rcp_methods.Offline = Offline;
    rcp_methods.Reset = Reset;
    rcp_methods.InvokeAction = Invoke;
    rcp_methods.StartMonitoringResourceAttrs = StartMonitor;
    rcp_methods.StopMonitoringResourceAttrs = StopMonitor;
    // Started last, since a feed thread logs, searches the bindings and notifies through the
    // method tables as soon as a line arrives.
    for (const Feed& f : feeds) std::thread(run_feed, f).detach();
    return true;
}

namespace {

// Reads the feed's lines for the life of the program (opened for writing
// too, so that no writer's close ends it).
void run_feed(Feed f) {
    // On Linux, opening a FIFO for both directions also returns at once instead of waiting for a
    // writer.
    const int fd = open(f.path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        call("feed-failed", f.path);
        return;
    }
    // A read may end in the middle of a line; the rest waits here until its newline arrives.
    std::string pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, size_t(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            char* end = nullptr;
            // `end` is left after the word, and the value is read from there: "3 42" notifies 42
            // for word 3. A line without a value sends 0.
            const uint32_t word = uint32_t(std::strtoul(line.c_str(), &end, 0));
            rm_attribute_value_t v{};
            v.rm_attribute_id = f.attr;
            v.rm_data_type = QV_INT32;
            v.rm_value.val_int32 = int32_t(std::strtol(end, nullptr, 0));
            Bound* res = nullptr;
            {
                // Held for the search alone: call locks `mu` itself, and the notification goes
                // into the library. The entry found stays in place afterwards.
                std::lock_guard<std::mutex> g(mu);
                for (Bound& b : bound)
                    if (b.cls->id == f.cls && b.res->word == word) res = &b;
            }
            // A value for a resource that is not bound is logged and dropped, not kept for a later
            // bind.
            if (res == nullptr)
                call("feed-unbound", std::to_string(word));
            else
                rcp_methods.NotifyDynamicResourceAttrsModified(res, res->token, &v, 1);
        }
    }
    close(fd);
}

}  // namespace

// Sends the triggers whose conditions hold and returns true while others still wait, so the caller
// repeats it until it gets false. A waiting trigger does not hold up those after it in the table.
bool send_triggered() {
    bool waiting = false;
    for (Trigger& t : triggers) {
        if (t.sent) continue;
        rm_lib_token_t token;
        Class* c = &classes[t.cls];
        std::vector<rm_match_set_change_t> changes;
        Bound* res = nullptr;
        {
            std::lock_guard<std::mutex> g(mu);
            token = c->token;
            // Copied under the lock, one change per match set that is running, all with the
            // trigger's change type.
            for (uint64_t id : c->match_sets)
                changes.push_back({id, rm_match_set_change_type_t(t.change)});
            for (Bound& b : bound)
                if (b.cls == c && b.res->word == t.word) res = &b;
        }
        struct stat st;
        // What a trigger waits for: its class bound, its file present, at least one match set
        // running for kMatch, and for kValue a bound resource unless the word is 0.
        if (token == nullptr || stat(t.file.c_str(), &st) != 0 ||
            (t.kind == Trigger::kMatch && changes.empty()) ||
            (t.kind == Trigger::kValue && t.word != 0 && res == nullptr)) {
            waiting = true;
            continue;
        }
        // Built from the word and not from a binding, so an undefine, move or match trigger may
        // name a resource that is not bound.
        qv_resource_handle_t h = handle_of(*c, t.word);
        qv_resource_handle_t* list[1] = {&h};
        int rc = 0;
        const char* what = "";
        switch (t.kind) {
            case Trigger::kUndefine:
                // Tells the hub and nothing more: the resource is not marked gone, so later
                // enumerations still list it.
                rc = rccp_methods.NotifyResourcesUndefined(c, token, list, 1);
                what = "notified-undefined";
                break;
            case Trigger::kMove:
                rc = rccp_methods.NotifyResourceMoved(c, token, &h, t.node);
                what = "notified-moved";
                break;
            case Trigger::kMatch:
                rc = rccp_methods.NotifyMatchSetsChanged(c, token, &h, changes.data(),
                                                         uint32_t(changes.size()));
                what = "notified-match";
                break;
            case Trigger::kValue: {
                rm_attribute_value_t v{};
                v.rm_attribute_id = t.attr;
                v.rm_data_type = t.value.type;
                v.rm_value = t.value.v;
                rc = t.word == 0
                         ? rccp_methods.NotifyDynamicClassAttrsModified(c, token, &v, 1)
                         : rcp_methods.NotifyDynamicResourceAttrsModified(res, res->token, &v, 1);
                what = "notified-value";
                break;
            }
        }
        // The return code goes to the calls file, where a test can see a notification the library
        // did not take.
        call(what, std::to_string(t.word) + " rc=" + std::to_string(rc));
        t.sent = true;
    }
    return waiting;
}

// Sets these three methods and leaves the others as the caller prepared them. The rest of the
// callbacks reach the library through BindRCCP, which passes out the tables load has filled.
void install(rm_RMCP_methods_t* m) {
    m->BindRCCP = BindRCCP;
    m->UnbindRCCP = UnbindRCCP;
    m->ConnectionChanged = RmConnectionChanged;
}

}  // namespace rmstub
