// subsysls: status of subsystems through the controller, or the subsystem,
// subserver and notify objects in colon format.
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "cmdutil.h"

// Prints the status of subsystems, or their stored objects in colon format. cmdargs turns the
// options into the local variables and into globals such as Doviformat and Long. Doviformat values
// 1 to 4 print objects and return at once; otherwise srcsbuf is called repeatedly and each piece
// of its text is printed as it arrives.
int main(int argc, char** argv) {
    // The reply socket must belong to group 0 to pass the controller's check.
    if (setgid(0) != 0) {
    }
    setlocale(LC_ALL, "");
    char host[256], name[SRCNAMESZ + 1], subobj[SRCNAMESZ];
    pid_t pid = 0;
    short object = SRC_SUBSYSTEM;
    int rc = cmdargs(argc, argv, host, name, &pid, &object, subobj, nullptr, nullptr,
                     "alp:s:g:o:t:P:h:NSTn:dRu:U:");
    if (rc == SRC_PARMLEN) {
        srccmd::say(SRC_USAGE_LS);
        return 1;
    }
    if (rc < 0) return 1;
    if (srcflag_R) srcsecload(0);

    switch (Doviformat) {
        case 1:
            src_print_default_subsystem();
            return 0;
        case 2:
            if (name[0] == '\0') {
                src_print_all_subsystem();
                return 0;
            }
            rc = src_print_one_subsystem(name);
            // -1 is a database error and SRC_NOMATCH an unknown name; each has its own message,
            // and both end with status 1.
            if (rc == -1) srccmd::say_db(SRCsubsys_CLASS->classname);
            if (rc == SRC_NOMATCH) srccmd::say(SRC_NOSUBSYS, name);
            return rc == 0 ? 0 : 1;
        case 3:
            if (subobj[0] == '\0') {
                src_print_all_subsvr();
                return 0;
            }
            rc = src_print_one_subsvr(subobj);
            if (rc == -1) srccmd::say_db(SRCsubsvr_CLASS->classname);
            if (rc == SRC_NOMATCH) srccmd::say(SRC_NOSUBSVRTYPE, subobj);
            return rc == 0 ? 0 : 1;
        case 4:
            if (subobj[0] == '\0')
                src_print_all_notify();
            else
                src_print_one_notify(subobj);
            return 0;
        default:
            break;
    }

    // Only the long status is refused for a subsystem that is reached by signals; the short one
    // goes on to the request.
    if (Long && Contact == SRCSIGNAL) {
        srccmd::say(SRC_SIGNALONLY, name);
        return 1;
    }
    // cont carries the state of the exchange from call to call: it starts as a new request, and
    // srcsbuf updates it until it signals the end. The text is printed and freed in each round,
    // even when that call returned an error.
    int cont = SRC_NEWREQUEST;
    do {
        char* text = nullptr;
        rc = srcsbuf(host, object, name, subobj, pid, Long ? SRC_LONGSTAT : SRC_SHORTSTAT, 1, &text,
                     &cont);
        if (text != nullptr) {
            std::fputs(text, stdout);
            std::free(text);
        }
    } while (rc >= 0 && cont != SRC_END && cont != SRC_ENDREPLY);
    std::fflush(stdout);
    return rc < 0 ? 1 : 0;
}
