// partflash's explorer and updater: the frames behind the hardware
// server's BPAs, their listings, levels and installations.
#include "UCode.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "frameconn/HwServrComm.h"
#include "frameucode/Dcf.h"
#include "frameucode/bpc.h"
#include "frameucode/frame_trace.h"
#include "frameucode/ucode_clock.h"
#include "frameucode/ucode_globals.h"
#include "frameucode/ucode_rc.h"
#include "jotter/trace_rec.h"
#include "partflash_texts.h"

namespace {

// A trace line of this unit (type 1), or a record with data (type 3).
#define PF_TRACE(level, entity, ...)                                                             \
    frame_trace(pftext::kAppl, pftext::kVersion, entity, source_name(__FILE__), __LINE__, level, \
                1, nullptr, 0, __VA_ARGS__)
#define PF_TRACE_DATA(level, entity, data, len, ...)                                             \
    frame_trace(pftext::kAppl, pftext::kVersion, entity, source_name(__FILE__), __LINE__, level, \
                3, data, static_cast<unsigned>(len), __VA_ARGS__)

constexpr uint8_t kBpaCage = 0xFF;
constexpr int kBootMode = 0x53;  // the MTMS command's answer: the BPC runs its boot code
constexpr size_t kMtmsBytes = 15;

const std::vector<uint8_t> kMtmsCommand = {0x31, 0x00, 0xFF, 0x01, 0x00, 0x00, 0x0F};
const std::vector<uint8_t> kFrameNumberCommand = {0x64, 0x00};
const std::vector<uint8_t> kBootSteps[4] = {
    {0x78, 0x00, 0x00, 0x04, 0x00, 0x32, 0x02, 0x0F, 0x40},
    {0x78, 0x00, 0x00, 0x11, 0x00, 0x25, 0x01, 0x40},
    {0x78, 0x00, 0x00, 0x03, 0x00, 0x25, 0x01},
    {0x78, 0x00, 0x00, 0x03, 0x01, 0x00, 0x0F},
};
constexpr int kBootRetries = 3;
constexpr uint8_t kBootBusyBit = 0x40;  // step 2: not yet, ask again

const char* const kNoEntity = "";

std::string hex(unsigned long v) {
    char b[24];
    snprintf(b, sizeof b, "%lx", v);
    return b;
}

}  // namespace

UCode::UCode() {
    trace_mtms.clear();
    try {
        hw_server_comm = std::make_unique<HwServrComm>();
    } catch (const std::bad_alloc&) {
        throw static_cast<int>(UC_NO_CLIENT);
    }
}

UCode::~UCode() = default;

std::string UCode::retriveBpaMtms(uint32_t port, int* rc) {
    *rc = 0;
    BpcReply r = bpc_command(*hw_server_comm, port, kBpaCage, kMtmsCommand);
    *rc = r.rc;
    if (r.rc == kBootMode) {
        PF_TRACE_DATA(STATUS_REPORT, kNoEntity, r.payload.data(), r.payload.size(),
                      pftext::kBootMode, port, r.rc);
        // One count of retries for the whole sequence, never reset.
        int left = kBootRetries;
        for (int step = 0; step < 4; ++step) {
            for (;;) {
                r = bpc_command(*hw_server_comm, port, kBpaCage, kBootSteps[step]);
                --left;
                int code = r.rc;
                if (step == 2) {
                    if ((code & kBootBusyBit) != 0)
                        ucode_clock::sleep_ms(1000);
                    else
                        code = 0;
                }
                if (code == 0) break;
                if (left > 0) continue;
                PF_TRACE_DATA(HARDWARE_ERR, kNoEntity, r.payload.data(), r.payload.size(),
                              pftext::kBootFailed, step, code);
                *rc = code;
                return "";
            }
        }
        *rc = 0;
    } else if (r.rc != 0) {
        PF_TRACE_DATA(CONFIG_ERR, kNoEntity, r.payload.data(), r.payload.size(),
                      pftext::kMtmsFailed, r.rc);
        return "";
    }
    // An answer without the 15 bytes carries no MTMS.
    if (r.data_size() < kMtmsBytes) {
        *rc = UC_NO_MTMS;
        PF_TRACE(CONFIG_ERR, kNoEntity, pftext::kMtmsEmpty, UC_NO_MTMS);
        return "";
    }
    std::string mtms;
    for (size_t i = 0; i < kMtmsBytes; ++i) {
        const uint8_t b = r.data()[i];
        if (std::isprint(b))
            mtms += static_cast<char>(b);
        else
            mtms += hex(b);
    }
    return mtms;
}

uint16_t UCode::retriveBpaId(uint32_t port, int* rc) {
    *rc = 0;
    const BpcReply r = bpc_command(*hw_server_comm, port, kBpaCage, kFrameNumberCommand);
    *rc = r.rc;
    if (r.rc != 0) PF_TRACE(STATUS_REPORT, kNoEntity, pftext::kIdFailed, port, r.rc);
    // A number takes two bytes: a shorter answer gives frame 0.
    if (r.data_size() < 2) return 0;
    return static_cast<uint16_t>(r.data()[0] << 8 | r.data()[1]);
}

