// An error a server's switch adapter reported through its service
// processor: its classification through the 676-row adapter error table,
// its analysis (hot window, SCOM reset of the error bit, routing and
// adapter-list notices, adapter reset), its "Adaptr Err" log entries and
// the access to the service processor's saved error files.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "CaptureWalk.h"
#include "Error.h"
#include "ErrorList.h"
#include "vnm/msgs.h"

// One row of the adapter error table.
struct AdaptErr {
    uint8_t errMacro;
    uint32_t bit;
    const char* name;
    uint32_t PRDsig;
    uint32_t logType, eventID, logThresh, logIntvl, hotThresh, hotIntvl;
    attnType attn;
    policy pol;
    fruType f;
    mruType m;
    extRefcode refCode;
    endPointRefcode endPntRefCode;
    riserRefcode riserRefCode;
};

// The service processor's alert codes.
enum alertType : uint16_t {
    SMA_VNM_ERROR = 2,
    SMA_CSP_ERROR = 3,
    CEC_RECOVERED = 16,
    SMA_CHECKSTOP = 17,
    CEC_CHECKSTOP = 18
};

// The LEM groups of an adapter chip: number, name, register block base
// (0 for group 255, which has no registers).
struct LemGroup {
    uint8_t group;
    const char* name;
    uint32_t base;
};
const LemGroup* lemGroup(unsigned group);
const char* lemName(unsigned group);
const char* attnName(attnType a);
const char* fruName(fruType f);
const char* mruName(mruType m);

// One SCOM register command for the adapter of `at`.
MP_Regs_Cmd_t scomCommand(lnk_id_t at, uint8_t cmd, uint32_t addr, uint64_t value = 0);

// The failure counts of request-and-wait loops that share them.
struct LoopCounters {
    int waits = 0, badCodes = 0, wrong = 0;
};

class AdapterError : public Error {
  public:
    static constexpr unsigned MAX_NUM_OF_ERRORS = 676;
    static constexpr unsigned MAX_CAPTURE_REGS = 86;
    static const AdaptErr errTable[MAX_NUM_OF_ERRORS];

    AdapterError();
    std::unique_ptr<Error> clone() const override;

    int createAdaptError(MSG* m, unsigned char& event, bool readFile);
    int errorTableLookup() override;
    int analyzeError() override;
    int logError() override;
    int resetAdapter() override;
    void printTitle() const override;
    void print() const override;
    void printSMAattn_MSG(CSP_ASYNC_MSG* a);

    void getRegister(sma_register_t& reg);
    int resetError(sma_register_t& reg);
    int updateDeviceDB(lnk_id_t link);
    int processRoutingError();
    int processMSSlistChange(lnk_id_t link);

    // Saved error files.
    int openTable(unsigned int fileID, lnk_id_t loc, MSG*& openPtr);
    int getSMAfile(unsigned int fileID);
    int closeTable(unsigned int fileID, lnk_id_t loc);

    std::string getPrimaryDataBlock();
    std::string getSecondaryDataBlock();

    unsigned char getLEM() const { return errMacro; }
    void setLEM(unsigned char v) { errMacro = v; }
    unsigned getBit() const { return errBit; }
    void setBit(unsigned v) { errBit = v; }
    unsigned getPRDsig() const { return PRDsig; }
    void setPRDsig(unsigned v) { PRDsig = v; }
    // Cause and effect start as "not given" (no value of the CSP info byte).
    bool hasCause() const { return causeGiven; }
    bool hasEffect() const { return effectGiven; }
    attnType getCauseAttn() const { return cause; }
    void setCauseAttn(attnType a) {
        cause = a;
        causeGiven = true;
    }
    attnType getEffectAttn() const { return effect; }
    void setEffectAttn(attnType a) {
        effect = a;
        effectGiven = true;
    }
    bool getPrevReported() const { return causePrevReported; }
    void setPrevReported(bool b) { causePrevReported = b; }
    unsigned getAlertType() const { return alert; }
    void setAlertType(unsigned a) { alert = static_cast<uint16_t>(a); }
    fruType getFRU() const { return fru; }
    void setFRU(fruType f) { fru = f; }
    mruType getMRU() const { return mru; }
    void setMRU(mruType m) { mru = m; }
    extRefcode getExtRefCode() const { return refCode; }
    void setExtRefCode(extRefcode r) { refCode = r; }
    endPointRefcode getEndPointRefCode() const { return endPointRefCode; }
    void setEndPointRefCode(endPointRefcode r) { endPointRefCode = r; }
    riserRefcode getRiserRefCode() const { return riserRefCode; }
    void setRiserRefCode(riserRefcode r) { riserRefCode = r; }
    // The attention is only looked at while it is handled; stored copies
    // never hold it.
    CSP_ASYNC_MSG* getMsg() const { return msg; }
    void setMsg(CSP_ASYNC_MSG* m) { msg = m; }
    const captureRegs* getCaptureRegs() const { return regData; }
    Vnm_MSG* getRtgMsg() const { return rtgMsg; }

    // One request-and-wait exchange with the adapter's service processor:
    // `build` makes and queues the request (master only), `expected` is the
    // reply type; the good reply is handed back (the caller deletes it).
    // 0, -1 after 30 failures of one kind, 99 on the daemon-exit message,
    // RC_NOT_MASTER at once on a backup when `masterOnly`.
    int cspExchange(const char* op, const char* what, uint8_t expected,
                    const std::function<void()>& build, MSG*& reply, bool masterOnly,
                    bool keepTime = true, LoopCounters* shared = nullptr);

  private:
    int analyzeRecoverable();
    int oscillatorCheck();
    int waitRouteEcho(const char* op);
    int makeEntry(unsigned flags, const std::string& primary, const std::string& secondary,
                  const char* op);
    int readScom(const char* op, unsigned addr, uint64_t& value);

    uint8_t errMacro = 255;
    uint32_t errBit = 0;
    uint32_t PRDsig = 0;
    uint32_t fileID = 0, fileSize = 0;
    attnType cause = attnType::MASK, effect = attnType::MASK;
    bool causeGiven = false, effectGiven = false;
    uint16_t alert = 0;
    fruType fru = fruType::UNKNOWN_FRU;
    mruType mru = mruType::UNKNOWN_MRU;
    extRefcode refCode = extRefcode::NA_RC;
    endPointRefcode endPointRefCode = endPointRefcode::NA_RCEP;
    riserRefcode riserRefCode = riserRefcode::NA_RCR;
    CSP_ASYNC_MSG* msg = nullptr;
    captureRegs regData[MAX_CAPTURE_REGS];
    bool beenHere = false;
    bool causePrevReported = false;
    bool readSMAfile = false;
    Vnm_MSG* rtgMsg = nullptr;  // a record of what was sent; never owned
    // The attention's fields the log entry shows, kept with the record.
    uint8_t cspInfo = 0;
    uint32_t smaId = 0, prdChip = 0, attnSig = 0;
};
