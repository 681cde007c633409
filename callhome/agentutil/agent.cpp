// The agent's life: its inittab lines, starting and stopping it, its state,
// its properties file made by its own configuration class, and the
// ownership of its directories.

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "agent_texts.h"
#include "agentutil.h"
#include "qv/timescale.h"

namespace callhome {

namespace {

bool is_client(const std::string& pkgtype) { return strcasecmp(pkgtype.c_str(), "client") == 0; }

std::string read_prop(const char* key) {
    return prop_manage(path::kPropFile, key).value_or(std::string());
}

// Waits while a process is not running, one pause of 3 s at a time, as long
// as pauses are left.
void wait_running(int (*check)(bool), int& pauses) {
    while (check(false) != 0 && pauses < 10) {
        std::this_thread::sleep_for(qv::scaled_seconds(3));
        ++pauses;
    }
}

}  // namespace

int add2inittab() {
    std::fputs(text::kStartingEss, stdout);
    int rc = file_manage(path::kInittab, path::kEssLine, 'a');
    std::fputs(text::kStartingOds, stdout);
    rc |= file_manage(path::kInittab, path::kOdsLine, 'a');
    rc |= file_manage(path::kInittab, path::kResLine, 'a');
    return rc == 0 ? 0 : -1;
}

int agentstart() {
    set_path();
    int rc = check_propfile();
    if (rc != 0) return rc;
    std::string pkgtype = read_prop("pkgtype");
    if (file_manage(path::kInittab, path::kAgentMark, 'd') != 0) return -1;
    bool client = is_client(pkgtype);
    // An agent whose lines could not be added is not started: said so.
    if (client) {
        std::fputs(text::kStartingOds, stdout);
        if (file_manage(path::kInittab, path::kOdsLine, 'a') != 0) return -1;
    } else if (add2inittab() != 0) {
        return -1;
    }
    exec_cmd(Command{{path::kTelinit, "q"}});
    int pauses = 0;
    wait_running(check_ps_ods, pauses);
    if (!client) wait_running(check_ps_ess, pauses);
    if (pauses >= 10) std::fputs(text::kBackground, stdout);
    return 0;
}

int agentstop() {
    become_root();
    int readable = as_agent([](int) {
        int fd = open(path::kPropFile, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            std::perror(path::kPropFile);
            return 1;
        }
        close(fd);
        return 0;
    });
    if (readable != 0) return 5;
    std::string pkgtype = read_prop("pkgtype");
    if (file_manage(path::kInittab, path::kAgentMark, 'd') != 0) {
        std::fputs(text::kInittabNotCleaned, stdout);
        return -1;
    }
    exec_cmd(Command{{path::kTelinit, "q"}});
    std::fputs(text::kStoppingOds, stdout);
    kill_ods();
    if (!is_client(pkgtype)) {
        std::fputs(text::kStoppingEss, stdout);
        kill_ess();
    }
    exec_cmd(Command{{path::kRm, "-fr", path::kLock, path::kOLock}, RunAs::Agent});
    exec_cmd(Command{{path::kRm, "-f", path::kErrTime}, RunAs::Agent});
    return 0;
}

int check_status() {
    int rc = check_propfile();
    if (rc != 0) return rc;
    bool ess = check_ps_ess(false) == 0;
    bool ods = check_ps_ods(false) == 0;
    std::printf(text::kClient, getHostNameOnly(read_prop("vql.ods.server")).c_str());
    std::printf(text::kPkgtype, read_prop("pkgtype").c_str());
    std::printf(text::kServer1, getHostNameOnly(read_prop("vql.ods.url")).c_str());
    std::printf(text::kServer2, getHostNameOnly(read_prop("vql.ods.url.2")).c_str());
    std::printf(text::kServer3, getHostNameOnly(read_prop("vql.ods.url.3")).c_str());
    std::fputs(ess ? text::kEssOn : text::kEssOff, stdout);
    std::fputs(ods ? text::kOdsOn : text::kOdsOff, stdout);
    return 0;
}

std::string getHostNameOnly(const std::string& url) {
    size_t sep = url.find("://");
    if (sep == std::string::npos) return url;
    std::string rest = url.substr(sep + 3);
    size_t colon = rest.rfind(':');
    return colon == std::string::npos ? std::string() : rest.substr(0, colon);
}

void create_propfile() {
    std::fputs(text::kCreatingProps, stdout);
    set_classpath();
    set_path();
    become_root();
    // The configuration class comes from the agent's own jars: it runs as
    // the agent, in the agent's directory.
    exec_cmd(Command{
        {path::kJava, "-Dmx64M", path::kConfigureClass, "gateway"}, RunAs::Agent, path::kAgentVar});
    set_permissions();
}

void set_permissions() {
    // The agent gets its three directories; nothing inside them is made
    // root's or set-user-id: the agent could swap its own file in between.
    for (const char* dir : {path::kAgentVar, path::kAgentHome, path::kAgentUsr}) {
        exec_cmd(Command{{path::kChown, "-R", path::kAgentUser, dir}});
    }
}

void set_path() {
    static bool done = false;
    if (done) return;
    setenv("PATH", path::kChildPath, 1);
    done = true;
}

void set_classpath() { setenv("CLASSPATH", path::kClassPath, 1); }

}  // namespace callhome
