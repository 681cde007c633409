// The EED slot ring, the partition map, the area checks and the parsers.
#include "seEEDFiles.h"

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <new>
#include <thread>

#include "qv/timescale.h"
#include "srmcommon/srm_spawn.h"
#include "srmcommon/srm_trace.h"

namespace fs = std::filesystem;

namespace {

bool beginsWith(std::string_view text, std::string_view head) {
    return text.size() >= head.size() && text.compare(0, head.size(), head) == 0;
}

}  // namespace

std::string EedSlots::slotName(const char* a, const char* b, const char* c, const char* d) {
    char buffer[kEEDNameMax + 1];
    snprintf(buffer, sizeof buffer, "%s_%s_%s_%s", a ? a : "", b ? b : "", c ? c : "", d ? d : "");
    for (char* p = buffer; *p; ++p)
        if (*p == ',' || *p == ' ' || *p == '/' || *p == '*') *p = '_';
    return buffer;
}

std::string EedSlots::kind(const char* remote) {
    const std::string base = ParseRemoteFileName(remote);
    if (beginsWith(base, "snapH.pax.Z")) return "snap.pax.Z";
    if (beginsWith(base, "snapC.pax.Z")) return "chkstop.pax.Z";
    return base;
}

int EedSlots::create(const char* a, const char* b, const char* c, const char* d) {
    const int index = add(slotName(a, b, c, d));
    if (index >= 0) __VTrace("Exit CreateEEDPath New EED_dir=<%s>", names[index].c_str());
    return index;
}

int EedSlots::add(const std::string& name) {
    std::lock_guard<std::mutex> hold(lock);
    for (int i = 0; i < kEEDSlots; ++i) {
        if (!names[i].empty() && beginsWith(names[i], name)) {
            __VDebug("Found a match i=%d", i);
            return i;
        }
    }
    last = (last + 1) % kEEDSlots;
    if (!names[last].empty()) {
        const std::string former = std::move(names[last]);
        names[last].clear();
        removeFiles(former);
    }
    try {
        names[last] = name;
    } catch (const std::bad_alloc&) {
        __VWarning("Adding EED file <%s> failed!", name.c_str());
        return -1;
    }
    __VTrace("Exit __addNewEEDFilePath <%s>", name.c_str());
    return last;
}

void EedSlots::removeFiles(const std::string& former) const {
    __VDebug("Remove EED rm_cmd=<%d>", int(former.size()));
    const std::string own = former + ".";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (struct dirent* e = readdir(d)) {
        const std::string_view file(e->d_name);
        if (!beginsWith(file, own)) continue;
        // A stored name that extends the former one ("A_B" and "A_B.1")
        // owns the files that begin with its own name.
        bool other = false;
        for (const std::string& n : names)
            if (n.size() > former.size() && beginsWith(n, former) && beginsWith(file, n + "."))
                other = true;
        if (other) continue;
        const std::string path = dir + "/" + e->d_name;
        if (unlink(path.c_str()) != 0) __VDebug("unlink %s failed, errno %d", path.c_str(), errno);
    }
    closedir(d);
}

std::optional<std::string> EedSlots::name(int index) const {
    if (index < 0 || index >= kEEDSlots) return std::nullopt;
    std::lock_guard<std::mutex> hold(lock);
    if (names[index].empty()) return std::nullopt;
    return names[index];
}

std::optional<std::string> EedSlots::localPath(int index, const char* remote) const {
    const std::optional<std::string> n = name(index);
    if (!n) return std::nullopt;
    return dir + "/" + *n + "." + kind(remote);
}

std::optional<std::string> EedSlots::pmapPath(int index) const {
    const std::optional<std::string> n = name(index);
    if (!n) return std::nullopt;
    return dir + "/" + *n + ".PMap";
}

EedSlots& eedSlots() {
    static EedSlots ring(kEEDArea);
    return ring;
}

int CreateEEDPath(const char* a, const char* b, const char* c, const char* d) {
    return eedSlots().create(a, b, c, d);
}

int __addNewEEDFilePath(const char* name) { return eedSlots().add(name ? name : ""); }

std::optional<std::string> getEEDPath(int index) { return eedSlots().name(index); }

int PMapPacer::next(time_t now) {
    std::lock_guard<std::mutex> hold(lock);
    const long diff = long(now - lastTime);
    if (diff > 15)
        count = 0;
    else
        ++count;
    lastTime = now;
    __VDebug("diff_second=%ld, SE_COUNT=%d", diff, count);
    return count;
}

