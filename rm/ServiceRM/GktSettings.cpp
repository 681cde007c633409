// What Zyb.Gkt keeps of the managed machines: the machine (CEC) table, the
// settings files that make the per-machine switches and the surveillance
// timers survive a restart, the console information the console tool
// leaves behind and the console's own address.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "GKTSurveillance.h"
#include "GktRccp.h"
#include "ServiceRM.h"
#include "srmcommon/srm_spawn.h"
#include "srmcommon/srm_trace.h"

namespace {

const char kSurvTimersFile[] = "/var/vyt/gkt/SurvTimers";
const char kGktSettingsName[] = "GKTSettings";
const char kVytInfoPrefix[] = "/var/vyt/vytinfo.";
const char kGktUtil[] = "/opt/vyt/bin/gktutil";
const unsigned int kSettingsReadMax = 256;
const size_t kMinSettingsSize = 61; /* one-digit values: the shortest valid file */
const size_t kMinTimersSize = 64;

void copyKey(char* to, const char* from) { snprintf(to, 25, "%s", from != nullptr ? from : ""); }

// The machine's directory below the settings directory, "" when the keys
// cannot name one.
std::string machineDirectory(const char* mtm, const char* ms) {
    if (!gktKeyUsable(mtm) || !gktKeyUsable(ms)) {
        __VError("machine <%s*%s> cannot name a settings directory", mtm ? mtm : "NULL",
                 ms ? ms : "NULL");
        return "";
    }
    return std::string(kGktSettingsDir) + mtm + "*" + ms;
}

// Every missing parent too; 0 or the errno of the first failure.
int makeDirectories(const std::string& path) {
    std::string partial;
    for (size_t i = 0; i < path.size(); ++i) {
        partial.push_back(path[i]);
        if (i + 1 == path.size() || path[i + 1] == '/')
            if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    }
    return 0;
}

// At most kSettingsReadMax bytes of `path` into `buffer` (zero-terminated);
// -1 when it cannot be opened.
ssize_t readSmallFile(const char* path, char* buffer, size_t room) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t total = 0;
    while (total + 1 < room) {
        const ssize_t n = read(fd, buffer + total, room - 1 - total);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += size_t(n);
    }
    close(fd);
    buffer[total] = '\0';
    return ssize_t(total);
}

// A settings file into `text` (kSettingsReadMax + 1 bytes); false, with the
// defaults to be kept, when it cannot be opened or is shorter than the
// shortest valid one.  A missing machine file is worth a warning, a missing
// timers file is the usual first start.
bool loadSettings(const std::string& path, char* text, size_t minSize, bool warnMissing) {
    __VTrace("Attempt to open: %s", path.c_str());
    const ssize_t n = readSmallFile(path.c_str(), text, kSettingsReadMax + 1);
    if (n < 0) {
        if (warnMissing)
            __VWarning("Can't open file - use default timer values instead");
        else
            __VTrace("Can't open file - use default timer values instead");
        return false;
    }
    if (size_t(n) < minSize) {
        __VError("File is incorrect size.");
        return false;
    }
    return true;
}

// The whole file in one write, read-only for everyone, its directory made
// first.  It is written beside its place and renamed over it, so a reader
// never sees half a file and a read-only old copy does not stop the
// rewrite.  `what` names the settings in the error lines.
void saveSettings(const std::string& dir, const std::string& path, const char* text,
                  const char* what) {
    const int rc = makeDirectories(dir);
    if (rc != 0) {
        __VError("mkdir <%s> failed rc=%d", dir.c_str(), rc);
        return;
    }
    __VDebug("mkdir <%s> successful.", dir.c_str());
    __VTrace("Attempt to open: %s", path.c_str());
    const std::string temporary = path + ".new";
    unlink(temporary.c_str());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
    if (fd < 0) {
        __VError("Can't open %s to save %s.", path.c_str(), what);
        return;
    }
    fchmod(fd, 0444);
    const size_t size = strlen(text);
    ssize_t n;
    do n = write(fd, text, size);
    while (n < 0 && errno == EINTR);
    const bool whole = n == ssize_t(size);
    if (close(fd) != 0 || !whole || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        __VError("Error writing %s to %s.", what, path.c_str());
    }
}

