// What the class library's test programs share: reading error objects and
// exceptions, test views of sessions and groups, and requests whose
// execution forms a test may call itself.
#pragma once

#include <gtest/gtest.h>
#include <stdarg.h>

#include <string>
#include <vector>

#include "rmac/clientobjects.h"

namespace rmactest {

// An error object as a test compares it.
struct ErrorView {
    int id = 0;
    std::string catalogue;
    int set = 0;
    int number = 0;
    std::string ffdc;
    std::string text;  // the message with its inserts
    std::vector<std::string> inserts;
};

inline ErrorView viewOf(const cu_error_t* e) {
    ErrorView v;
    if (e == nullptr) return v;
    v.id = e->cu_error_id;
    v.catalogue = e->cu_msg_cat != nullptr ? e->cu_msg_cat : "";
    v.set = e->cu_msg_set;
    v.number = e->cu_msg_num;
    v.ffdc = e->cu_ffdc_id != nullptr ? e->cu_ffdc_id : "";
    char* text = nullptr;
    if (cu_get_errmsg_1(e, &text) == 0 && text != nullptr) v.text = text;
    if (text != nullptr) cu_rel_errmsg_1(text);
    for (unsigned int i = 0; i < e->cu_arg_cnt; ++i) {
        const cu_error_arg_t& a = e->cu_args[i];
        switch (a.cu_arg_type) {
            case CU_ERROR_ARG_INT:
                v.inserts.push_back(std::to_string(a.cu_arg_value.cu_arg_int));
                break;
            case CU_ERROR_ARG_CHAR_STR:
                v.inserts.push_back(a.cu_arg_value.cu_arg_char_str != nullptr
                                        ? a.cu_arg_value.cu_arg_char_str
                                        : "(null)");
                break;
            default:
                v.inserts.push_back("?");
                break;
        }
    }
    return v;
}

// The carried error of an exception.
inline ErrorView viewOf(telk_base::CErrorException& e) {
    cu_error_t* copy = e.getError();
    ErrorView v = viewOf(copy);
    if (copy != nullptr) cu_rel_error_1(copy);
    return v;
}

// The calling thread's error.
inline ErrorView threadError() {
    cu_error_t* e = nullptr;
    cu_get_error_1(&e);
    ErrorView v = viewOf(e);
    if (e != nullptr) cu_rel_error_1(e);
    return v;
}

// allocAndCopySd through its variadic form, as the requests call it.
inline qv_structured_data_t* fromList(unsigned int count, ...) {
    va_list ap;
    va_start(ap, count);
    qv_structured_data_t* sd = RMACUtilsV1::allocAndCopySd(count, ap);
    va_end(ap);
    return sd;
}

// A session whose table a test may look at.
class TestSession : public RMACSessionV1 {
  public:
    using RMACSessionV1::RMACSessionV1;
    int tableSlots() const { return commandGroupMax; }
    int groupsInTable() const { return commandGroupCount; }
    RMACCommandGroupV1* groupAt(unsigned int index) { return findCommandGroup(index, false); }
    unsigned int dispatchersStaying() const { return longStayThreads.load(); }
    mc_sess_hndl_t clientHandle() const {
        void* h = nullptr;
        getHandle(&h);
        return static_cast<mc_sess_hndl_t>(h);
    }
};

// A group whose request table a test may look at.
class TestGroup : public RMACCommandGroupV1 {
  public:
    using RMACCommandGroupV1::RMACCommandGroupV1;
    RMACRequestRootV1* requestAt(unsigned int i) const { return requestsTable[i]; }
    unsigned int requests() const { return requestsCount; }
    unsigned int capacity() const { return requestsCountMax; }
    bool refusedSome() const { return requestError; }
    bool submitted() const { return groupSubmitted; }
    mc_cmdgrp_hndl_t clientHandle() const { return groupHandle; }
};

// A request whose four execution forms a test may call itself.
template <class R>
class Exposed : public R {
  public:
    using R::executeRequest;
    using R::R;
};

}  // namespace rmactest