namespace {

PMapPacer& pmapPacer() {
    static PMapPacer pacer;
    return pacer;
}

void runPMap(std::string path, std::string machine, int burst) {
    const long tag = random();
    __VTrace("Enter __doPMapThread rnumber=%ld", tag);
    if (burst > 0) std::this_thread::sleep_for(qv::scaled_seconds(15.0 * burst));
    std::string machineArg = "-c" + machine;
    std::string fileArg = "-f" + path;
    __VDebug("lsvyt_cmd=<%s -c%s -w -f%s &>", kPMapCommand, machine.c_str(), path.c_str());
    char* argv[] = {const_cast<char*>(kPMapCommand), machineArg.data(), const_cast<char*>("-w"),
                    fileArg.data(), nullptr};
    if (access(kPMapCommand, X_OK) != 0 || srm::spawnDetached(kPMapCommand, argv) != 0)
        __VWarning("lsvyt_cmd failed <%s -c%s -w -f%s>!", kPMapCommand, machine.c_str(),
                   path.c_str());
    __VTrace("Exit __doPMapThread rnumber=%ld", tag);
}

}  // namespace

std::optional<std::string> CollectVytPartitionMap(const char* machineType, const char* serial,
                                                  int index) {
    __VTrace("Enter CollectVytPartitionMap <%d, %s, %s>", index, machineType ? machineType : "",
             serial ? serial : "");
    const std::optional<std::string> n = eedSlots().name(index);
    __VDebug("EED_array[%d]=<%s>", index, n ? n->c_str() : "");
    const int burst = pmapPacer().next(time(nullptr));
    const std::optional<std::string> path = eedSlots().pmapPath(index);
    if (!path) return std::nullopt;
    char machine[26];
    snprintf(machine, sizeof machine, "%s_%s", machineType ? machineType : "",
             serial ? serial : "");
    try {
        std::thread(runPMap, *path, std::string(machine), burst).detach();
    } catch (const std::bad_alloc&) {
        __VWarning("Out of memory!");
        return std::nullopt;
    } catch (const std::system_error&) {
        __VError("Failed to create __doPMapThread");
        return std::nullopt;
    }
    return path;
}

bool canonicalPath(const char* path, std::string* canonical) {
    if (path == nullptr || path[0] != '/') return false;
    std::error_code ec;
    const fs::path p = fs::weakly_canonical(fs::path(path), ec);
    if (ec) return false;
    *canonical = p.string();
    return true;
}

bool pathInside(const char* path, const char* dir, std::string* canonical) {
    if (path == nullptr || path[0] != '/' || dir == nullptr) return false;
    std::error_code ec;
    const fs::path p = fs::weakly_canonical(fs::path(path), ec);
    if (ec) return false;
    const fs::path root = fs::weakly_canonical(fs::path(dir), ec);
    if (ec) return false;
    const std::string ps = p.string();
    const std::string rs = root.string();
    if (ps.size() <= rs.size() + 1 || ps.compare(0, rs.size(), rs) != 0 || ps[rs.size()] != '/')
        return false;
    if (canonical != nullptr) *canonical = ps;
    return true;
}

bool ParseMTMSLParID(std::string_view text, std::string* machineType, std::string* serial,
                     std::string* partitionId, size_t fieldMax) {
    __VTrace("Enter ParseMTMSLParID <%.*s>", int(text.size()), text.data());
    if (machineType == nullptr || serial == nullptr || partitionId == nullptr) {
        __VWarning("Invalid input storage.");
        return false;
    }
    const size_t lastCut = text.rfind('_');
    if (lastCut == std::string_view::npos) {
        __VWarning("Can't find LparID");
        return false;
    }
    const size_t serialCut = lastCut == 0 ? std::string_view::npos : text.rfind('_', lastCut - 1);
    if (serialCut == std::string_view::npos) {
        __VWarning("Can't find Serial");
        return false;
    }
    const std::string_view mt = text.substr(0, serialCut);
    const std::string_view ms = text.substr(serialCut + 1, lastCut - serialCut - 1);
    const std::string_view lpar = text.substr(lastCut + 1);
    if (mt.empty() || ms.empty() || lpar.empty()) {
        __VWarning("Invalid MT, MS, LParID");
        return false;
    }
    if (mt.size() > fieldMax || ms.size() > fieldMax || lpar.size() > fieldMax) return false;
    machineType->assign(mt);
    serial->assign(ms);
    partitionId->assign(lpar);
    __VTrace("Exit ParseMTMSLParID <%s, %s, %s>", machineType->c_str(), serial->c_str(),
             partitionId->c_str());
    return true;
}

std::string ParseRemoteFileName(const char* path) {
    const char* p = path ? path : "";
    const char* slash = strrchr(p, '/');
    std::string base = slash ? slash + 1 : p;
    __VDebug("ParseRemoteFileName old_name<%s> new_name=<%s>", p, base.c_str());
    return base;
}

void ParseFileDownloadOption(const char* text, std::string* value, const char* key) {
    __VDebug("Enter ParseAnOption");
    if (text == nullptr || value == nullptr || key == nullptr || !*text || !*key) return;
    value->clear();
    if (const char* at = strstr(text, key)) {
        const char* from = at + strlen(key);
        const char* end = strchr(from, ';');
        value->assign(from, end ? size_t(end - from) : strlen(from));
    }
    __VDebug("srcStr=%s, Key=%s dest=<%s>", text, key, value->c_str());
    __VDebug("Exit ParseAnOptoin destStr=%s", value->c_str());
}
