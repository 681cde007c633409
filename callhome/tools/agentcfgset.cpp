// agentcfgset pkgtype client [server] [server_2] [server_3]: stops the
// agent, rewrites its properties and starts it again.  Every value becomes
// one line of the properties file, so a value that could make another line
// or another key is refused before anything changes, and so is an empty one:
// it names no package type or host, and was written as "pkgtype=" or a URL
// without a host, the run ending with a success.

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "agent_texts.h"
#include "agentutil.h"

using namespace callhome;

namespace {

// The agent reads its file as Java properties: a carriage return ends a
// line there too, and a backslash escapes (one at the line's end joins the
// next line, the next key, to the value).
bool acceptable(const char* v) {
    size_t n = std::strlen(v);
    return n > 0 && n <= 255 && std::strpbrk(v, "\n\r\\= \t") == nullptr;
}

std::string url(const std::string& host) { return "ombra:remote://" + host + ":1199/OmbraSrv"; }

// Whether every property was written: a failed one is told, and the agent
// still started again with what its file holds.
bool all_set = true;

void set(const char* key, const std::string& value) {
    if (!prop_manage(path::kPropFile, key, value.c_str())) all_set = false;
}

}  // namespace

int main(int argc, char** argv) {
    secure_start();
    const char* me = argc > 0 && argv[0] != nullptr ? argv[0] : "agentcfgset";
    bool ok = argc >= 3;
    for (int i = 1; ok && i < argc; ++i) ok = acceptable(argv[i]);
    if (!ok) {
        std::printf(text::kCfgsetUsage, me);
        return 1;
    }
    int rc = agentstop();
    if (rc != 0) return rc;
    set("pkgtype", argv[1]);
    set("vql.ods.server", argv[2]);
    std::string server;
    if (argc > 3) {
        server = argv[3];
    } else {
        char host[256] = {};
        gethostname(host, sizeof host - 1);
        server = host;
    }
    for (const char* key :
         {"vql.url", "vql.zac.url", "twl.url", "twl.twlui.url", "twl.ceui.url", "vql.ods.url"}) {
        set(key, url(server));
    }
    if (argc > 4) set("vql.ods.url.2", url(argv[4]));
    if (argc > 5) set("vql.ods.url.3", url(argv[5]));
    if (strcasecmp(argv[1], "server") == 0) {
        set_classpath();
        exec_cmd(Command{
            {path::kJava, path::kConfigureClass, "chkupgrade"}, RunAs::Agent, path::kAgentVar});
    }
    rc = agentstart();
    if (rc != 0) return rc;
    set_permissions();
    return all_set ? 0 : 5;
}
