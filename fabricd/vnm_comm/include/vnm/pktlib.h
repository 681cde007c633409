// The request library every task owns: builders for hardware-server, BPA,
// DCA and service-processor requests, the hand-over of built requests to the
// output queue, and the takes from the task's own queue.
//
// A builder leaves its message on the pending list; a request it refuses
// (return code 10 for bad parameters, 3 for a master-only command on a backup
// manager, 4 for no vport) goes straight back to the task's own queue and
// the builder still returns 0.
//
// Threads: an object belongs to the one thread that builds with it (a task's
// own, or the process-wide ones of the initialisation, route, recovery and
// diagnostics tasks, each used by its task only); its pending list has no
// lock.  Another thread may use only what touches no pending list:
// ReQueueMsg, the readiness checks and takes of the object's queue (the
// queue guards itself) and VNMExit.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "ice/thread.h"
#include "qv/locid.h"
#include "vnm/mp_regs.h"
#include "vnm/msgs.h"

using uchar = unsigned char;

// Size limits of the requests whose size the caller chooses.
constexpr size_t BPA_RAW_MAX = BPA_PKT_SIZE - 1;  // the BPA packet holds cmd, seq and 256 bytes
constexpr size_t CSP_RAW_MAX = 1403;
constexpr uint32_t WRITE_TABLE_MAX = 1388;
constexpr size_t LOCK_OWNER_MAX = 254;
constexpr size_t LED_LOCCODE_MAX = 113;
constexpr size_t SCOM_LIST_MAX = 32;

// Queue name used in trace lines.
const char* Qstr(int qid);

class PktLib {
  public:
    explicit PktLib(int qid);
    PktLib(const PktLib&) = default;
    PktLib& operator=(const PktLib&) = default;
    ~PktLib() = default;

    // ---------------------------------------------------------------- hand-over and takes
    void QueueRequests(int retry);
    int QueueTransaction(int retry);
    int QueueRPC(MSG*& m, timeval* tv, int retry);
    int AbortTransaction(int tid);
    bool MsgReady();
    bool ReplyReady();
    bool AsyncReady();
    int GetMsg(MSG*& m, timeval* tv);
    int GetReply(MSG*& m, timeval* tv);
    int GetAsync(MSG*& m, timeval* tv);
    // As GetMsg, for the first message of one of `types` only.
    int GetOfTypes(MSG*& m, timeval* tv, std::vector<uint8_t> types);
    int ReQueueMsg(int q, MSG* m);
    int ClearInputQueue() { return 0; }
    int VNMExit();
    // The same for an internal failure of `task` (a name with static
    // storage): the daemon then ends with its own status.
    int VNMExit(const char* task);
    void SetExtInfo(int clnt, int usr) {
        client = clnt;
        user = usr;
    }
    static void EndianConvert(void* buffer, char* fmtstr);
    static void EndianConvert(void* buffer, const char* fmtstr) {
        EndianConvert(buffer, const_cast<char*>(fmtstr));
    }

    // The messages built and not yet handed over, in build order.
    const std::list<MSG*>& pending() const { return mlist; }
    int queue_id() const { return qid; }

    // ---------------------------------------------------------------- hardware server
    int EnumBpa();
    int EnumCsp();
    int Registration(timeval startup);
    int powerOnReset(int frame, int cage);

    // ---------------------------------------------------------------- BPA
    int BpaRaw(loc_id_t loc, std::vector<uchar> raw);
    int LEDControl(loc_id_t loc, uchar action);
    int PowerOnBoundry(loc_id_t loc);
    int PowerOffBoundry(loc_id_t loc);
    int GetAvailableFRUs(loc_id_t loc);
    int GetFRUInfo(loc_id_t loc, uchar fruid);
    int GetDownloadabFRUs(loc_id_t loc);
    // usr1 and usr2 come back in the reply's header.
    // A vport other than 0 names the power assembly to read (a frame has
    // two); 0 reads through the frame's first.
    int ReadEEPROM(loc_id_t loc, uchar fruid, uchar addr, short cnt, uchar usr1, uchar usr2 = 0,
                   unsigned int vport = 0);
    int BPAGetFrame(loc_id_t loc, unsigned int vp);
    int BPASetFrame(loc_id_t loc, unsigned int vp, unsigned short frame);
    int ReadVoltageCurrent(loc_id_t loc, uchar boundry, uchar group, uchar usr1);
    int ReadVoltageVolts(loc_id_t loc, uchar boundry, uchar group, uchar usr1);
    int GetEnvironmental(loc_id_t loc, uchar version);
    int GetConfiguredFRUs(loc_id_t loc);

