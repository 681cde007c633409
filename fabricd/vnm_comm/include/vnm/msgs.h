// The switch manager's message classes: hardware-server, BPA, DCA and switch
// JTAG, service-processor, asynchronous, internal and external-request
// messages, and the factory that makes an empty message for a type code.
//
// Each class keeps its packet as an explicit byte-only area (VNM_PACKET_AREA)
// behind the base fields; received bytes go there through MSG::set_payload
// and Decode turns them into the typed fields.  Decoders read only within
// the header's length and the area's size.
#pragma once

#include <array>
#include <list>
#include <string>
#include <vector>

#include "vnm/mp_regs.h"
#include "vnm/msg.h"
#include "vnm/msgpkt.h"

// ================================================================== hardware server, BPA

class HW_MSG : public MSG {
  public:
    VNM_PACKET_AREA(hs)
    HW_PKT hs{};
};

// Most BPA codes in the type table make this class directly. A subclass is needed only where a
// reply has fields of its own to decode or where callers want a distinct type.
class BPA_MSG : public MSG {
  public:
    VNM_PACKET_AREA(bpa)
    void Decode() override;
    void dump(std::ostream& os) override;
    BPA_PKT bpa;
};

// Adds no members, so Decode and dump are those of BPA_MSG. It exists as a separate type for code
// 18.
class ReadEEPROM_MSG : public BPA_MSG {};

class GetAvailableFRUs_MSG : public BPA_MSG {
  public:
    void Decode() override;
    void dump(std::ostream& os) override;
    std::vector<fru_info> frulist;
};

class GetFrame_MSG : public BPA_MSG {
  public:
    void Decode() override;
    void dump(std::ostream& os) override;
    uint16_t frame = 0;
};

// Derives from MSG directly and has no packet area, so it carries a ready-made FRU list between
// parts of the program and not received bytes.
class FRU_MSG : public MSG {
  public:
    std::vector<fru_info> frutbl;
};

// ================================================================== DCA

class DCA_MSG : public MSG {
  public:
    VNM_PACKET_AREA(dca)
    void Decode() override;
    void dump(std::ostream& os) override;
    DCA_PKT dca;

  protected:
    // DCA data bytes the reply really holds (behind the 15-byte command head).
    size_t data_avail() const { return payload_avail() > 15 ? payload_avail() - 15 : 0; }
};

// Not a DCA_MSG, although its packet member is also called dca: the type is DCA70_PKT, and a cast
// to DCA_MSG does not apply. Decode is empty, so the packet stays as it was received and a reader
// has to interpret it there.
class DCA70_MSG : public MSG {
  public:
    VNM_PACKET_AREA(dca)
    void Decode() override {}
    DCA70_PKT dca;
};

class DCAstat_MSG : public DCA_MSG {
  public:
    uint32_t status = 0;
    uint32_t power_state = 0;
};

// The three JTAG classes: one register list per switch chip.
class SwJtag_MSG : public DCA_MSG {
  public:
    // Indexed by chip, 0 to 7; operator[] does not check the index. The lists start empty and can
    // differ in length, so take each chip's own size() when walking them.
    std::array<std::vector<frs_register_t>, 8> regvals;

  protected:
    void dump_regs(std::ostream& os, const char* title);
    void clear_regs();
};

class SwJtagRead_MSG : public SwJtag_MSG {
  public:
    SwJtagRead_MSG();
    void Decode() override;
    void dump(std::ostream& os) override;
};

class SwJtagWrite_MSG : public SwJtag_MSG {
  public:
    void Decode() override;
    void dump(std::ostream& os) override;
};

class SwJtagMulti_MSG : public SwJtag_MSG {
  public:
    void Decode() override;
    void dump(std::ostream& os) override;
};

class RiserInventory_MSG : public DCA_MSG {
  public:
    void Decode() override;
    uint8_t id_bytes[16] = {};
};

