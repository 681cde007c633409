// lsguest: lists the partitions of the managed servers through one class
// action over a local session: Zyb.Gkt "getNodesInfo" by default (-i, -ix:
// the inventory tool's compact forms), Zyb.LparCmd "QueryPartition" with
// -dlpar, and "RemoteCommand" id 2 (send every partition's capabilities
// again) with -dlparreset.  A failed call or a daemon's error ends with
// status 1: the console's tools must not take a failure for an empty list.
#include <arpa/inet.h>
#include <netdb.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "LparCmdTexts.h"
#include "Sd.h"
#include "resclient/mc_api.h"

namespace {

using namespace lparcmd;

int MODE = 0;
int DeBug = 0;
std::string MTypeModel, MSerial, LParID;

[[noreturn]] void Usage() {
    std::fputs(kUsage, stdout);
    std::fflush(stdout);
    std::exit(1);
}

void Progress(const char* text) {
    if (!DeBug) return;
    std::fprintf(stderr, "%s\n", text);
    std::fflush(stderr);
}

// The address printed for a host name: resolved only when it holds a
// letter (a dotted name is already an address and prints empty).
std::string Address(const char* name) {
    if (name == nullptr || *name == '\0') return "";
    bool letter = false;
    for (const char* p = name; *p != '\0'; ++p)
        if (std::isalpha(static_cast<unsigned char>(*p))) letter = true;
    if (!letter) return "";
    const hostent* h = gethostbyname(name);
    if (h == nullptr || h->h_addrtype != AF_INET || h->h_addr_list[0] == nullptr) return "";
    char text[50] = "";
    inet_ntop(AF_INET, h->h_addr_list[0], text, sizeof text);
    return text;
}

// The answers come one response at a time; the index runs over all.
int g_index = 0;

[[noreturn]] void End(mc_class_action_rsp_2_t* rsp, int status) {
    std::fflush(stdout);
    mc_free_response_1(rsp);
    if (status == 1) Usage();
    std::exit(status);
}

void DebugHead(const mc_class_action_rsp_2_t* rsp) {
    if (!DeBug) return;
    std::printf(kFmtCount, int(rsp->mc_count));
    std::printf(kFmtError, unsigned(rsp->mc_error.mc_errnum));
    std::printf("%s", kTxtListHead);
}

void ParInfo_cb(mc_sess_hndl_t, mc_class_action_rsp_2_t* rsp, void*) {
    Progress("Enter ParInfo_cb");
    DebugHead(rsp);
    // The hub's error (a manager that is not running answers without data)
    // is no empty listing.
    if (rsp->mc_error.mc_errnum != 0) End(rsp, 1);
    for (unsigned i = 0; i < rsp->mc_count; ++i) {
        const qv_structured_data_t* d = rsp->mc_data[i];
        const int64_t status = sdInt(d, 0);
        if (status == 1) End(rsp, 0);
        if (status != 0) End(rsp, 1);
        const char* host = sdString(d, 1);
        const std::string ip = Address(host);
        const int active = int(sdInt(d, 5));
        if (MODE == 1) {
            std::printf(kFmtCompact, sdString(d, 2), ip.c_str(), active);
        } else if (MODE == 4) {
            std::printf(kFmtCompactExt, sdString(d, 2), ip.c_str(), active, host, sdString(d, 3),
                        sdString(d, 4));
        } else {
            if (DeBug) std::printf("%s", kTxtSeparator);
            std::printf(kFmtIndex, g_index);
            std::printf(kFmtPartition, sdString(d, 2), host, ip.c_str());
            std::printf(kFmtActive, active);
            std::printf(kFmtOs, sdString(d, 3), sdString(d, 4));
        }
        ++g_index;
    }
    // More responses may follow: the listing ends at its end mark, or when
    // the call returns (main).
    Progress("Exit ParInfo_cb");
    mc_free_response_1(rsp);
}

void LparCmd_cb(mc_sess_hndl_t, mc_class_action_rsp_2_t* rsp, void*) {
    Progress("Enter LparCmd_cb");
    DebugHead(rsp);
    // With or without data: a daemon that is not running is answered by
    // the hub with an error alone, which is no empty listing.
    if (rsp->mc_error.mc_errnum != 0) End(rsp, 1);
    for (unsigned i = 0; i < rsp->mc_count; ++i) {
        const qv_structured_data_t* d = rsp->mc_data[i];
        const int64_t rc = sdInt(d, 0);
        if (rc == kRcEnd) End(rsp, 0);
        // The daemon's refusal (an unknown partition, 1021) carries no
        // partition: printed, it was a partition of empty fields, listed
        // as a success.
        if (rc != kRcOk) End(rsp, 1);
        if (DeBug) std::printf("%s", kTxtSeparator);
        const char* host = sdString(d, 1);
        std::printf(kFmtIndex, g_index++);
        std::printf(kFmtPartition, sdString(d, 3), host, Address(host).c_str());
        std::printf(kFmtActive, int(sdInt(d, 4)));
        std::printf(kFmtOsCaps, sdString(d, 5), sdString(d, 6));
        std::printf(kFmtDCaps, unsigned(sdInt(d, 7)));
        std::printf(kFmtCmdCaps, unsigned(sdInt(d, 9)), unsigned(sdInt(d, 10)));
    }
    Progress("Exit LparCmd_cb");
    mc_free_response_1(rsp);
}

int g_resetStatus = 0;

void RemoteCommand_cb(mc_sess_hndl_t, mc_class_action_rsp_2_t* rsp, void*) {
    Progress("Enter RemoteCommand_cb");
    if (rsp->mc_error.mc_errnum != 0) {
        std::printf(kFmtResetFailed, unsigned(rsp->mc_error.mc_errnum));
        g_resetStatus = 1;
    } else if (rsp->mc_count > 0 && sdInt(rsp->mc_data[0], 0) != kRcOk) {
        std::printf(kFmtResetFailed, unsigned(sdInt(rsp->mc_data[0], 0)));
        g_resetStatus = 1;
    }
    mc_free_response_1(rsp);
    Progress("Exit RemoteCommand_cb");
}

void Parse(int argc, char** argv) {
    if (argc < 2) Usage();
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (DeBug) std::printf(" parse i=%d == <%s>\n", i, argv[i]);
        if (a == "-i") {
            MODE = 1;
        } else if (a == "-ix") {
            MODE = 4;
        } else if (a == "-dlpar") {
            MODE = 2;
        } else if (a == "-dlparreset") {
            MODE = 3;
        } else if (a == "-debug") {
            DeBug = 1;
        } else if (a == "-gkt" || a == "-all") {
        } else if (a.compare(0, 3, "-id") == 0) {
            if (a.size() > 3)
                LParID = a.substr(3);
            else if (i + 1 < argc)
                LParID = argv[++i];
            else
                Usage();
        } else if (a.compare(0, 2, "-c") == 0) {
            std::string v;
            if (a.size() > 2)
                v = a.substr(2);
            else if (i + 1 < argc)
                v = argv[++i];
            else
                Usage();
            if (DeBug) std::printf("MTMS=%s\n", v.c_str());
            const size_t u = v.find('_');
            if (u == std::string::npos) Usage();
            MTypeModel = v.substr(0, u);
            MSerial = v.substr(u + 1);
            if (DeBug)
                std::printf("MTypeModel=<%s>, MSerial=<%s>\n", MTypeModel.c_str(), MSerial.c_str());
        } else {
            Usage();
        }
    }
}