    // ---------------------------------------------------------------- DCA
    int SwJtagRead(loc_id_t loc, uchar mask, std::vector<unsigned int> addrs, uchar usr1,
                   uchar usr2);
    int SwJtagWrite(loc_id_t loc, uchar mask, std::vector<frs_register_t> regs, uchar usr1,
                    uchar usr2);
    int SwJtagMulti(loc_id_t loc, uchar mask, unsigned int addr, std::vector<unsigned int> values,
                    uchar usr1, uchar usr2);
    int DcaReset(loc_id_t loc);
    int GetSwitchPowerStatus(loc_id_t loc, uchar usr1);
    int RiserInventory(loc_id_t loc);
    int DcaAsyncAck(loc_id_t loc, unsigned short seq);
    int ReadFsm(loc_id_t loc);
    int WriteFsm(loc_id_t loc, DCAscratch s);
    int AttnSupport(loc_id_t loc);
    int AttnList(loc_id_t loc);
    int AttnSetState(loc_id_t loc, uchar state);
    int AttnGetState(loc_id_t loc);
    int LedSupport(loc_id_t loc);
    int LedList(loc_id_t loc, uchar ring);
    int LedSetState(loc_id_t loc, std::string loccode, uchar state);
    int LedGetState(loc_id_t loc, std::string loccode);
    int GetDcaStatus(loc_id_t loc);

    // ---------------------------------------------------------------- service processor
    int GetVPort(loc_id_t loc, unsigned int vport);
    int CspRaw(loc_id_t loc, std::vector<uchar> raw);
    int CspGet(loc_id_t loc, uchar mtype, uchar resrc, uchar op);
    int ReadEventNote(loc_id_t loc);
    int GetCECStatus(loc_id_t loc);
    int GetCSPVersion(loc_id_t loc);
    int GetNodeVersion(loc_id_t loc);
    int GetESWFirmwareLevel(loc_id_t loc);
    int GetVnmInfo(loc_id_t loc);
    int GetCECMTMS(loc_id_t loc, unsigned int vport);
    int GetCECLocationCode(loc_id_t loc, unsigned int vport);
    int VnmGetEvent(loc_id_t loc);
    int GetEventNote(loc_id_t loc);
    int GetSmaLinkInfo(loc_id_t loc);
    int CspEndDownload(loc_id_t loc);
    int GetSmaState(loc_id_t loc, uchar usr1);
    int GetFrameNumber(loc_id_t loc, unsigned int vp);
    int GetCECTOD(loc_id_t loc);
    int GetPollFreq(loc_id_t loc);
    int GetTraceLog(loc_id_t loc, uchar usr1);
    int GetCspSysInfo(loc_id_t loc, unsigned int info_mask);
    int CspBeginDownload(loc_id_t loc, unsigned short timeout, uchar usr1, uchar usr2);
    int SetIplDelay(loc_id_t loc, uchar delay);
    int GetSmaVpd(loc_id_t loc);
    int OpenReadTable(loc_id_t loc, unsigned int fileid, uchar usr1);
    int OpenWriteTable(loc_id_t loc, unsigned int fileid, unsigned int offset, unsigned int size,
                       uchar flag, uchar usr1, uchar usr2);
    int ReadTableEntries(loc_id_t loc, unsigned int fileid, unsigned int offset, unsigned int cnt,
                         uchar usr1);
    int WriteTableEntries(loc_id_t loc, unsigned int fileid, unsigned int offset,
                          unsigned int bytes, const uchar* data, uchar usr1, uchar usr2);
    int CloseTableEntries(loc_id_t loc, unsigned int fileid, uchar commit, uchar usr1, uchar usr2);
    int GetFilesize(loc_id_t loc, unsigned int fileid);
    int GetSmaErrors(loc_id_t loc, uchar type);
    int SetLockValue(loc_id_t loc, uchar lock, std::string owner);
    int EventNoteSettings(loc_id_t loc, unsigned int note, unsigned int mask);
    int VnmSetEvent(loc_id_t loc, unsigned int note, unsigned int mask);
    int ClearNoteEvent(loc_id_t loc, unsigned short seqnum, uchar event);
    int SetNoteEvent(loc_id_t loc, uchar event, const uchar* param);
    int SetFrameNumber(loc_id_t loc, unsigned int vp, unsigned short frame);
    int SetSmaState(loc_id_t loc, unsigned int mask, const uchar* state);
    int ResetSma(loc_id_t loc, uchar mask);
    int MpFatalDump(loc_id_t loc, const uchar* timestamp);
    int SendServicePacket(loc_id_t loc, uchar port, unsigned short cnt, const uchar* route,
                          const uchar* data);
    int ReceiveServicePacket(loc_id_t loc);
    int AccessSCOMRegister(loc_id_t loc, uchar op, unsigned int addr, unsigned long long data,
                           unsigned long long mask, uchar usr1, uchar usr2);
    int AccessSCOMRegister(loc_id_t loc, uchar op, unsigned int addr, const uchar* data,
                           const uchar* mask, uchar usr1, uchar usr2);
    int AccessSCOMRegister(loc_id_t loc, std::vector<MP_Regs_Cmd_t> scomrecs, uchar usr1,
                           uchar usr2);
    int VerifyLink(loc_id_t loc, uchar test, unsigned short cnt, uchar mask, uchar port,
                   const uchar* route, const uchar* data);
    int VerifyLinkData(loc_id_t loc, uchar test, unsigned short cnt, uchar mask, uchar port,
                       const uchar* route, const uchar* data);

