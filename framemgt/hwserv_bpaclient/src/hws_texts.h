// Every text the hardware-server client traces.
#pragma once

namespace hwstext {

inline constexpr const char* kAppl = "Frame_Ucode";
inline constexpr const char* kVersion = "1.5.2.1";

inline constexpr const char* kNoHost =
    "HwServrComm::HwServrComm: unable to resolve hostname. errno=%d-%s, rc=%d";
inline constexpr const char* kNoConnect =
    "HwServrComm::HwServrComm: failed to connect to socket addr=%s. errno=%d-%s, rc=%d";
inline constexpr const char* kHeaderAlloc = "HwServrComm::buildPacketHeader: failed to alllocate.";

// Per request method: write failed, header read failed, header check
// failed, allocation failed, payload read failed.
struct MethodTexts {
    const char* write;
    const char* hdr;
    const char* parse;
    const char* alloc;
    const char* payload;
};
inline constexpr MethodTexts kBpaList = {
    "HwServrComm::retriveBpaList: failed to write to socket. errno=%d-%s, rc=%d",
    "HwServrComm::retriveBpaList: failed in hwserverRead(hdr). errno=%d-%s, rc=%d",
    "HwServrComm::retriveBpaList: failed in parsePacketHeader(). rc=%d",
    "HwServrComm::retriveBpaList: failed to allocate. rc=%d",
    "HwServrComm::retriveBpaList: failed in hwserverRead(payload). errno=%d-%s, rc=%d"};
inline constexpr MethodTexts kQuery = {
    "HwServrComm::retriveHSQuery: failed to write to socket. errno=%d-%s, rc=%d",
    "HwServrComm::retriveHSQuery: failed in hwserverRead(hdr). errno=%d-%s, rc=%d",
    "HwServrComm::retriveHSQuery: failed in parsePacketHeader(). rc=%d",
    "HwServrComm::retriveHSQuery: failed to allocate. rc=%d",
    "HwServrComm::retriveHSQuery: failed in hwserverRead(payload). errno=%d-%s, rc=%d"};
inline constexpr MethodTexts kPassThru = {
    "HwServrComm::retriveBpaPassThruCmd: failed to write to socket. errno=%d-%s, rc=%d",
    "HwServrComm::retriveBpaPassThruCmd: failed in hwserverRead(hdr). errno=%d-%s, rc=%d",
    "HwServrComm::retriveBpaPassThruCmd: failed in parsePacketHeader(). errno=%d-%s, rc=%d",
    "HwServrComm::retriveBpaPassThruCmd: failed to alllocate. rc=%d",
    "HwServrComm::retriveBpaPassThruCmd: failed in hwserverRead(payload). errno=%d-%s, rc=%d"};
inline constexpr const char* kShortPassThru =
    "HwServrComm::retriveBpaPassThruCmd: answer of %d bytes has no return code. rc=%d";

inline constexpr const char* kNoBop =
    "HwServrComm::parsePacketHeader: no BOP received. rc = %d. (0x%x)";
inline constexpr const char* kBadMajor =
    "HwServrComm::parsePacketHeader: not expected major opcode received. major=0x%x, rc = %d. "
    "(0x%x)";
inline constexpr const char* kBadPort =
    "HwServrComm::parsePacketHeader: not expected hws virtual port received. port=0x%x, rc = %d. "
    "(0x%x)";
inline constexpr const char* kBadCage =
    "HwServrComm::parsePacketHeader: not expected cage received. cage=0x%x, rc = %d. (0x%x)";
inline constexpr const char* kBadCorr =
    "HwServrComm::parsePacketHeader: not expected correlator received. correlator=%s, rc = %d. "
    "(0x%x)";
inline constexpr const char* kBadMinor =
    "HwServrComm::parsePacketHeader: not expected minor opcode received. minor=0x%x, "
    "expected=0x%x or 0x%x, rc = %d. (0x%x)";
inline constexpr const char* kBadFailLen =
    "HwServrComm::parsePacketHeader: payload length received is not as expected (4 bytes of "
    "return-code). len=%d, rc = %d. (0x%x)";
inline constexpr const char* kFailRead =
    "HwServrComm::parsePacketHeader: failed in hwserverRead(payload). errno=%d-%s, rc=%d";
inline constexpr const char* kZeroFailCode =
    "HwServrComm::parsePacketHeader: failure answer without a return code (0). rc = %d. (0x%x)";

inline constexpr const char* kSelectContinue =
    "HwServrComm::hwserverRead: failed in select. errno=%d-%s, rc=%d. continue.";
inline constexpr const char* kSelectReturn =
    "HwServrComm::hwserverRead: failed in select. errno=%d-%s, rc=%d. return %d.";
inline constexpr const char* kTimeout =
    "HwServrComm::hwserverRead: timeout in select. errno=%d-%s, rc=%d. continue";
inline constexpr const char* kReadFailed =
    "HwServrComm::hwserverRead: failed in read. errno=%d-%s, rc=%d";

}  // namespace hwstext
