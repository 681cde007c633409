// Configuration utilities: the detail record of an error.
#include "cfd_utils.h"

#include <cstring>

#include "qv/coding.h"

void packErrorDetail(const cu_error_t* error, unsigned char* buffer, unsigned int length) {
    if (buffer == nullptr) return;
    std::memset(buffer, 0, length);
    if (error == nullptr || length < 28) return;
    qv::put_ne32(buffer, static_cast<uint32_t>(error->cu_error_id));
    if (error->cu_msg_cat != nullptr)
        std::strncpy(reinterpret_cast<char*>(buffer + 4), error->cu_msg_cat, 19);
    qv::put_ne16(buffer + 24, static_cast<uint16_t>(error->cu_msg_set));
    qv::put_ne16(buffer + 26, static_cast<uint16_t>(error->cu_msg_num));
    unsigned int at = 28;
    for (unsigned int i = 0; i < error->cu_arg_cnt && error->cu_args != nullptr; ++i) {
        const unsigned int room = length - at;
        const cu_error_arg_t& a = error->cu_args[i];
        switch (a.cu_arg_type) {
            case CU_ERROR_ARG_INT:
            case CU_ERROR_ARG_LONG: {
                if (room <= 8) return;
                const uint32_t v = a.cu_arg_type == CU_ERROR_ARG_INT
                                       ? static_cast<uint32_t>(a.cu_arg_value.cu_arg_int)
                                       : static_cast<uint32_t>(a.cu_arg_value.cu_arg_long);
                qv::put_ne32(buffer + at, static_cast<uint32_t>(a.cu_arg_type));
                qv::put_ne32(buffer + at + 4, v);
                at += 8;
                break;
            }
            case CU_ERROR_ARG_LONG_LONG:
            case CU_ERROR_ARG_DOUBLE: {
                if (room < 13) return;
                uint64_t v = 0;
                if (a.cu_arg_type == CU_ERROR_ARG_LONG_LONG)
                    v = static_cast<uint64_t>(a.cu_arg_value.cu_arg_long_long);
                else
                    std::memcpy(&v, &a.cu_arg_value.cu_arg_double, sizeof v);
                qv::put_ne32(buffer + at, static_cast<uint32_t>(a.cu_arg_type));
                qv::put_ne64(buffer + at + 4, v);
                at += 12;
                break;
            }
            case CU_ERROR_ARG_CHAR_STR: {
                if (room < 9) return;
                const char* text =
                    a.cu_arg_value.cu_arg_char_str != nullptr ? a.cu_arg_value.cu_arg_char_str : "";
                qv::put_ne32(buffer + at, static_cast<uint32_t>(a.cu_arg_type));
                const size_t len = std::strlen(text);
                const size_t padded = (len + 1 + 3) / 4 * 4;
                if (padded > room - 4) {
                    // Cut to the room left, its NUL kept: nothing follows.
                    std::memcpy(buffer + at + 4, text, room - 5);
                    return;
                }
                std::memcpy(buffer + at + 4, text, len);
                at += 4 + static_cast<unsigned int>(padded);
                break;
            }
            default:
                return;
        }
    }
}
