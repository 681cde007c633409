// A simulated hardware server: answers the consoles' requests from a
// scenario, pushes asyncs, injects faults and records every request, over
// TCP (port 8877 on the console) with a line-oriented control channel.
// Usable in-process (start/stop a thread) or as the program hwserverd.
#pragma once

#include <csignal>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "hwsim/packet.h"
#include "hwsim/scenario.h"

namespace hwsim {

// One request as the simulator saw it.
struct RequestRecord {
    int64_t received_ms = 0;  // since the simulator started
    int64_t replied_ms = -1;  // -1: no reply (yet)
    int client = 0;           // connection number, from 1
    int frame = -1;           // target frame, -1 for the server's own commands
    int cage = -1;            // target cage (255 the BPA itself)
    uint32_t seqnum = 0;
    uint8_t msgtype = 0;
    uint8_t queue = 0;  // the requester's queue id, from the correlator
    uint8_t major = 0, minor = 0;
    uint32_t vport = 0;
    uint32_t ip = 0;         // the requester's address, as its correlator gives it
    uint8_t user1 = 0;       // the requester's first user byte (correlator byte 14)
    std::string payload;     // hexadecimal
    size_t reply_bytes = 0;  // the reply's header and payload, once made
};

struct RegEntry {
    uint32_t ip = 0;
    int32_t sec = 0, usec = 0;
    int client = 0;
};

enum class FaultKind {
    NoReply,       // drop the reply
    Late,          // reply after arg milliseconds
    Hold,          // reply when the control line "release" comes
    BadSeq,        // reply with a sequence number nobody sent
    ServerError,   // answer with class 0xB0
    Refuse56,      // good payload but minor 0x56
    Refuse59,      // good payload but minor 0x59
    BpaStatus,     // BPA return code arg in payload byte 0
    DcaStatus,     // DCA status arg in payload bytes 10 to 13
    CspStatus,     // service-processor status arg in payload byte 4
    PartialClose,  // send part of the header, then close the connection
    Stall,         // send part of the header, then nothing (the connection stays open)
    Close,         // close the connection instead of replying
    Oversize,      // a header announcing 2000 payload bytes
    Copy,          // also send the reply to every other console
    ShortFail,     // a failure answer of 6 bytes instead of 4
    Split,         // the answer written in arg pieces with pauses between
    ShortPass,     // a pass-through answer of 1 byte
    ShortTrace,    // the next trace-log answer cut short of the size it announces
    Coalesce,      // the packet and the next one to that console in one write
};

// A service processor's download window as the control channel shows it.
struct WindowView {
    bool open = false;
    int64_t left_ms = 0;  // until its time-out, when open
    uint16_t timeout_s = 0;
};

struct Fault {
    FaultKind kind = FaultKind::NoReply;
    int arg = 0;
    int msgtype = -1;  // only for requests of this type; -1 any
    // Only for service-processor table requests of this table id; -1 any.
    int64_t table = -1;
    // Only for requests to this vport; -1 any.
    int64_t vport = -1;
    // Only for requests of this first correlator byte (user1); -1 any.
    int user1 = -1;
    // Matching requests let through before the fault strikes.
    int after = 0;
    // Split and Coalesce only: the fault takes the next async (to each
    // registered console; vport the async's) instead of a reply.
    bool async = false;
};

// A BPC event (an error report of a BPA, relay byte 0x7B) as the control
// line "async bpc" gives it.
struct BpcEvent {
    uint8_t seq = 0;     // the BPA's event number (byte 2), echoed in the acknowledgement
    uint16_t src = 0;    // the reference code (bytes 8 and 9, first byte high)
    uint8_t cage = 255;  // 255: the BPA itself
    uint8_t log_id = 0;  // the id of the extended error data (byte 10)
    int frame = -1;      // bytes 3 and 4; -1: the BPA's frame
    uint8_t error_class = 0;
    int length = -1;   // the event's bytes, cut or zero-filled; -1: 12 + 2 per state
    int extdata = -1;  // extended data bytes kept for log_id; -1: unchanged
    std::vector<std::pair<uint8_t, uint8_t>> states;  // (cage, state) pairs from byte 12
};

// Byte i of the extended error data of log id `id`, as the BPA answers it.
inline uint8_t ext_error_byte(uint8_t id, size_t i) {
    return static_cast<uint8_t>(id * 37u + i * 7u + (i >> 8));
}

// One request as the control channel's "log" prints it.
std::string format_record(const RequestRecord& r);

// Parses a control fault name ("noreply", "late", ...).
bool parse_fault(const std::string& name, FaultKind& kind);

class Simulator {
  public:
    explicit Simulator(Scenario s);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Listening sockets; port 0 picks a free one.  Return the bound port or -1.
    int listen(uint16_t port);
    int listen_control(uint16_t port);

