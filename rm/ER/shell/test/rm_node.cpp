// The node of the managers' sandbox suites behind the real hub.
#include "rm_node.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "qvtest/controller.h"

namespace rmnode {

namespace fs = std::filesystem;

namespace {

// Builds the sandbox node in two stages. prepare runs once: it starts the logger and controller,
// assembles the class database, defines the hub and managers as subsystems and installs the
// security mechanism. fresh then resets the run directories and copies in the database that
// prepare left at kProductCdb, so it cannot come first. The remaining functions run programs
// against the node and read its output. Steps that can fail return an empty string for success and
// otherwise a text saying what failed.
const std::string kBin = qvtest::short_program_dir(QV_BIN_DIR);
const std::string kProductCdb = "/var/qv/product/mc.cdb";
const std::string kRmDefs = "/usr/sbin/telk/cfg/rmdefs";
const std::string kMechanism = "/var/qv/lib/unix.mpm";

// The temporary stream is closed at the end of its statement, so chmod acts on a completely
// written file; it also sets the exact mode whatever the umask.
void Write(const std::string& path, const std::string& text, mode_t mode) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

// The class database as an install assembles it: the descriptions' ".cdef"
// files and the class id map through classdbgen.
std::string Assemble(const std::vector<std::string>& descriptions, const std::string& extraIds) {
    const std::string defs = "/var/qv/product/cdefs";
    // Cleared first, since classdbgen is given the whole directory and would otherwise also find
    // ".cdef" files of an earlier run.
    fs::remove_all(defs);
    fs::create_directories(defs);
    for (const std::string& d : descriptions) {
        auto r = qvtest::run({kBin + "/cdbfixture", "--cdef", d, defs});
        if (r.status != 0) return "cdbfixture " + d + ": " + r.err;
    }
    std::string ids = std::string(QV_SOURCE_DIR) + "/viz/mcconfig/qv_class_ids";
    if (!extraIds.empty()) {
        const std::string merged = "/var/qv/product/qv_class_ids";
        // The extra lines go into a merged copy, leaving the map in the source tree untouched. The
        // newline between them keeps the first extra line separate even if the map does not end
        // with one.
        Write(merged, qvtest::slurp(ids) + "\n" + extraIds, 0644);
        ids = merged;
    }
    // Directory and file name are both split from kProductCdb ("/var/qv/product" and "mc.cdb"), so
    // the output lands where fresh copies it from.
    auto r = qvtest::run(
        {kBin + "/classdbgen", ids},
        {"VIZ_CLASSDBGEN_INPUT_DIRECTORY=" + defs,
         "VIZ_CLASSDBGEN_OUTPUT_DIRECTORY=" + fs::path(kProductCdb).parent_path().string(),
         "VIZ_CLASSDBGEN_OUTPUT_FILENAME=" + fs::path(kProductCdb).filename().string()});
    return r.status == 0 ? std::string() : "classdbgen: " + r.err;
}

std::string Description(const Manager& m) {
    return std::string(QV_SOURCE_DIR) + "/viz/mcconfig/classdefs/" + m.rmName + ".desc";
}

// A subsystem of the controller (once per controller's object file).
std::string Add(const std::string& name, const std::string& program) {
    // The program argument is pasted into the command line as options, so it carries its own -p,
    // and -a where needed, with quoting. Output and errors share one file.
    const std::string out = shell(kBin + "/subsysadd -s " + name + " -u 0 -o " + outputOf(name) +
                                  " -e " + outputOf(name) + " -i /dev/null " + program + " -O -K");
    // shell returns only the printed text, so success is judged by it; either of these two texts
    // counts.
    if (out.find("has been added") != std::string::npos ||
        out.find("0513-075") != std::string::npos)
        return "";
    return "subsysadd " + name + ": " + out;
}

}  // namespace

std::string outputOf(const std::string& subsystem) { return "/var/qv/" + subsystem + ".out"; }

// Turns a bare scale into an assignment: "0.05" becomes "QV_TIME_SCALE=0.05".
std::string prepare(pid_t& master, const Manager& m, const std::string& managerScale) {
    return prepare(master, std::vector<Manager>{m}, "QV_TIME_SCALE=" + managerScale);
}

std::string prepare(pid_t& master, const std::vector<Manager>& ms, const std::string& managerEnv,
                    const std::vector<std::string>& extraDescriptions,
                    const std::string& extraIds) {
    if (!qvtest::start_syslog()) return "no system logger";
    if (!qvtest::install_subsyswatch()) return "no subsyswatch";
    // master is set before the later steps, so when one of them fails the caller still has the
    // process id it needs to stop the controller.
    master = qvtest::start_controller();
    if (master <= 0) return "no controller";
    std::vector<std::string> descriptions;
    for (const Manager& m : ms) descriptions.push_back(Description(m));
    descriptions.insert(descriptions.end(), extraDescriptions.begin(), extraDescriptions.end());
    // One database serves the whole node, so the descriptions of all managers and the extra ones
    // are gathered before this single call.
    if (std::string e = Assemble(descriptions, extraIds); !e.empty()) return e;
    if (std::string e = Add("qvrmc", "-p " + kBin + "/monitord"); !e.empty()) return e;
    // The controller gives a subsystem only the environment of its start
    // request, and the hub's start command has none: the manager is
    // defined to run with its settings (the time scale).
    for (const Manager& m : ms)
        if (std::string e = Add(m.subsystem, "-p /usr/bin/env -a '" + managerEnv + " " + kBin +
                                                 "/" + m.subsystem + "'");
            !e.empty())
            return e;
    // The "unix" mechanism where every user may load it, copied beside it
    // and renamed into place (a mapped earlier copy keeps its pages).
    fs::create_directories(fs::path(kMechanism).parent_path());
    fs::copy_file(std::string(QV_LIB_DIR) + "/unix.mpm", kMechanism + ".new",
                  fs::copy_options::overwrite_existing);
    // The mode is set before the rename, so the file never stands under its final name without it.
    chmod((kMechanism + ".new").c_str(), 0755);
    fs::rename(kMechanism + ".new", kMechanism);
    Write(kSecConfig, "10 unix 1 " + kMechanism + " I\n", 0644);
    Write("/var/qv/cfg/unix.map", "SERVICE:qvrmc:root\n", 0644);
    // This changes the test process's own environment, replacing any earlier value.
    setenv("QV_SEC_CONFIG", kSecConfig.c_str(), 1);
    return "";
}

void fresh(const Manager& m) { fresh(std::vector<Manager>{m}); }

void fresh(const std::vector<Manager>& ms) {
    // The removal is also what lets the copy of mc.cdb below succeed: copy_file without an
    // overwrite option throws if the target exists. The same holds for kRmDefs and the ".mdef"
    // files, so two managers in one call must not share an rmName.
    fs::remove_all("/var/qv/IW");
    for (const std::string& d :
         {std::string("/var/qv/IW/cfg"), std::string("/var/qv/IW/lck/mc"),
          std::string("/var/qv/IW/soc/mc"), std::string("/var/qv/IW/registry/local_tree")})
        fs::create_directories(d);
    chmod("/var/qv/IW/lck/mc", 0755);
    fs::copy_file(kProductCdb, "/var/qv/IW/cfg/mc.cdb");
    fs::remove_all(kRmDefs);
    fs::create_directories(kRmDefs);
    // A file that does not exist yet is no error here, as the result of unlink is ignored.
    unlink(outputOf("qvrmc").c_str());
    for (const Manager& m : ms) {
        fs::create_directories("/var/qv/IW/run/mc/" + m.rmName);
        fs::create_directories("/var/qv/IW/log/mc/" + m.rmName);
        fs::copy_file(std::string(QV_SOURCE_DIR) + "/viz/mcconfig/rmdefs/" + m.rmName + ".mdef",
                      kRmDefs + "/" + m.rmName + ".mdef");
        unlink(outputOf(m.subsystem).c_str());
    }
}

// The scale given here reaches the hub only; a manager runs with the one fixed in its subsystem
// definition by prepare.
std::string hubEnvironment(const std::string& scale) {
    return "PATH=" + kBin + ":/usr/bin:/bin QV_SEC_CONFIG=" + kSecConfig +
           " QV_TIME_SCALE=" + scale + " MONITORD_SESSION_TIMEOUT=6000";
}

qvtest::RunResult program(const std::string& name, const std::vector<std::string>& args,
                          bool asTestUser) {
    std::vector<std::string> argv;
    // setpriv replaces itself with the program, so the status returned is the program's own.
    // Switching user this way needs the test to run as root, and --clear-groups drops root's
    // supplementary groups.
    if (asTestUser)
        argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kTestUser),
                "--regid=" + std::to_string(kTestUser), "--clear-groups"};
    argv.push_back(kBin + "/" + name);
    argv.insert(argv.end(), args.begin(), args.end());
    return qvtest::run(argv, {"QV_SEC_CONFIG=" + kSecConfig, "QV_CLI_QUOTE_STRING",
                              "QV_MANAGEMENT_SCOPE", "QV_CONTACT", "LC_ALL=C.UTF-8"});
}