int Invoke(mc_sess_hndl_t s, const char* cls, const char* action, Sd& input,
           mc_class_action_cb_2_t* cb) {
    Progress("Before invoke_class_action.");
    const int rc =
        mc_invoke_class_action_bc_2(s, cb, nullptr, cls, action, nullptr, 0, input.get());
    Progress("After invoke_class_action.");
    if (rc != 0) std::printf(kFmtInvokeFailed, rc);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    Parse(argc, argv);
    Progress("Before startsesion");
    mc_sess_hndl_t s = nullptr;
    const int rc = mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &s);
    if (rc != 0) {
        std::printf(kFmtNoSession, rc);
        Usage();
    }
    Progress("After startsesion");
    int status = 0;
    if (MODE == 2) {
        Sd in(3);
        in.setString(0, MTypeModel);
        in.setString(1, MSerial);
        in.setString(2, LParID);
        status = Invoke(s, "Zyb.LparCmd", "QueryPartition", in, LparCmd_cb) != 0 ? 1 : 0;
    } else if (MODE == 3) {
        Sd in(5);
        in.setString(0, MTypeModel);
        in.setString(1, MSerial);
        in.setString(2, "n/a");
        in.setInt32(3, 2);
        in.setString(4, "");
        status = Invoke(s, "Zyb.LparCmd", "RemoteCommand", in, RemoteCommand_cb) != 0 ? 1 : 0;
        if (g_resetStatus != 0) status = 1;
    } else {
        Sd in(2);
        in.setString(0, MTypeModel);
        in.setString(1, MSerial);
        status = Invoke(s, "Zyb.Gkt", "getNodesInfo", in, ParInfo_cb) != 0 ? 1 : 0;
    }
    std::fflush(stdout);
    return status;
}
