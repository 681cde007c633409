// casclient: one request to the authentication daemon through authlink,
// for the demo and for trying the daemon by hand; never installed.
//   casclient probe
//   casclient acqc SERVICE@HOST
// Prints what came back (lengths and types only, never a key's bytes) and
// ends with 0 when the daemon answered the request with result 0.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cas/authlink.h"

namespace {

int failed(int rc) {
    cu_error_t* e = nullptr;
    cu_get_error_1(&e);
    char* text = nullptr;
    if (e != nullptr && cu_get_errmsg_1(e, &text) == 0) std::printf("%s\n", text);
    cu_rel_errmsg_1(text);
    cu_rel_error_1(e);
    std::printf("code %d\n", rc);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const bool acqc = argc == 3 && std::strcmp(argv[1], "acqc") == 0;
    if (!acqc && !(argc == 2 && std::strcmp(argv[1], "probe") == 0)) {
        std::fprintf(stderr, "usage: casclient probe | casclient acqc SERVICE@HOST\n");
        return 2;
    }
    cas_xdata_t request{}, reply{};
    request.magic = CAS_XDATA_MAGIC;
    request.version = CAS_XDATA_VERSION;
    sec_buffer_desc payload{0, nullptr};
    std::string service, host;
    if (acqc) {
        const std::string target = argv[2];
        const size_t at = target.find('@');
        service = target.substr(0, at);
        host = at == std::string::npos ? "none" : target.substr(at + 1);
        hba_request_t r{};
        r.magic = HBA_REQUEST_MAGIC;
        r.version = 1;
        r.target_service = service.data();
        r.target_host = host.data();
        const int rc = hba_marshal_request(&r, &payload);
        if (rc != 0) return failed(rc);
        request.service = CAS_SERVICE_HBA;
        request.request = CAS_REQUEST_HBA_ACQUIRE;
        request.length = static_cast<uint32_t>(payload.length);
        request.data = static_cast<unsigned char*>(payload.value);
    }
    const int rc = cas_send_request_uds_bind(&request, &reply);
    std::free(payload.value);
    if (rc != 0) return failed(rc);
    std::printf("status %u\n", reply.status);
    int result = reply.status == 0 ? 0 : 1;
    if (acqc && reply.status == 0) {
        sec_buffer_desc in{static_cast<int32_t>(reply.length), reply.data};
        hba_reply_t r{};
        const int drc = hba_unmarshal_reply(&in, &r);
        if (drc != 0) return failed(drc);
        std::printf("result %u, session key type 0x%08x (%u bytes), credentials %u bytes\n",
                    r.result, r.key.type, r.key.length, r.creds_length);
        result = r.result == 0 ? 0 : 1;
        hba_release_reply(&r);
    }
    cas__release_xdata(&reply);
    return result;
}