std::string shell(const std::string& command) {
    return qvtest::shell(command, {.merge_stderr = true}).out;
}

// Reads the log directory that fresh removes, so call it before the next fresh.
std::string managerTrace(const Manager& m) {
    return shell(kBin + "/ringdump /var/qv/IW/log/mc/" + m.rmName + "/trace");
}

std::string makeCatalogue(const std::string& path, const char* const* texts, int count) {
    std::string msg = "$quote \"\n$set 1\n";
    // Entry 0 is skipped and count is the size of the array, not the number of messages: a count
    // of 11 writes messages 1 to 10. None of those entries may be null.
    for (int i = 1; i < count; ++i) {
        msg += std::to_string(i) + " \"";
        // A raw newline would end the message's line, and a bare quote would end its text, so both
        // are escaped, as is the backslash: say "hi" becomes say \"hi\" in the source.
        for (const char* p = texts[i]; *p != '\0'; ++p)
            msg += *p == '\n'                ? std::string("\\n")
                   : *p == '\\' || *p == '"' ? std::string("\\") + *p
                                             : std::string(1, *p);
        msg += "\"\n";
    }
    Write(path + ".msg", msg, 0644);
    // gencat merges into a catalogue already at path: equal numbers take the new text, other old
    // messages stay.
    const auto r = qvtest::run({"gencat", path, path + ".msg"});
    return r.status == 0 ? std::string() : "gencat " + path + ": " + r.err;
}

// The state is read before the halt is sent, so the round that stops the subsystem still reports
// false and a later one must see it inoperative. A state showing neither word is simply waited
// out.
bool inoperative(const std::string& subsystem) {
    return qvtest::eventually([&] {
        const std::string s = shell(kBin + "/subsysls -s " + subsystem);
        if (s.find("active") != std::string::npos && s.find("inoperative") == std::string::npos)
            shell(kBin + "/subsyshalt -s " + subsystem);
        return s.find("inoperative") != std::string::npos;
    });
}

}  // namespace rmnode
