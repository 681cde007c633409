/*
 * What the event-response tests share: values built in storage the test
 * owns (arrays, structured values, binaries), events for a response, and the
 * environment of an event as lines.
 */
#ifndef EVRESPD_TEST_EVTEST_H
#define EVRESPD_TEST_EVTEST_H

#include <sys/time.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "Event.h"
#include "EventResponse.h"
#include "ZAzi.h"

namespace evtest {

/* Keeps every block it hands out until it goes. */
class Store {
  public:
    // The size is rounded up to 8-byte words and one spare word is added, so 5 bytes become (5 +
    // 7) / 8 + 1 = 2 words, or 16 bytes. The trailing parentheses zero the memory, and the
    // uint64_t elements give the alignment that the pointers and 64-bit values placed in it need.
    void* block(size_t n) {
        blocks.emplace_back(new uint64_t[(n + 7) / 8 + 1]());
        return blocks.back().get();
    }
    // Allows eight bytes for the head and eight per value, with room for one more: two values take
    // 8 + 8 * 3 = 32 bytes. Only the given values are counted in element_count.
    qv_array_t* array(std::initializer_list<qv_value_t> v) {
        auto* a = static_cast<qv_array_t*>(block(8 + 8 * (v.size() + 1)));
        a->element_count = uint32_t(v.size());
        size_t i = 0;
        for (const qv_value_t& x : v) a->elements[i++] = x;
        return a;
    }
    // Works like array(), but with 16 bytes per field, for a type code and a value: three fields
    // take 8 + 16 * 4 = 72 bytes.
    qv_structured_data_t* sd(std::initializer_list<qv_structured_data_element_t> f) {
        auto* s = static_cast<qv_structured_data_t*>(block(8 + 16 * (f.size() + 1)));
        s->element_count = uint32_t(f.size());
        size_t i = 0;
        for (const qv_structured_data_element_t& e : f) s->elements[i++] = e;
        return s;
    }
    qv_binary_t* binary(const std::vector<uint8_t>& bytes) {
        auto* b = static_cast<qv_binary_t*>(block(sizeof(qv_binary_t) + bytes.size()));
        b->length = uint32_t(bytes.size());
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!bytes.empty()) std::memcpy(b->data, bytes.data(), bytes.size());
        return b;
    }
    // One byte more than the length is copied, which brings the terminating zero along.
    char* text(const std::string& s) {
        auto* p = static_cast<char*>(block(s.size() + 1));
        std::memcpy(p, s.c_str(), s.size() + 1);
        return p;
    }
    qv_array_t* u32s(std::initializer_list<uint32_t> v) {
        std::vector<qv_value_t> x;
        for (uint32_t n : v) x.push_back(U32(n));
        return fromVector(x);
    }
    // Each text gets a block of its own and the array holds only pointers to them, so both last as
    // long as the Store.
    qv_array_t* texts(std::initializer_list<const char*> v) {
        std::vector<qv_value_t> x;
        for (const char* s : v) x.push_back(Ptr(text(s)));
        return fromVector(x);
    }
    // Same layout as array(), for lists whose length is known only at run time, which an
    // initializer_list can't carry.
    qv_array_t* fromVector(const std::vector<qv_value_t>& v) {
        auto* a = static_cast<qv_array_t*>(block(8 + 8 * (v.size() + 1)));
        a->element_count = uint32_t(v.size());
        for (size_t i = 0; i < v.size(); ++i) a->elements[i] = v[i];
        return a;
    }

    static qv_value_t U32(uint32_t n) {
        qv_value_t v{};
        v.val_uint32 = n;
        return v;
    }
    static qv_value_t I32(int32_t n) {
        qv_value_t v{};
        v.val_int32 = n;
        return v;
    }
    // Every kind of pointer is stored through ptr_char and read back through another member, such
    // as ptr_array, so this relies on the pointer members sharing their storage. Nothing here
    // records the kind; the caller has to pair the value with the right type code.
    static qv_value_t Ptr(void* p) {
        qv_value_t v{};
        v.ptr_char = static_cast<char*>(p);
        return v;
    }
    // The type code and the value are not checked against each other, and a wrong pair would make
    // the reader use the wrong member.
    static qv_structured_data_element_t F(qv_data_type_t t, qv_value_t v) {
        qv_structured_data_element_t e{};
        e.data_type = t;
        e.value = v;
        return e;
    }

