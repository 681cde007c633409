// One 'hbas' request through authlink, bound in the client directory as
// the unix mechanism binds: what the benchmark of host authentication and
// the lab tests' client both send.
#pragma once

#include <cstdlib>
#include <vector>

#include "cas/authlink.h"
#include "cas/cas_proto.h"

namespace casbench {

// The library's code; when it is 0 and the reply decodes, *reply holds it
// (the caller releases it), else reply->result is 0xFFFFFFFF.
inline int hba_exchange(uint32_t request, uint32_t flags, const char* service, const char* host,
                        const std::vector<unsigned char>& creds, hba_reply_t* reply,
                        uint32_t magic = HBA_REQUEST_MAGIC, uint32_t version = 1) {
    *reply = hba_reply_t{};
    reply->result = 0xFFFFFFFFu;
    hba_request_t r{};
    r.magic = magic;
    r.version = version;
    r.flags = flags;
    r.target_service = const_cast<char*>(service);
    r.target_host = const_cast<char*>(host);
    r.data_length = uint32_t(creds.size());
    r.data = creds.empty() ? nullptr : const_cast<unsigned char*>(creds.data());
    sec_buffer_desc payload{0, nullptr};
    if (hba_marshal_request(&r, &payload) != 0) return -1;
    cas_xdata_t in{}, out{};
    in.magic = CAS_XDATA_MAGIC;
    in.version = CAS_XDATA_VERSION;
    in.service = CAS_SERVICE_HBA;
    in.request = request;
    in.length = uint32_t(payload.length);
    in.data = static_cast<unsigned char*>(payload.value);
    const int rc = cas_send_request_uds_bind(&in, &out);
    if (rc == 0 && out.length > 0) {
        const sec_buffer_desc b{int32_t(out.length), out.data};
        if (hba_unmarshal_reply(&b, reply) != 0) {
            hba_release_reply(reply);
            *reply = hba_reply_t{};
            reply->result = 0xFFFFFFFFu;
        }
    }
    cas__release_xdata(&out);
    std::free(payload.value);
    return rc;
}

}  // namespace casbench
