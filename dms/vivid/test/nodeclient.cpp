// nodeclient: a managed node's own request to be managed, run on a lab node
// as the node's software would run it.  It signs with its server's key,
// offers this node's public host token, and prints what the management
// server answered:
//
//   nodeclient manage KEYHEX HOST [SIGNEDHOST [LISTED]]
//       "answer N verify RC" and "key METHOD HEX" (the answer's
//       MgmtSvrPublicKey as hostlistedit takes it), or "error NUM TEXT";
//       SIGNEDHOST: the host name the signature covers, when it differs;
//       LISTED: a host of the unsigned list 1001 given this node's token.
//   nodeclient setacl KEYHEX HOST [LISTED...] [-- LISTEDB...]
//       a setACL signed over its four signed elements for HOST, the
//       LISTED names its unsigned host list A (LISTEDB list B); "answer N"
//       or "error NUM TEXT".
//
// The session goes where QV_CONTACT names, with the mechanisms the
// environment imposes.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "msgguard/msgguard_has.h"
#include "resclient/mc_api.h"
#include "secgate/secgate.h"
#include "vivid/dyx_common.h"
#include "vivid_request.h"

namespace {

using vividrequest::Request;

const char* const kServer = "9117-570*10ABCDE";

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

bool Key(const std::string& hex, unsigned char (&key)[8]) {
    if (hex.size() != 16) return false;
    for (size_t i = 0; i < 8; ++i) {
        char* end = nullptr;
        const std::string pair = hex.substr(2 * i, 2);
        key[i] = static_cast<unsigned char>(std::strtoul(pair.c_str(), &end, 16));
        if (end == nullptr || *end != '\0') return false;
    }
    return true;
}

std::vector<uint8_t> LocalToken() {
    sec_buffer_t t = nullptr;
    if (sec_get_localhost_token(SEC_LOCALHOST_PUBLIC, &t) != 0 || t == nullptr) return {};
    std::vector<uint8_t> out(static_cast<uint8_t*>(t->value),
                             static_cast<uint8_t*>(t->value) + t->length);
    sec_release_buffer(t);
    return out;
}

Request Manage(const std::string& host, uint64_t id, const std::vector<uint8_t>& token,
               const std::vector<uint8_t>& digest) {
    Request r;
    r.u32(513).bin(digest).str(host).u64(id).str(kServer).bin(token);
    return r;
}

std::vector<uint8_t> Sign(Request& r, unsigned char (&key)[8]) {
    sec_buffer_desc kd{8, key}, sig{};
    qv_structured_data_t* sd = r.sd();
    if (DYX_COMMON::signSD(&sd->elements[2], 4, &kd, &sig) != 0) return {};
    std::vector<uint8_t> out(static_cast<uint8_t*>(sig.value),
                             static_cast<uint8_t*>(sig.value) + sig.length);
    sec_release_buffer(&sig);
    return out;
}

// The answer's elements: digest, then MgmtSvrPublicKey at index 2.
void Report(const qv_structured_data_t* out, unsigned char (&key)[8]) {
    int verify = -1;
    if (out->element_count >= 3 && out->elements[0].data_type == QV_BINARY_PTR) {
        sec_buffer_desc kd{8, key}, sig{};
        DYX_COMMON::binary2sec(out->elements[0].value.ptr_binary, &sig);
        verify = DYX_COMMON::verifySD(&out->elements[1], 2, &kd, &sig);
    }
    Say("answer " + std::to_string(out->element_count) + " verify " + std::to_string(verify));
    if (out->element_count < 3 || out->elements[2].data_type != QV_BINARY_PTR ||
        out->elements[2].value.ptr_binary == nullptr)
        return;
    const qv_binary_t* b = out->elements[2].value.ptr_binary;
    sec_buffer_desc token{int32_t(b->length), const_cast<unsigned char*>(b->data)};
    char *hex = nullptr, *method = nullptr;
    if (sec_print_host_token(&token, &hex, &method) == 0 && hex && method)
        Say(std::string("key ") + method + " " + hex);
    std::free(hex);
    std::free(method);
}

// Sends one class action of Zyb.NodeAuthenticate and says what came back;
// 0 when it was answered with output.
int Send(const char* action, Request& request, unsigned char (&key)[8]) {
    qv_contact_t contact{};
    contact.type = QV_CONTACT_ENV_VAR;
    mc_sess_hndl_t session{};
    if (const int rc = mc_start_session_2(&contact, 1, MC_SESSION_OPTS_NONE, &session); rc != 0) {
        Say("no session " + std::to_string(rc));
        return 1;
    }
    mc_class_action_rsp_2_t* rsp = nullptr;
    qv_uint32_t n = 0;
    const int rc = mc_invoke_class_action_bp_2(session, &rsp, &n, "Zyb.NodeAuthenticate", action,
                                               nullptr, 0, request.sd());
    int status = 1;
    if (rc != 0 || n == 0) {
        Say("rc " + std::to_string(rc));
    } else if (rsp[0].mc_error.mc_errnum != 0) {
        Say("error " + std::to_string(rsp[0].mc_error.mc_errnum) + " " +
            (rsp[0].mc_error.mc_error_msg ? rsp[0].mc_error.mc_error_msg : ""));
    } else if (rsp[0].mc_count > 0 && rsp[0].mc_data[0] != nullptr) {
        Report(rsp[0].mc_data[0], key);
        status = 0;
    } else {
        Say("no output");
    }
    if (rsp != nullptr) mc_free_response_1(rsp);
    mc_end_session_1(session);
    return status;
}

int SetAcl(const std::string& keyHex, const std::string& host,
           const std::vector<std::string>& listed, const std::vector<std::string>& listedB) {
    unsigned char key[8];
    if (!Key(keyHex, key)) {
        Say("bad key");
        return 2;
    }
    std::vector<uint8_t> token = LocalToken();
    if (token.empty()) token = {'n', 'o', 'd', 'e'};
    Request body;
    body.bin({}).str("lp1").str(kServer).bin(token).str(host);
    sec_buffer_desc kd{8, key}, sig{};
    if (DYX_COMMON::signSD(&body.sd()->elements[1], 4, &kd, &sig) != 0) {
        Say("cannot sign");
        return 1;
    }
    const std::vector<uint8_t> digest(static_cast<uint8_t*>(sig.value),
                                      static_cast<uint8_t*>(sig.value) + sig.length);
    sec_release_buffer(&sig);
    Request request;
    request.bin(digest).str("lp1").str(kServer).bin(token).str(host);
    if (!listed.empty() || !listedB.empty()) request.list(listed);
    if (!listedB.empty()) request.list(listedB);
    return Send("setACL", request, key);
}

int Request513(const std::string& keyHex, const std::string& host, const std::string& signedHost,
               const std::string& listed) {
    unsigned char key[8];
    if (!Key(keyHex, key)) {
        Say("bad key");
        return 2;
    }
    const std::vector<uint8_t> token = LocalToken();
    if (token.empty()) {
        Say("no local token");
        return 1;
    }
    Request unsignedForm = Manage(signedHost, 0x22, token, {});
    Request request = Manage(host, 0x22, token, Sign(unsignedForm, key));
    if (!listed.empty()) request.u32(1001).list({listed});
    return Send("RequestNodeManagement", request, key);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "manage" && argc >= 4)
        return Request513(argv[2], argv[3], argc > 4 ? argv[4] : argv[3], argc > 5 ? argv[5] : "");
    if (mode == "setacl" && argc >= 4) {
        std::vector<std::string> lists[2];
        int which = 0;
        for (int i = 4; i < argc; ++i) {
            if (std::string(argv[i]) == "--")
                which = 1;
            else
                lists[which].push_back(argv[i]);
        }
        return SetAcl(argv[2], argv[3], lists[0], lists[1]);
    }
    std::fprintf(stderr,
                 "usage: nodeclient manage KEYHEX HOST [SIGNEDHOST [LISTED]]\n"
                 "       nodeclient setacl KEYHEX HOST [LISTED...]\n");
    return 2;
}