class SwitchPowerStat_MSG : public DCA_MSG {
  public:
    void Decode() override;
    uint8_t power_status = 0;
    uint8_t por_progress = 0;
    uint32_t por_rc = 0;
    // The four accessors split por_rc from its lowest byte upwards. With por_rc = 0x11223344,
    // por_rc0() is 0x44, por_rc1() is 0x33, por_rc2() is 0x22 and por_rc3() is 0x11.
    uint8_t por_rc0() const { return static_cast<uint8_t>(por_rc); }
    uint8_t por_rc1() const { return static_cast<uint8_t>(por_rc >> 8); }
    uint8_t por_rc2() const { return static_cast<uint8_t>(por_rc >> 16); }
    uint8_t por_rc3() const { return static_cast<uint8_t>(por_rc >> 24); }
    uint8_t sw_stat0 = 0, sw_stat1 = 0, sw_stat2 = 0, sw_stat3 = 0;
    uint8_t reserved[2] = {};
    uint8_t bpa_async_pending[2] = {};
    uint16_t interface_level = 0;
};

class DcaAsyncAck_MSG : public DCA_MSG {};

// Shared by the read and the write command: both subclasses are empty, so a change to Decode or
// dump here affects codes 68 and 69 alike.
class DcaFsm_MSG : public DCA_MSG {
  public:
    void Decode() override;
    void dump(std::ostream& os) override;
    DCAscratch DCAdata;
};
class DcaReadFsm_MSG : public DcaFsm_MSG {};
class DcaWriteFsm_MSG : public DcaFsm_MSG {};

class AttnSupport_MSG : public DCA_MSG {};
class AttnList_MSG : public DCA_MSG {};

// Get and set replies are decoded by the same code; the two subclasses differ in type only.
class AttnState_MSG : public DCA_MSG {
  public:
    void Decode() override;
    void dump(std::ostream& os) override;
    uint8_t state = 0;
};
class AttnGetState_MSG : public AttnState_MSG {};
class AttnSetState_MSG : public AttnState_MSG {};

class LedSupport_MSG : public DCA_MSG {};

class LedList_MSG : public DCA_MSG {
  public:
    void Decode() override;
    void dump(std::ostream& os) override;
    std::string locations;
};

class LedState_MSG : public DCA_MSG {
  public:
    void Decode() override;
    void dump(std::ostream& os) override;
    uint8_t state = 0;
    std::string location;
};
class LedGetState_MSG : public LedState_MSG {};
class LedSetState_MSG : public LedState_MSG {};

// ================================================================== service processor

class CSP_MSG : public MSG {
  public:
    VNM_PACKET_AREA(csp)
    void Decode() override;
    void dump(std::ostream& os) override;
    CSP_PKT csp;
};

// A sibling of CSP_MSG, not a subclass. Both name their packet csp, but the layouts are different
// types, so code that handles any service-processor reply must not cast to CSP_MSG before it knows
// the message's type. The link info, table read, table write, SCOM and trace log replies belong
// here.
class CSP2_MSG : public MSG {
  public:
    VNM_PACKET_AREA(csp)
    void Decode() override;
    void dump(std::ostream& os) override;
    CSP2_PKT csp;
};

// This class and the empty ones after it behave exactly like CSP_MSG. A reply that later needs
// typed fields gets its own Decode and dump in its class, without touching the others.
class GetSmaState_MSG : public CSP_MSG {};
class SetSmaState_MSG : public CSP_MSG {};
class GetFilesize_MSG : public CSP_MSG {};
class SetFrameNumber_MSG : public CSP_MSG {};
class SetLockValue_MSG : public CSP_MSG {};
class ResetSma_MSG : public CSP_MSG {};
class ReceiveServicePacket_MSG : public CSP_MSG {};
class SendServicePacket_MSG : public CSP_MSG {};
class VerifyLink_MSG : public CSP_MSG {};
class CspBeginDownload_MSG : public CSP_MSG {};
class CspEndDownload_MSG : public CSP_MSG {};
class MpFatalDump_MSG : public CSP_MSG {};
class VerifyLinkData_MSG : public CSP_MSG {};

// Only the printed form differs; decoding is still that of CSP_MSG.
class SetIplDelay_MSG : public CSP_MSG {
  public:
    void dump(std::ostream& os) override;
};

class GetVnmInfo_MSG : public CSP_MSG {
  public:
    void Decode() override {}
};

