// The local host made trusted by the running hostauthd, so that one host
// can ask for credentials addressed to itself and verify them: what the
// benchmarks of host authentication and of the unix mechanism set up first.
#pragma once

#include <string>
#include <vector>

#include "casd_internal.h"
#include "hba_exchange.h"
#include "msgguard/msgguard_has.h"

namespace casbench {

// The local host trusted under the name the daemon knows it by (its
// interfaces' first host name, *target) and under the name its credentials
// give it (the canonical name of its own name, *source).  The credentials
// are asked for as `service`.
inline bool trust_local_host(const char* service, std::string* target, std::string* source) {
    cas_hostidlist_t names{};
    if (hba__get_localhost_idlist(HBA_WHICH_NAMES, &names) != 0 || names.count == 0) return false;
    *target = names.entries[0].value;
    cas__release_hostidlist(&names, 0);
    hba_reply_t reply{};
    const int rc = hba_exchange(CAS_REQUEST_HBA_ACQUIRE, 0, service, target->c_str(), {}, &reply);
    bool ok = rc == 0 && reply.magic == HBA_REPLY_MAGIC && reply.result == 0;
    const std::vector<uint8_t> creds(reply.creds, reply.creds + (ok ? reply.creds_length : 0));
    hba_release_reply(&reply);
    if (!ok) return false;
    const sec_buffer_desc b{int32_t(creds.size()), const_cast<uint8_t*>(creds.data())};
    hba_creds_t c{};
    if (hba_unmarshal_creds(&b, &c) != 0 || c.source == nullptr) return false;
    *source = c.source;
    hba_release_creds(&c);
    sec_buffer_t token = nullptr;
    if (sec_get_localhost_token(SEC_LOCALHOST_PUBLIC, &token) != 0) return false;
    ok = sec_store_host_token(target->c_str(), token) == 0 &&
         sec_store_host_token(source->c_str(), token) == 0;
    sec_release_host_token(&token);
    return ok;
}

}  // namespace casbench