int UCode::exploreFrames(const std::string& mtms) {
    int rc = 0;
    const unsigned char* list = hw_server_comm->retriveBpaList(&rc);
    if (list == nullptr) {
        if (rc != 0) {
            PF_TRACE(CONFIG_ERR, kNoEntity, pftext::kListFailed, rc, rc);
            return rc;
        }
        PF_TRACE(STATUS_REPORT, kNoEntity, "%s", pftext::kNoBpa);
        return 0;
    }
    const unsigned long length = hw_server_comm->getPayloadLength();
    if (length % 4 != 0) {
        hw_server_comm->deletePayload();
        PF_TRACE(SOFTWARE_ERR, kNoEntity, pftext::kNotPorts, UC_BAD_BPA_LIST, UC_BAD_BPA_LIST);
        return UC_BAD_BPA_LIST;
    }
    std::vector<uint32_t> ports(length / 4);
    std::memcpy(ports.data(), list, length);
    hw_server_comm->deletePayload();
    PF_TRACE(SOFTWARE_ERR, kNoEntity, pftext::kFoundBpcs, static_cast<unsigned>(ports.size()));

    for (uint32_t port : ports) {
        std::string read = retriveBpaMtms(port, &rc);
        // A BPC that stays in boot mode joins the table without an MTMS.
        if (rc == kBootMode) {
            read.clear();
        } else if (rc != 0) {
            return rc;
        } else if (read.empty()) {
            PF_TRACE(SOFTWARE_ERR, kNoEntity, pftext::kNoMtms, UC_NO_MTMS, UC_NO_MTMS);
            return UC_NO_MTMS;
        }
        trace_mtms = read;
        int id_rc = 0;
        const uint16_t id = retriveBpaId(port, &id_rc);
        PF_TRACE(TRACE_NOTIFY, read.c_str(), pftext::kFoundBpa, read.c_str(), id, port);
        if (!mtms.empty() && mtms != read) continue;
        const FrameMap key{read, id};
        auto it = frames.find(key);
        if (it == frames.end()) {
            frames.emplace(key, Frame(port, read, id, hw_server_comm.get()));
        } else if (it->second.addBpa(port) == -1) {
            PF_TRACE(TRACE_NOTIFY, read.c_str(), pftext::kThirdBpa, read.c_str(), id, port);
        }
    }
    PF_TRACE(TRACE_NOTIFY, kNoEntity, pftext::kFoundFrames, static_cast<unsigned>(frames.size()));
    for (auto& [key, frame] : frames) frame.explore();
    return 0;
}

std::string UCode::listFrames() {
    PF_TRACE(TRACE_NOTIFY, kNoEntity, "%s", pftext::kListFramesRun);
    const int rc = exploreFrames("");
    if (rc != 0) PF_TRACE(TRACE_NOTIFY, kNoEntity, pftext::kListFramesExplore, rc);
    std::string answer;
    if (!frames.empty()) {
        answer = std::string(pftext::kListFramesHeader) + "\n";
        for (auto& [key, f] : frames) {
            answer += key.mtms + " " + std::to_string(f.getId()) + " " + hex(f.getUcodeLevel()) +
                      " " + std::to_string(f.getStatus()) + " " + hex(f.getVirtualPort(EPRIMARY));
            if (f.getVirtualPort(ESECONDARY) != NO_PORT)
                answer += "," + hex(f.getVirtualPort(ESECONDARY));
            answer += "\n";
        }
    }
    PF_TRACE_DATA(COMMENTS, kNoEntity, answer.data(), answer.size(), pftext::kListFramesAnswer,
                  answer.c_str());
    return answer;
}

std::string UCode::listFrus(uint32_t port, int expected) {
    if (expected == -1)
        PF_TRACE(TRACE_NOTIFY, kNoEntity, pftext::kListFrusRun, port);
    else
        PF_TRACE(TRACE_NOTIFY, kNoEntity, pftext::kListFrusRunE, port,
                 static_cast<unsigned>(expected));
    Frame frame(port, "", 0xFFFF, hw_server_comm.get());
    const int rc = frame.explore();
    std::string answer;
    if (rc != 0) {
        PF_TRACE(TRACE_NOTIFY, kNoEntity, pftext::kListFrusExplore, port, rc);
        answer = "0x" + hex(static_cast<unsigned>(rc)) + "\n";
    } else if (frame.getNumFrus() > 0) {
        answer = std::string(pftext::kListFrusHeader) + "\n";
        const int version = expected == -1 ? static_cast<int>(frame.getUcodeLevel()) : expected;
        std::unique_ptr<Dcf> dcf;
        if (version > 0) {
            try {
                dcf = std::make_unique<Dcf>(version);
            } catch (int) {
                // The listing goes on without expected levels.
            }
        }
        for (EFRAME_BPC side : {EPRIMARY, ESECONDARY})
            for (unsigned i = 0; i < frame.getNumFrus(side); ++i) {
                const Fru* f = frame.getFru(side, i);
                if (f == nullptr) continue;
                const uint32_t want = dcf ? dcf->getFruUcodeLevel(f->getFruType()) : 0xFFFFFFFFu;
                answer += hex(f->getFruId()) + " " + hex(f->getFruType()) + " " +
                          hex(f->getCageId()) + " " + hex(f->getFruPortAddr()) + " " +
                          hex(f->getUcodeLevel()) + " " + hex(want) + "\n";
            }
    }
    PF_TRACE_DATA(COMMENTS, kNoEntity, answer.data(), answer.size(), pftext::kListFrusAnswer,
                  answer.c_str());
    return answer;
}