// The decimal number after the first `key`, up to ";".
void readNumber(const char* text, const char* key, uint32_t& out) {
    const char* p = strstr(text, key);
    if (p == nullptr) return;
    out = uint32_t(strtoul(p + strlen(key), nullptr, 10));
}

void readSwitch(const char* text, const char* key, bool& out) {
    const char* p = strstr(text, key);
    if (p != nullptr) out = p[strlen(key)] == '1';
}

// One field of a console-information line: up to the next space or the
// end, cut at 24 characters; the rest of an over-long field is skipped.
const char* takeField(const char* p, char* field) {
    size_t n = 0;
    while (*p != '\0' && *p != ' ') {
        if (n < 24) field[n++] = *p;
        ++p;
    }
    field[n] = '\0';
    return *p == ' ' ? p + 1 : p;
}

}  // namespace

bool gktKeyUsable(const char* key) {
    if (key == nullptr || key[0] == '\0' || strlen(key) > 24) return false;
    if (strchr(key, '/') != nullptr) return false;
    return strcmp(key, ".") != 0 && strcmp(key, "..") != 0;
}

void __ParseInfo(const char* text, char* first, char* second, char* third) {
    first[0] = second[0] = third[0] = '\0';
    if (text == nullptr) return;
    const char* p = takeField(text, first);
    p = takeField(p, second);
    takeField(p, third);
}

// ---- the machine table ------------------------------------------------------------------------

void GktRccp::resetCECTable() {
    std::lock_guard<std::mutex> hold(cecMutex);
    cecArray.clear();
    for (unsigned int i = 0; i < kInitialTableSize; ++i)
        cecArray.push_back(std::make_unique<CECState>(CECState{}));
    cecArrSize = kInitialTableSize;
}

unsigned int GktRccp::getCECArrSize() const {
    std::lock_guard<std::mutex> hold(cecMutex);
    return cecArrSize;
}

CECState* GktRccp::findCECLocked(const char* mtm, const char* ms) {
    for (unsigned int i = 0; i < cecArrSize; ++i) {
        CECState* c = cecArray[i].get();
        if (c->mtm[0] == '\0' || c->ms[0] == '\0') continue;
        __VDebug("i=%u MTM=<%s> MS=<%s> occupied=%d synced=%d other=<%s, %s, %s>", i, c->mtm, c->ms,
                 c->occupied, c->synced, c->otherID, c->otherName, c->otherHost);
        if (c->occupied && strcmp(c->mtm, mtm) == 0 && strcmp(c->ms, ms) == 0) return c;
    }
    __VTrace("Exit findCEC: Can't find!");
    return nullptr;
}