  private:
    // The deque holds owning pointers, so adding a block never moves the earlier ones, and
    // pointers between blocks stay good until the Store is destroyed.
    std::deque<std::unique_ptr<uint64_t[]>> blocks;
};

/* One action of a response: the eleven fields in their order. */
struct Action {
    std::string name = "a";
    // Lists left empty are still sent as arrays with a count of zero, not as null pointers.
    std::vector<uint32_t> weekDay, startTime, endTime;
    std::string command = "true";
    uint32_t eventType = 3, check = 0;
    int32_t returnCode = 0;
    uint32_t standardOut = 0;
    std::vector<std::string> env;
    int32_t undefRes = 0;

    // The result and all it points to lie in the Store, so the Action may go before the structure
    // is used but the Store may not. The test of the class description compares the element order
    // with the daemon's field tables.
    qv_structured_data_t* build(Store& s) const {
        auto list = [&s](const std::vector<uint32_t>& v) {
            std::vector<qv_value_t> x;
            for (uint32_t n : v) x.push_back(Store::U32(n));
            return s.fromVector(x);
        };
        std::vector<qv_value_t> e;
        for (const std::string& x : env) e.push_back(Store::Ptr(s.text(x)));
        // Fields carry no names, only positions, so a new or moved field has to take the same
        // place here as its field id.
        return s.sd({Store::F(QV_CHAR_PTR, Store::Ptr(s.text(name))),
                     Store::F(QV_UINT32_ARRAY, Store::Ptr(list(weekDay))),
                     Store::F(QV_UINT32_ARRAY, Store::Ptr(list(startTime))),
                     Store::F(QV_UINT32_ARRAY, Store::Ptr(list(endTime))),
                     Store::F(QV_CHAR_PTR, Store::Ptr(s.text(command))),
                     Store::F(QV_UINT32, Store::U32(eventType)),
                     Store::F(QV_UINT32, Store::U32(check)),
                     Store::F(QV_INT32, Store::I32(returnCode)),
                     Store::F(QV_UINT32, Store::U32(standardOut)),
                     Store::F(QV_CHAR_PTR_ARRAY, Store::Ptr(s.fromVector(e))),
                     Store::F(QV_INT32, Store::I32(undefRes))});
    }
};

/* What an event carries besides the handles. */
struct EventSpec {
    std::string conditionName = "cond";
    std::string nodeName = "node1";
    // Borrowed, not owned: the array has to outlive the building of the event.
    const qv_array_t* nodeNames = nullptr;
    unsigned severity = 0;
    std::string resourceName = "res";
    // Null stands for a display name that isn't known; the environment then shows
    // Unknown_ClassDispName.
    const char* classDisplay = nullptr;
    std::string className = "Zyb.Sample";
    struct timeval time {
        1700000000, 250
    };
    unsigned flags = 0;
    std::string expression = "Value > 1";
    const char* attrDisplay = nullptr;
    std::string attrName = "Value";
    // Type and value belong together. A test that changes one has to change the other, or the
    // event reads the value through the wrong member.
    qv_data_type_t type = QV_INT32;
    qv_value_t value = Store::I32(7);
};

// The four id words count up from n, so Handle(0x10) ends in 0x00000013, and a swapped or repeated
// word shows in the printed form. The header is the same for every handle made here.
inline qv_resource_handle_t Handle(uint32_t n) {
    qv_resource_handle_t h{};
    h.header = 0x00010002u;
    h.id.id1 = n;
    h.id.id2 = n + 1;
    h.id.id3 = n + 2;
    h.id.id4 = n + 3;
    return h;
}

// The caller owns the event and must delete it. The rmcp may be null for tests that run without a
// daemon, as the environment tests do.
inline evrespd::Event* MakeEvent(const EventSpec& e, const qv_resource_handle_t& response,
                                 evrespd::ZAziRmcp* rmcp) {
    // These two are locals whose addresses go to the constructor, so an event may keep copies of
    // them but not the pointers.
    const qv_resource_handle_t condition = Handle(0x100), resource = Handle(0x200);
    return new evrespd::Event(&condition, e.conditionName.c_str(), e.nodeName.c_str(), e.nodeNames,
                              e.severity, &resource, e.resourceName.c_str(), e.classDisplay,
                              e.className.c_str(), &e.time, mc_event_flags_t(e.flags),
                              e.expression.c_str(), e.attrDisplay, e.attrName.c_str(), e.type,
                              &e.value, &response, rmcp);
}

