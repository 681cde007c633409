/*
 * Zyb.NodeAuthenticate: the class without resources through which a node
 * joins the management domain.  The console keeps one secret DES key per
 * server (CEC) and pushes it to the server's service processor; a
 * partition signs its requests with its server's key, and the daemon
 * answers with this server's host public key signed the same way.  What a
 * request may change in the trusted host list is decided here: a token that
 * differs from the one already trusted for a host is replaced only for the
 * signed host name of a verified request.
 */
#ifndef QV_VIVID_NODEAUTHENTICATE_H
#define QV_VIVID_NODEAUTHENTICATE_H

#include <stdint.h>

#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ServerKeys.h"
#include "nodeutil/qv_value.h"
#include "rmf/RMClasses.h"
#include "rmshell/StdClasses.h"

namespace vivid {

class VIVIDRmcp;
class ManagedNodeRccp;
class DmsCtrlRccp;

inline constexpr uint64_t kSupportedProtocols = 15;
extern telk_rmf::RMPersAttrDefs kNodeAuthenticateClassAttrs[1];
extern telk_rmf::RMDynAttrDefs kNodeAuthenticateClassDyn[1];
const rmshell::ClassAttrs& nodeAuthenticateAttrs();

/* The class actions by index. */
enum NodeAuthenticateAction : int {
    kActSetACL = 0,
    kActClearACL = 1,
    kActRequestNodeManagement = 2,
    kActGetSupportedProtocols = 3
};

/* The input elements of RequestNodeManagement. */
enum ReqNodeMgmtElement : int {
    kRnParameterVersion = 0,
    kRnMessageDigest,
    kRnNodeHostname,
    kRnNodeID,
    kRnMTMS,
    kRnNodePublicKey,
    kRnFixedCount
};

/* The optional pairs' tags that carry host lists. */
inline constexpr uint32_t kTagHostList1000 = 1000;
inline constexpr uint32_t kTagHostList1001 = 1001;

/* The remote-shell set-ups waiting or running: each host once, at most
 * kSetUpsAtOnce threads at a time (a thread takes the next host when its
 * own is done).  Shared with the threads, so that it outlives the class. */
struct RemoteShellQueue {
    static constexpr int kSetUpsAtOnce = 4;
    std::mutex mutex;
    std::deque<std::string> waiting;
    std::set<std::string> held; /* waiting or running */
    int threads = 0;
    bool stopping = false; /* the class is going: no set-up starts */
};

/* A host whose trusted token a request stored or confirmed: whether it
 * changed it, with the token it held before (empty: none), and the request's
 * turn among those that rely on the host's token. */
struct PriorHostToken {
    std::string host;
    std::vector<uint8_t> token;
    bool changed = false;
    uint64_t turn = 0;
};

/* The requests in flight that rely on one host holding one token, and the
 * latest turn of one that succeeded while any was in flight. */
struct HostTokenClaim {
    int inFlight = 0;
    uint64_t keptTurn = 0;
};

class NodeAuthenticateRccp : public rmshell::StdRccp {
  public:
    NodeAuthenticateRccp(const char* className, rm_object_type_t type, VIVIDRmcp* rmcp);
    ~NodeAuthenticateRccp() override;

    void invokeClassAction(telk_rmf::RMActionResponse* resp, int actionId,
                           qv_structured_data_t* input) override;
    void refreshConfig(telk_rmf::RMSimpleResponse* resp) override;

    /* The server-list callback (the console's partition status): the
     * servers' keys follow the list. */
    static void cecListCallbackPoll(void* object, const std::vector<std::string>& servers);
    ServerKeys& keys() { return itsKeys; }

  private:
    void setACL(telk_rmf::RMActionResponse* resp, int actionId, qv_structured_data_t* input);
    void clearACL(telk_rmf::RMActionResponse* resp, int actionId, qv_structured_data_t* input);
    void reqNodeMgmt(telk_rmf::RMActionResponse* resp, int actionId, qv_structured_data_t* input);
    void retSupportedProtocols(telk_rmf::RMActionResponse* resp, int actionId);