CECState* GktRccp::findCEC(const char* mtm, const char* ms) {
    __VTrace("Enter findCEC MTM=<%s>, MS=<%s>", mtm ? mtm : "NULL", ms ? ms : "NULL");
    if (mtm == nullptr || ms == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(cecMutex);
    return findCECLocked(mtm, ms);
}

CECState* GktRccp::findCEC(unsigned int index) {
    std::lock_guard<std::mutex> hold(cecMutex);
    if (index >= cecArrSize || !cecArray[index]->occupied) return nullptr;
    return cecArray[index].get();
}

bool GktRccp::addCEC(const char* mtm, const char* ms) {
    __VTrace("Enter addCEC MTM=<%s>, MS=<%s>", mtm ? mtm : "NULL", ms ? ms : "NULL");
    if (mtm == nullptr || ms == nullptr) return false;
    // A key the record cannot hold whole (or an empty one, which the lookup
    // skips) would make a record no lookup finds again: each such request
    // would add another one, until the unmanaged machines' bound refused
    // every real machine.
    const size_t room = sizeof(CECState::mtm) - 1;
    if (mtm[0] == '\0' || ms[0] == '\0' || strlen(mtm) > room || strlen(ms) > room) {
        __VTrace("Exit addCEC -- a key the table cannot hold");
        return false;
    }
    CECState* record = nullptr;
    {
        std::lock_guard<std::mutex> hold(cecMutex);
        if (findCECLocked(mtm, ms) != nullptr) return true;
        for (unsigned int i = 0; i < cecArrSize && record == nullptr; ++i) {
            __VDebug("i=%u, occupied=%d", i, cecArray[i]->occupied);
            if (!cecArray[i]->occupied) record = cecArray[i].get();
        }
        if (record == nullptr) {
            const unsigned int first = cecArrSize;
            try {
                cecArray.reserve(size_t(first) * 2);
                for (unsigned int i = first; i < first * 2; ++i)
                    cecArray.push_back(std::make_unique<CECState>(CECState{}));
            } catch (const std::bad_alloc&) {
                cecArray.resize(first);
                __VTrace("Exit addCEC -- fails!");
                return false;
            }
            cecArrSize = first * 2;
            record = cecArray[first].get();
        }
        *record = CECState{};
        copyKey(record->mtm, mtm);
        copyKey(record->ms, ms);
        record->occupied = true;
        record->callHome = true;
        for (bool& e : record->eed) e = true;
        record->surveillance = true;
        record->survNotify = true;
    }
    // The file is read outside the lock; the record is this caller's until
    // the switches are in (another thread finds it occupied with defaults).
    bool callHome = true, surveillance = true, notify = true;
    ReadGKTSettings(mtm, ms, callHome, surveillance, notify);
    std::lock_guard<std::mutex> hold(cecMutex);
    record->callHome = callHome;
    record->surveillance = surveillance;
    record->survNotify = notify;
    return true;
}

void GktRccp::markCECManaged(const char* mtm, const char* ms) {
    if (findCEC(mtm, ms) == nullptr) addCEC(mtm, ms);
    std::lock_guard<std::mutex> hold(cecMutex);
    if (CECState* c = findCECLocked(mtm, ms)) c->managed = true;
}

unsigned int GktRccp::unmanagedRecordsLocked() const {
    unsigned int n = 0;
    for (unsigned int i = 0; i < cecArrSize; ++i)
        if (cecArray[i]->occupied && !cecArray[i]->managed) ++n;
    return n;
}

unsigned int GktRccp::unmanagedDirectories() {
    std::set<std::string> managed;
    {
        std::lock_guard<std::mutex> hold(cecMutex);
        for (unsigned int i = 0; i < cecArrSize; ++i) {
            const CECState& c = *cecArray[i];
            if (c.occupied && c.managed) managed.insert(std::string(c.mtm) + "*" + c.ms);
        }
    }
    DIR* dir = opendir(kGktSettingsDir);
    if (dir == nullptr) return 0;
    unsigned int n = 0;
    while (const dirent* entry = readdir(dir)) {
        // A machine's directory is named MTM*SERIAL; the timers file and
        // anything else there are not machines.
        if (strchr(entry->d_name, '*') == nullptr || managed.count(entry->d_name) != 0) continue;
        struct stat st;
        const std::string path = std::string(kGktSettingsDir) + entry->d_name;
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ++n;
    }
    closedir(dir);
    return n;
}

bool GktRccp::unmanagedMachineAdmitted(const char* mtm, const char* ms, bool newRecord,
                                       bool writesSettings) {
    if (newRecord) {
        std::lock_guard<std::mutex> hold(cecMutex);
        if (unmanagedRecordsLocked() >= kMaxUnmanagedMachines) return false;
    }
    if (!writesSettings) return true;
    // Keys that name no directory write nothing; a directory already
    // there is only rewritten.
    if (!gktKeyUsable(mtm) || !gktKeyUsable(ms)) return true;
    struct stat st;
    const std::string dir = std::string(kGktSettingsDir) + mtm + "*" + ms;
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    return unmanagedDirectories() < kMaxUnmanagedMachines;
}

bool GktRccp::removeCEC(const char* mtm, const char* ms) {
    if (mtm == nullptr || ms == nullptr) return false;
    std::lock_guard<std::mutex> hold(cecMutex);
    CECState* c = findCECLocked(mtm, ms);
    if (c == nullptr) {
        __VTrace("Exit removeCEC");
        return false;
    }
    c->occupied = false;
    c->infoMask = 0;
    c->synced = false;
    return true;
}

int GktRccp::intGetSwitch(const char* mtm, const char* ms, bool CECState::*which, int& flag) {
    if (mtm == nullptr || ms == nullptr) return 1;
    std::lock_guard<std::mutex> hold(cecMutex);
    const CECState* c = findCECLocked(mtm, ms);
    if (c == nullptr) return 1;
    flag = c->*which ? 1 : 0;
    return 0;
}

int GktRccp::intGetCallHome(const char* mtm, const char* ms, int& flag) {
    return intGetSwitch(mtm, ms, &CECState::callHome, flag);
}

int GktRccp::intGetSurveillanceNotification(const char* mtm, const char* ms, int& flag) {
    return intGetSwitch(mtm, ms, &CECState::survNotify, flag);
}

int GktRccp::GetEEDCollection(CECState* cec, const char* errorClass, int& flag) {
    const char* cls = errorClass != nullptr ? errorClass : "";
    __VTrace("Enter GetEEDCollection <%s> cec=0x%lx", cls,
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(cec)));
    if (cec == nullptr) {
        flag = 1;
    } else {
        std::lock_guard<std::mutex> hold(cecMutex);
        for (unsigned int i = 0; i < 6; ++i)
            if (strcmp(cls, kEEDClasses[i]) == 0) flag = cec->eed[i] ? 1 : 0;
    }
    __VTrace("Exit GetEEDCollection <%s> action=%d", cls, flag);
    return 1;
}

