// subsysadd: adds a subsystem object.
#include <clocale>
#include <cstdio>

#include "cmdutil.h"

// Gathers the options in one SsysOptions, applies them to its record and gives that to addssys,
// whose result is 0, -1 for a database error or a message number. -s, -p and -u are required.
int main(int argc, char** argv) {
    setlocale(LC_ALL, "");
    srccmd::SsysOptions o;
    o.build(false);
    int n = o.parse(argc, argv, "s:t:a:p:u:i:o:e:ROI:SKm:E:f:n:G:DdQqw:");
    if (n <= 0 || !o.given('s') || !o.given('p') || !o.given('u') || !o.rules_ok()) {
        srccmd::say(SRC_USAGE_SUBSYSADD);
        return 1;
    }
    o.apply();
    int rc = addssys(&o.rec);
    if (rc == -1) {
        srccmd::say_db();
        return 1;
    }
    if (rc != 0) {
        srccmd::say(rc, o.rec.subsysname);
        return 1;
    }
    srccmd::say(SRC_SUBSYS_ADDED, o.rec.subsysname);
    return 0;
}
