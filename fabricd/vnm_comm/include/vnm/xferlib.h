// The hardware-server transfer layer: the one connection to the hardware
// server, the output path (next sendable request, target count, lifetime,
// sequence number, vport, write, park), the input path (read, match by
// sequence number, classify, hand back or resend), the once-a-second
// time-out check, and the turning of asyncs and other consoles' packets into
// typed messages for the tasks.
//
// Two objects exist, each with its own transfer buffer `x`: the main
// thread's (start-up requests, then the output loop) and the input task's.
// Everything else is shared and guarded by `xferlock`, which comes before
// any queue lock: the target counts, the sequence number, the connection's
// handle (set up before the task threads start, closed at the end under the
// lock) and a request's passage between the queues.  The connection is read
// through the input task's object, by the input task or by a task waiting
// for its reply, one at a time (`readlock_`, before xferlock): a packet is
// read into that buffer without xferlock, so a hardware server that stalls
// in the middle of a packet holds up no sender and no time-out check, and
// xferlock is taken only to match and hand the packet on.  The connection is
// read in whole pieces of what it holds, not a header and a payload apart;
// bytes of the packets after the current one wait in the connection's read
// buffer for the next reader.  A task may also send its own requests while
// the output loop waits (SendDirect).  The trace records of what is logged
// under the lock go out after it (VNM_Glob::TableHold).
//
// Whoever waits on the connection does so through an epoll set of its own
// that holds it exclusively (WatchConnection): a packet wakes one waiter,
// the tasks waiting for their replies before the input task, whose set
// holds the connection last (WatchOrder).  A task woken for the connection
// reads all it holds before it stops waiting, as the input task would.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "ice/sock.h"
#include "ice/thread.h"
#include "vnm/hw_tables.h"
#include "vnm/msg.h"
#include "vnm/vnm_glob.h"
#include "vnm/xfer_pkt.h"

// The hardware server's TCP port on the console.
constexpr unsigned short HWSERVER_PORT = 8877;

class XferLib {
  public:
    XferLib() = default;
    XferLib(const XferLib&) = delete;
    XferLib& operator=(const XferLib&) = delete;

    // Connects to the hardware server: 0, or -1.
    int Init();
    // The console's own IPv4 address (first octet most significant), taken
    // once from the connection's peer; 0xFFFFFFFF when it could not be read.
    static uint32_t getipaddr();

    static int PutMsg(int qid, MSG* m);
    static int EnQueueMsg(MSG* m);

    // ---------------------------------------------------------------- output path
    // The output loop's take; while it waits, a task that queues requests
    // may send them itself (SendDirect).
    int GetMsg(MSG*& m);
    int SendMsg(MSG* m);
    // Sends m, taken for the calling task by MSGtbl::PutForSend: the output
    // loop's send, in its order, one at a time; only the thread differs.
    static void SendDirect(MSG* m);
    // A direct send found the connection failed (the output loop ends).
    static bool DirectSendFailed() { return direct_failed_; }
    int AddXfer(MSG* m);
    void GetTimeout(MSG* m, timeval* tv, int qlen, bool now);

    // ---------------------------------------------------------------- input path
    // What one received packet came to.  It names no message: what was made
    // of the packet already belongs to the task it was handed to.
    struct Received {
        bool made = false;         // a message was made and handed on
        uint32_t matched_seq = 0;  // our own request it answered, or 0
    };
    // Reads one whole packet, waiting up to `tv` for each part (for ever when
    // null): 0 (a time-out drops the part read), or -1 when the connection
    // failed.
    int ReceiveMsg(Received& got, timeval* tv);
    // Reads what the connection holds of the current packet without waiting
    // and hands the packet on once it is whole: 0, or -1 when the
    // connection failed.  For the input task's readable events.
    int ReceiveMore(Received& got);
    static int PurgeTimeouts();

    // ---------------------------------------------------------------- shared reading
    // The connection's reader: the input task registers its object, whose
    // buffer and partial packet every reader then shares, one at a time.  A
    // task waiting for its reply may read the connection itself
    // (MSGQ::GetReply), so that the reply reaches it without the input
    // task's wake-up and hand-over; packets for other tasks it hands on as
    // the input task would.  `on_failed` runs once, in the reading thread,
    // when a read finds the connection failed.
    // `on_wake` writes the input task's line for a readable connection: it
    // goes out once for each wake-up and each further packet read, by
    // whichever thread reads.
    static void SetReader(XferLib* reader, void (*on_failed)() = nullptr,
                          void (*on_wake)() = nullptr);
    // True while a reader is registered and its connection has not failed.
    static bool CanReadShared();
    // For a wake-up that found the connection readable: reads all it holds
    // now, without waiting, through the registered reader, and hands on each
    // packet that is whole (ReceiveMore); a packet not yet whole waits for
    // the rest.  0, or -1 when the connection failed (now or before).  A
    // look that finds nothing to read traces nothing but the wake-up.
    static int ReadShared();
    // Once a second, from the input task: a packet begun and not whole after
    // the read time-out of a reply (4 x XFER_TIMEOUT) will never be framed
    // again, so the connection counts as lost, as a failed read would
    // (`on_failed`), and is shut down.  True when it was given up now.
    static bool GiveUpStalledPacket();