// ---- settings files ---------------------------------------------------------------------------

void GktRccp::ReadSurvTimers(uint32_t& connected, uint32_t& disconnected, uint32_t& interval) {
    __VTrace("Enter ReadSurvTimers");
    connected = 2;
    disconnected = 15;
    interval = 20;
    char text[kSettingsReadMax + 1];
    if (!loadSettings(kSurvTimersFile, text, kMinTimersSize, false)) return;
    readNumber(text, "ConnectedTime=", connected);
    readNumber(text, "DisconnectedTime=", disconnected);
    readNumber(text, "IntervalTime=", interval);
    __VTrace("Exit ReadSurvTimers");
}

void GktRccp::WriteSurvTimers(uint32_t connected, uint32_t disconnected, uint32_t interval) {
    __VTrace("Enter WriteSurvTimers");
    char text[160];
    snprintf(text, sizeof text,
             "Version=3;\nConnectedTime=%u;\nDisconnectedTime=%u;\nIntervalTime=%u;\n", connected,
             disconnected, interval);
    __VTrace("Data to write: %s", text);
    saveSettings(kGktSettingsDir, kSurvTimersFile, text, "Surveillance Timers");
    __VTrace("Exit WriteSurvTimers");
}

void GktRccp::ReadGKTSettings(const char* mtm, const char* ms, bool& callHome, bool& surveillance,
                              bool& notify) {
    __VTrace("Enter ReadGKTSettings");
    callHome = surveillance = notify = true;
    const std::string dir = machineDirectory(mtm, ms);
    if (dir.empty()) return;
    char text[kSettingsReadMax + 1];
    if (!loadSettings(dir + "/" + kGktSettingsName, text, kMinSettingsSize, true)) return;
    readSwitch(text, "CallHome=", callHome);
    readSwitch(text, "Surveillance=", surveillance);
    readSwitch(text, "SurveillanceNotify=", notify);
    __VTrace("Exit ReadGKTSettings");
}

void GktRccp::WriteGKTSettings(const char* mtm, const char* ms, bool callHome, bool surveillance,
                               bool notify) {
    __VTrace("Enter WriteGKTSettings");
    const std::string dir = machineDirectory(mtm, ms);
    if (dir.empty()) return;
    char text[128];
    snprintf(text, sizeof text,
             "Version=3;\nCallHome=%d;\nSurveillance=%d;\nSurveillanceNotify=%d;\n",
             callHome ? 1 : 0, surveillance ? 1 : 0, notify ? 1 : 0);
    saveSettings(dir, dir + "/" + kGktSettingsName, text, "GKT Settings");
    __VTrace("Exit WriteGKTSettings");
}

