// The node of cmdgauged's tests and benchmark.
#include "sensor_node.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "rm_node.h"

namespace sensornode {

namespace fs = std::filesystem;

namespace {

// Points the shared rmnode helpers at one manager and adds what its tests need besides: input
// files for the fake sensors, and process lookups. After fresh has emptied the sensor directory,
// writeFile puts inputs there and fakeSensor gives the command line that reads them. The lookups
// ask /proc or the subsysls program on each call and keep no state.
const std::string kBin = QV_BIN_DIR;
const rmnode::Manager kManager{"cmdgauged", "Zyb.SensorRM"};

void Write(const std::string& path, const std::string& text, mode_t mode) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    // Set outright, because the umask cuts the mode the stream creates the file with.
    chmod(path.c_str(), mode);
}

}  // namespace

std::string prepare(pid_t& master, const std::string& managerScale) {
    return rmnode::prepare(master, kManager, managerScale);
}

void fresh() {
    rmnode::fresh(kManager);
    fs::remove_all(kFiles);
    fs::create_directories(kFiles);
    // Has to follow the creation, whose mode the umask cuts. The sticky bit keeps ordinary users
    // from removing each other's files.
    chmod(kFiles.c_str(), 01777);
}

std::string hubEnvironment(const std::string& scale) { return rmnode::hubEnvironment(scale); }

qvtest::RunResult program(const std::string& name, const std::vector<std::string>& args,
                          bool asTestUser) {
    return rmnode::program(name, args, asTestUser);
}

std::string fakeSensor(const std::string& name) {
    return std::string(QV_SOURCE_DIR) + "/rm/SensorRM/test/sensors/fake-sensor.sh " + kFiles + "/" +
           name;
}

void writeFile(const std::string& name, const std::string& text) {
    // Written beside and renamed, so that a run never reads half of it.
    const std::string path = kFiles + "/" + name;
    Write(path + ".new", text, 0644);
    fs::rename(path + ".new", path);
}

std::string shell(const std::string& command) { return rmnode::shell(command); }

std::string managerTrace() { return rmnode::managerTrace(kManager); }

int countProcesses(const std::string& cmdline) {
    int n = 0;
    DIR* d = opendir("/proc");
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string args = qvtest::slurp(std::string("/proc/") + e->d_name + "/cmdline");
        // /proc ends each argument with a zero byte: "sh", "a.sh" becomes "sh a.sh " here and
        // loses its last blank below.
        for (char& c : args)
            if (c == '\0') c = ' ';
        if (!args.empty() && args.back() == ' ') args.pop_back();
        n += args == cmdline;
    }
    closedir(d);
    return n;
}

int subsystemPid(const std::string& name, bool anyState) {
    const std::string s = shell(kBin + "/subsysls -s " + name);
    for (const std::string& line : qvtest::lines_of(s)) {
        // The blank before "active" keeps a line that says "inactive" from matching.
        if (line.find(name) == std::string::npos ||
            (!anyState && line.find(" active") == std::string::npos))
            continue;
        // "cmdgauged          1234   active"
        size_t at = line.find_first_of("0123456789", line.find(name) + name.size());
        // The digits were looked for behind the name, so a digit within the name is not taken for
        // the process id.
        if (at != std::string::npos) return std::atoi(line.c_str() + at);
    }
    return -1;
}

}  // namespace sensornode