// Two ways of indexing meet here. The masks are asked by chip through DevBit, while smainfo is
// indexed by record position. Go from a chip to its record with RecordOf, and compare the result
// with smainfo.size() before using it.
class GetSmaLinkInfo_MSG : public CSP2_MSG {
  public:
    void Decode() override;
    void dump(std::ostream& os) override;
    // Presence and function are separate masks, so an adapter can be present without being
    // functional. Before Decode both masks are 0 and both tests answer false for every chip.
    bool isPresent(unsigned chip) const { return (SMApresent & DevBit(chip)) != 0; }
    bool isFunctional(unsigned chip) const { return (SMAfunctional & DevBit(chip)) != 0; }
    // Takes a record position, not a chip number. A position beyond the list throws
    // std::out_of_range, whereas Extract reports the same case with -1.
    uint64_t Mac1Status(size_t i) const { return smainfo.at(i).mac1status; }
    // 0, or -1 when record i does not exist.
    int Extract(size_t i, SMAlink_t& link) const;
    // The record that names the device of adapter `chip`; smainfo.size()
    // when none does.  Counting the functional adapters instead gives one
    // adapter another's record once the masks hold a bit of a device that is
    // not a present adapter.
    size_t RecordOf(unsigned chip) const;
    void Convert(const SmaLinkInfo&, SMAlink_t&) {}

    uint32_t SMApresent = 0;
    uint32_t SMAfunctional = 0;
    std::vector<SmaLinkInfo> smainfo;
};

class GetCspSysInfo_MSG : public CSP_MSG {
  public:
    void Decode() override;
    void dump(std::ostream& os) override;
    // The three state tests each read one bit of stateInfo and are independent. For example, 0xA0
    // has bits 0x80 and 0x20 set, so adapters_ready() and csp_table_access() are true while
    // past_download_window() is false.
    bool adapters_ready() const { return (stateInfo & 0x80) != 0; }
    bool past_download_window() const { return (stateInfo & 0x40) != 0; }
    bool csp_table_access() const { return (stateInfo & 0x20) != 0; }
    // Answers for one adapter from the adapter_ready mask; adapters_ready() looks at a bit of
    // stateInfo instead, so the two come from different fields.
    bool isReady(unsigned chip) const { return (adapter_ready & DevBit(chip)) != 0; }
    uint8_t stateInfo = 0;
    uint32_t adapter_ready = 0;
};

class GetSmaVpd_MSG : public CSP_MSG {
  public:
    void Decode() override;
    void dump(std::ostream& os) override;
    uint8_t VPData[256] = {};
};

class GetCECTOD_MSG : public CSP_MSG {
  public:
    void Decode() override;
    void dump(std::ostream& os) override;
    uint16_t year = 0;
    uint8_t month = 0, day = 0, hour = 0, min = 0, sec = 0;
};

class GetCECMTMS_MSG : public CSP_MSG {
  public:
    // Nothing is deleted through the two pointers: they do not own the text they point to. Code
    // that needs the text after the message is gone must take its own copy.
    ~GetCECMTMS_MSG() override {
        machine = nullptr;
        sn = nullptr;
    }
    void Decode() override;
    void dump(std::ostream& os) override;
    uint8_t mtms[16] = {};
    // Both pointers are null until they are set, so test them before building a string from them
    // or printing them.
    const char* machine = nullptr;
    const char* sn = nullptr;

  private:
    std::string machine_text, sn_text;
};

class GetCECLocationCode_MSG : public CSP_MSG {
  public:
    void Decode() override;
    void dump(std::ostream& os) override;
    // Cage of the drawer position after the first "." (255 when unknown).
    static uint8_t CageOfLocationCode(const std::string& code);
    const char* locode = nullptr;
    // Starts at 0, which is not the "unknown" value: CageOfLocationCode reports that as 255.
    uint8_t cage = 0;

  private:
    std::string locode_text;
};

class GetFrameNumber_MSG : public CSP_MSG {
  public:
    void Decode() override;
    void dump(std::ostream& os) override;
    uint16_t frame = 0;
};

// The open, read, write and close replies for tables all carry a fileid, each in its own class.
class OpenReadTable_MSG : public CSP_MSG {
  public:
    void Decode() override;
    void dump(std::ostream& os) override;
    uint32_t fileid = 0, filesize = 0;
};

class OpenWriteTable_MSG : public CSP_MSG {
  public:
    void Decode() override;
    void dump(std::ostream& os) override;
    uint32_t fileid = 0, realoffset = 0;
};

class CloseTableEntries_MSG : public CSP_MSG {
  public:
    void Decode() override;
    void dump(std::ostream& os) override;
    uint32_t fileid = 0;
};