void GktRccp::intGetSurvTimers(uint32_t& connected, uint32_t& disconnected, uint32_t& interval) {
    std::lock_guard<std::mutex> hold(cecMutex);
    connected = survConnected;
    disconnected = survDisconnected;
    interval = survInterval;
    __VDebug("connected_time = %u", connected);
    __VDebug("disconnected_time = %u", disconnected);
    __VDebug("interval_time = %u", interval);
}

// ---- console information ----------------------------------------------------------------------

uint32_t GktRccp::getVytInfo(const char* mtm, const char* ms) {
    __VTrace("Enter getVytInfo MTMS=<%s, %s>", mtm ? mtm : "NULL", ms ? ms : "NULL");
    // The serial names the file the tool writes and this reads.
    if (!gktKeyUsable(ms) || mtm == nullptr) {
        __VError("getVytInfo: serial <%s> cannot name a console information file",
                 ms ? ms : "NULL");
        return 0;
    }
    char* argv[] = {const_cast<char*>(kGktUtil), const_cast<char*>("VytCimQuery"),
                    const_cast<char*>(mtm), const_cast<char*>(ms), nullptr};
    __VDebug("vytquery_cmd=%s VytCimQuery %s %s", kGktUtil, mtm, ms);
    const pid_t pid = srm::spawn(kGktUtil, argv);
    const int status = pid < 0 ? 255 : srm::waitChild(pid);
    if (status != 0) __VDebug("vytquery_cmd rc=0x%x", unsigned(status));

    const std::string path = std::string(kVytInfoPrefix) + ms;
    char text[256];
    const ssize_t n = readSmallFile(path.c_str(), text, sizeof text);
    if (n < 0) {
        __VError("Exit __getVytInfo: Can't open %s", path.c_str());
        return 0;
    }
    if (n == 0) {
        __VWarning("Exit __getVytInfo: empty %s file", path.c_str());
        return 0;
    }
    text[n - 1] = '\0';  // the file's final newline
    // Each entry is one line; a line ends its value whichever comes first.
    uint32_t mask = 0;
    std::string own, other;
    static const char kOther[] = "OTHER_VYTINFO=";
    static const char kOwn[] = "VYTINFO=";
    const char* otherAt = strstr(text, kOther);
    if (otherAt != nullptr) {
        const char* value = otherAt + strlen(kOther);
        other.assign(value, strcspn(value, "\n"));
        if (!other.empty()) mask |= 0x2;
    }
    // "VYTINFO=" on its own, never the tail of the other console's key.
    const char* ownAt = strstr(text, kOwn);
    if (otherAt != nullptr && ownAt == otherAt + strlen(kOther) - strlen(kOwn))
        ownAt = strstr(ownAt + 1, kOwn);
    if (ownAt != nullptr) {
        const char* value = ownAt + strlen(kOwn);
        own.assign(value, strcspn(value, "\n"));
        mask |= 0x1;
    }
    if (mask & 0x1) {
        std::lock_guard<std::mutex> hold(cecMutex);
        __ParseInfo(own.c_str(), vytID, vytName, vytHost);
    }
    __VTrace("getVytInfo.1 MTMS=<%s, %s>", mtm, ms);
    if (mask & 0x2) {
        std::lock_guard<std::mutex> hold(cecMutex);
        CECState* c = findCECLocked(mtm, ms);
        if (c != nullptr)
            __ParseInfo(other.c_str(), c->otherID, c->otherName, c->otherHost);
        else
            __VWarning("Invalid CEC!");
    }
    __VTrace("Exit GetVytInfo ret_value=0x%x", mask);
    return mask;
}

void GktRccp::getVytInfo() {
    __VTrace("Enter GetVytInfo all");
    // The tool is run outside the lock, on copies of the keys; the records
    // themselves never move.
    for (unsigned int i = 0;; ++i) {
        CECState* c = nullptr;
        char mtm[25], ms[25];
        {
            std::lock_guard<std::mutex> hold(cecMutex);
            if (i >= cecArrSize) break;
            c = cecArray[i].get();
            if (!c->occupied || c->mtm[0] == '\0' || c->ms[0] == '\0') continue;
            memcpy(mtm, c->mtm, sizeof mtm);
            memcpy(ms, c->ms, sizeof ms);
        }
        const uint32_t mask = getVytInfo(mtm, ms);
        __VDebug("infoMask=%u", mask);
        std::lock_guard<std::mutex> hold(cecMutex);
        c->infoMask = mask;
    }
    __VTrace("Exit GetVytInfo all");
}