    void start();  // serve in a thread of its own
    void stop();
    void run();  // serve in the calling thread until stop() or "quit"
    // Async-signal-safe: makes run() return soon.
    void request_stop_from_signal();

    // Thread-safe controls (the control channel calls the same).
    void inject(const Fault& f);
    void set_reply_delay_ms(int ms);
    void vport_event(uint8_t minor, uint32_t vport);  // 0x72..0x75, also marks up/down
    // seq < 0: the next sequence number; event: the record's event byte.
    bool alert(uint32_t csp_vport, uint8_t code, uint32_t smaid, int seq = -1, uint8_t event = 8);
    // The CEC boots: adapters ready, past its window, the adapter init
    // table applied, and the IPL-ready alert.  False: no such CSP.
    bool ipl(uint32_t csp_vport);
    // A table of a service processor's store; false when there is none.
    bool csp_table(uint32_t csp_vport, uint32_t id, std::vector<uint8_t>& bytes);
    bool csp_window(uint32_t csp_vport, WindowView& w);
    // The adapters' microcode level as the service processor reports it.
    bool csp_ucode(uint32_t csp_vport, std::string& level);
    // An adapter's SCOM register; false when there is no such adapter.
    bool adapter_register(uint32_t csp_vport, unsigned chip, uint32_t addr, uint64_t& value);
    // The scale of the service processors' time-outs and of the DCAs'
    // repeats of unacknowledged asyncs (default QV_TIME_SCALE).
    void set_time_scale(double scale);
    // seq < 0: the simulator's next sequence number; else that number, so a
    // test can repeat or wrap one.
    bool dca_async(uint32_t bpa_vport, char letter, uint8_t cage, const std::vector<uint8_t>& data,
                   uint8_t relay = 0x7A, int seq = -1);
    // A BPC event of the BPA to every registered console; false when there
    // is no such BPA or the event does not fit a packet.
    bool bpc_async(uint32_t bpa_vport, const BpcEvent& ev);
    // A switch-board chip register as a JTAG read answers it; false when
    // there is no such board.
    bool board_register(uint32_t frame, uint8_t cage, unsigned chip, uint16_t addr,
                        uint32_t& value);
    // Latches error row (0 to 45) of a chip, port `port` for rows 0 to 23,
    // `count` times, and sends the chip-attention async for each occurrence
    // whose enable bit is set (seq < 0: the next sequence numbers; else
    // seq, seq + 1, ...).  False when there is no such board or row.
    bool chip_error(uint32_t frame, uint8_t cage, unsigned chip, unsigned row, unsigned port,
                    unsigned count = 1, int seq = -1);
    // Chips of a board whose JTAG requests get no answer (bit c: chip c).
    bool mute_chips(uint32_t frame, uint8_t cage, uint8_t mask);
    // A FRU's FEPROM as the model holds it; false when there is no such FRU.
    bool feprom(uint32_t bpa_vport, uint8_t cage, uint8_t fru_id, FepromView& view);
    void registration_event();
    void raw_async(uint8_t major, uint8_t minor, uint32_t vport,
                   const std::vector<uint8_t>& payload);
    std::vector<RequestRecord> request_log();
    void clear_log();
    std::vector<RegEntry> registrations();
    int clients();

    // Executes one control line; the answer ends with "OK\n" or "ERR ...\n".
    std::string control(const std::string& line);

  private:
    struct Client {
        int fd = -1;
        int id = 0;
        std::vector<uint8_t> in;
        bool control = false;
        // A reply stopped inside its header: nothing more goes to it.
        bool stalled = false;
        // Registered consoles hear asyncs; other clients only their answers.
        bool registered = false;
        // Packets still to join the coalesced write, and those held for it.
        int coalesce = 0;
        std::vector<uint8_t> held;
    };
    struct Pending {
        int64_t due_ms;
        int client;
        std::vector<uint8_t> bytes;
        size_t record;
        bool copy;
        bool held = false;  // due only once released
    };