class GetSmaErrors_MSG : public CSP_MSG {
  public:
    void Decode() override;
    void dump(std::ostream& os) override;
    std::vector<uint32_t> fileids;
};

class GetPollFreq_MSG : public CSP_MSG {
  public:
    void Decode() override;
    void dump(std::ostream& os) override;
    uint16_t freq = 0;
    uint8_t timeout = 0, stat = 0;
    const char* vytname = nullptr;

  private:
    std::string vytname_text;
};

// One register pair serves two commands, codes 95 and 115, through the empty subclasses below.
class EventRegs_MSG : public CSP_MSG {
  public:
    void Decode() override;
    void dump(std::ostream& os) override;
    uint32_t events = 0, handler = 0;
};
class GetEventNote_MSG : public EventRegs_MSG {};
class VnmGetEvent_MSG : public EventRegs_MSG {};

class ReadTableEntries_MSG : public CSP2_MSG {
  public:
    void Decode() override;
    void dump(std::ostream& os) override;
    uint32_t fileid = 0, realoffset = 0;
    // Use together with bytecount. The class declares no buffer for the table data, so the pointer
    // is valid only as long as the bytes it refers to; null with a count of 0 is the state before
    // Decode.
    const uint8_t* dataoffset = nullptr;
    uint32_t bytecount = 0;
};

class WriteTableEntries_MSG : public CSP2_MSG {
  public:
    void Decode() override;
    void dump(std::ostream& os) override;
    uint32_t fileid = 0;
};

class SCOMRegister_MSG : public CSP2_MSG {
  public:
    void Decode() override;
    void dump(std::ostream& os) override;
    std::vector<MP_Regs_Cmd_t> scomlist;
};

class GetTraceLog_MSG : public CSP2_MSG {
  public:
    void Decode() override;
    void dump(std::ostream& os) override;
    uint16_t size = 0;
};

// ================================================================== asyncs

class DCA_ASYNC_MSG : public MSG {
  public:
    VNM_PACKET_AREA(attn)
    void Decode() override;
    void dump(std::ostream& os) override;
    DCA_ASYNC attn;
    uint16_t seqno = 0;  // host order after Decode

  protected:
    // Gives the start of the packet bytes without a length, so the caller has to bound its reads
    // by what was received.
    const uint8_t* data() const { return attn.b; }
};

// Carries a single register list, unlike the JTAG replies with their list per chip. The table
// sends it to the recovery queue.
class SwChipAttn_MSG : public DCA_ASYNC_MSG {
  public:
    void Decode() override;
    void dump(std::ostream& os) override;
    std::vector<frs_register_t> regs;
};

// Holds the before and after states and prints them; filling them is left to the Decode of each
// subclass. Both arrays start as zeros, so an undecoded message looks like one without a change.
class StatChg_MSG : public DCA_ASYNC_MSG {
  public:
    void dump(std::ostream& os) override;
    uint8_t prev[16] = {};
    uint8_t cur[16] = {};
};

class RiserStatChg_MSG : public StatChg_MSG {
  public:
    void Decode() override;
};

class SwLinkStatChg_MSG : public StatChg_MSG {
  public:
    // Declaring the copy constructor suppresses the implicit default constructor, so it has to be
    // requested here; without this line an empty message could not be made. No implicit move
    // constructor exists either, so a move copies.
    SwLinkStatChg_MSG() = default;
    SwLinkStatChg_MSG(const SwLinkStatChg_MSG&) = default;
    void Decode() override;
};

// Has no dump of its own; the inherited one belongs to DCA_ASYNC_MSG, which does not know stat or
// interface_level.
class PowerComplete_MSG : public DCA_ASYNC_MSG {
  public:
    void Decode() override;
    uint8_t stat[4] = {};
    uint16_t interface_level = 0;
};

class MasterDCA_MSG : public DCA_ASYNC_MSG {};

// Decoded (host order) values of an alert's multi-byte fields.
struct CSP_ATTN_HOST {
    // Shared by both alert layouts, but seqnum differs between them: CSP_ASYNC_MSG holds it in
    // host order, CSP_ASYNC2_MSG as received. Do not compare sequence numbers across the two
    // classes without converting.
    uint16_t seqnum = 0;
    uint32_t smaid = 0, prdchip = 0, prdsig = 0, fileid = 0, filesize = 0;
    uint64_t tod = 0;
};