std::string GktRccp::getIPAddr() {
    char host[257] = "";
    if (gethostname(host, sizeof host - 1) != 0) {
        __VError("gethostname() returned %d, errno %d", -1, errno);
        return "";
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    const int rc = getaddrinfo(host, nullptr, &hints, &result);
    if (rc != 0 || result == nullptr) {
        __VError("getaddrinfo() returned %d for %s", rc, host);
        return "";
    }
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr, dotted,
              sizeof dotted);
    freeaddrinfo(result);
    __VDebug("hostname = %s, ipaddr = %s", host, dotted);
    return dotted;
}

void GktRccp::intSetSurvTimers(const uint32_t& connected, const uint32_t& disconnected,
                               const uint32_t& interval) {
    {
        std::lock_guard<std::mutex> hold(cecMutex);
        survConnected = connected;
        survDisconnected = disconnected;
        survInterval = interval;
    }
    WriteSurvTimers(connected, disconnected, interval);
    const int rc = Surveillance_setTimers(int(connected), int(disconnected), int(interval));
    if (rc != 0) __VError("Surveillance_setTimers failed - rc=%d", rc);
}

void GktRccp::InitSurvSettings() {
    __VTrace("Enter InitSurvSettings");
    __VTrace("Attempt to opendir(%s)", kGktSettingsDir);
    DIR* dir = opendir(kGktSettingsDir);
    if (dir == nullptr) {
        __VDebug("Error on opendir(%s): %d", kGktSettingsDir, errno);
        return;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) __VWarning("Error on readdir(%s): %d", kGktSettingsDir, errno);
            break;
        }
        // "XXXX-XXX*XXXXXXX": a machine's directory.
        const char* name = entry->d_name;
        if (strlen(name) != 16 || name[4] != '-' || name[8] != '*') continue;
        const std::string mtm(name, 8), ms(name + 9, 7);
        bool callHome, surveillance, notify;
        ReadGKTSettings(mtm.c_str(), ms.c_str(), callHome, surveillance, notify);
        const int rc = Surveillance_setSurveillance(mtm.c_str(), ms.c_str(), surveillance);
        if (rc != 0)
            __VWarning("Surveillance_setSurveillance(%s, %s, ...) failed - rc=%d", mtm.c_str(),
                       ms.c_str(), rc);
    }
    closedir(dir);
    __VTrace("Exit InitSurvSettings");
}

void GktRccp::surveillanceStarted(int rc) {
    if (rc != 0) {
        __VError("Surveillance_init failed - rc=%d", rc);
        return;
    }
    InitSurvSettings();
    reportSessionsToBridge();
}

void GktRccp::initGktPrivate() {
    __VTrace("Enter initGktPriv");
    onVyt = false;
    resetCECTable();
    {
        std::lock_guard<std::mutex> hold(cecMutex);
        vytName[0] = vytID[0] = vytHost[0] = '\0';
    }
    uint32_t connected, disconnected, interval;
    ReadSurvTimers(connected, disconnected, interval);
    {
        std::lock_guard<std::mutex> hold(cecMutex);
        survConnected = connected;
        survDisconnected = disconnected;
        survInterval = interval;
    }
    // The bridge may take minutes to answer: requests are served meanwhile.
    Surveillance_start(int(connected), int(disconnected), int(interval), GktDEBUG ? 1 : 0,
                       [this](int rc) { surveillanceStarted(rc); });
}

void GktRccp::cleanupGktPrivate() {
    __VTrace("Enter cleanupGktPrivate\n");
    Surveillance_stop();
    const int rc = Surveillance_terminate();
    if (rc != 0) __VError("Surveillance_terminate failed - rc=%d", rc);
    closePropTables();
    __VTrace("Exit cleanupGktPrivate\n");
}
