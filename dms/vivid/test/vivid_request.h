// A class action's input built element by element, as a node builds its
// requests to the management server; the elements own what they point at.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "resclient/mc_api.h"

namespace vividrequest {

// A request's elements, owning what they point at.
class Request {
  public:
    // The setters return the request itself, so calls chain, and the order of the calls is the
    // order of the elements.
    Request& u32(uint32_t v) {
        add(QV_UINT32).value.val_uint32 = v;
        return *this;
    }
    Request& u64(uint64_t v) {
        add(QV_UINT64).value.val_uint64 = v;
        return *this;
    }
    Request& str(const std::string& s) {
        // Held through a pointer, so the characters stay put when strings_ grows; a short string
        // stored directly in the vector would move and leave ptr_char dangling.
        strings_.push_back(std::make_unique<std::string>(s));
        add(QV_CHAR_PTR).value.ptr_char = strings_.back()->data();
        return *this;
    }
    Request& bin(const std::vector<uint8_t>& bytes) {
        // One block holds the header and the bytes behind it. When blocks_ grows, the inner
        // vectors are moved and keep their buffers, so ptr_binary stays valid.
        auto& b = blocks_.emplace_back(sizeof(qv_binary_t) + bytes.size());
        auto* v = reinterpret_cast<qv_binary_t*>(b.data());
        v->length = uint32_t(bytes.size());
        if (!bytes.empty()) std::memcpy(v->data, bytes.data(), bytes.size());
        add(QV_BINARY_PTR).value.ptr_binary = v;
        return *this;
    }
    Request& list(const std::vector<std::string>& names) {
        auto& b = blocks_.emplace_back(sizeof(qv_array_t) + sizeof(qv_value_t) * names.size());
        auto* a = reinterpret_cast<qv_array_t*>(b.data());
        a->element_count = uint32_t(names.size());
        for (size_t i = 0; i < names.size(); ++i) {
            // The array holds pointers, not text: two names give element_count 2 and two pointers
            // into strings_.
            strings_.push_back(std::make_unique<std::string>(names[i]));
            a->elements[i].ptr_char = strings_.back()->data();
        }
        add(QV_CHAR_PTR_ARRAY).value.ptr_array = a;
        return *this;
    }
    // Rebuilds the block from the elements so far, so a pointer from an earlier call must no
    // longer be used. Strings and blocks are shared, not copied: the request must outlive the
    // result.
    qv_structured_data_t* sd() {
        sd_.assign(
            sizeof(qv_structured_data_t) + sizeof(qv_structured_data_element_t) * elements_.size(),
            0);
        auto* s = reinterpret_cast<qv_structured_data_t*>(sd_.data());
        s->element_count = uint32_t(elements_.size());
        for (size_t i = 0; i < elements_.size(); ++i) s->elements[i] = elements_[i];
        return s;
    }

  private:
    // The reference is good until the next add, which may move the elements; callers set the value
    // at once.
    qv_structured_data_element_t& add(qv_data_type_t type) {
        qv_structured_data_element_t e{};
        e.data_type = type;
        elements_.push_back(e);
        return elements_.back();
    }
    std::vector<qv_structured_data_element_t> elements_;
    std::vector<std::unique_ptr<std::string>> strings_;
    std::vector<std::vector<uint8_t>> blocks_;
    std::vector<uint8_t> sd_;
};

}  // namespace vividrequest
