// What the test drivers print of an exception ("error id=E msg=M TEXT",
// the framework's mapping of it to an error and the error's message), and
// their command loop over standard input.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "nodeutil/cu_error.h"
#include "rmf/RMErrors.h"

inline std::string errorText(std::exception& e) {
    cu_error_t* err = telk_rmf::RMMapExceptionToError(e);
    std::string s = "error";
    if (err != nullptr) {
        s += " id=" + std::to_string(err->cu_error_id) + " msg=" + std::to_string(err->cu_msg_num);
        char* text = nullptr;
        if (cu_get_errmsg_1(err, &text) == 0 && text != nullptr) {
            std::string t = text;
            while (!t.empty() && t.back() == '\n') t.pop_back();
            s += " " + t;
            cu_rel_errmsg_1(text);
        }
        cu_rel_error_1(err);
    }
    return s;
}

// Runs `command` on each line of standard input until "exit" or the end;
// then ends at once, without tearing the group connection down: a killed
// daemon looks the same to its peers.
[[noreturn]] inline void runCommands(void (*command)(const std::string&)) {
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "exit") break;
        if (!line.empty()) command(line);
    }
    std::fflush(stdout);
    _exit(0);
}