    // Puts the connection into the epoll set `epfd` (readable, one waiter
    // woken a packet) unless `held` says the set holds it already, and sets
    // `held` to it: false when there is none or epoll refused.  `last` is
    // the input task's set, which must hold it after every task's and takes
    // it anew each time.
    static bool WatchConnection(int epfd, unsigned& held, bool last);
    // Changes each time a task's set takes the connection: the input task's
    // set then takes it anew, behind them.
    static unsigned WatchOrder() { return watch_order_.load(std::memory_order_acquire); }
    int GetRequestLoop();

    // ---------------------------------------------------------------- asyncs, broadcasts
    MSG* NewAsync();
    MSG* NewBroadcast();
    static int RouteAsync(MSG* m);
    int CopyNeeded(MSG* m);

    // A message made from another console's packet (its `ip` is not ours):
    // a task waiting for the reply to its own request must pass it by.
    static bool IsForeign(const MSG* m) { return m->hw.ip != getipaddr(); }

    static int xfer_timeout() { return XFER_TIMEOUT; }
    static int busy_delay() { return BUSY_DELAY; }
    static VPortTbl& vports() { return vt; }
    static TargetTbl& targets() { return tmap; }
    static SOCK_Stream& connection() { return client; }
    // Held by whoever reads or changes the target counts with other shared
    // transfer state.
    static Mutex& lock() { return xferlock; }

    XFER_MSG x;

  private:
    static int XFER_TIMEOUT;
    static int BUSY_DELAY;
    static VPortTbl vt;
    static TargetTbl tmap;
    static SOCK_Stream client;
    static Mutex xferlock;
    static uint32_t seqnum;

    bool NeedsVPort(MSG* m);
    bool ForBpa(MSG* m);
    bool ForMOPS(MSG* m);
    bool HasNoErrors(MSG* m);
    int ReQueueNoDest(MSG* m);
    void ReQueueReply(MSG* m);
    void ReQueueError(MSG* m);
    static bool CanRetry(MSG* m);
    static void ReSend(MSG* m);
    static void AbortTransaction(MSG* m);
    void MapVport(MSG*& m);
    // The queue of an async by its type's row, with its log text.
    static int AsyncQueue(MSG* m, const char** text);

    // Lays `n` reply bytes into m's packet, behind the pass-through byte
    // when `dca_prefix`; a reply longer than the packet area is cut to it
    // and marks m with return code 9.
    static void lay_payload(MSG* m, const uint8_t* data, size_t n, bool dca_prefix);
    // Reads up to n bytes, `got` of them: 1 all, 0 time-out (or, without
    // `wait`, nothing more at hand), -1 read error, -2 closed.
    int read_some(uint8_t* buf, size_t n, timeval* tv, bool wait, size_t& got);
    // Reads what the connection holds into the read buffer, which is empty,
    // as read_some returns (1 with bytes read); a failure kept from a look
    // ahead is returned first.
    static int fill(timeval* tv, bool wait);
    // Goes on with the packet in `x`: 1 whole, else as ReceiveMsg.
    int read_packet(timeval* tv, bool wait);
    // Matches, classifies and hands on the whole packet in `x`.
    int deliver(Received& got);

    // The take and the trace of GetMsg; `direct` lets tasks send while it
    // waits.
    int take_to_send(MSG*& m, bool direct);
    // This object's send of the request it took is under way: SendMsg ends
    // it, so that the next can go.
    bool holds_send_ = false;
    static std::atomic<bool> direct_failed_;
    // Guards the registered reader's buffer and partial packet; before
    // xferlock.
    static std::mutex readlock_;
    static XferLib* reader_;               // readlock_
    static void (*reader_failed_hook_)();  // readlock_
    static void (*reader_wake_hook_)();    // readlock_
    static std::atomic<bool> reader_ok_;
    static std::atomic<unsigned> watch_order_;
    // Counts the connections made (Init), so that an epoll set sees a new one
    // even under the old one's descriptor number.
    static std::atomic<unsigned> connection_id_;

    // The connection's read buffer: bytes read and not yet taken by a
    // packet, [stream_at_, stream_end_); `stream_full_` when the last read
    // filled it (the connection may hold more); `stream_fail_` a failure
    // found by a look ahead, for the next read to report (-1, -2 or 0).
    // Used by one reader at a time: the start-up's before the tasks run,
    // then under readlock_.
    static constexpr size_t kStreamCap = 2 * (HW_HDR_SIZE + XFER_PAYLOAD_MAX);
    static uint8_t stream_[kStreamCap];
    static size_t stream_at_, stream_end_;
    static bool stream_full_;
    static int stream_fail_;

    // Bytes of the current packet read so far, and its header as it came;
    // when its first bytes came, while it is not whole (ReceiveMore).
    size_t have_ = 0;
    std::chrono::steady_clock::time_point partial_since_{};
    uint8_t head_[HW_HDR_SIZE] = {};
};