int UCode::queryLevel(const std::string& mtms) {
    PF_TRACE(TRACE_NOTIFY, mtms.c_str(), pftext::kQueryRun, mtms.c_str());
    const int rc = exploreFrames(mtms);
    if (rc != 0) PF_TRACE(TRACE_NOTIFY, kNoEntity, pftext::kQueryExplore, rc);
    for (auto& [key, f] : frames) {
        if (key.mtms != mtms) continue;
        PF_TRACE(COMMENTS, mtms.c_str(), pftext::kQueryLevel, mtms.c_str(), f.getUcodeLevel());
        return static_cast<int>(f.getUcodeLevel());
    }
    PF_TRACE(USER_ERR, mtms.c_str(), pftext::kQueryNotFound, mtms.c_str(), UC_NO_FRAME);
    return -1;
}

std::string UCode::updateFrame(int version, const std::string& mtms) {
    const char* m = mtms.c_str();
    PF_TRACE(TRACE_NOTIFY, m, pftext::kUpdateRun, m, static_cast<unsigned>(version), m);
    int rc = exploreFrames(mtms);
    if (rc != 0) {
        PF_TRACE(USER_ERR, m, pftext::kUpdateExplore, m, rc, rc);
        return std::to_string(rc) + "\n";
    }
    Frame* frame = nullptr;
    for (auto& [key, f] : frames)
        if (key.mtms == mtms) {
            frame = &f;
            break;
        }
    if (frame == nullptr) {
        PF_TRACE(USER_ERR, m, pftext::kUpdateNotFound, m, UC_NO_FRAME, UC_NO_FRAME);
        return std::to_string(UC_NO_FRAME) + "\n";
    }
    long src_out = 0;
    rc = frame->install(version, &src_out);
    PF_TRACE(COMMENTS, m, pftext::kUpdateInstalled, m, static_cast<unsigned>(version), rc, rc);
    std::string answer = std::to_string(rc) + "\n";
    if (rc == 0)
        modifyLastInstallDate(version);
    else if (src_out != 0)
        answer += " " + std::to_string(src_out);
    answer += "\n";
    PF_TRACE_DATA(COMMENTS, m, answer.data(), answer.size(), pftext::kUpdateAnswer, m,
                  static_cast<unsigned>(version),
                  static_cast<unsigned>(frame->getVirtualPort(EPRIMARY)),
                  static_cast<unsigned>(frame->getVirtualPort(ESECONDARY)), rc, answer.c_str());
    return answer;
}

int UCode::updateFru(int version, int fruType, uint32_t port, uint32_t secondPort) {
    const unsigned v = static_cast<unsigned>(version), t = static_cast<unsigned>(fruType);
    if (secondPort == NO_PORT) {
        PF_TRACE(TRACE_NOTIFY, kNoEntity, pftext::kFruRun, v, t, port);
        PF_TRACE(HARDWARE_ERR, kNoEntity, pftext::kFruNoSecond, v, t, UC_ONE_BPA, UC_ONE_BPA);
        return UC_ONE_BPA;
    }
    PF_TRACE(TRACE_NOTIFY, kNoEntity, pftext::kFruRun2, v, t, port, secondPort);
    int rc = 0;
    std::string mtms = retriveBpaMtms(port, &rc);
    if (rc != 0 || mtms.empty()) mtms = retriveBpaMtms(secondPort, &rc);
    trace_mtms = mtms;
    try {
        Dcf dcf(version);
        if (!dcf.isFruTypeInDcf(fruType)) {
            PF_TRACE(HARDWARE_ERR, kNoEntity, pftext::kFruNotInDcf, v, t, UC_TYPE_NOT_IN_DCF,
                     UC_TYPE_NOT_IN_DCF);
            return UC_TYPE_NOT_IN_DCF;
        }
        uint16_t id = retriveBpaId(port, &rc);
        if (rc != 0 || id == 0) id = retriveBpaId(secondPort, &rc);
        Frame frame(port, mtms, id, hw_server_comm.get());
        frame.addBpa(secondPort);
        frame.explore();
        rc = frame.installFruType(dcf.getDcfFru(fruType), fruType);
        PF_TRACE(HARDWARE_ERR, kNoEntity, pftext::kFruInstalled, v, t, rc, rc);
        return rc;
    } catch (int e) {
        PF_TRACE(USER_ERR, mtms.c_str(), pftext::kFruException, v, t, e, e);
        return e;
    }
}
