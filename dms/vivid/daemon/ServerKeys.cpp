// The console's per-server keys and their push.
#include "ServerKeys.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <exception>

#include "PartitionStatus.h"
#include "qv/timescale.h"
#include "rmf/RMValues.h"
#include "secgate/secgate.h"
#include "vivid/vivid_log.h"

namespace vivid {

namespace {

constexpr const char* kRetryName = "pushKeyOnCECTry";
constexpr const char* kQueuedPushName = "pushKeysToCECs";
constexpr double kRetrySeconds = 60.0;

void wipe(void* p, std::size_t n) {
    volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
    while (n--) *b++ = 0;
}

}  // namespace

ServerKeys::ServerKeys(KeyPusher pusher)
    : itsPusher(std::move(pusher)), itsScheduler(new telk_rmf::RMSchedule()) {}

ServerKeys::~ServerKeys() {
    // The retry goes before the keys: it reads them.
    delete itsScheduler;
    itsScheduler = nullptr;
    std::lock_guard<std::mutex> hold(keyMutex);
    for (auto& [server, key] : serverKeys) wipe(key.data(), key.size());
    serverKeys.clear();
    pushStatus.clear();
}

bool ServerKeys::copyKey(const std::string& server, ServerKey& key) {
    std::lock_guard<std::mutex> hold(keyMutex);
    auto it = serverKeys.find(server);
    if (it == serverKeys.end()) return false;
    key = it->second;
    return true;
}

std::vector<std::string> ServerKeys::servers() {
    std::lock_guard<std::mutex> hold(keyMutex);
    std::vector<std::string> out;
    for (const auto& [server, key] : serverKeys) out.push_back(server);
    return out;
}

void ServerKeys::pushKeysToCECs() {
    if (!pushKeys(servers())) {
        dmsrminfo_trace("In pushKeysToCEC, at least one push failed");
        enableSetKeyOnCECScheduler();
    } else {
        dmsrminfo_trace("In pushKeysToCEC, all pushes succeeded");
    }
}

void ServerKeys::queuePushKeysToCECs() {
    {
        std::lock_guard<std::mutex> hold(keyMutex);
        if (itsPushQueued) return;
        if (itsScheduler != nullptr) {
            try {
                timespec now{};
                telk_rmf::RMGetCurrentTime(&now);
                itsScheduler->addOperation(kQueuedPushName, queuedPushFunc, this, &now);
                itsPushQueued = true;
                return;
            } catch (const std::exception& e) {
                dmsrminfo_trace("The key pushes could not be queued: %s", e.what());
            }
        }
    }
    pushKeysToCECs();
}

void ServerKeys::queuedPushFunc(void* object) {
    ServerKeys* keys = static_cast<ServerKeys*>(object);
    {
        // From here an ask comes after this series has begun: it needs one
        // more.
        std::lock_guard<std::mutex> hold(keys->keyMutex);
        keys->itsPushQueued = false;
    }
    keys->pushKeysToCECs();
}

void ServerKeys::processCECList(const std::vector<std::string>& servers) {
    updateKeys(servers);
    pushKeysToCECs();
}

void ServerKeys::processCECListQueued(const std::vector<std::string>& servers) {
    updateKeys(servers);
    queuePushKeysToCECs();
}

void ServerKeys::updateKeys(const std::vector<std::string>& servers) {
    std::lock_guard<std::mutex> hold(keyMutex);
    std::vector<std::string> gone, added;
    for (const auto& [server, key] : serverKeys)
        if (std::find(servers.begin(), servers.end(), server) == servers.end())
            gone.push_back(server);
    for (const std::string& s : servers) {
        if (!PartitionStatus::validServerName(s.c_str())) {
            dmsrminfo_trace("processCECList: server name skipped, not of the MTMS form");
            continue;
        }
        if (serverKeys.count(s) == 0 && std::find(added.begin(), added.end(), s) == added.end())
            added.push_back(s);
    }
    dmsrminfo_trace(gone.empty() ? "processCECList: There are NO CECs to be removed"
                                 : "processCECList: There are CECs to be removed");
    dmsrminfo_trace(added.empty() ? "processCECList: There are NO CECs to be added"
                                  : "processCECList: There are CECs to be added");
    for (const std::string& s : added) {
        dmsrminfo_trace("New CEC is [%s]", s.c_str());
        dmsrminfo_trace("This is a never before seen CEC - adding to list");
        sec_buffer_desc made{};
        if (const int rc = sec_generate_key(&made); rc != 0 || made.length != kServerKeyLength) {
            dmsrminfo_trace("Key Gen failed: sec_generate_key() rc [%d]", rc);
            if (made.value) {
                wipe(made.value, made.length);
                sec_release_buffer(&made);
            }
            continue;
        }
        ServerKey& key = serverKeys[s];
        std::memcpy(key.data(), made.value, kServerKeyLength);
        wipe(made.value, made.length);
        sec_release_buffer(&made);
    }
    for (const std::string& s : gone) {
        dmsrminfo_trace("Deleted CEC is [%s]", s.c_str());
        wipe(serverKeys[s].data(), kServerKeyLength);
        serverKeys.erase(s);
        pushStatus.erase(s);
    }
    dmsrminfo_trace("Leaving removeCECs");
}

bool ServerKeys::pushKeys(const std::vector<std::string>& servers) {
    std::lock_guard<std::mutex> series(itsPushSeries);
    bool all = true;
    for (const std::string& server : servers) {
        ServerKey key{};
        if (!copyKey(server, key)) continue;  // left the list meanwhile
        if (sendKey(server, key) != 0) all = false;
        wipe(key.data(), key.size());
    }
    return all;
}

int ServerKeys::sendKey(const std::string& server, const ServerKey& key) {
    dmsrminfo_trace("sendKey: pushing the key of server %s", server.c_str());
    const int rc = itsPusher ? itsPusher(server.c_str(), key.data(), key.size()) : 1;
    std::lock_guard<std::mutex> hold(keyMutex);
    // A server that left the list while its key was pushed stays gone.
    if (serverKeys.count(server) == 0) return rc;
    if (rc == 0) {
        pushStatus[server] = 1;
        dmsrminfo_trace("Push key to cec was successful");
    } else {
        pushStatus[server] = 0;
        dmsrminfo_trace("Push failed with return code [%d]", rc);
    }
    return rc;
}

std::vector<std::string> ServerKeys::unpushed() {
    std::lock_guard<std::mutex> hold(keyMutex);
    std::vector<std::string> out;
    for (const auto& [server, key] : serverKeys) {
        auto it = pushStatus.find(server);
        if (it == pushStatus.end() || it->second != 1) out.push_back(server);
    }
    return out;
}

bool ServerKeys::retryScheduled() {
    std::lock_guard<std::mutex> hold(keyMutex);
    return itsRetryOp != nullptr;
}

void ServerKeys::enableSetKeyOnCECScheduler() {
    std::lock_guard<std::mutex> hold(keyMutex);
    if (itsRetryOp != nullptr || itsScheduler == nullptr) return;
    const long long ms = qv::scaled_seconds(kRetrySeconds).count() / 1000;
    itsRetryOp = itsScheduler->addOperation(kRetryName, tryToSetKeyOnCECFunc, this,
                                            unsigned(ms > 0 ? ms : 1));
}

void ServerKeys::disableSetKeyOnCECScheduler() {
    void* op = nullptr;
    {
        std::lock_guard<std::mutex> hold(keyMutex);
        for (const auto& [server, status] : pushStatus)
            if (status != 1) return;
        op = itsRetryOp;
        itsRetryOp = nullptr;
    }
    // Called from the operation itself: the scheduler lets an operation
    // remove itself.
    if (op != nullptr && itsScheduler != nullptr) itsScheduler->removeOperation(op);
}

void ServerKeys::tryToSetKeyOnCECFunc(void* object) {
    static_cast<ServerKeys*>(object)->tryToSetKeyOnCEC();
}

void ServerKeys::tryToSetKeyOnCEC() {
    const std::vector<std::string> servers = unpushed();
    {
        std::lock_guard<std::mutex> hold(keyMutex);
        if (serverKeys.empty()) return;
    }
    if (!pushKeys(servers) || !unpushed().empty()) {
        dmsrminfo_trace("In tryToSetKeyOnCEC, not all keys have been pushed still");
        return;
    }
    dmsrminfo_trace("tryToSetKeyOnCEC: Keys have been pushed, disable scheduler");
    disableSetKeyOnCECScheduler();
}

}  // namespace vivid
