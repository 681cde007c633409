// The tests' call-recording shim of the client API.  Linked with
// -Wl,--wrap for every entry point of rmac_shim_table.inc, it records each
// call the program makes (the class library's among them), forwards it to
// the real resclient, and counts the responses handed to the program (by
// pointer, into a group's slots, to a callback) and those given back with
// mc_free_response_1.  On command it answers a call itself with a chosen
// code and the matching thread error, without forwarding.
#pragma once

#include <string>
#include <vector>

namespace rmacshim {

struct Call {
    std::string fn;                  // the entry point, e.g. "mc_query_p_handle_bc_1"
    const void* handle = nullptr;    // session or group given (or made, for the starts)
    const void* routine = nullptr;   // the callback routine given
    const void* argument = nullptr;  // its argument
    const void* eventRoutine = nullptr;
    const void* eventArgument = nullptr;
    const void* pointer = nullptr;  // the response given to mc_free_response_1
    // mc_start_session_2: the contacts given
    unsigned int contacts = 0;
    int contactType = -1;
    std::string host;
    int port = -1;
    unsigned int options = 0;
    int code = 0;  // what the call returned
    bool forwarded = true;
};

// Forgets the calls, the counts and every rule.
void reset();
std::vector<Call> calls();
std::vector<Call> callsOf(const std::string& fn);
size_t count(const std::string& fn);
// The names of the calls made since the last reset, in order.
std::vector<std::string> names();

// The `nth` call of `fn` from now on returns `code` (the thread's error set
// to match, its FFDC id "SHIM-FFDC-<code>") and is not forwarded.
void fail(const std::string& fn, int code, unsigned int nth = 1);
// The next `times` calls of `fn` return `code` (as fail does), the ones
// after them are forwarded again.
void failTimes(const std::string& fn, int code, unsigned int times);
// Every call of `fn` is answered `code` without forwarding.
void answer(const std::string& fn, int code);
// Every client API call is answered `code` without forwarding; a start of
// a session or a group that answers 0 gives a handle of its own.
void answerAll(int code);

// Responses handed to the program, and given back with success.
long handedOut();
long freed();

}  // namespace rmacshim