    /* 0 verified; 3 the server has no key; 1 not verified. */
    int verifyMessage(const char* server, const qv_structured_data_element_t* elements, int count,
                      const qv_structured_data_element_t& digest);
    /* 1 verified; 0 not; 127 and *error when the server has no key. */
    int verifySignature(const char* server, const qv_structured_data_element_t* elements, int count,
                        const qv_structured_data_element_t& digest, cu_error_t** error);
    /* The signature as a new binary value, or null with *error. */
    qv_binary_t* createSignature(const char* server, const qv_structured_data_element_t* elements,
                                 int count, cu_error_t** error);
    /* 0 refuse, 127 error, 1 or 2 accept. */
    int checkIfCanManage(qv_structured_data_t* input, cu_error_t** error);

    /* 0, or non-zero when a change failed; the refresh request is sent
     * either way. */
    int updateACLFile(const std::vector<std::string>& hosts, bool remove);
    void grantACLAccess();

    /* Whether the managed node of `universalId` is a node of another host
     * name whose trusted token is not `token` (an unsigned request would
     * rename it to `hostname`). */
    bool unsignedTakesAnotherNode(const std::string& hostname, uint64_t universalId,
                                  const qv_binary_t* token);
    /* The trusted host list under hostTokenMutex: every host of `unsigned`
     * may only be added or confirmed, `signedHost` (may be empty) may also
     * be replaced.  Nothing is stored when any host of `unsigned` holds
     * another token: false and the conflicting host in *conflict.  A store
     * failure: false, the host in *failed and the code in *rc, the hosts
     * stored before it put back.  On success *stored (when given) holds
     * every host stored or confirmed, a claim in flight until
     * settleHostTokens; without it the store counts as kept at once. */
    bool storeHostTokens(const std::vector<std::string>& unsignedHosts,
                         const std::string& signedHost, const qv_binary_t* token,
                         std::string* conflict, std::string* failed, int* rc,
                         std::vector<PriorHostToken>* stored = nullptr);
    /* Ends, under hostTokenMutex, the claims of one store.  Kept: they
     * stand.  Not kept: the tokens the store replaced are put back and those
     * it added deleted, where the host still holds `token` and no other
     * request that relies on it is in flight or has succeeded since the
     * store. */
    void settleHostTokens(const std::vector<PriorHostToken>& stored, const qv_binary_t* token,
                          bool kept);

    /* The remote-shell set-up of a node queued, unless one is waiting or
     * running for it; a thread started when fewer than the most run. */
    void queueRemoteShellSetUp(const std::string& hostname);

    ManagedNodeRccp* managedNodes();
    DmsCtrlRccp* dmsCtrl();

    telk_rmf::RMBaseTable* itsClassTable = nullptr;
    std::mutex aclMutex;
    std::mutex hostTokenMutex; /* also itsClaims, itsClaimTurn */
    /* By host and token; an entry lives while a request that relies on it
     * is in flight. */
    std::map<std::pair<std::string, std::vector<uint8_t>>, HostTokenClaim> itsClaims;
    uint64_t itsClaimTurn = 0;
    ServerKeys itsKeys;
    bool onConsole = false;
    std::shared_ptr<RemoteShellQueue> itsRemoteShells = std::make_shared<RemoteShellQueue>();
};

/* Runs the console's remote-shell set-up ("-n" and the host name as two
 * arguments, no shell) for the hosts of the queue one after the other and
 * waits for each; their results are not looked at. */
class SshKeyThread : public telk_rmf::RMRunnable {
  public:
    explicit SshKeyThread(std::shared_ptr<RemoteShellQueue> queue);
    ~SshKeyThread() override;
    void* run(void* rmcp) override;

  private:
    std::shared_ptr<RemoteShellQueue> itsQueue;
};

telk_rmf::RMRccp* initNodeAuthenticate(char* className, rm_object_type_t type,
                                       rmshell::ShellRmcp* rmcp);

}  // namespace vivid

#endif