    // Transaction id handed out last; ids run 1 .. 0x3FFFFFFE, then 0 on.
    // Shared by every object, under `lock` (which guards nothing else).
    static int trans_id;
    static Mutex lock;
    static constexpr int TRANS_ID_WRAP = 0x3FFFFFFF;

  private:
    static int next_trans_id();

    // Builder steps shared by every request.
    template <class M>
    M* start(uint8_t msgtype, loc_id_t loc, bool copy_client);
    void bpa_head(MSG* m, loc_id_t loc, uint16_t length);
    template <class M>
    M* make_bpa(const char* sig, uint8_t msgtype, loc_id_t loc, uint8_t cmd,
                std::initializer_list<uint8_t> data);
    template <class M>
    M* make_dca(uint8_t msgtype, loc_id_t loc, uint8_t major, uint8_t minor, size_t ndata,
                size_t wordcnt, size_t regcnt);
    template <class M>
    M* make_csp(uint8_t msgtype, loc_id_t loc, uint8_t command, uint8_t resouce, uint8_t opcode,
                size_t length, uint8_t usr1 = 0, uint8_t usr2 = 0);
    template <class M>
    int plain(const char* sig, uint8_t msgtype, loc_id_t loc, uint8_t resouce, uint8_t opcode,
              uint8_t usr1 = 0);
    // Appends m to the pending list, or hands it back refused with `code`.
    int finish(MSG* m, int code = RC_GOOD);
    int finish_master(MSG* m) { return finish(m, is_master() ? RC_GOOD : RC_NOT_SNM); }
    static bool is_master();
    static void adapter_words(uint8_t* b, loc_id_t loc);
    int scom_single(loc_id_t loc, uchar op, unsigned int addr, const uint8_t data[8],
                    const uint8_t mask[8], uchar usr1, uchar usr2);
    int verify(bool data_form, loc_id_t loc, uchar test, unsigned short cnt, uchar mask, uchar port,
               const uchar* route, const uchar* data);
    void release_pending();
    // Moves the pending list to the output queue in one piece.
    void hand_over();

    int qid;
    int client;
    int user;
    std::list<MSG*> mlist;
    std::list<MSG*>::iterator it;
};
