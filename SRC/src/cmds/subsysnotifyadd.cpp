// subsysnotifyadd: adds a notify method for a subsystem or a group.
#include <clocale>
#include <cstring>
#include <string>

#include "cmdutil.h"

// Stores a notify object that ties a method to a name, once two conditions hold: no notify object
// has that name yet, and a subsystem or a group does. Both options are required, and after the
// database is open each path ends in the finish lambda, which closes it.
int main(int argc, char** argv) {
    setlocale(LC_ALL, "");
    char name[30] = "", method[256] = "";
    argview table[] = {
        {30, name, 0, 'n', 0, 0, 0, 29, SRC_NOTIFYNAME_LEN, nullptr},
        {256, method, 6, 'm', 0, 0, 0, 255, SRC_NOTIFYMETH_LEN, nullptr},
        {0, nullptr, 0, 0, 0, 0, 0, 0, 0, nullptr},
    };
    if (parseopt(argc, argv, table, "n:m:") != 2 || !table[0].newval || !table[1].newval) {
        srccmd::say(SRC_USAGE_NOTIFYADD);
        return 1;
    }
    if (src_quib_init() == -1) return srccmd::say_db(), 1;
    // Success is also a message code here, so the exit status is 0 for SRC_NOTIFY_ADDED alone; -1
    // stands for a database error.
    auto finish = [](int code, const char* arg) {
        src_quib_terminate(1);
        if (code == -1)
            srccmd::say_db();
        else
            srccmd::say(code, arg);
        return code == SRC_NOTIFY_ADDED ? 0 : 1;
    };
    // A name that could change the search criteria names no subsystem or group.
    if (!src_name_ok(name)) return finish(SRC_NOTIFY_NONAME, nullptr);
    SRCnotify rec;
    void* r =
        quib_get_first(SRCnotify_CLASS, (std::string("notifyname = '") + name + "'").c_str(), &rec);
    if (r == QUIB_ERR_PTR) return finish(-1, nullptr);
    if (r != nullptr) return finish(SRC_NOTIFY_EXISTS, nullptr);
    SRCsubsys s;
    r = quib_get_first(SRCsubsys_CLASS, (std::string("subsysname = '") + name + "'").c_str(), &s);
    // The group is searched only when no subsystem has the name. A database error is not null, so
    // it skips this search and is caught below.
    if (r == nullptr)
        r = quib_get_first(SRCsubsys_CLASS, (std::string("grpname = '") + name + "'").c_str(), &s);
    if (r == QUIB_ERR_PTR) return finish(-1, nullptr);
    if (r == nullptr) return finish(SRC_NOTIFY_NONAME, nullptr);
    // rec was the buffer of the first search, so it is cleared before the new object is built in
    // it.
    std::memset(&rec, 0, sizeof rec);
    std::strcpy(rec.notifyname, name);
    std::strcpy(rec.notifymethod, method);
    if (quib_add_obj(SRCnotify_CLASS, &rec) < 0) return finish(-1, nullptr);
    return finish(SRC_NOTIFY_ADDED, name);
}