    int64_t now_ms() const;
    void loop();
    void accept_on(int fd, bool control);
    void read_client(Client& c);
    void close_client(int id);
    void handle_packet(Client& c, const Packet& req);
    std::string handle_control(const std::string& line);
    Packet answer(const Packet& req, int& frame, int& cage);
    Packet answer_bpa(const Packet& req, Bpa& b);
    // The FRU of a register command (0x78), and the return code for a FRU
    // the BPA does not have.
    Fru* register_fru(Bpa& b, const Packet& req);
    uint8_t fru_status(Bpa& b, uint8_t cage);
    // The frame microcode installers' side of a BPA (frame_bpa.cpp): the
    // answers set by hand, minlic, boot mode and the FRU list 0x35; true
    // when the request was answered there (out holds the payload).
    bool answer_frame_bpa(const Packet& req, Bpa& b, std::vector<uint8_t>& out);
    // A FRU of the BPA's frame by cage and id, or by cage and port: the
    // BPA's own, or a cage FRU of a sibling (Scenario::siblings).
    Fru* frame_fru(Bpa& b, uint8_t cage, uint8_t id);
    Fru* frame_fru_at_port(Bpa& b, uint8_t cage, uint8_t port);
    // Every FRU of the cage that the BPA's frame holds, the BPA's own first.
    std::vector<Fru*> cage_frus(Bpa& b, uint8_t cage);
    // The control line `bpa VPORT ...`; false when the line is another.
    bool frame_bpa_control(const std::vector<std::string>& w, std::string& out);
    Packet answer_csp(const Packet& req, Csp& c);
    // The service processor's own commands (bring-up, tables, window,
    // SCOM, small requests): true when the command is one of them; status
    // and data filled in.
    bool answer_sp(Csp& c, uint32_t key, const std::vector<uint8_t>& in, uint8_t& status,
                   std::vector<uint8_t>& data);
    std::vector<uint8_t> link_info(Csp& c);
    uint8_t table_open_read(Csp& c, const std::vector<uint8_t>& in, std::vector<uint8_t>& data);
    uint8_t table_open_write(Csp& c, const std::vector<uint8_t>& in, std::vector<uint8_t>& data);
    uint8_t table_read(Csp& c, const std::vector<uint8_t>& in, std::vector<uint8_t>& data);
    uint8_t table_write(Csp& c, const std::vector<uint8_t>& in, std::vector<uint8_t>& data);
    uint8_t table_close(Csp& c, const std::vector<uint8_t>& in, std::vector<uint8_t>& data);
    uint8_t begin_download(Csp& c, const std::vector<uint8_t>& in);
    uint8_t scom(Csp& c, const std::vector<uint8_t>& in, std::vector<uint8_t>& data);
    void expire_windows();
    // The adapters' error logic (sma_errors.cpp).
    bool answer_sma(Csp& c, uint32_t key, const std::vector<uint8_t>& in, uint8_t& status,
                    std::vector<uint8_t>& data);
    // A SCOM entry on a register of the error logic: true when it was one.
    bool sma_scom(Csp& c, unsigned chip, uint8_t cmd, uint32_t addr, uint64_t value, uint64_t mask,
                  uint64_t& reg);
    bool sma_control(const std::vector<std::string>& w, std::string& out);
    bool do_sma_alert(Csp& c, const std::vector<std::pair<std::string, uint64_t>>& fields,
                      uint8_t code);
    int64_t next_window_deadline();
    bool window_open(Csp& c);
    bool do_ipl(uint32_t csp_vport);
    std::string window_report(Csp& c);
    std::string table_report(Csp& c, uint32_t id, uint32_t offset, uint32_t len);
    std::string scom_report(Csp& c, unsigned chip);
    uint32_t adapter_far_location(const CableEnd& adapter_end);
    static bool is_trace_log(const Packet& req);
    // The table id a service-processor table request names; -1 none.
    static int64_t table_of(const Packet& req);
    // A service-processor table, window or SCOM request: with mirroring on,
    // its answer also goes to the other consoles.
    static bool is_mirrored(const Packet& req);
    static void cut_trace(Packet& reply);
    std::vector<uint8_t> answer_dca70(const std::vector<uint8_t>& in, SwitchBoard& sb);
    std::vector<uint8_t> answer_dca(const std::vector<uint8_t>& in, uint32_t frame,
                                    SwitchBoard& sb);
    uint32_t read_register(uint32_t frame, SwitchBoard& sb, unsigned chip, uint16_t addr);
    // The diagnostics' chip model (diag_model.cpp): registers it answers
    // itself, what a JTAG write changes, its control lines and the
    // adapters' link data verification.
    bool diag_register(uint32_t frame, SwitchBoard& sb, unsigned chip, uint16_t addr,
                       uint32_t& value);
    void diag_write(SwitchBoard& sb, unsigned chip, uint16_t addr);
    bool diag_control(const std::vector<std::string>& w, std::string& out);
    uint8_t verify_link_data(const std::vector<uint8_t>& in, std::vector<uint8_t>& data);
    bool verify_fail_ = false;
    bool link_up(const CableEnd& e, CableEnd& far);
    std::string board_report(uint32_t frame, uint8_t cage);
    Packet server_error(const Packet& req, uint32_t rc);
    Packet answer_query(const Packet& req);
    bool class_client() const;
    Packet registration_list_packet(uint8_t major, uint8_t minor);
    void do_vport_event(uint8_t minor, uint32_t vport);
    bool do_alert(uint32_t csp_vport, uint8_t code, uint32_t smaid, int seq = -1,
                  uint8_t event = 8);
    bool do_dca_async(uint32_t bpa_vport, char letter, uint8_t cage,
                      const std::vector<uint8_t>& data, uint8_t relay, int seq);
    bool do_bpc_async(uint32_t bpa_vport, const BpcEvent& ev);
    static void answer_ext_error(Bpa& b, uint8_t log_id, std::vector<uint8_t>& out);
    std::string bpc_async_control(const std::vector<std::string>& w);
    bool do_chip_error(uint32_t frame, uint8_t cage, unsigned chip, unsigned row, unsigned port,
                       unsigned count, int seq);
    void reset_errors(SwitchBoard& sb, unsigned chip, uint16_t addr, uint32_t value);
    void do_registration_event();
    void do_raw_async(uint8_t major, uint8_t minor, uint32_t vport,
                      const std::vector<uint8_t>& payload);
    // A DCA repeats a power-on or activation async until a console
    // acknowledges it (simulator.cpp).
    void resend_due_asyncs();
    int64_t next_resend_due() const;
    void dca_async_acked(uint32_t bpa_vport, uint8_t cage, uint16_t seq);
    void send_to(int client, const std::vector<uint8_t>& bytes);
    void send_all(const std::vector<uint8_t>& bytes, int except = 0);
    // An async to the registered consoles, with the async fault queued for it.
    void send_async(const std::vector<uint8_t>& bytes, int except = 0);
    // Writes to one console, or holds the bytes for a coalesced write.
    void deliver(Client& c, const std::vector<uint8_t>& bytes);
    // The pieces of a split write, queued apart by the split pause.
    void queue_split(int client, const std::vector<uint8_t>& bytes, int pieces, size_t record);
    void mark_replied(size_t record);
    // Changes of the running fabric (cable, riser, link, board off|on) and
    // the asyncs they cause.
    std::string fabric_change(const std::vector<std::string>& words);
    // Per chip of every board, the ports whose link is up (bit p).
    std::map<std::tuple<uint32_t, uint8_t, uint8_t>, uint8_t> links_up();
    // A link-up async per board with ports that came up since `before`.
    void send_link_ups(const std::map<std::tuple<uint32_t, uint8_t, uint8_t>, uint8_t>& before);
    // An async of the board, relayed by its frame's BPA with the board's
    // next sequence number.
    bool board_async(uint32_t frame, uint8_t cage, char letter, const std::vector<uint8_t>& data);

