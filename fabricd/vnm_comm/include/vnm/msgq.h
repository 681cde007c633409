// The per-task message queues of the switch manager and the serial send
// selection of the output thread.  Queues hold MSG pointers; a put hands the
// message to the queue, a take hands it to the taker, which deletes it.
//
// Lock order: OUTPUT_MSGQ's lock before INPUT_MSGQ's (the serial send
// selection holds the first while it looks at the second).  Nothing is
// logged while a queue's lock is held: the lines are made under it and
// written after it.
#pragma once

#include <sys/time.h>

#include <list>
#include <mutex>
#include <ostream>
#include <vector>

#include "ice/thread.h"
#include "vnm/msg.h"

// Replies: types 1-4, 16-127 and VN_VNMEXIT.  Asyncs: 128-255 (VN_VNMEXIT
// is both, so a task blocked for either wakes on it).
bool isareply(const MSG* m);
bool isaasync(const MSG* m);

class MSGQ {
  public:
    MSGQ();
    ~MSGQ();
    MSGQ(const MSGQ&) = delete;
    MSGQ& operator=(const MSGQ&) = delete;

    // 0 queued (back / front), -1 when the lock was not taken (the message
    // stays the caller's).
    int PutMsg(MSG* m);
    int InsertMsg(MSG* m);
    // Queues the whole batch at the back in one hold of the lock, so that
    // nothing another thread queues falls between its messages; 0 with the
    // batch emptied, or -1 (the batch stays the caller's).
    int PutMsgs(std::list<MSG*>& batch);

    // Blocking takes: 0 with m set; -1 with errno ETIMEDOUT/ETIME on
    // time-out (m null).  tv null waits without limit; otherwise *tv bounds
    // each wait, and a wake-up that finds nothing to take waits anew.
    int GetMsg(MSG*& m, timeval* tv);
    int GetReply(MSG*& m, timeval* tv);
    int GetAsync(MSG*& m, timeval* tv);
    int GetRPC(MSG*& m, int tid, timeval* tv);
    // The first message of one of the types given; the others stay queued.
    int GetOfTypes(MSG*& m, timeval* tv, std::vector<uint8_t> types);

    // Looks once: 0 with m set, -1 with errno ENOMSG when nothing matches.
    int GetSeq(MSG*& m, unsigned int seq);
    int GetTime(MSG*& m, timeval now);
    int GetTid(MSG*& m, int tid);

    bool MsgReady();
    bool ReplyReady();
    bool AsyncReady();

    // Drops every entry; the messages themselves stay alive.
    void EmptyMSGQ();
    // Drops every entry as EmptyMSGQ does, but hands the messages to the
    // table's set-aside list, so that they are not lost for good: the stop
    // deletes them once no thread is left to touch them (MSGtbl::DeleteAll).
    void SetAside();
    // Deletes every message the queue holds; for a queue no thread uses any
    // more (EmptyMSGQ only forgets them, as a parked request may still be in
    // the sender's hands).
    void DeleteAll();
    void Dump(std::ostream& os);

    // On the active queue: false when a message here has waitm's frame and
    // cage (the target is busy).  The exit message is always ready, and an
    // exit message queued here makes no target busy.
    bool SerialReady(MSG* waitm);

  private:
    friend class MSGtbl;
    template <class Select>
    int blocking_take(MSG*& m, timeval* tv, Select select, const char* fatal_text);
    template <class Select>
    int take_once(MSG*& m, Select select);
    // blocking_take for a task that waits for the reply to its own request:
    // while the connection's reader is registered (XferLib::ReadShared) it
    // watches the connection and its wake-up descriptor instead of the
    // condition, and reads the connection itself when it is readable.
    template <class Select>
    int reading_take(MSG*& m, timeval* tv, Select select, const char* fatal_text);
    // qlock held, errno from a failed wait: gives qlock back, logs a
    // failure other than a time-out, returns -1 with errno kept.
    int wait_ended(const char* fatal_text);
    // qlock held: a reading taker waits; tell it something was queued.
    void wake_reader();

    bool hasreply();
    bool hasasync();
    bool hasrpc(int tid);

    std::list<MSG*> mq;
    std::list<MSG*>::iterator it;
    Mutex qlock;
    Condition newmsg;
    // qlock held: the epoll set of the reading taker holds its wake-up
    // descriptor and the connection; false when it cannot be made.
    bool watch();

    // An eventfd made at the first reading take, and whether a reading taker
    // waits on it now; the reading taker's epoll set and the connection it
    // holds.  All guarded by qlock.
    int wake_fd_ = -1;
    bool reader_waiting_ = false;
    int watch_fd_ = -1;
    unsigned watched_ = 0;  // XferLib::WatchConnection's
};

class MSGtbl {
  public:
    // The nine queues, indexed by queue id (QID).
    static MSGQ msgtbl[NUM_MSGQ];

    // Takes the first request of waitq whose frame and cage have nothing on
    // activeq and no earlier request on waitq (requests to a target go out
    // in the order queued), waiting while there is none.  0 with m set; -1
    // on time-out (ETIMEDOUT/ETIME), lock failure, wait failure, or ENOMSG
    // when the final scan found nothing sendable.
    static int GetSerialMSG(MSG*& m, int waitq, int activeq, timeval* tv);
    // Wakes one thread waiting on queue qid (a parked request has gone).
    static void MoreSerial(int qid);

    // The output loop's take: GetSerialMSG on OUTPUT_MSGQ and INPUT_MSGQ,
    // waiting without limit, that also waits while another thread's send is
    // under way and marks a taken request's send under way (ended by
    // SendDone).  With `direct`, a task that queues requests while this
    // waits may send them itself (PutForSend).  -1 (m null) once a direct
    // send found the connection failed.
    static int GetToSend(MSG*& m, bool direct);
    // Queues the batch at the end of OUTPUT_MSGQ in one hold of its lock.
    // When the output loop waits with no send under way, the first request
    // it would take is taken for the caller instead (`m`, its send under
    // way) and the output loop is not woken; else m is null.  0 with the
    // batch emptied, or -1 (the batch stays the caller's).
    static int PutForSend(std::list<MSG*>& batch, MSG*& m);
    // Ends the send under way; the output loop is woken if anything can go.
    static int SendDone();
    // A direct send found the connection failed: the output loop ends.
    static void SendFailed();
    // A new connection: no send under way, none failed.
    static void ResetSend();
    // Deletes every message on every queue and every message set aside: for
    // the end of the process, when no other thread runs.
    static void DeleteAll();

  private:
    friend class MSGQ;
    static bool hasSerial(int waitq, int activeq);
    // wq's lock held (given back): the serial choice's take and its line;
    // `mark_send` marks a taken request's send under way.
    static int take_serial(MSG*& m, MSGQ& wq, MSGQ& aq, bool mark_send);
    // OUTPUT_MSGQ's lock held: takes the request the output loop would take
    // next for a direct send, when the loop waits and no send is under way.
    static bool take_direct(MSG*& m);

    // Guarded by OUTPUT_MSGQ's lock.  One request at a time is between its
    // take and its parking on INPUT_MSGQ, so requests go out in the order of
    // the serial choice and a target never gets a second before the first
    // is parked.
    static bool sending_;      // a taken request's send is under way
    static bool out_waiting_;  // the output loop waits and lets tasks send
    static bool send_failed_;  // a direct send found the connection failed

    static std::mutex set_aside_lock;
    static std::list<MSG*> set_aside;
};