/* An error's text with its inserts ("ok" for none). */
inline std::string Formatted(const cu_error_t* e) {
    if (e == nullptr) return "ok";
    // Starts as null so that a call that sets no text gives an empty string below.
    char* text = nullptr;
    cu_format_args_1(e->cu_msg_default, e->cu_args, e->cu_arg_cnt, &text);
    std::string s = text != nullptr ? text : "";
    // The formatted text is released only after s has taken its copy.
    cu_rel_errmsg_1(text);
    return s;
}

/* The answer of a define through a class control point. */
struct DefineResp : telk_rmf::RMDefineResourceResponse {
    qv_resource_handle_t handle{};
    bool failed = false;
    std::string text = "ok";
    // Handle and text are copied during the call, so the answer can be read after the define has
    // returned. A null error means success and leaves the text at ok.
    int defineResourceResponse(qv_resource_handle_t* h, cu_error_t* e) override {
        if (h) handle = *h;
        failed = e != nullptr;
        text = Formatted(e);
        return 0;
    }
    int redirectResponse(unsigned long long) override { return 0; }
    int getClientLocale(rm_get_locale_type_t, int, char** out) override {
        *out = nullptr;
        return 0;
    }
};

/* The answers of an undefine, one per handle ("ok" or the error's text). */
struct UndefineResp : telk_rmf::RMUndefineResourcesResponse {
    std::vector<std::string> answers;
    // Takes the message as it stands, with its inserts not filled in, unlike the answers that go
    // through Formatted. Expected texts have to be written that way.
    int undefineResourcesResponse(qv_resource_handle_t*, cu_error_t* e) override {
        answers.push_back(e ? e->cu_msg_default : "ok");
        return 0;
    }
    int responseComplete() override { return 0; }
    int redirectResponse(unsigned long long) override { return 0; }
    int getClientLocale(rm_get_locale_type_t, int, char** out) override {
        *out = nullptr;
        return 0;
    }
};

/* The answers of a set, stop or the like: "ID TEXT" per answered id. */
struct IdResp : telk_rmf::RMAttributeIdResponse {
    std::vector<std::string> answers;
    // An id that succeeded gives a line too, such as 3 ok, so a test can tell success from no
    // answer.
    int attributeIdResponse(int id, cu_error_t* e) override {
        answers.push_back(std::to_string(id) + " " + Formatted(e));
        return 0;
    }
    int responseComplete() override { return 0; }
    int redirectResponse(unsigned long long) override { return 0; }
    int getClientLocale(rm_get_locale_type_t, int, char** out) override {
        *out = nullptr;
        return 0;
    }
};

/* The answers of a get or a start of monitoring: values and errors as
 * "ID TEXT". */
struct ValueResp : telk_rmf::RMAttributeValueResponse {
    std::vector<std::string> errors;
    std::vector<rm_attribute_value_t> values;  // pointers valid during the call only
    int attributeValueResponse(rm_attribute_value_t* v, unsigned int n) override {
        // This copies the structures but not what their pointers refer to, so text or arrays have
        // to be taken in an overriding method. Values from several calls are gathered in one list.
        values.insert(values.end(), v, v + n);
        return 0;
    }
    int attributeValueErrorResponse(int id, cu_error_t* e) override {
        errors.push_back(std::to_string(id) + " " + Formatted(e));
        return 0;
    }
    // A value that comes with a warning is dropped, and appears in neither list.
    int attributeValueWarningResponse(cu_error_t*, rm_attribute_value_t*) override { return 0; }
    int responseComplete() override { return 0; }
    int redirectResponse(unsigned long long) override { return 0; }
    int getClientLocale(rm_get_locale_type_t, int, char** out) override {
        *out = nullptr;
        return 0;
    }
};

/* The answers of an action: whether one came and the error's text; what an
 * output holds is the subclass's to keep. */