    Scenario scn_;
    std::mutex mu_;
    std::thread thread_;
    bool stopping_ = false;
    volatile sig_atomic_t signalled_ = 0;
    int wake_[2] = {-1, -1};
    int listen_fd_ = -1, control_fd_ = -1;
    std::map<int, Client> clients_;
    int next_client_ = 1;
    int current_client_ = 0;   // the client whose packet is being answered
    bool mute_reply_ = false;  // the request went to a muted chip: no answer
    // Board events the request raises once its answer is out (the DCA's
    // engineering triggers): frame, cage, letter.
    std::vector<std::tuple<uint32_t, uint8_t, char>> follow_ups_;
    std::deque<Fault> faults_;
    std::vector<Pending> pending_;
    int reply_delay_ms_ = 0;
    bool mirror_ = false;  // control "mirror on|off"
    std::vector<RequestRecord> log_;
    std::vector<RegEntry> regs_;
    std::map<uint32_t, uint32_t> vnm_events_;  // csp vport -> manager event note
    uint16_t async_seq_ = 0;
    uint8_t bpc_event_count_ = 0;             // the BPC's own sequence byte of its events
    std::map<uint32_t, uint16_t> board_seq_;  // (frame << 8 | cage) -> last sequence number
    int64_t start_ms_ = 0;
    double time_scale_ = 1.0;
    // Power-on and activation asyncs no console has acknowledged yet.
    struct Unacked {
        uint32_t bpa_vport = 0;
        uint8_t cage = 0;
        uint16_t seq = 0;
        std::vector<uint8_t> wire;
        int64_t due_ms = 0;
        int repeats_left = 0;
    };
    std::vector<Unacked> unacked_;
};

}  // namespace hwsim