class CSP_ASYNC_MSG : public MSG {
  public:
    VNM_PACKET_AREA(attn)
    void Decode() override;
    void dump(std::ostream& os) override;
    CSP_ATTN attn;
    // Read multi-byte alert values from here after Decode, not from attn.
    CSP_ATTN_HOST host;
};

class SmaConfigured_MSG : public CSP_ASYNC_MSG {};
class SmaVnmError_MSG : public CSP_ASYNC_MSG {};
class SmaCspError_MSG : public CSP_ASYNC_MSG {};
class CecRecovered_MSG : public CSP_ASYNC_MSG {};
// Alert keys do not follow the order of the type codes: key 18 belongs to code 148, this class,
// while key 17 belongs to code 149, SmaCheckstop_MSG. Map keys with msg_type_by_async_key, not by
// adding an offset.
class CecCheckstop_MSG : public CSP_ASYNC_MSG {};
class SmaCheckstop_MSG : public CSP_ASYNC_MSG {};
class CecMpfatal_MSG : public CSP_ASYNC_MSG {};
class ServicePacketAttn_MSG : public CSP_ASYNC_MSG {};
class SmaInitialized_MSG : public CSP_ASYNC_MSG {};
class CspDownloadBegin_MSG : public CSP_ASYNC_MSG {};
// This alert and CspIplReady_MSG go to the INIT queue and, by MT_COPY_ROUTE, as a copy to the
// route task. CspDownloadBegin_MSG goes to INIT alone.
class CspDownloadEnd_MSG : public CSP_ASYNC_MSG {};
class CspIplReady_MSG : public CSP_ASYNC_MSG {};
class PreDownload_MSG : public CSP_ASYNC_MSG {};

// Not derived from CSP_ASYNC_MSG, since its packet has the layout CSP_ATTN2; a handler for one
// class cannot take the other.
class CSP_ASYNC2_MSG : public MSG {
  public:
    VNM_PACKET_AREA(attn)
    void Decode() override;
    void dump(std::ostream& os) override;
    CSP_ATTN2 attn;
    CSP_ATTN_HOST host;  // seqnum stays as received
};

// ================================================================== internal, external

class Vnm_MSG : public MSG {
  public:
    // One of these, as sender and receiver of a type agree.
    union {
        // All members share the same bytes, so setting one overwrites the rest: writing port, for
        // instance, also changes network and plane. The message does not record which member was
        // set; only its type tells the receiver.
        MSSReasonCode reason;
        uint32_t port;
        struct {
            uint16_t network, plane;
        };
        struct {
            uint16_t epid, old_scn, new_scn;
        };
        struct {
            uint32_t index, table;
            bool err_enable;
        };
        // Spans the largest view: two 4-byte values and a bool, padded to 12 bytes.
        uint8_t overlay[12];
    };
    // Clearing overlay makes every view start as zeros, whichever one the sender fills in.
    Vnm_MSG() : overlay{} {}
};
// Keeps the array at 12 bytes. A new view larger than that needs a larger overlay, or the
// constructor would leave its tail unset.
static_assert(sizeof(Vnm_MSG::overlay) == 12);

// The list can have any length, so it cannot travel in the fixed 12 bytes of Vnm_MSG.
class SmaNeedRoutes_MSG : public MSG {
  public:
    std::list<loc_id_t> sma_list;
};

class EXT_MSG : public MSG {
  public:
    VNM_PACKET_AREA(ext)
    EXT_PKT ext{};
};

// The table names Vnm_MSG for the three test start codes, so NewMSG does not make these classes; a
// sender constructs them directly.
class TestStart_MSG : public MSG {
  public:
    loc_id_t location_id{};
    uint32_t port = 0;
};
class LineContTest_MSG : public TestStart_MSG {};
class LinkVerTest_MSG : public TestStart_MSG {};
class WrapTest_MSG : public TestStart_MSG {};

// ================================================================== factory, texts

// A new empty message of the class that belongs to `code`, its header's
// msgtype set; null when no class belongs to the code.
MSG* NewMSG(unsigned char code);

// Choose among the three functions by the family of the reply that the value came from.
void BPA_Err_String(int code, std::string& text);
void DCA_Err_String(int status, std::string& text);
void CSP_Err_String(int status, std::string& text);