struct ActionAnswer : telk_rmf::RMActionResponse {
    // Tells an action that was never answered from one answered without an error, since the error
    // text is empty in both cases.
    bool answered = false;
    std::string error;
    int actionErrorResponse(int, cu_error_t* e) override {
        answered = true;
        error = Formatted(e);
        return 0;
    }
    int sendResponse() override { return 0; }
    int responseComplete() override { return 0; }
    int redirectResponse(unsigned long long) override { return 0; }
    int getClientLocale(rm_get_locale_type_t, int, char** out) override {
        *out = nullptr;
        return 0;
    }
};

/* The answer of a resource action: its one 32-bit result, or the error. */
struct ActionResp : ActionAnswer {
    // Stays at -1 unless the output is exactly one QV_INT32, so a test expecting a number also
    // notices output of another shape.
    int32_t result = -1;
    int actionResponse(int, qv_structured_data_t* sd) override {
        answered = true;
        // The count is tested before the first element is read, as a structure may have no fields.
        if (sd != nullptr && sd->element_count == 1 && sd->elements[0].data_type == QV_INT32)
            result = sd->elements[0].value.val_int32;
        return 0;
    }
};

// The values are taken by copy because defineResource gets a pointer it could write through. The
// answer is read as soon as the call returns; if none had come by then, r would still say ok with
// a zeroed handle.
inline DefineResp TryDefine(evrespd::EventResponseRccp& responses,
                            std::vector<rm_attribute_value_t> v) {
    DefineResp r;
    responses.defineResource(&r, nullptr, v.data(), unsigned(v.size()));
    return r;
}

/* A response of this name and these actions (none: no Actions value). */
inline DefineResp DefineResponse(evrespd::EventResponseRccp& responses, const std::string& name,
                                 const std::vector<Action>& actions) {
    // The name and the actions are only pointed to by the attribute values, so this Store has to
    // live until TryDefine has returned.
    Store s;
    std::vector<qv_value_t> sds;
    for (const Action& a : actions) sds.push_back(Store::Ptr(a.build(s)));
    std::vector<rm_attribute_value_t> v;
    rm_attribute_value_t n{};
    n.rm_attribute_id = evrespd::kRespName;
    n.rm_data_type = QV_CHAR_PTR;
    n.rm_value.ptr_char = s.text(name);
    v.push_back(n);
    // With no actions the attribute is left out of the define altogether, which is a different
    // request from sending an empty array.
    if (!actions.empty()) {
        rm_attribute_value_t a{};
        a.rm_attribute_id = evrespd::kRespActions;
        a.rm_data_type = QV_SD_PTR_ARRAY;
        // The array holds one pointer per action, in the order given, each to a structure made by
        // build().
        a.rm_value.ptr_array = s.fromVector(sds);
        v.push_back(a);
    }
    return TryDefine(responses, v);
}

/* The entries of an environment, one per element. */
inline std::vector<std::string> Entries(char* const* env) {
    std::vector<std::string> out;
    // The list ends at a null pointer, and a null env gives an empty result. Each entry is copied,
    // so the result doesn't depend on the event staying alive.
    for (; env != nullptr && *env != nullptr; ++env) out.emplace_back(*env);
    return out;
}

/* The value of entry `name` ("" and found false when absent). */
inline std::string Entry(const std::vector<std::string>& env, const std::string& name,
                         bool* found = nullptr) {
    // The equals sign is part of the comparison, so asking for ZAZI_COND_SEVERITY doesn't find
    // ZAZI_COND_SEVERITYID=2. With duplicates the first entry wins.
    for (const std::string& e : env)
        if (e.compare(0, name.size() + 1, name + "=") == 0) {
            if (found) *found = true;
            // Only the name and the first equals sign are cut off, so a value may itself contain
            // one.
            return e.substr(name.size() + 1);
        }
    if (found) *found = false;
    return "";
}

/* The environments of a response's runs as its command wrote them to
 * `file`: one list of entries per run, each run ended by a line "END". */
inline std::vector<std::vector<std::string>> Runs(const std::string& file) {
    // A file that doesn't exist yet gives an empty list, the same as a command that has not run.
    std::vector<std::vector<std::string>> runs;
    std::ifstream in(file);
    std::string line;
    std::vector<std::string> cur;
    while (std::getline(in, line)) {
        // A run counts only once its END line is there, so the lines of a run still being written
        // are left out of the result. An entry whose value holds a line break would come back as
        // two.
        if (line == "END") {
            runs.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(line);
        }
    }
    return runs;
}

}  // namespace evtest

#endif
