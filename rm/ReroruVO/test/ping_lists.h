// Address lists as the ping test and TestNetConnectivity receive them: a
// structured data of QV_CHAR_PTR_ARRAY elements, built over texts the
// object keeps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nodeutil/qv_value.h"

struct PingLists {
    std::vector<std::vector<std::string>> texts;
    std::vector<std::vector<char>> arrays;
    std::vector<char> sd;

    // One element per list; the result lives as long as this object and is
    // made anew by each call.
    qv_structured_data_t* build() {
        sd.assign(
            sizeof(qv_structured_data_t) + texts.size() * sizeof(qv_structured_data_element_t), 0);
        auto* out = reinterpret_cast<qv_structured_data_t*>(sd.data());
        out->element_count = uint32_t(texts.size());
        arrays.resize(texts.size());
        for (size_t i = 0; i < texts.size(); ++i) {
            arrays[i].assign(sizeof(qv_array_t) + texts[i].size() * sizeof(qv_value_t), 0);
            auto* a = reinterpret_cast<qv_array_t*>(arrays[i].data());
            a->element_count = uint32_t(texts[i].size());
            for (size_t k = 0; k < texts[i].size(); ++k)
                a->elements[k].ptr_char = texts[i][k].data();
            out->elements[i].data_type = QV_CHAR_PTR_ARRAY;
            out->elements[i].value.ptr_array = a;
        }
        return out;
    }
};
