/*
 * The console's secret keys, one per server (CEC): made when a server first
 * comes up in the server list, dropped when it leaves it, never written
 * anywhere, and pushed to the server's service processor.  A push that does
 * not succeed is tried again every minute ("pushKeyOnCECTry") until every
 * server's key is in place; a server that leaves the list stops counting.
 *
 * The lock over the keys is held only to copy a key or a push state: the
 * outside command of a push never runs under it, so a node's request
 * waits for no push.  One push series runs at a time; a request's or a
 * poll's series runs on the scheduler's thread, so that neither waits for
 * one either.
 */
#ifndef QV_VIVID_SERVERKEYS_H
#define QV_VIVID_SERVERKEYS_H

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "rmf/RMSchedule.h"

namespace vivid {

inline constexpr std::size_t kServerKeyLength = 8;
using ServerKey = std::array<unsigned char, kServerKeyLength>;

/* Pushes one server's key: the console command's result (0 pushed, any
 * other value a failed push). */
using KeyPusher = std::function<int(const char* server, const unsigned char* key, std::size_t)>;

class ServerKeys {
  public:
    explicit ServerKeys(KeyPusher pusher);
    /* The retry stopped first, then every key zeroed. */
    ~ServerKeys();
    ServerKeys(const ServerKeys&) = delete;
    ServerKeys& operator=(const ServerKeys&) = delete;

    /* A new server list: keys made for new servers (names not of the MTMS
     * form skipped), keys of servers gone dropped, then every key pushed
     * again; a failed push schedules the retry. */
    void processCECList(const std::vector<std::string>& servers);
    /* The same, the pushes queued as queuePushKeysToCECs queues them: for
     * the partition status poll, which must not wait for them. */
    void processCECListQueued(const std::vector<std::string>& servers);
    /* Every key pushed again, in server-name order (a new list);
     * a failed push schedules the retry. */
    void pushKeysToCECs();
    /* The same on the keys' scheduler thread, for a caller that must not
     * wait for the pushes (a request: each push is an outside command that
     * may run for minutes).  An ask while a series is queued and not yet
     * begun is that series. */
    void queuePushKeysToCECs();

    /* A copy of the server's key; false when it has none. */
    bool copyKey(const std::string& server, ServerKey& key);
    /* The servers whose key has not been pushed (yet or again). */
    std::vector<std::string> unpushed();
    std::vector<std::string> servers();
    bool retryScheduled();

    /* The retry (the scheduler's thread). */
    void tryToSetKeyOnCEC();
    static void tryToSetKeyOnCECFunc(void* object);
    static void queuedPushFunc(void* object);

  private:
    /* The keys follow the list. */
    void updateKeys(const std::vector<std::string>& servers);
    int sendKey(const std::string& server, const ServerKey& key);
    bool pushKeys(const std::vector<std::string>& servers);
    void enableSetKeyOnCECScheduler();
    void disableSetKeyOnCECScheduler();

    KeyPusher itsPusher;
    telk_rmf::RMSchedule* itsScheduler = nullptr;
    std::mutex keyMutex; /* serverKeys, pushStatus, itsRetryOp, itsPushQueued */
    std::map<std::string, ServerKey> serverKeys;
    std::map<std::string, int> pushStatus;
    void* itsRetryOp = nullptr;
    bool itsPushQueued = false;
    std::mutex itsPushSeries;
};

}  // namespace vivid

#endif
